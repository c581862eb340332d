// Handing an ordinary chat to an agent: to an existing one, or to a new agent made from the chat.
import { parseJsonOr } from "../../../contract";
import { type ConversationDb, getConversationColumns } from "../../../turns";
import { errorText } from "../../../platform";
import type { Agent, DirectoryAccess } from "../../../registry";
import { agentLabel } from "../agents/label";
import { firstChars } from "../../../text";

export const TEXT = {
  noChat: "Open a chat before handing it to an agent.",
  gone: "That agent is no longer available.",
  stopped: "Start this agent from Agents before handing off this chat.",
  broken: "This agent is unavailable. Fix it from Agents, then try again.",
  owned: "This chat already belongs to an agent.",
  busy: "Wait for the current response to finish before handing off this chat.",
  handoffFailed: "Failed to hand off this chat.",
  createFailed: "Failed to create an agent from this chat.",
};

export interface HandoffDeps {
  db: () => Promise<ConversationDb>;
  registry: {
    agents: { value: Agent[] };
    loadAgents(): Promise<Agent[]>;
    updateAgent(id: string, fields: Partial<Agent>): Promise<void>;
    createAgent(name: string, params: Record<string, unknown>): Promise<{ id: string }>;
  };
  buildAccess(a: {
    sourceWorkspacePath?: string | null;
    sourceDirectoryAccess?: DirectoryAccess[] | null;
    targetWorkspacePath?: string | null;
    targetDirectoryAccess?: DirectoryAccess[] | null;
  }): { workspacePath: string | null; directoryAccess: DirectoryAccess[] };
  handoff(
    db: ConversationDb,
    p: {
      conversationId: string;
      botId: string;
      scopeKey: string;
      titleSeed?: string | null;
      workspacePath?: string | null;
      directoryAccess?: DirectoryAccess[];
      providerId?: string | null;
      model?: string | null;
    },
  ): Promise<unknown>;
}

// The chat as the menu sees it.
export interface ChatState {
  conversationId: string | null;
  hasMessages: boolean;
  busy: boolean;
  // The model chosen in the picker.
  selected: { providerId: string; model: string } | null;
}

export interface Outcome {
  ok: boolean;
  title?: string;
  message: string;
}

interface ChatRow {
  id: string;
  title: string | null;
  workspace_path: string | null;
  directory_access_json: string | null;
  provider_id: string | null;
  model: string | null;
  bot_id: string | null;
  working_style?: string | null;
  computer_use_enabled?: number | null;
  data_protection_enabled?: number | null;
  data_protection_tool_outputs_enabled?: number | null;
}

export const folderName = (p: string | null | undefined) =>
  p
    ? p
        .replace(/[\\/]+$/, "")
        .split(/[\\/]/)
        .pop() || null
    : null;

function access(json: string | null | undefined): DirectoryAccess[] {
  const v = parseJsonOr<unknown>(json, []);
  if (!Array.isArray(v)) return [];
  return (v as unknown[]).flatMap((e): DirectoryAccess[] => {
    const { path, access } = (e && typeof e === "object" ? e : {}) as { path?: unknown; access?: unknown };
    return typeof path === "string" ? [{ path, access: access === "read_only" ? "read_only" : "read_write" }] : [];
  });
}

const readChat = (db: ConversationDb, id: string) => getConversationColumns<ChatRow>(db, id);

// An agent's name here: with the registry as the window names it everywhere (a nameless agent by
// where it answers), without it by its name or folder.
export const agentDisplayName = (
  a: Pick<Agent, "id" | "name" | "workspace_path" | "channel_binding">,
  known?: Parameters<typeof agentLabel>[1],
) => (known ? agentLabel(a, known) : a.name?.trim() || folderName(a.workspace_path) || "Agent");

// The agents a chat may go to, by name without case; empty when the menu item is not offered.
export function handoffTargets(
  chat: ChatState & { botId: string | null },
  agents: Agent[],
  known?: Parameters<typeof agentLabel>[1],
): Agent[] {
  if (!chat.conversationId || chat.botId || !chat.hasMessages || chat.busy) return [];
  const name = (a: Agent) => agentDisplayName(a, known).toLowerCase();
  return [...agents].sort((a, b) => name(a).localeCompare(name(b)));
}

