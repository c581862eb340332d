// The face of tool-core/: what other folders import from it.

// <faces> generated: the names other folders import from this folder's files
export {
  TOOL_FAMILY,
  TOOL_NAMES,
  coreToolNames,
  getBuiltinToolDefinitions,
  loadTools,
  narrowToolFlags,
  toolAllowedForTurn,
} from "./catalog";
export type { JsonSchema, ToolDefinition, ToolFamily, ToolFlags, TurnAccess } from "./catalog";
export { buildMcpToolName, legacyMcpNames, resolveMcpToolName } from "./mcp-names";
export type { McpToolRef } from "./mcp-names";
// </faces>
