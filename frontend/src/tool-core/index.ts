// The tool catalog and MCP tool names.
// Other folders import tool-core/ through this face; inside it, files import each other by path.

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
