// The agent dialog's state: read from an agent, checked field by field, and turned into the
// back-end's configuration parameters.
import {
  type Agent,
  type ChannelBinding,
  type DirectoryAccess,
  type NetworkMode,
  chatAddress,
  senderGroupIds,
  stripChatAddress,
  checkCpuLimit,
  checkImageName,
  checkMemoryLimit,
  checkPackages,
  CURATED_TOOLS,
  parsePackages,
  rebuildId,
  type Channel,
  type ChannelPreset,
} from "../../../registry";

export type BindingKind = "none" | "channel" | "route";

export interface AgentDraft {
  id: string | null;
  name: string;
  workspaceMode: "managed" | "custom";
  workspacePath: string;
  directoryAccess: DirectoryAccess[];
  instructions: string;
  providerId: string;
  model: string;
  workingStyle: string;
  runtime: "host" | "container";
  approvalMode: "guided" | "balanced" | "full";
  shell: boolean;
  web: boolean;
  networkMode: NetworkMode;
  imageMode: "default" | "custom";
  customImage: string;
  aptText: string;
  pythonText: string;
  // The packages the agent had when the dialog opened: a change asks for a rebuild.
  initialPackages: string;
  cpu: string;
  memory: string;
  rebuild: boolean;
  dataProtection: boolean;
  dataProtectionToolOutputs: boolean;
  computerUse: boolean;
  searchLens: boolean;
  bindingKind: BindingKind;
  channelId: string;
  presetId: string;
  chatAddress: string;
  triggerWord: string;
  senderGroups: string[];
}

export const WORKING_STYLES: Array<[string, string]> = [
  ["", "Default"],
  ["balanced", "Balanced"],
  ["careful", "Careful"],
  ["builder", "Builder"],
  ["support", "Support"],
  ["reviewer", "Reviewer"],
];

export function emptyDraft(): AgentDraft {
  return {
    id: null,
    name: "",
    workspaceMode: "managed",
    workspacePath: "",
    directoryAccess: [],
    instructions: "",
    providerId: "",
    model: "",
    workingStyle: "",
    runtime: "host",
    approvalMode: "balanced",
    shell: true,
    web: true,
    networkMode: "off",
    imageMode: "default",
    customImage: "",
    aptText: "",
    pythonText: "",
    initialPackages: "",
    cpu: "",
    memory: "",
    rebuild: false,
    dataProtection: false,
    dataProtectionToolOutputs: false,
    computerUse: false,
    searchLens: false,
    bindingKind: "none",
    channelId: "",
    presetId: "",
    chatAddress: "",
    triggerWord: "",
    senderGroups: [],
  };
}

const packagesKey = (apt: string[], python: string[]) => `${apt.join(" ")}|${python.join(" ")}`;

export function draftFromAgent(a: Agent): AgentDraft {
  const env = a.container_environment ?? { apt_packages: [], python_packages: [] };
  const b = a.channel_binding ?? null;
  return {
    ...emptyDraft(),
    id: a.id,
    name: a.name ?? "",
    workspaceMode: a.workspace_mode,
    workspacePath: a.workspace_mode === "custom" ? (a.workspace_path ?? "") : "",
    directoryAccess: a.directory_access ?? [],
    instructions: a.custom_instructions ?? "",
    providerId: a.provider_id ?? "",
    model: a.model ?? "",
    workingStyle: a.working_style ?? "",
    runtime: a.runtime_id === "container" ? "container" : "host",
    approvalMode: a.approval_mode === "guided" || a.approval_mode === "full" ? a.approval_mode : "balanced",
    shell: a.shell_access_enabled,
    web: a.web_access_enabled,
    networkMode: a.container_network_mode ?? "off",
    imageMode: a.container_image ? "custom" : "default",
    customImage: a.container_image ?? "",
    aptText: env.apt_packages.join(" "),
    pythonText: env.python_packages.join(" "),
    initialPackages: packagesKey(env.apt_packages, env.python_packages),
    cpu: a.container_cpu_limit != null ? String(a.container_cpu_limit) : "",
    memory: a.container_memory_limit_mb != null ? String(a.container_memory_limit_mb) : "",
    dataProtection: a.data_protection_enabled,
    dataProtectionToolOutputs: a.data_protection_tool_outputs_enabled,
    computerUse: a.computer_use_enabled,
    searchLens: a.search_lens_enabled,
    bindingKind: b ? (b.channel_preset_id ? "route" : "channel") : "none",
    channelId: b?.channel_id ?? "",
    presetId: b?.channel_preset_id ?? "",
    chatAddress: b ? stripChatAddress(b.platform, b.chat_id) : "",
    triggerWord: b?.trigger_word ?? "",
    senderGroups: b?.sender_group_ids ?? [],
  };
}

// Adds or removes a curated tool's package in the draft's package text.
export function toggleCurated(d: AgentDraft, name: string, on: boolean): AgentDraft {
  const tool = CURATED_TOOLS.find((t) => t.name === name);
  if (!tool) return d;
  const key = tool.kind === "system" ? "aptText" : "pythonText";
  const list = parsePackages(d[key]).filter((p) => p !== name);
  if (on) list.push(name);
  return { ...d, [key]: parsePackages(list.join(" ")).join(" ") };
}

export type DraftErrors = Partial<
  Record<"name" | "workspace" | "image" | "apt" | "python" | "cpu" | "memory" | "binding", string>
>;

