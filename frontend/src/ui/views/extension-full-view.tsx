import { NO_EXTENSIONS } from "./extensions";
import { EmptyView } from "./unavailable";

export default function View() {
  return <EmptyView title="Extension" text={NO_EXTENSIONS} />;
}