// "Create agent from chat": the new agent's name from the chat's title or folder.
export function agentNameFromChat(title: string | null | undefined, workspacePath: string | null | undefined): string {
  const t = (title ?? "").trim();
  if (t && t !== "New Conversation") return `${firstChars(t, 48)} Agent`;
  const folder = folderName(workspacePath);
  return folder ? `${folder} Agent` : "Chat Agent";
}

async function runHandoff(
  deps: HandoffDeps,
  db: ConversationDb,
  conv: ChatRow,
  agent: Agent,
  chat: ChatState,
): Promise<string> {
  const merged = deps.buildAccess({
    sourceWorkspacePath: conv.workspace_path,
    sourceDirectoryAccess: access(conv.directory_access_json),
    targetWorkspacePath: agent.workspace_path ?? null,
    targetDirectoryAccess: agent.directory_access ?? [],
  });
  const fields: Partial<Agent> = { directory_access: merged.directoryAccess };
  if (merged.workspacePath && merged.workspacePath !== (agent.workspace_path ?? null)) {
    fields.workspace_path = merged.workspacePath;
    fields.workspace_mode = "custom";
  }
  await deps.registry.updateAgent(agent.id, fields);
  const name = agentDisplayName(agent);
  await deps.handoff(db, {
    conversationId: conv.id,
    botId: agent.id,
    scopeKey: `local::${agent.id}`,
    titleSeed: name,
    workspacePath: merged.workspacePath,
    directoryAccess: merged.directoryAccess,
    providerId: conv.provider_id ?? chat.selected?.providerId ?? agent.provider_id ?? null,
    model: conv.model ?? chat.selected?.model ?? agent.model ?? null,
  });
  return name;
}

export async function handOffToAgent(deps: HandoffDeps, chat: ChatState, botId: string): Promise<Outcome> {
  try {
    if (!chat.conversationId) return { ok: false, message: TEXT.noChat };
    const agent = (await deps.registry.loadAgents()).find((a) => a.id === botId);
    if (!agent) return { ok: false, message: TEXT.gone };
    if (agent.status === "stopped") return { ok: false, message: TEXT.stopped };
    if (agent.status === "error") return { ok: false, message: TEXT.broken };
    const db = await deps.db();
    const conv = await readChat(db, chat.conversationId);
    if (!conv) return { ok: false, message: TEXT.noChat };
    if (conv.bot_id) return { ok: false, message: TEXT.owned };
    if (chat.busy) return { ok: false, message: TEXT.busy };
    const name = await runHandoff(deps, db, conv, agent, chat);
    return { ok: true, title: "Chat handed off", message: `${name} can continue from here.` };
  } catch (err) {
    return { ok: false, message: errorText(err) || TEXT.handoffFailed };
  }
}

export async function createAgentFromChat(deps: HandoffDeps, chat: ChatState): Promise<Outcome> {
  try {
    if (!chat.conversationId) return { ok: false, message: TEXT.noChat };
    const db = await deps.db();
    const conv = await readChat(db, chat.conversationId);
    if (!conv) return { ok: false, message: TEXT.noChat };
    if (conv.bot_id) return { ok: false, message: TEXT.owned };
    if (chat.busy) return { ok: false, message: TEXT.busy };
    const merged = deps.buildAccess({
      sourceWorkspacePath: conv.workspace_path,
      sourceDirectoryAccess: access(conv.directory_access_json),
    });
    const name = agentNameFromChat(conv.title, conv.workspace_path);
    const dataProtection = Number(conv.data_protection_enabled) === 1;
    const created = await deps.registry.createAgent(name, {
      workspace_path: merged.workspacePath,
      directory_access: merged.directoryAccess,
      provider_id: conv.provider_id ?? chat.selected?.providerId ?? null,
      model: conv.model ?? chat.selected?.model ?? null,
      working_style: conv.working_style ?? null,
      runtime_id: "host",
      approval_mode: "balanced",
      shell_access_enabled: true,
      web_access_enabled: true,
      data_protection_enabled: dataProtection,
      data_protection_tool_outputs_enabled: dataProtection || Number(conv.data_protection_tool_outputs_enabled) === 1,
      computer_use_enabled: Number(conv.computer_use_enabled) === 1,
    });
    const agent = (await deps.registry.loadAgents()).find((a) => a.id === created.id);
    if (!agent) return { ok: false, message: TEXT.gone };
    await runHandoff(deps, db, conv, { ...agent, name }, chat);
    return { ok: true, title: "Agent created from chat", message: `${name} can continue from here.` };
  } catch (err) {
    return { ok: false, message: errorText(err) || TEXT.createFailed };
  }
}
