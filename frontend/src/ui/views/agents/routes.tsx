// Remote routes (a fixed connection, chat, trigger word and sender groups agents can be bound to)
// and the sender groups that say who may talk to an agent.
import { useState } from "preact/hooks";
import { errorText } from "../../../platform";
import {
  ANYONE,
  senderGroupId,
  displayName,
  type SenderGroup,
  type ChannelPreset,
  type Registry,
} from "../../../registry";
import { platformLabel } from "./channels";

export function SenderGroupPicker({
  groups,
  value,
  onChange,
  name,
}: {
  groups: SenderGroup[];
  value: string[];
  onChange: (v: string[]) => void;
  name: string;
}) {
  const chosen = value.length ? value : [ANYONE];
  return (
    <fieldset class="sender-groups-picker" data-name={name}>
      <legend>Who may talk to it</legend>
      {groups.map((g) => (
        <label key={g.id} class="toggle">
          <input
            type="checkbox"
            value={g.id}
            checked={chosen.includes(g.id)}
            onChange={(e) => {
              const on = (e.target as HTMLInputElement).checked;
              const next = on
                ? [...chosen.filter((x) => x !== ANYONE || g.id === ANYONE), g.id]
                : chosen.filter((x) => x !== g.id);
              onChange(g.id === ANYONE && on ? [ANYONE] : next);
            }}
          />
          {displayName(g)}
        </label>
      ))}
    </fieldset>
  );
}

// Runs an editor action and keeps its failure text for the form (cleared when the next one starts).
function useFailureText(): [string | null, (work: () => Promise<unknown>) => Promise<void>] {
  const [error, setError] = useState<string | null>(null);
  const act = async (work: () => Promise<unknown>) => {
    setError(null);
    try {
      await work();
    } catch (err) {
      setError(errorText(err));
    }
  };
  return [error, act];
}

type RouteDraft = Omit<ChannelPreset, "id" | "platform"> & { id?: string };

export function RoutesTab({ registry, groups }: { registry: Registry; groups: SenderGroup[] }) {
  const [draft, setDraft] = useState<RouteDraft | null>(null);
  const [error, act] = useFailureText();
  const channels = registry.channels.list.value;
  const save = () =>
    act(async () => {
      if (!draft) return;
      if (!draft.name.trim()) throw new Error("Enter a name for this remote route.");
      const channel = channels.find((c) => c.id === draft.channel_id);
      if (!channel) throw new Error("Choose a connection for this remote route.");
      if (!draft.address.trim() && channel.platform !== "veldra_mobile")
        throw new Error("Enter the chat this route sends to.");
      await registry.savePreset({
        ...draft,
        name: draft.name.trim(),
        address: draft.address.trim(),
        platform: channel.platform,
        trigger_word: draft.trigger_word?.trim() || null,
      });
      setDraft(null);
    });

  return (
    <div class="agents-routes">
      <div class="row">
        <h3>Remote routes</h3>
        <button
          type="button"
          id="route-add"
          disabled={!channels.length}
          onClick={() =>
            setDraft({
              name: "",
              channel_id: channels[0]?.id ?? "",
              address: "",
              trigger_word: "",
              sender_group_ids: [],
            })
          }
        >
          Add route
        </button>
      </div>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      {draft && (
        <form
          class="route-form card"
          onSubmit={(e) => {
            e.preventDefault();
            void save();
          }}
        >
          <label class="field">
            Name
            <input
              name="route_name"
              value={draft.name}
              onInput={(e) => setDraft({ ...draft, name: (e.target as HTMLInputElement).value })}
            />
          </label>
          <label class="field">
            Connection
            <select
              name="route_channel"
              value={draft.channel_id}
              onChange={(e) => setDraft({ ...draft, channel_id: (e.target as HTMLSelectElement).value })}
            >
              {channels.map((c) => (
                <option key={c.id} value={c.id}>
                  {c.name} ({platformLabel(c.platform)})
                </option>
              ))}
            </select>
          </label>
          <label class="field">
            Chat
            <input
              name="route_address"
              value={draft.address}
              placeholder="Chat id or phone number"
              onInput={(e) => setDraft({ ...draft, address: (e.target as HTMLInputElement).value })}
            />
          </label>
          <label class="field">
            Trigger word (optional)
            <input
              name="route_trigger"
              value={draft.trigger_word ?? ""}
              onInput={(e) => setDraft({ ...draft, trigger_word: (e.target as HTMLInputElement).value })}
            />
          </label>
          <SenderGroupPicker
            name="route"
            groups={groups}
            value={draft.sender_group_ids}
            onChange={(v) => setDraft({ ...draft, sender_group_ids: v })}
          />
          <div class="row">
            <button type="button" onClick={() => setDraft(null)}>
              Cancel
            </button>
            <button type="submit" class="primary" id="route-save">
              Save route
            </button>
          </div>
        </form>
      )}
      <ul class="list">
        {registry.presets.list.value.map((p) => (
          <li key={p.id} data-route-id={p.id}>
            <strong>{p.name}</strong>{" "}
            <span class="muted">
              {channels.find((c) => c.id === p.channel_id)?.name ?? "missing connection"} · {platformLabel(p.platform)}{" "}
              · {p.address || "all devices"}
              {p.trigger_word ? ` · trigger “${p.trigger_word}”` : ""}
              {" · "}
              {groups
                .filter((g) => (p.sender_group_ids.length ? p.sender_group_ids : ["anyone"]).includes(g.id))
                .map(displayName)
                .join(", ")}
            </span>
            <div class="row">
              <button type="button" onClick={() => setDraft({ ...p })}>
                Edit
              </button>
              <button type="button" onClick={() => void act(() => registry.removePreset(p.id))}>
                Remove
              </button>
            </div>
          </li>
        ))}
      </ul>
      {!registry.presets.list.value.length && <p class="muted">No remote routes yet.</p>}
    </div>
  );
}

