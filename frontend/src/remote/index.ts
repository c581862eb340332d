// The face of remote/: what other folders import from it.

// <faces> generated: the names other folders import from this folder's files
export { CompanionPairing, pairingExpiryText, phoneSeenText, remoteAccess } from "./access";
export type { DirectConnection, PhoneMessage, RelayForm } from "./access";
export { readRelayForm, saveDirectSharing, saveRelayForm } from "./settings";
// </faces>
