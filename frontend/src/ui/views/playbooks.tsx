import { EmptyView } from "./unavailable";

export default function View() {
  return <EmptyView title="Playbooks" text="No playbooks yet." />;
}
