// The create and edit dialog of an agent.
import { useEffect, useRef, useState } from "preact/hooks";
import {
  parsePackages,
  CURATED_TOOLS,
  describeImage,
  type SenderGroup,
  type Channel,
  type ChannelPreset,
} from "../../../registry";
import { platformLabel } from "./channels";
import { CHAT_ID_HINTS, checkDraft, toggleCurated, WORKING_STYLES, type AgentDraft, type DraftErrors } from "./form";
import { SenderGroupPicker } from "./routes";

export interface ProviderOption {
  id: string;
  name: string;
  models: string[];
}

const input = (e: Event) => (e.target as HTMLInputElement).value;
const checked = (e: Event) => (e.target as HTMLInputElement).checked;

function Problem({ text, id }: { text?: string; id: string }) {
  return text ? (
    <span class="error field-error" data-error-for={id}>
      {text}
    </span>
  ) : null;
}

export function AgentDialog(p: {
  initial: AgentDraft;
  channels: Channel[];
  presets: ChannelPreset[];
  groups: SenderGroup[];
  providers: ProviderOption[];
  busy: boolean;
  error: string | null;
  // Opened to choose the agent's model: that field comes into view with the focus.
  focusModel?: boolean;
  onSave: (d: AgentDraft) => void;
  onCancel: () => void;
}) {
  const [d, setD] = useState<AgentDraft>(p.initial);
  const providerField = useRef<HTMLSelectElement>(null);
  const modelField = useRef<HTMLInputElement>(null);
  // A provider the agent names that is no longer configured (removed in Settings): shown as
  // unavailable, so the field says what the agent has, and kept by a save without another choice.
  const removed = (id: string) => id !== "" && !p.providers.some((x) => x.id === id);
  useEffect(() => {
    if (!p.focusModel) return;
    const choose = !p.initial.providerId || removed(p.initial.providerId);
    const field = choose ? providerField.current : modelField.current;
    field?.scrollIntoView({ block: "center" });
    field?.focus();
  }, [p.focusModel]);
  const [errors, setErrors] = useState<DraftErrors>({});
  const ctx = { channels: p.channels, presets: p.presets };
  // A shown problem goes away as soon as the field is fixed; new ones wait for the next save.
  const update = (next: AgentDraft) => {
    setD(next);
    if (Object.keys(errors).length === 0) return;
    const now = checkDraft(next, ctx);
    setErrors(Object.fromEntries(Object.entries(now).filter(([k]) => k in errors)));
  };
  const set = (patch: Partial<AgentDraft>) => update({ ...d, ...patch });
  const submit = (e: Event) => {
    e.preventDefault();
    const found = checkDraft(d, ctx);
    setErrors(found);
    if (Object.keys(found).length === 0) p.onSave(d);
  };
  const apt = parsePackages(d.aptText);
  const python = parsePackages(d.pythonText);
  const provider = p.providers.find((x) => x.id === d.providerId);
  const platform = p.channels.find((c) => c.id === d.channelId)?.platform ?? "";

  return (
    <form class="agent-dialog card" aria-label={d.id ? "Edit agent" : "New agent"} onSubmit={submit} noValidate>
      <h3>{d.id ? "Edit agent" : "New agent"}</h3>
      <label class="field">
        Name
        <input name="agent_name" value={d.name} onInput={(e) => set({ name: input(e) })} />
        <Problem id="name" text={errors.name} />
      </label>

      <fieldset>
        <legend>Work folder</legend>
        <label class="toggle">
          <input
            type="radio"
            name="workspace_mode"
            value="managed"
            checked={d.workspaceMode === "managed"}
            onChange={() => set({ workspaceMode: "managed" })}
          />
          A folder of its own
        </label>
        <label class="toggle">
          <input
            type="radio"
            name="workspace_mode"
            value="custom"
            checked={d.workspaceMode === "custom"}
            onChange={() => set({ workspaceMode: "custom" })}
          />
          A folder on this computer
        </label>
        {d.workspaceMode === "custom" && (
          <label class="field">
            Folder path
            <input
              name="workspace_path"
              placeholder="/home/me/project"
              value={d.workspacePath}
              onInput={(e) => set({ workspacePath: input(e) })}
            />
          </label>
        )}
        <Problem id="workspace" text={errors.workspace} />
        <div class="folder-access">
          <span class="muted">Other folders it may use</span>
          {d.directoryAccess.map((x, i) => (
            <div class="row" key={i}>
              <input
                aria-label="Folder path"
                value={x.path}
                onInput={(e) =>
                  set({ directoryAccess: d.directoryAccess.map((y, j) => (j === i ? { ...y, path: input(e) } : y)) })
                }
              />
              <select
                aria-label="Access"
                value={x.access}
                onChange={(e) =>
                  set({
                    directoryAccess: d.directoryAccess.map((y, j) =>
                      j === i ? { ...y, access: input(e) as "read_write" | "read_only" } : y,
                    ),
                  })
                }
              >
                <option value="read_write">Read and write</option>
                <option value="read_only">Read only</option>
              </select>
              <button
                type="button"
                onClick={() => set({ directoryAccess: d.directoryAccess.filter((_, j) => j !== i) })}
              >
                Remove
              </button>
            </div>
          ))}
          <button
            type="button"
            onClick={() => set({ directoryAccess: [...d.directoryAccess, { path: "", access: "read_write" }] })}
          >
            Add folder
          </button>
        </div>
      </fieldset>

      <label class="field">
        Instructions
        <textarea name="agent_instructions" value={d.instructions} onInput={(e) => set({ instructions: input(e) })} />
      </label>

      <div class="row">
        <label class="field">
          Provider
          <select
            name="agent_provider"
            ref={providerField}
            value={d.providerId}
            onChange={(e) => set({ providerId: input(e) })}
          >
            <option value="">Default</option>
            {removed(d.providerId) && (
              <option value={d.providerId} data-missing="true" title="Its provider was removed">
                Removed provider (unavailable)
              </option>
            )}
            {p.providers.map((x) => (
              <option key={x.id} value={x.id}>
                {x.name}
              </option>
            ))}
          </select>
          {removed(d.providerId) && <span class="muted field-hint">Choose another provider for this agent.</span>}
        </label>
        <label class="field">
          Model
          <input
            name="agent_model"
            ref={modelField}
            list="agent-models"
            value={d.model}
            onInput={(e) => set({ model: input(e) })}
          />
          <datalist id="agent-models">
            {(provider?.models ?? []).map((m) => (
              <option key={m} value={m} />
            ))}
          </datalist>
        </label>
        <label class="field">
          Working style
          <select name="agent_style" value={d.workingStyle} onChange={(e) => set({ workingStyle: input(e) })}>
            {WORKING_STYLES.map(([v, label]) => (
              <option key={v} value={v}>
                {label}
              </option>
            ))}
          </select>
        </label>
      </div>

      <div class="row">
        <label class="field">
          Runs
          <select
            name="agent_runtime"
            value={d.runtime}
            onChange={(e) => set({ runtime: input(e) as "host" | "container" })}
          >
            <option value="host">On this computer</option>
            <option value="container">In a container</option>
          </select>
        </label>
        <label class="field">
          Approvals
          <select
            name="agent_approval"
            value={d.approvalMode}
            onChange={(e) => set({ approvalMode: input(e) as AgentDraft["approvalMode"] })}
          >
            <option value="guided">Guided: ask for most actions</option>
            <option value="balanced">Balanced: ask for risky actions</option>
            <option value="full">Full access: never ask</option>
          </select>
        </label>
      </div>
      <div class="row toggles">
        <label class="toggle">
          <input type="checkbox" name="agent_shell" checked={d.shell} onChange={(e) => set({ shell: checked(e) })} />
          Terminal commands
        </label>
        <label class="toggle">
          <input type="checkbox" name="agent_web" checked={d.web} onChange={(e) => set({ web: checked(e) })} />
          Web access
        </label>
        <label class="toggle">
          <input
            type="checkbox"
            name="agent_search_lens"
            checked={d.searchLens}
            onChange={(e) => set({ searchLens: checked(e) })}
          />
          Search Lens
        </label>
        <label class="toggle">
          <input
            type="checkbox"
            name="agent_computer_use"
            checked={d.computerUse}
            onChange={(e) => set({ computerUse: checked(e) })}
          />
          Computer Use
        </label>
        <label class="toggle">
          <input
            type="checkbox"
            name="agent_data_protection"
            checked={d.dataProtection}
            onChange={(e) => set({ dataProtection: checked(e) })}
          />
          Protect personal data in prompts
        </label>
        <label class="toggle">
          <input
            type="checkbox"
            name="agent_data_protection_tools"
            checked={d.dataProtection || d.dataProtectionToolOutputs}
            disabled={d.dataProtection}
            onChange={(e) => set({ dataProtectionToolOutputs: checked(e) })}
          />
          …and in tool results
        </label>
      </div>

      {d.runtime === "container" && (
        <fieldset class="container-settings">
          <legend>Container · {describeImage(d.imageMode === "custom" ? d.customImage : null, apt, python)}</legend>
          <label class="field">
            Network
            <select
              name="agent_network"
              value={d.networkMode}
              onChange={(e) => set({ networkMode: input(e) as AgentDraft["networkMode"] })}
            >
              <option value="off">Off</option>
              <option value="proxy_enforced">Through the egress proxy</option>
              <option value="direct">Direct</option>
            </select>
          </label>
          <label class="toggle">
            <input
              type="radio"
              name="image_mode"
              value="default"
              checked={d.imageMode === "default"}
              onChange={() => set({ imageMode: "default" })}
            />
            Veldra Fenn image
          </label>
          <label class="toggle">
            <input
              type="radio"
              name="image_mode"
              value="custom"
              checked={d.imageMode === "custom"}
              onChange={() => set({ imageMode: "custom" })}
            />
            Custom image
          </label>
          {d.imageMode === "custom" ? (
            <label class="field">
              Image name
              <input name="agent_image" value={d.customImage} onInput={(e) => set({ customImage: input(e) })} />
              <Problem id="image" text={errors.image} />
            </label>
          ) : (
            <>
              <div class="row toggles">
                {CURATED_TOOLS.map((t) => (
                  <label class="toggle" key={t.name}>
                    <input
                      type="checkbox"
                      checked={(t.kind === "system" ? apt : python).includes(t.name)}
                      onChange={(e) => update(toggleCurated(d, t.name, checked(e)))}
                    />
                    {t.label}
                  </label>
                ))}
              </div>
              <label class="field">
                System packages
                <input name="agent_apt" value={d.aptText} onInput={(e) => set({ aptText: input(e) })} />
                <Problem id="apt" text={errors.apt} />
              </label>
              <label class="field">
                Python packages
                <input name="agent_python" value={d.pythonText} onInput={(e) => set({ pythonText: input(e) })} />
                <Problem id="python" text={errors.python} />
              </label>
              {d.id && (
                <label class="toggle">
                  <input type="checkbox" checked={d.rebuild} onChange={(e) => set({ rebuild: checked(e) })} />
                  Rebuild the image at the next start
                </label>
              )}
              <Problem id="image" text={errors.image} />
            </>
          )}
          <div class="row">
            <label class="field">
              CPU cores
              <input name="agent_cpu" inputMode="decimal" value={d.cpu} onInput={(e) => set({ cpu: input(e) })} />
              <Problem id="cpu" text={errors.cpu} />
            </label>
            <label class="field">
              Memory (MB)
              <input
                name="agent_memory"
                inputMode="numeric"
                value={d.memory}
                onInput={(e) => set({ memory: input(e) })}
              />
              <Problem id="memory" text={errors.memory} />
            </label>
          </div>
        </fieldset>
      )}

      <fieldset class="binding">
        <legend>Chat</legend>
        <select
          name="binding_kind"
          value={d.bindingKind}
          onChange={(e) => set({ bindingKind: input(e) as AgentDraft["bindingKind"] })}
        >
          <option value="none">Only in this app</option>
          <option value="channel" disabled={!p.channels.length}>
            A chat of a connection
          </option>
          <option value="route" disabled={!p.presets.length}>
            A remote route
          </option>
        </select>
        {d.bindingKind === "channel" && (
          <>
            <label class="field">
              Connection
              <select name="binding_channel" value={d.channelId} onChange={(e) => set({ channelId: input(e) })}>
                <option value="">Choose…</option>
                {p.channels.map((c) => (
                  <option key={c.id} value={c.id}>
                    {c.name} ({platformLabel(c.platform)})
                  </option>
                ))}
              </select>
            </label>
            <label class="field">
              {platform === "discord" ? "Channel id" : "Chat id"}
              <input name="binding_chat" value={d.chatAddress} onInput={(e) => set({ chatAddress: input(e) })} />
              {CHAT_ID_HINTS[platform] && <span class="muted field-hint">{CHAT_ID_HINTS[platform]}</span>}
            </label>
            <label class="field">
              Trigger word (optional)
              <input name="binding_trigger" value={d.triggerWord} onInput={(e) => set({ triggerWord: input(e) })} />
            </label>
            <SenderGroupPicker
              name="binding"
              groups={p.groups}
              value={d.senderGroups}
              onChange={(v) => set({ senderGroups: v })}
            />
          </>
        )}
        {d.bindingKind === "route" && (
          <label class="field">
            Remote route
            <select name="binding_route" value={d.presetId} onChange={(e) => set({ presetId: input(e) })}>
              <option value="">Choose…</option>
              {p.presets.map((r) => (
                <option key={r.id} value={r.id}>
                  {r.name}
                </option>
              ))}
            </select>
          </label>
        )}
        <Problem id="binding" text={errors.binding} />
      </fieldset>

      {p.error && (
        <p class="error" role="alert" id="agent-dialog-error">
          {p.error}
        </p>
      )}
      <div class="row">
        <button type="button" onClick={p.onCancel}>
          Cancel
        </button>
        <button type="submit" class="primary" id="agent-save" disabled={p.busy}>
          {d.id ? "Save changes" : "Create agent"}
        </button>
      </div>
    </form>
  );
}
