// The playbook tools of the agent catalog: list_playbooks, get_playbook, configure_playbook and
// run_playbook, served as the "playbooks" family.
import { isManagedChatWorkspace } from "../registry";
import { getConversation } from "../turns";
import type { DispatchContext, FamilyRouter, ToolCall } from "../tools";
import { isBuiltinPlaybookId } from "./builtins";
import { NOT_FOUND_TEXT, runPlaybook, type PlaybookRunDeps, type RunOutcome } from "./run";
import {
  builtinPlaybooks,
  PlaybookError,
  playbookRecord,
  PlaybookStore,
  type Playbook,
  type PlaybookScope,
  type SavePlaybookInput,
} from "./store";

export const PLAYBOOK_TOOL_NAMES = ["list_playbooks", "get_playbook", "configure_playbook", "run_playbook"] as const;

export type PlaybookToolDeps = PlaybookRunDeps;

type Input = Record<string, unknown>;
const str = (v: unknown) => (typeof v === "string" ? v.trim() : "");
const bool = (v: unknown) => (typeof v === "boolean" ? v : undefined);
const ok = (v: unknown): RunOutcome => ({ content: JSON.stringify(v), isError: false });
const fail = (content: string): RunOutcome => ({ content, isError: true });

type ToolContext = Pick<DispatchContext, "conversationId" | "workspacePath" | "sessionId">;

// The folder the tools work for: the given one, else the calling chat's. A chat without a folder of
// its own works in the automatic folder the app made for it; that one is nobody's workspace, so a
// playbook saved there is personal (and listed everywhere) rather than tied to a folder no other
// chat and no view ever opens.
async function workspaceOf(deps: PlaybookToolDeps, input: Input, ctx: ToolContext): Promise<string | null> {
  const given = str(input.workspace_path);
  if (given) return given;
  const own =
    ctx.workspacePath ||
    (ctx.conversationId ? (await getConversation(await deps.db(), ctx.conversationId))?.workspace_path : null) ||
    null;
  return own && isManagedChatWorkspace(own, ctx.conversationId) ? null : own;
}

function settingsOf(
  input: Input,
): Pick<
  SavePlaybookInput,
  "providerId" | "model" | "autoRefineEnabled" | "dataProtectionEnabled" | "dataProtectionToolOutputsEnabled"
> {
  const out: ReturnType<typeof settingsOf> = {};
  if (input.provider_id !== undefined || input.model !== undefined) {
    out.providerId = str(input.provider_id) || null;
    out.model = str(input.model) || null;
  }
  if (bool(input.auto_refine_enabled) !== undefined) out.autoRefineEnabled = bool(input.auto_refine_enabled);
  if (bool(input.data_protection_enabled) !== undefined)
    out.dataProtectionEnabled = bool(input.data_protection_enabled);
  if (bool(input.data_protection_tool_outputs_enabled) !== undefined)
    out.dataProtectionToolOutputsEnabled = bool(input.data_protection_tool_outputs_enabled);
  return out;
}

function scopeOf(input: Input, workspacePath: string | null, fallback: PlaybookScope): PlaybookScope {
  if (input.scope === "personal" || input.scope === "workspace") return input.scope;
  return workspacePath ? "workspace" : fallback;
}

// The calling chat and its session as a playbook's source; a session not (or no longer) stored is
// left out rather than failing the save.
async function sourceOf(
  deps: PlaybookToolDeps,
  ctx: ToolContext,
): Promise<Pick<SavePlaybookInput, "sourceConversationId" | "sourceSessionId">> {
  const conversation = ctx.conversationId ? await getConversation(await deps.db(), ctx.conversationId) : null;
  if (!conversation) return { sourceConversationId: null, sourceSessionId: null };
  const sessionId = ctx.sessionId || conversation.session_id || null;
  const stored = sessionId
    ? (await (await deps.db()).select("SELECT id FROM sessions WHERE id = $1", [sessionId])).length > 0
    : false;
  return { sourceConversationId: conversation.id, sourceSessionId: stored ? sessionId : null };
}

