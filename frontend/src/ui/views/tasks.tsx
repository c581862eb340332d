import { EmptyView } from "./unavailable";

export default function View() {
  return <EmptyView title="Tasks" text="No scheduled tasks yet." />;
}
