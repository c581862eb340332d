import { EmptyView } from "./unavailable";

export default function View() {
  return <EmptyView title="Mission Control" text="No missions running." />;
}
