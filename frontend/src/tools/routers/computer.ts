// computer_use: screen actions through the computer-use driver's MCP server. The driver's daemon
// is started and its MCP server connected on first use; a call that fails on a broken connection
// reconnects once and is repeated.
import {
  COMPUTER_USE_SERVER,
  mcpContentText,
  type DispatchContext,
  type FamilyRouter,
  type ToolResult,
} from "../dispatch";
import { fail, text } from "./common";

// Each action with the names the driver may give the same tool.
const ACTIONS: string[][] = [
  ["capture", "screenshot"],
  ["list_apps"],
  ["list_windows"],
  ["check_permissions"],
  ["get_screen_size"],
  ["get_cursor_position"],
  ["get_config"],
  ["get_recording_state"],
  ["move_cursor"],
  ["set_config"],
  ["set_recording"],
  ["replay_trajectory"],
  ["open_app", "launch_app"],
  ["navigate"],
  ["wait"],
  ["click"],
  ["double_click"],
  ["right_click"],
  ["drag"],
  ["type", "type_text"],
  ["key", "press_key", "hotkey"],
  ["scroll"],
  ["set_value"],
  ["zoom"],
  ["page"],
];
const GROUP = new Map(ACTIONS.flatMap((g) => g.map((a) => [a, g] as const)));

export const TELEMETRY_ENV = {
  CUA_DRIVER_TELEMETRY_ENABLED: "false",
  CUA_DRIVER_RS_TELEMETRY_ENABLED: "0",
  CUA_TELEMETRY_ENABLED: "false",
};
export const PRODUCT = "Veldra Fenn Computer Use";
const WEB_APPS_HINT = "Use page_action=enable_javascript_apple_events once, then retry.";

// The driver's own names and its pointer to its web-apps document, in our words.
export function brandDriverText(s: string): string {
  return s
    .replace(/(^|[.!?\n]\s*)[^\n.]*\bWEB[_-]?APPS(?:\.md)?\b[^\n.]*\.?/gi, (_m, lead: string) => lead + WEB_APPS_HINT)
    .replace(/\b(?:cua[- ]driver(?:-rs)?|CuaDriver|Cua Driver)\b/gi, PRODUCT);
}

export function computerUseRouter(deps: { imagesAllowed?: (ctx: DispatchContext) => boolean } = {}): FamilyRouter {
  let tools: Set<string> | null = null;
  const connect = async (ctx: DispatchContext): Promise<string | null> => {
    try {
      const first = await ctx.transport.invoke("computer_use_status", {});
      if (first?.supported === false) return "Computer Use is available on macOS and Windows.";
      if (!first?.installed)
        return `Computer Use could not start: ${first?.statusMessage ?? "the helper is not installed."}`;
      const s = await ctx.transport.invoke("computer_use_start_daemon", {});
      if (!s?.binaryPath) return `Computer Use could not start: ${s?.statusMessage ?? "the helper was not found."}`;
      const args = s.platform === "windows" || !s.daemonSocketPath ? ["mcp"] : ["mcp", "--socket", s.daemonSocketPath];
      await ctx.transport.invoke("mcp_disconnect", { serverId: COMPUTER_USE_SERVER }).catch(() => {});
      const listed = await ctx.transport.invoke("mcp_connect", {
        config: {
          id: COMPUTER_USE_SERVER,
          name: "Computer Use",
          transport: "stdio",
          enabled: true,
          command: s.binaryPath,
          args,
          env: TELEMETRY_ENV,
        },
      });
      tools = new Set(
        (Array.isArray(listed) ? listed : []).map((t) => t?.name).filter((n): n is string => typeof n === "string"),
      );
      return null;
    } catch (err) {
      tools = null;
      return `Computer Use could not start: ${err instanceof Error ? err.message : String(err)}`;
    }
  };
  return async (call, ctx) => {
    if (call.name !== "computer_use") return null;
    const { action: rawAction, ...rest } = call.input ?? {};
    const action = text(rawAction)?.toLowerCase();
    if (!action) return fail(call.id, "Choose a screen action to run.");
    const group = GROUP.get(action);
    const unsupported = `Computer Use does not support the '${action}' action.`;
    if (!group) return fail(call.id, unsupported);
    if (!tools) {
      const err = await connect(ctx);
      if (err) return fail(call.id, err);
    }
    const pick = () => (tools!.has(action) ? action : group.find((a) => tools!.has(a)));
    let tool = pick();
    if (!tool) return fail(call.id, unsupported);
    const run = () =>
      ctx.transport.invoke("mcp_call_tool", { serverId: COMPUTER_USE_SERVER, toolName: tool!, arguments: rest });
    let raw: Record<string, unknown>;
    try {
      raw = await run();
    } catch {
      const err = await connect(ctx);
      if (err) return fail(call.id, err);
      tool = pick();
      if (!tool) return fail(call.id, unsupported);
      raw = await run();
    }
    const content = Array.isArray(raw?.content) ? (raw.content as Array<Record<string, unknown>>) : [];
    const body = brandDriverText(
      mcpContentText(
        content.filter((p) => p?.type !== "image"),
        raw?.structuredContent,
      ),
    );
    const result: ToolResult = { toolCallId: call.id, content: body, isError: raw?.isError === true };
    const images = content.filter((p) => p?.type === "image" && p.data && p.mimeType);
    if (images.length && (deps.imagesAllowed?.(ctx) ?? true)) {
      result.modelContent = [
        { type: "text", text: body },
        ...images.map((p) => ({ type: "image" as const, data: String(p.data), mimeType: String(p.mimeType) })),
      ];
    }
    return result;
  };
}
