// The agent registry: agents, their environments, sender groups and the derived views.
// Other folders import registry/ through this face; inside it, files import each other by path.

// <faces> generated: the names other folders import from this folder's files
export type { Agent, ChannelBinding } from "./agents";
export type { Channel } from "./channel-list";
export type { ChannelPreset } from "./channel-presets";
export {
  ANYONE,
  chatAddress,
  isManagedChatWorkspace,
  isManagedWorkspace,
  managedFolderOwner,
  newShortId,
  senderGroupId,
  senderGroupIds,
  senderIdentity,
  stripChatAddress,
} from "./derive";
export type { DirectoryAccess, NetworkMode } from "./derive";
export {
  CURATED_TOOLS,
  checkCpuLimit,
  checkImageName,
  checkMemoryLimit,
  checkPackages,
  describeImage,
  parsePackages,
  rebuildId,
} from "./environment";
export { displayName, loadSenderGroups, pushSenderPolicy, removeSenderGroup, saveSenderGroup } from "./sender-groups";
export type { SenderGroup } from "./sender-groups";
export { Registry } from "./store";
// </faces>
