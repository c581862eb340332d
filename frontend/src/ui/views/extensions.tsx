import { useServices } from "../context";
import { NotAvailableYet } from "./unavailable";

export default function View() {
  const { cloud } = useServices();
  const focus = cloud?.catalogFocus.value ?? null;
  return (
    <>
      {focus && <p class="catalog-focus" data-catalog-entry={focus.entryId}>Catalog entry: {focus.entryId}</p>}
      <NotAvailableYet title="Extensions" />
    </>
  );
}