// Every problem of the draft, by field; empty when it can be saved.
export function checkDraft(d: AgentDraft, ctx: { channels: Channel[]; presets: ChannelPreset[] }): DraftErrors {
  const e: DraftErrors = {};
  if (!d.name.trim()) e.name = "Enter a name for this agent.";
  if (d.workspaceMode === "custom" && !d.workspacePath.trim()) e.workspace = "Choose a work folder for this agent.";
  if (d.runtime === "container") {
    const apt = parsePackages(d.aptText);
    const python = parsePackages(d.pythonText);
    if (d.imageMode === "custom") {
      const img = checkImageName(d.customImage);
      if (img) e.image = img;
      else if (apt.length + python.length > 0) e.image = "Choose either a custom image or extra tools, not both.";
    } else {
      const a = checkPackages(apt, "system");
      if (a) e.apt = a;
      const p = checkPackages(python, "python");
      if (p) e.python = p;
    }
    if (d.cpu.trim() !== "") {
      const c = checkCpuLimit(Number(d.cpu));
      if (c) e.cpu = c;
    }
    if (d.memory.trim() !== "") {
      const m = checkMemoryLimit(Number(d.memory));
      if (m) e.memory = m;
    }
  }
  if (d.bindingKind === "channel") {
    if (!ctx.channels.some((c) => c.id === d.channelId)) e.binding = "Choose a connection for this agent.";
    else if (!d.chatAddress.trim() && ctx.channels.find((c) => c.id === d.channelId)?.platform !== "veldra_mobile")
      e.binding = "Enter the chat this agent answers in.";
  } else if (d.bindingKind === "route" && !ctx.presets.some((p) => p.id === d.presetId)) {
    e.binding = "Choose a remote route for this agent.";
  }
  return e;
}

export function draftBinding(
  d: AgentDraft,
  ctx: { channels: Channel[]; presets: ChannelPreset[] },
): ChannelBinding | null {
  if (d.bindingKind === "route") {
    const p = ctx.presets.find((x) => x.id === d.presetId);
    if (!p) return null;
    return {
      channel_id: p.channel_id,
      platform: p.platform,
      chat_id: chatAddress(p.platform, p.address),
      trigger_word: p.trigger_word ?? null,
      sender_group_ids: senderGroupIds(p.sender_group_ids),
      channel_preset_id: p.id,
    };
  }
  if (d.bindingKind === "channel") {
    const c = ctx.channels.find((x) => x.id === d.channelId);
    if (!c) return null;
    return {
      channel_id: c.id,
      platform: c.platform,
      chat_id: chatAddress(c.platform, d.chatAddress.trim()),
      trigger_word: d.triggerWord.trim() || null,
      sender_group_ids: senderGroupIds(d.senderGroups),
      channel_preset_id: null,
    };
  }
  return null;
}

// The back-end's configuration (snake_case) for a checked draft.
export function draftParams(
  d: AgentDraft,
  ctx: { channels: Channel[]; presets: ChannelPreset[] },
  uuid: () => string = () => crypto.randomUUID(),
): Record<string, unknown> {
  const container = d.runtime === "container";
  const apt = container && d.imageMode === "default" ? parsePackages(d.aptText) : [];
  const python = container && d.imageMode === "default" ? parsePackages(d.pythonText) : [];
  const changed = packagesKey(apt, python) !== d.initialPackages;
  const rebuild = d.rebuild || (d.id !== null && changed) ? rebuildId(apt, python, uuid) : undefined;
  const environment: Record<string, unknown> = { apt_packages: apt, python_packages: python };
  if (rebuild) environment.rebuild_id = rebuild;
  const dataProtection = d.dataProtection;
  return {
    workspace_path: d.workspaceMode === "custom" ? d.workspacePath.trim() : null,
    directory_access: d.directoryAccess
      .filter((x) => x.path.trim() !== "")
      .map((x) => ({ path: x.path.trim(), access: x.access })),
    custom_instructions: d.instructions.trim() || null,
    provider_id: d.providerId || null,
    model: d.model.trim() || null,
    working_style: d.workingStyle || null,
    runtime_id: d.runtime,
    approval_mode: d.approvalMode,
    shell_access_enabled: d.shell,
    container_network_mode: container ? d.networkMode : "off",
    container_network_enabled: container && d.networkMode !== "off",
    web_access_enabled: d.web,
    container_image: container && d.imageMode === "custom" ? d.customImage.trim() : null,
    container_environment: environment,
    container_cpu_limit: container && d.cpu.trim() !== "" ? Number(d.cpu) : null,
    container_memory_limit_mb: container && d.memory.trim() !== "" ? Number(d.memory) : null,
    data_protection_enabled: dataProtection,
    data_protection_tool_outputs_enabled: dataProtection || d.dataProtectionToolOutputs,
    computer_use_enabled: d.computerUse,
    search_lens_enabled: d.searchLens,
    channel_binding: draftBinding(d, ctx),
  };
}

// Whether the agent has a model it can answer with: a configured provider and a model name.
export function hasModel(a: Pick<Agent, "provider_id" | "model">, providers: Array<{ id: string }>): boolean {
  return !!a.provider_id && !!a.model?.trim() && providers.some((p) => p.id === a.provider_id);
}

// What the dialog says under the chat field: where that network shows a chat's id.
export const CHAT_ID_HINTS: Record<string, string> = {
  telegram: "Telegram chat ID (send /chatid to the bot or use @userinfobot)",
  discord: "Discord channel ID (right-click channel → Copy Channel ID)",
  whatsapp: "WhatsApp chat JID (e.g. 1234567890@s.whatsapp.net)",
};

// Short status line of an agent in the list.
export function statusLabel(a: Pick<Agent, "status" | "queue_length">): string {
  const names: Record<string, string> = {
    starting: "Starting",
    ready: "Ready",
    processing: "Working",
    resumable: "Paused",
    stopped: "Stopped",
    error: "Needs attention",
  };
  const base = names[a.status] ?? a.status;
  return a.queue_length > 0 ? `${base} · ${a.queue_length} queued` : base;
}
