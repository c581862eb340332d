// The face of email/: what other folders import from it.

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