export async function callPlaybookTool(
  deps: PlaybookToolDeps,
  name: string,
  input: Input,
  ctx: ToolContext,
): Promise<RunOutcome> {
  const store = new PlaybookStore(await deps.db());
  const workspacePath = await workspaceOf(deps, input, ctx);
  const resolve = () =>
    store.resolve({ playbookId: str(input.playbook_id), playbookName: str(input.playbook_name), workspacePath });
  try {
    switch (name) {
      case "list_playbooks": {
        const source = input.source === "saved" || input.source === "builtin" ? input.source : "all";
        const list =
          source === "saved"
            ? await store.listSaved(workspacePath)
            : source === "builtin"
              ? builtinPlaybooks(workspacePath)
              : await store.list(workspacePath);
        if (!list.length) return fail("No Playbooks matched that scope.");
        return ok({ count: list.length, playbooks: list.map(playbookRecord) });
      }
      case "get_playbook": {
        const p = await resolve();
        return p ? ok({ playbook: playbookRecord(p) }) : fail(NOT_FOUND_TEXT);
      }
      case "run_playbook":
        return await runPlaybook(deps, input, { conversationId: ctx.conversationId, workspacePath });
      case "configure_playbook":
        return await configure(deps, store, input, workspacePath, resolve, ctx);
      default:
        return fail(`Unknown Playbook tool: ${name}`);
    }
  } catch (err) {
    if (err instanceof PlaybookError) return fail(err.message);
    throw err;
  }
}

async function configure(
  deps: PlaybookToolDeps,
  store: PlaybookStore,
  input: Input,
  workspacePath: string | null,
  resolve: () => Promise<Playbook | null>,
  ctx: ToolContext = {},
): Promise<RunOutcome> {
  const action = input.action;
  const changed = () => deps.onChanged?.();
  if (action === "create") {
    const name = str(input.name);
    if (!name) return fail("configure_playbook create requires name.");
    if (input.manifest === undefined && !str(input.body_markdown))
      return fail("configure_playbook create requires manifest or body_markdown.");
    const saved = await store.save({
      name,
      description: str(input.description),
      scopeType: scopeOf(input, workspacePath, "personal"),
      workspacePath,
      manifest: input.manifest ?? {},
      bodyMarkdown: str(input.body_markdown) || null,
      // A playbook the assistant makes in a chat remembers the chat (and its session) it came from.
      ...(await sourceOf(deps, ctx)),
      ...settingsOf(input),
    });
    changed();
    return ok({ playbook: playbookRecord(saved), saved: true });
  }
  if (action !== "update" && action !== "delete" && action !== "save_builtin") {
    return fail("configure_playbook requires action=create|update|delete|save_builtin.");
  }
  const p = await resolve();
  if (!p) return fail(NOT_FOUND_TEXT);
  if (action === "delete") {
    if (p.builtin) return fail("Built-in Playbooks cannot be deleted. Save a copy first if you want to change one.");
    await store.delete(p.id);
    changed();
    return ok({ id: p.id, name: p.name, deleted: true });
  }
  if (action === "save_builtin") {
    if (!p.builtin || !isBuiltinPlaybookId(p.id)) return fail("save_builtin only works with built-in Playbooks.");
    // A folder built-in copied where no folder is known becomes personal rather than failing.
    let scope = scopeOf(input, workspacePath, p.scopeType);
    const folder = workspacePath ?? p.workspacePath;
    if (scope === "workspace" && !folder && input.scope !== "workspace") scope = "personal";
    const saved = await store.save({
      name: str(input.name) || p.name,
      description: typeof input.description === "string" ? input.description : p.description,
      scopeType: scope,
      workspacePath: scope === "workspace" ? folder : null,
      manifest: input.manifest ?? p.manifest,
      bodyMarkdown: str(input.body_markdown) || (input.manifest !== undefined ? null : p.bodyMarkdown),
      ...(await sourceOf(deps, ctx)),
      ...settingsOf(input),
    });
    changed();
    return ok({ playbook: playbookRecord(saved), saved: true, source: "builtin" });
  }
  if (p.builtin) return fail("Built-in Playbooks are read-only. Save a copy first if you want to edit one.");
  const scope = input.scope === "personal" || input.scope === "workspace" ? input.scope : p.scopeType;
  const manifestChanged = input.manifest !== undefined;
  const saved = await store.save({
    id: p.id,
    name: str(input.name) || p.name,
    description: typeof input.description === "string" ? input.description : p.description,
    scopeType: scope,
    workspacePath: scope === "workspace" ? str(input.workspace_path) || p.workspacePath || workspacePath : null,
    manifest: manifestChanged ? input.manifest : p.manifest,
    // A new manifest without a new body gets a freshly generated body; otherwise the body stays.
    bodyMarkdown: str(input.body_markdown) || (manifestChanged ? null : p.bodyMarkdown),
    ...settingsOf(input),
  });
  changed();
  return ok({ playbook: playbookRecord(saved), saved: true });
}

// The "playbooks" family of the catalog.
export function playbooksRouter(deps: PlaybookToolDeps): FamilyRouter {
  return async (call: ToolCall, ctx: DispatchContext) => {
    if (!(PLAYBOOK_TOOL_NAMES as readonly string[]).includes(call.name)) return null;
    const r = await callPlaybookTool(deps, call.name, call.input ?? {}, ctx);
    return { toolCallId: call.id, content: r.content, isError: r.isError };
  };
}
