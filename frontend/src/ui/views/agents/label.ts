// The name an agent shows under everywhere in the window: its own, the name stored with it, else
// where it answers (its connection and chat, or its remote route), else its folder. Agents the MCP
// setup tools make may have no name; their id is never shown in its place.
import { type Agent, managedFolderOwner, stripChatAddress, type Registry } from "../../../registry";
import { platformLabel } from "./channels";

type Known = {
  agents: Pick<Registry["agents"], "names">;
  channels: Pick<Registry["channels"], "list">;
  presets: Pick<Registry["presets"], "list">;
};

// Where an agent answers, in words ("Team chat · chat 12345"), or null for an agent of this app only.
export function agentPlace(a: Pick<Agent, "channel_binding">, r: Known): string | null {
  const b = a.channel_binding;
  if (!b) return null;
  const route = b.channel_preset_id ? r.presets.list.value.find((p) => p.id === b.channel_preset_id) : null;
  if (route) return `Remote route ${route.name}`;
  const c = r.channels.list.value.find((x) => x.id === b.channel_id);
  return `${c?.name ?? platformLabel(b.platform)} · chat ${stripChatAddress(b.platform, b.chat_id)}`;
}

export function agentLabel(a: Pick<Agent, "id" | "name" | "channel_binding" | "workspace_path">, r: Known): string {
  const own = a.name?.trim() || r.agents.names.value[a.id]?.trim();
  if (own) return own;
  const place = agentPlace(a, r);
  if (place) return `Agent in ${place}`;
  const folder = a.workspace_path
    ?.replace(/[\\/]+$/, "")
    .split(/[\\/]/)
    .pop();
  return folder ? `Agent in ${folder}` : "Unnamed agent";
}

// A folder in words: one the application made says whose it is ("this chat's own folder", "the
// agent Desk's folder"), never the id in its name; any other is its own name.
export function folderInWords(
  path: string,
  o: { conversationId?: string | null; agents: Agent[]; known: Known },
): string {
  const owner = managedFolderOwner(path);
  if (owner?.kind === "chat")
    return owner.conversationId === o.conversationId ? "this chat's own folder" : "another chat's own folder";
  if (owner?.kind === "agent") {
    const agent = o.agents.find((a) => a.id.toLowerCase() === owner.botId.toLowerCase());
    return agent ? `the agent ${agentLabel(agent, o.known)}'s folder` : "an agent's folder";
  }
  return (
    path
      .replace(/[\\/]+$/, "")
      .split(/[\\/]/)
      .pop() || path
  );
}
