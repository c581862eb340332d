// Agent tools: `permissions/` (descriptors, shell classification, policy JSON,
// `evaluateToolPermission`, `answerWithHardBlocks`), `tools/` (the 117-tool catalog, BM25
// `search_tools`, MCP names, `executeToolCall` with injected family routers), `data-protection/`
// (fails closed; `toolOutputProtector` and its cache keyed by tool call and content hash),
// `scout/`, `ui/views/agent-tools/` (permission card, Permissions and Data Protection pages opened
// from Settings). `tools/chat-tools.ts` `connectChatTools` puts the catalog and the connected MCP
// tools on the step loop's seam (`turns/tools.ts` `ToolRegistry`: `core`, `offered(loaded)`,
// `refresh()` before each turn and after `mcpToolsChanged`); `requestPermissionFor` runs the policy
// and shows the card only for "ask". A router serving part of its family lists its `names`, so the
// offered set never holds a tool that would answer "Unknown … tool". The tools are registered once
// for every capability (computer use included); each turn's access switches (`TurnAccess` in
// `tools/catalog.ts`: shell, file edits, web, web search, search lens, subagents, computer use —
// off unless the conversation's `computer_use_enabled` is on) narrow what the step loop offers and
// runs and the dispatcher's flags (`narrowToolFlags`), so a switched-off tool is neither offered,
// found by `search_tools` nor run.

export * from "./describe";
export * from "./evaluate";
export * from "./policy";
export * from "./session";
export * from "./shell";
export * from "./store";
