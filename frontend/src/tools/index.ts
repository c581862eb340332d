// Tool dispatch: `search_tools`, `executeToolCall` with its family routers, the built-in tools.
// Other folders import tools/ through this face; inside it, files import each other by path.

// <faces> generated: the names other folders import from this folder's files
export { attachmentRouter } from "./attachments";
export {
  MCP_LISTING_TOOLS,
  ToolAbortError,
  mcpContentText,
  mcpRouter,
  newSessionState,
  preferencesRouter,
} from "./dispatch";
export type { DispatchContext, FamilyRouter, ShellSessionState, ToolCall, ToolResult } from "./dispatch";
export type { ExtensionToolPlatform, ToolKnowledgeSource } from "./extension-tools";
export {
  blankMcpServerForm,
  connectInBackground,
  forgetMcpServer,
  loadMcpServers,
  mcpConnections,
  mcpServerForm,
  mcpServerFromForm,
  nameTaken,
  newMcpServerId,
  reconnectMcpServer,
  saveMcpServer,
  serverTarget,
  storeMcpServer,
} from "./mcp-servers";
export type { McpServerConfig, McpServerForm, NamedValue } from "./mcp-servers";
export { createPermissionRequester, registerCatalogTools } from "./register";
export type { AskUser, ToolSeam, ToolSeamContext } from "./register";
export { clamp, fail, json, ok, text } from "./routers/common";
export { computerUseRouter } from "./routers/computer";
export { localAiRouter } from "./routers/local-ai";
export { MCP_MANAGE_TOOLS, mcpManageRouter } from "./routers/mcp";
export { MEMORY_SAVE_TOOLS, memoryRouter } from "./routers/memory";
export { pdfRouter } from "./routers/pdf";
export { NAME, NAME_RULE, shortcutsRouter } from "./routers/shortcuts";
export { skillsRouter } from "./routers/skills";
export { markWaitingOnApproval, settleApprovalTask } from "./todo";
export type { SessionTask } from "./todo";
export { visionRouter } from "./vision";
export type { VisionModel } from "./vision";
export { outsideRootsRefusal } from "./workspace";
// </faces>
