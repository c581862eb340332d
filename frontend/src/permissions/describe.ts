// The permission descriptor of a tool call: what the user reads and what a saved choice covers.

import { asList } from "../contract";
import { TOOL_NAMES as BUILTIN_NAMES, resolveMcpToolName } from "../tool-core";
import { classifyCommand, shellPrefix, type Risk } from "./shell";

// A command line as a user would type it: arguments with blanks or quotes are quoted.
export function commandLine(command: string, args: readonly string[] = []): string {
  const quote = (a: string) => (a === "" ? "''" : /[\s'"\\$`]/.test(a) ? `'${a.replace(/'/g, `'\\''`)}'` : a);
  return [command, ...args]
    .filter((a, i) => i > 0 || a)
    .map(quote)
    .join(" ");
}

export interface DirectoryAccessEntry {
  path: string;
  access: "read_only" | "read_write";
}

export interface PermissionDescriptor {
  ruleKey: string;
  title: string;
  description: string;
  detail: string;
  risk: Risk;
  rememberLabel: string;
  allowLabel: string;
  denyLabel: string;
  channelApprovalAllowed: boolean;
  prefixRule?: { prefix: string; ruleKey: string };
}

export interface ToolCallLike {
  id?: string;
  name: string;
  input: Record<string, unknown>;
}

export interface DescribeInput {
  toolCall: ToolCallLike;
  workspacePath?: string | null;
  directoryAccess?: DirectoryAccessEntry[];
  runtimeId?: string | null;
  blockedPatterns?: string[];
}

export const DEFAULT_BLOCKED_PATTERNS = [
  ".ssh",
  ".gnupg",
  ".aws",
  ".env",
  "credentials",
  "private_key",
  "id_rsa",
  "id_ed25519",
];

// ---- paths ----

export function normalizePath(path: string): string {
  const abs = path.startsWith("/");
  const out: string[] = [];
  for (const seg of path.replace(/\\/g, "/").split("/")) {
    if (!seg || seg === ".") continue;
    if (seg === "..") {
      out.pop();
      continue;
    }
    out.push(seg);
  }
  return (abs ? "/" : "") + out.join("/");
}

export function resolvePath(path: string, base?: string | null): string {
  const p = path.replace(/\\/g, "/");
  if (p.startsWith("/") || !base) return normalizePath(p);
  return normalizePath(`${base}/${p}`);
}

export function isInside(path: string, root: string): boolean {
  const r = normalizePath(root);
  return path === r || path.startsWith(r.endsWith("/") ? r : r + "/");
}

export function isBlockedPath(path: string, patterns: string[]): boolean {
  const lower = path.toLowerCase();
  const segments = lower.split(/[/\\]/);
  return patterns.some((raw) => {
    const p = raw.trim().toLowerCase();
    if (!p) return false;
    return lower.includes(p) || segments.some((s) => s === p || s.endsWith(p));
  });
}

export interface AccessRoot {
  path: string;
  readWrite: boolean;
  kind: "workspace" | "additional";
}

export function accessRoots(workspacePath?: string | null, directoryAccess: DirectoryAccessEntry[] = []): AccessRoot[] {
  const roots: AccessRoot[] = [];
  if (workspacePath) roots.push({ path: normalizePath(workspacePath), readWrite: true, kind: "workspace" });
  for (const d of directoryAccess) {
    if (d.path) roots.push({ path: normalizePath(d.path), readWrite: d.access !== "read_only", kind: "additional" });
  }
  return roots;
}

// The longest root that holds the path.
export function rootOf(path: string, roots: AccessRoot[]): AccessRoot | null {
  let best: AccessRoot | null = null;
  for (const r of roots) if (isInside(path, r.path) && (!best || r.path.length > best.path.length)) best = r;
  return best;
}

function locationLabel(root: AccessRoot): string {
  if (root.kind === "workspace") return "its workspace";
  return root.readWrite ? "an additional read-write directory" : "a read-only additional directory";
}

// ---- descriptors ----

function base(
  ruleKey: string,
  title: string,
  description: string,
  detail: string,
  risk: Risk,
  channelApprovalAllowed: boolean,
): PermissionDescriptor {
  return {
    ruleKey,
    title,
    description,
    detail,
    risk,
    rememberLabel: "Allow Similar",
    allowLabel: "Allow Once",
    denyLabel: "Deny",
    channelApprovalAllowed,
  };
}

const str = (v: unknown) => (typeof v === "string" ? v : "");

function describeFile(input: DescribeInput, kind: "read" | "write" | "search"): PermissionDescriptor {
  const args = input.toolCall.input;
  const raw =
    str(args.path) || str(args.file_path) || (kind === "search" ? str(args.cwd) || input.workspacePath || "" : "");
  const path = resolvePath(raw || ".", input.workspacePath);
  const detail = raw || path;
  const blocked = [...DEFAULT_BLOCKED_PATTERNS, ...(input.blockedPatterns ?? [])];
  const roots = accessRoots(input.workspacePath, input.directoryAccess);
  const root = rootOf(path, roots);
  const outsideLabel = input.workspacePath ? "the configured directories" : "the current project";
  const titles = {
    read: ["Open a private file", "Read a file"],
    write: ["Change a private file", "Change files"],
    search: ["Search private files", "Search files"],
  }[kind];
  if (isBlockedPath(path, blocked) || (kind !== "search" && isBlockedPath(raw, blocked))) {
    return base("files.private", titles[0], "Private file names stay blocked.", detail, "high", false);
  }
  if (kind === "write") {
    if (root && !root.readWrite) {
      return base(
        "files.write.readonly",
        "Change a read-only directory",
        "Changes a file in a read-only additional directory.",
        detail,
        "high",
        false,
      );
    }
    if (root)
      return base(
        "files.write.workspace",
        titles[1],
        `Changes a file in ${locationLabel(root)}.`,
        detail,
        "medium",
        true,
      );
    return base("files.write.other", titles[1], `Changes files outside ${outsideLabel}.`, detail, "high", false);
  }
  const verb = kind === "read" ? "Reads a file" : "Searches files";
  if (root) return base("files.read.workspace", titles[1], `${verb} in ${locationLabel(root)}.`, detail, "low", true);
  return base("files.read.other", titles[1], `${verb} outside ${outsideLabel}.`, detail, "high", true);
}

function describeShell(input: DescribeInput): PermissionDescriptor {
  const command = str(input.toolCall.input.command);
  const cls = classifyCommand(command);
  const container = input.runtimeId === "container";
  const risk: Risk = container ? cls.risk : cls.risk === "low" ? "medium" : "high";
  const d: PermissionDescriptor = {
    ruleKey: `terminal.${container ? "container" : "host"}.${cls.key}`,
    title: cls.title,
    description: cls.description + (container ? " It will run inside the container." : " It will run on this device."),
    detail: command,
    risk,
    rememberLabel: cls.rememberLabel,
    allowLabel: "Allow Once",
    denyLabel: "Deny",
    channelApprovalAllowed: container && risk !== "high",
  };
  const prefix = shellPrefix(command);
  if (prefix) d.prefixRule = prefix;
  return d;
}

const COMPUTER_VIEW_ACTIONS = new Set([
  "capture",
  "screenshot",
  "list_apps",
  "list_windows",
  "get_screen_size",
  "get_cursor_position",
  "get_config",
  "get_recording_state",
  "zoom",
  "wait",
]);

export function isComputerViewAction(input: Record<string, unknown>): boolean {
  const action = str(input.action);
  if (COMPUTER_VIEW_ACTIONS.has(action)) return true;
  const pageAction = str(input.page_action) || str(input.pageAction);
  return action === "page" && (pageAction === "get_text" || pageAction === "query_dom");
}

const READ_TOOLS = new Set([
  "local_ai_status",
  "local_model_list",
  "test_provider_connection",
  "get_session_state",
  "list_session_activity",
  "read_conversation_messages",
  "search_memory_packs",
  "search_skills_catalog",
]);
const MANAGE_VERBS = [
  "install",
  "configure",
  "remove",
  "create",
  "update",
  "stop",
  "delete",
  "enqueue",
  "connect",
  "disconnect",
  "send",
  "respond",
  "set",
  "setup",
  "local_ai_control",
  "local_model",
  "run_playbook",
  "save",
  "keep",
  "archive",
  "spawn",
  "uninstall",
  "sync_now",
  "resolve_sync",
  "preview_sync",
];

function identifier(args: Record<string, unknown>, toolName: string): string {
  for (const k of [
    "query",
    "skill",
    "skill_name",
    "skillName",
    "conversation_id",
    "conversationId",
    "pack_id",
    "packId",
    "message_id",
    "messageId",
    "session_id",
    "sessionId",
    "repository",
    "repo",
    "server_name",
    "serverName",
    "server_id",
    "serverId",
    "provider",
    "provider_id",
    "providerId",
    "shortcut",
    "shortcut_id",
    "name",
    "id",
  ]) {
    const v = args[k];
    if (typeof v === "string" && v.trim()) return v;
  }
  return toolName;
}

export function isReadingTool(name: string): boolean {
  return READ_TOOLS.has(name) || /^(list|get|read)_/.test(name);
}
export function isConfiguringTool(name: string): boolean {
  return MANAGE_VERBS.some((v) => name === v || name.startsWith(v + "_"));
}

export function describePermissionRequest(input: DescribeInput): PermissionDescriptor {
  const { name } = input.toolCall;
  const args = input.toolCall.input ?? {};
  switch (name) {
    case "read_file":
      return describeFile(input, "read");
    case "write_file":
    case "edit_file":
      return describeFile(input, "write");
    case "glob":
    case "grep":
      return describeFile(input, "search");
    case "attachment_read":
      return base(
        "attachments.read",
        "Read an attached file",
        "Reads a text file attached to this chat.",
        str(args.attachment_id) || name,
        "low",
        true,
      );
    case "vision_analyze": {
      const ref =
        str(args.attachment_id) ||
        str(args.path) ||
        [...asList(args.attachment_ids), ...asList(args.paths)].filter((x) => typeof x === "string").join(", ");
      return base(
        "vision.analyze",
        "Analyze an image",
        "Reads an image from this chat or workspace.",
        ref || name,
        "low",
        true,
      );
    }
    case "todo_write":
      return base(
        "task.list.update",
        "Update the task list",
        "Updates the task list shown in this chat.",
        name,
        "low",
        true,
      );
    case "shell":
      return describeShell(input);
    case "shell_job_output":
      return base(
        "shell.job.read",
        "Check a background command",
        "Reads output from a command that was already approved.",
        str(args.job_id) || str(args.jobId) || name,
        "low",
        true,
      );
    case "shell_job_kill":
      return base(
        "shell.job.kill",
        "Stop a background command",
        "Stops a command that was started in the background.",
        str(args.job_id) || str(args.jobId) || name,
        "low",
        true,
      );
    case "web_fetch":
    case "web_search":
      return base(
        "web.access",
        "Go online",
        "Looks something up on the public web.",
        str(args.url) || str(args.query) || name,
        "medium",
        true,
      );
    case "history_search":
    case "history_fetch":
      return base(
        "history.search",
        "Search chat history",
        "Searches chat history.",
        identifier(args, name),
        "medium",
        false,
      );
    case "email_accounts":
    case "email_search":
    case "email_read":
    case "email_list_folders":
      return base(
        "email.read",
        "Read email",
        "Reads the connected email account.",
        identifier(args, name),
        "medium",
        false,
      );
    case "email_draft":
      return base(
        "email.draft",
        "Draft email",
        "Prepares an email without sending it.",
        recipients(args) || name,
        "low",
        true,
      );
    case "email_send":
    case "email_reply":
      return {
        ...base(
          "email.send",
          name === "email_send" ? "Send email" : "Reply to email",
          "Sends an email to people outside Veldra Fenn.",
          recipients(args) || str(args.message_key) || name,
          "high",
          false,
        ),
        rememberLabel: "Always Allow These Recipients",
        allowLabel: "Send",
        denyLabel: "Cancel",
      };
    case "email_move":
    case "email_mark_read":
    case "email_download_attachment": {
      const titles: Record<string, string> = {
        email_move: "Move email",
        email_mark_read: "Mark email read",
        email_download_attachment: "Download email attachments",
      };
      return base(
        "email." + name.slice("email_".length),
        titles[name],
        "Changes or downloads content from the connected email account.",
        str(args.message_key) || str(args.messageKey) || name,
        name === "email_download_attachment" ? "medium" : "high",
        false,
      );
    }
    case "computer_use": {
      const detail = str(args.app) || str(args.url) || str(args.action) || name;
      return isComputerViewAction(args)
        ? base(
            "computer.view",
            "Use Computer Use",
            "Reads an app window. Screen details and screenshots may go to the selected model.",
            detail,
            "medium",
            false,
          )
        : base(
            "computer.control",
            "Control apps with Computer Use",
            "Opens apps, clicks, types, presses keys, or changes an app window. Updated screen details may go to the selected model.",
            detail,
            "high",
            false,
          );
    }
    case "search_tools":
      return base(
        "integrations.read",
        "Search available tools",
        "Searches built-in and connected tools without running them yet.",
        str(args.query) || name,
        "low",
        true,
      );
    case "list_mcp_servers":
      return base(
        "integrations.read",
        "Check installed tools",
        "Checks which MCP servers are already set up.",
        name,
        "low",
        true,
      );
    case "list_mcp_tools":
      return base(
        "integrations.read",
        "Check installed tools",
        "Checks which connected tools are available right now.",
        identifier(args, name),
        "low",
        true,
      );
    // Starting a helper configures nothing: it takes the row of any other tool, with its task.
    case "spawn_subagent":
      return base(
        "external.other",
        "Use an external tool",
        "Uses a tool that may affect your project.",
        str(args.task).trim() || name,
        "high",
        false,
      );
  }
  const mcp = resolveMcpToolName(name);
  if (mcp) {
    return base(
      "external.mcp",
      "Use an external tool",
      "Uses a connected MCP tool.",
      `${mcp.serverId} / ${mcp.toolName}`,
      "high",
      false,
    );
  }
  if (BUILTIN_NAMES.has(name)) {
    if (isReadingTool(name)) {
      return base(
        "integrations.read",
        "Read app data",
        "Inspects configured app data without changing it.",
        identifier(args, name),
        "low",
        true,
      );
    }
    if (isConfiguringTool(name)) {
      return base(
        "integrations.manage",
        "Manage app tools or configuration",
        "Changes saved tools, settings, or internal app data.",
        mcpServerDetail(name, args) || identifier(args, name),
        "high",
        false,
      );
    }
  }
  return base(
    "external.other",
    "Use an external tool",
    "Uses a tool that may affect your project.",
    name,
    "high",
    false,
  );
}

// Adding or changing an MCP server starts a program or reaches an address: the card shows which.
function mcpServerDetail(name: string, args: Record<string, unknown>): string {
  const list = Array.isArray(args.args) ? args.args.filter((a): a is string => typeof a === "string") : null;
  if (name === "install_mcp_server") {
    const command = str(args.command);
    if (command) return commandLine(command, list ?? []);
    return str(args.repository) || str(args.url) || "";
  }
  if (name === "configure_mcp_server") {
    const server = str(args.server_id) || name;
    const parts = [
      typeof args.enabled === "boolean" ? (args.enabled ? "switch on" : "switch off") : "",
      list ? `arguments: ${commandLine("", list)}` : "",
    ].filter(Boolean);
    return parts.length ? `${server}: ${parts.join(", ")}` : "";
  }
  return "";
}

function recipients(args: Record<string, unknown>): string {
  const list = (v: unknown) =>
    Array.isArray(v) ? v.filter((x) => typeof x === "string") : typeof v === "string" && v ? [v] : [];
  return [...list(args.to), ...list(args.cc), ...list(args.bcc)].join(", ");
}
