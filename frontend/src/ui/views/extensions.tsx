import { useServices } from "../context";
import { EmptyView } from "./unavailable";

// Said plainly: this build has no extension platform, so nothing can be installed or run here.
export const NO_EXTENSIONS =
  "Extensions are not part of this build: no extension can be installed or run. Skills, playbooks and MCP servers extend the assistant instead.";

export default function View() {
  const { cloud } = useServices();
  const focus = cloud?.catalogFocus.value ?? null;
  return (
    <>
      {focus && (
        <p class="catalog-focus" data-catalog-entry={focus.entryId}>
          Catalog entry: {focus.entryId}
        </p>
      )}
      <EmptyView title="Extensions" text={NO_EXTENSIONS} />
    </>
  );
}