interface GroupDraft {
  id: string | null;
  name: string;
  members: Array<{ sender_identity: string; label: string }>;
}

export function SenderGroupsTab({
  groups,
  recent = [],
  onSave,
  onRemove,
}: {
  groups: SenderGroup[];
  // Senders seen in chats since the start, offered when adding members.
  recent?: Array<{ identity: string; name: string }>;
  onSave: (g: {
    id: string;
    name: string;
    members: Array<{ sender_identity: string; label: string | null }>;
  }) => Promise<void>;
  onRemove: (id: string) => Promise<void>;
}) {
  const [draft, setDraft] = useState<GroupDraft | null>(null);
  const [error, act] = useFailureText();
  const save = () =>
    act(async () => {
      if (!draft) return;
      const id = draft.id ?? senderGroupId(draft.name);
      if (!draft.name.trim() || !id) throw new Error("Enter a name for this sender group.");
      if (!draft.id && groups.some((g) => g.id === id))
        throw new Error(`A sender group named "${draft.name.trim()}" already exists.`);
      const members = draft.members
        .map((m) => ({ sender_identity: m.sender_identity.trim(), label: m.label.trim() || null }))
        .filter((m) => m.sender_identity !== "");
      const bad = members.find(
        (m) => m.sender_identity.split(":").length < 3 || m.sender_identity.split(":").some((p) => p === ""),
      );
      if (bad)
        throw new Error(
          `${bad.sender_identity} is not a sender identity. Use network:connection:sender, for example telegram:abc123:42.`,
        );
      await onSave({ id, name: draft.name.trim(), members });
      setDraft(null);
    });
  const setMember = (i: number, patch: Partial<GroupDraft["members"][number]>) =>
    draft && setDraft({ ...draft, members: draft.members.map((m, j) => (j === i ? { ...m, ...patch } : m)) });

  return (
    <div class="agents-groups">
      <div class="row">
        <h3>Sender groups</h3>
        <button
          type="button"
          id="group-add"
          onClick={() => setDraft({ id: null, name: "", members: [{ sender_identity: "", label: "" }] })}
        >
          Add group
        </button>
      </div>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      {draft && (
        <form
          class="group-form card"
          onSubmit={(e) => {
            e.preventDefault();
            void save();
          }}
        >
          <label class="field">
            Name
            <input
              name="group_name"
              value={draft.name}
              onInput={(e) => setDraft({ ...draft, name: (e.target as HTMLInputElement).value })}
            />
          </label>
          {draft.members.map((m, i) => (
            <div class="row" key={i}>
              <input
                aria-label="Sender identity"
                placeholder="telegram:connection:sender"
                list="recent-senders"
                value={m.sender_identity}
                onInput={(e) => {
                  const identity = (e.target as HTMLInputElement).value;
                  const seen = recent.find((r) => r.identity === identity);
                  setMember(i, { sender_identity: identity, ...(seen && !m.label ? { label: seen.name } : {}) });
                }}
              />
              <input
                aria-label="Label"
                placeholder="Label"
                value={m.label}
                onInput={(e) => setMember(i, { label: (e.target as HTMLInputElement).value })}
              />
              <button
                type="button"
                onClick={() => setDraft({ ...draft, members: draft.members.filter((_, j) => j !== i) })}
              >
                Remove
              </button>
            </div>
          ))}
          <div class="row">
            <button
              type="button"
              onClick={() => setDraft({ ...draft, members: [...draft.members, { sender_identity: "", label: "" }] })}
            >
              Add member
            </button>
            <button type="button" onClick={() => setDraft(null)}>
              Cancel
            </button>
            <button type="submit" class="primary" id="group-save">
              Save group
            </button>
          </div>
        </form>
      )}
      <datalist id="recent-senders">
        {recent.map((r) => (
          <option key={r.identity} value={r.identity}>
            {r.name}
          </option>
        ))}
      </datalist>
      <ul class="list">
        {groups.map((g) => (
          <li key={g.id} data-group-id={g.id}>
            <strong>{displayName(g)}</strong>{" "}
            <span class="muted">
              {g.is_builtin
                ? "everyone in the bound chat"
                : `${g.members.length} ${g.members.length === 1 ? "member" : "members"}`}
            </span>
            {!g.is_builtin && (
              <div class="row">
                <button
                  type="button"
                  onClick={() =>
                    setDraft({
                      id: g.id,
                      name: g.name ?? "",
                      members: g.members.map((m) => ({ sender_identity: m.sender_identity, label: m.label ?? "" })),
                    })
                  }
                >
                  Edit
                </button>
                <button type="button" onClick={() => void act(() => onRemove(g.id))}>
                  Remove
                </button>
              </div>
            )}
          </li>
        ))}
      </ul>
    </div>
  );
}
