// Agent tools: `permissions/` (descriptors, shell classification, policy JSON,
// `evaluateToolPermission`, `answerWithHardBlocks`), `tool-core/` (the 117-tool catalog, MCP
// names), `tools/` (BM25 `search_tools`, `executeToolCall` with injected family routers),
// `data-protection/` (fails closed; `toolOutputProtector` and its cache keyed by tool call and
// content hash), `scout/`, `ui/views/agent-tools/` (permission card, Permissions and Data
// Protection pages opened from Settings). Settings pages of their own also hold E-mail
// (`ui/views/settings/email.tsx`, forms in `email/accounts.ts`: the tool's install, update and
// removal, app-password accounts, direct routes, the watcher and an inbox check through
// `email_check_trigger`) and Phone and Remote Access (`ui/views/settings/remote.tsx` over
// `remote/access.ts`: one `RemoteAccess` store per transport fed by the relay and direct-connection
// events, the relay's key pair made once per run with `cloud/keys.ts`; `CompanionPairing` shows the
// companion's code as it arrives, then waits for the grant). `turns/chat-tools.ts`
// `connectChatTools` puts the catalog and the connected MCP tools on the step loop's seam
// (`turns/tools.ts` `ToolRegistry`: `core`, `offered(loaded)`, `refresh()` before each turn and
// after `mcpToolsChanged`); `requestPermissionFor` runs the policy and shows the card only for
// "ask". A router serving part of its family lists its `names`, so the offered set never holds a
// tool that would answer "Unknown … tool". The tools are registered once for every capability
// (computer use included); each turn's access switches (`TurnAccess` in `tool-core/catalog.ts`:
// shell, file edits, web, web search, search lens, subagents, computer use — off unless the
// conversation's `computer_use_enabled` is on) narrow what the step loop offers and runs and the
// dispatcher's flags (`narrowToolFlags`), so a switched-off tool is neither offered, found by
// `search_tools` nor run.

export * from "./describe";
export * from "./evaluate";
export * from "./policy";
export * from "./session";
export * from "./shell";
export * from "./store";

// <faces> generated: the names other folders import from this folder's files
export {
  MANAGED_WORKSPACES,
  mountAllowlistFromSetting,
  readMountAllowlist,
  saveMountAllowlist,
  withAllowedRoot,
} from "./mount-allowlist";
export type { MountAllowlist } from "./mount-allowlist";
export {
  GUARD_PRESETS,
  hostList,
  readNetworkGuard,
  refreshNetworkGuardBundle,
  saveNetworkGuard,
} from "./network-guard";
export type { NetworkGuardConfig } from "./network-guard";
export { policyTextProblem } from "./policy-text";
// </faces>
