import { NotAvailableYet } from "./unavailable";

export default function View() {
  return <NotAvailableYet title="Extensions" />;
}
