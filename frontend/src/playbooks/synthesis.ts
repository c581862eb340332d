// A playbook made from a chat: the chat's first request becomes the intent, the tool steps the
// assistant took become the workflow, and fields that look like secrets are masked on the way.
import { parseJsonOr } from "../contract";
import type { SqlRunner } from "../db";
import { isSecretName } from "../platform";
import { isManagedChatWorkspace } from "../registry";
import { DEFAULT_TITLE, getConversation, listMessages, promptWords, shownPrompt, type ToolCallRecord } from "../turns";
import type { PlaybookManifest } from "./manifest";
import { PlaybookStore, type Playbook, type SavePlaybookInput } from "./store";
import { cutChars } from "../text";

export const SYNTHESIS_TEXTS = {
  empty: "This chat has no messages to make a playbook from.",
  missing: "That chat no longer exists.",
};
export const MASKED = "<redacted>";

const MAX_STEPS = 12;
const MAX_DETAIL = 240;
const cut = (t: string, n: number) => {
  return cutChars(t.replace(/\s+/g, " ").trim(), n, "…", n - 1);
};

const sensitiveName = isSecretName;

// Secrets written inside a text: bearer tokens, NAME=value pairs whose name looks secret, and keys
// with a well-known prefix.
export function maskSecretText(text: string): string {
  return text
    .replace(/\b(Bearer|Basic|Token)\s+[A-Za-z0-9._~+/=-]{6,}/gi, `$1 ${MASKED}`)
    .replace(/\b([A-Za-z0-9_.-]+)(\s*[=:]\s*)("[^"]*"|'[^']*'|[^\s"',;&|]+)/g, (all, name: string, sep: string) =>
      sensitiveName(name) ? `${name}${sep}${MASKED}` : all,
    )
    .replace(/\b(sk|pk|rk|ghp|gho|ghs|github_pat|xox[abprs])[-_][A-Za-z0-9_-]{8,}/g, MASKED);
}

// A tool call's input with secret-looking fields masked.
export function maskSecretFields(value: unknown, key = ""): unknown {
  if (key && sensitiveName(key) && value !== null && value !== undefined && value !== "") return MASKED;
  if (typeof value === "string") return maskSecretText(value);
  if (Array.isArray(value)) return value.map((v) => maskSecretFields(v));
  if (value && typeof value === "object")
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, maskSecretFields(v, k)]));
  return value;
}

const STEP_TITLE: Record<string, string> = {
  shell: "Run a command",
  read_file: "Read a file",
  write_file: "Write a file",
  edit_file: "Edit a file",
  glob: "Find files",
  grep: "Search the files",
  web_fetch: "Open a web page",
  web_search: "Search the web",
  todo_write: "Plan the work",
  history_search: "Search chat history",
  spawn_subagent: "Delegate to a helper",
};

function stepOf(call: ToolCallRecord): { title: string; detail: string } {
  const input = maskSecretFields(call.input ?? {}) as Record<string, unknown>;
  const main = ["command", "path", "file_path", "pattern", "url", "query", "task"]
    .map((k) => input[k])
    .find((v) => typeof v === "string" && v.trim());
  const detail = typeof main === "string" ? main : JSON.stringify(input);
  return {
    title: STEP_TITLE[call.name] ?? `Use ${call.name}`,
    detail: cut(detail === "{}" ? "No input." : detail, MAX_DETAIL),
  };
}

// The playbook a conversation would make, not yet saved.
export async function synthesizePlaybook(db: SqlRunner, conversationId: string): Promise<SavePlaybookInput> {
  const conv = await getConversation(db, conversationId);
  if (!conv) throw new Error(SYNTHESIS_TEXTS.missing);
  const rows = await listMessages(db, conversationId);
  // An agent's prompts from a chat read as what was asked: no sender in front, a mail's own words.
  const agent = !!conv.bot_id;
  const asked = (text: string) => (agent ? promptWords(text) : text);
  const asks = rows
    .filter((r) => r.role === "user" && asked(r.content).trim())
    .map((r) => maskSecretText(asked(r.content)));
  if (!asks.length) throw new Error(SYNTHESIS_TEXTS.empty);
  const calls = rows
    .filter((r) => r.role === "assistant")
    .flatMap((r) => parseJsonOr<ToolCallRecord[]>(r.tool_calls, []))
    .filter((c) => c && typeof c.name === "string" && c.status === "completed" && !c.isError);
  const steps = calls.length
    ? calls.slice(0, MAX_STEPS).map(stepOf)
    : asks
        .slice(0, MAX_STEPS)
        .map((a, i) => ({ title: i === 0 ? "Start with the request" : `Follow-up ${i}`, detail: cut(a, MAX_DETAIL) }));
  const named = agent && conv.title ? shownPrompt(conv.title) : null;
  const ownTitle = named ? (named.mail?.subject ?? named.text) : conv.title;
  const title = ownTitle?.trim() && ownTitle !== DEFAULT_TITLE ? ownTitle.trim() : cut(asks[0], 60);
  const manifest: PlaybookManifest = {
    version: 1,
    intentSummary: cut(asks[0], MAX_DETAIL),
    whenToUse: `Use this playbook to repeat the workflow of the chat "${cut(title, 80)}".`,
    inputs: [],
    approvals: calls.some((c) => ["shell", "write_file", "edit_file"].includes(c.name))
      ? ["Confirm before running commands or changing files."]
      : [],
    guardrails: ["Stay inside the current workspace.", "Never write secrets into files or replies."],
    steps,
    successCriteria: ["The result matches what the original chat reached."],
    examples: [cut(asks[0], MAX_DETAIL)],
  };
  const folder =
    conv.workspace_path && !isManagedChatWorkspace(conv.workspace_path, conv.id) ? conv.workspace_path : null;
  return {
    name: cut(title, 80),
    description: `Made from the chat "${cut(title, 80)}".`,
    scopeType: folder ? "workspace" : "personal",
    workspacePath: folder,
    manifest,
    sourceConversationId: conv.id,
    sourceSessionId: conv.session_id ?? null,
  };
}

// Makes and saves the playbook of a conversation.
export async function savePlaybookFromConversation(
  db: SqlRunner,
  conversationId: string,
  opts: { notifyScheduler?: () => Promise<void> } = {},
): Promise<Playbook> {
  const input = await synthesizePlaybook(db, conversationId);
  return new PlaybookStore(db, opts).save(input);
}
