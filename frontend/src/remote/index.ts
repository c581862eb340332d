// Phone and remote access: the relay, direct sharing and pairing, and what their settings page keeps.
// Other folders import remote/ through this face; inside it, files import each other by path.

// <faces> generated: the names other folders import from this folder's files
export { CompanionPairing, RemoteAccess, pairingExpiryText, phoneSeenText, remoteAccess } from "./access";
export type { DirectConnection, PhoneMessage, RelayForm } from "./access";
export { readRelayForm, saveDirectSharing, saveRelayForm } from "./settings";
// </faces>
