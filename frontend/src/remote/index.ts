// Phone and remote access: the relay, direct sharing and pairing, and what their settings page keeps.
// Other folders import remote/ through this face; inside it, files import each other by path.

// <faces> generated: the names other folders import from this folder's files
export {
  CompanionPairing,
  DIRECT_TOO_LONG,
  RemoteAccess,
  directTextFits,
  pairingExpiryText,
  phoneSeenText,
  remoteAccess,
} from "./access";
export type { DirectConnection, DirectMessage, PhoneMessage, RelayForm } from "./access";
export { readRelayForm, saveDirectSharing, saveRelayForm } from "./settings";
// </faces>
