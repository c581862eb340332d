import { EmptyView } from "./unavailable";

export default function View() {
  return <EmptyView title="Memory Bank" text="Nothing remembered yet." />;
}
