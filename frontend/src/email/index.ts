// E-mail settings: the tool's install, app-password accounts, direct routes, the watcher.
// Other folders import email/ through this face; inside it, files import each other by path.

// <faces> generated: the names other folders import from this folder's files
export {
  CAPABILITIES,
  PROVIDERS,
  emptyAccountForm,
  inboxCheckRequest,
  lastCheckedText,
  saveInput,
  senderList,
} from "./accounts";
export type { AccountForm, Capability, Security } from "./accounts";
// </faces>
