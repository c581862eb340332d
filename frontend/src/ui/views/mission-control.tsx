// Mission Control: the missions of the chats' subagents, their board, the approval queue, the
// approval mode and the Task Force presets.
import { useState } from "preact/hooks";
import {
  missionControl,
  deleteCustomPreset,
  listPresets,
  presetFromInput,
  saveCustomPreset,
  toolWords,
  type TaskForcePreset,
  type CardColumn,
  type Mission,
  type MissionCard,
  type MissionControl,
  type MissionDecision,
} from "../../mission";
import { useServices } from "../context";
import { localeTime } from "../../intl";

const COLUMNS: Array<[CardColumn, string]> = [
  ["backlog", "Backlog"],
  ["active", "Active"],
  ["blocked", "Blocked"],
  ["review", "Review"],
  ["done", "Done"],
];
const when = (iso: string) => (iso ? localeTime(new Date(iso)) : "");

export default function MissionControlView() {
  const mc = missionControl.value;
  const state = mc?.state.value;
  const [selected, setSelected] = useState<string | null>(null);
  if (!mc || !state) {
    return (
      <section class="view mission-control" data-view-title="Mission Control">
        <h2>Mission Control</h2>
        <p class="muted">Mission Control is starting…</p>
        <PresetPanel />
      </section>
    );
  }
  const missions = state.runs;
  const mission = missions.find((m) => m.id === selected) ?? missions[0] ?? null;
  return (
    <section class="view mission-control" data-view-title="Mission Control">
      <h2>Mission Control</h2>
      {missions.length === 0 ? (
        <p class="muted" data-testid="mission-empty">
          No missions yet. Ask the assistant in a chat to delegate a task to a subagent.
        </p>
      ) : (
        <div class="row mission-picker">
          <label class="field">
            Mission
            <select
              aria-label="Mission"
              value={mission?.id ?? ""}
              onChange={(e) => setSelected((e.target as HTMLSelectElement).value)}
            >
              {missions.map((m) => (
                <option value={m.id}>{`${m.objective} — ${m.status}`}</option>
              ))}
            </select>
          </label>
        </div>
      )}
      {mission && <MissionPanel mc={mc} mission={mission} />}
      <PresetPanel />
    </section>
  );
}

function MissionPanel({ mc, mission }: { mc: MissionControl; mission: Mission }) {
  const { chat, shell } = useServices();
  const pending = mission.decisions.filter((d) => d.status === "pending");
  const openChild = (id: string) => {
    void chat?.open(id);
    shell.openView(null);
  };
  return (
    <div class="mission" data-mission-id={mission.id}>
      <div class="row mission-head">
        <strong data-testid="mission-objective">{mission.objective}</strong>
        <span class="tag" data-testid="mission-status">
          {mission.status}
        </span>
        <label class="row">
          Approvals
          <select
            aria-label="Approval mode"
            value={mission.approvalMode}
            onChange={(e) =>
              mc.approvals.setApprovalMode(mission.id, (e.target as HTMLSelectElement).value as Mission["approvalMode"])
            }
          >
            <option value="ask">Ask me every time</option>
            <option value="auto_approve">Approve low-risk requests automatically</option>
          </select>
        </label>
        <button onClick={() => mc.stopMission(mission.id)}>Stop mission</button>
        <button onClick={() => mc.markDone(mission.cards.filter((c) => c.status === "review").map((c) => c.id))}>
          Mark reviewed as done
        </button>
        <button class="danger" onClick={() => mc.deleteMission(mission.id)}>
          Delete mission
        </button>
      </div>
      <DecisionQueue mc={mc} mission={mission} pending={pending} />
      <div class="mission-board">
        {COLUMNS.map(([col, label]) => {
          const cards = mission.cards.filter((c) => c.column === col);
          return (
            <div class="mission-column" data-column={col}>
              <h3>
                {label} <span class="muted">{cards.length}</span>
              </h3>
              {cards.map((c) => (
                <Card mc={mc} card={c} onOpen={openChild} />
              ))}
            </div>
          );
        })}
      </div>
      <details class="mission-log">
        <summary>Activity ({mission.runLog.length})</summary>
        <ul class="list">
          {mission.runLog.slice(0, 50).map((l) => (
            <li>
              <span class="muted">{when(l.at)}</span> {l.text}
            </li>
          ))}
        </ul>
      </details>
    </div>
  );
}

function DecisionQueue({ mc, mission, pending }: { mc: MissionControl; mission: Mission; pending: MissionDecision[] }) {
  const [future, setFuture] = useState(false);
  if (!pending.length)
    return (
      <p class="muted" data-testid="decisions-empty">
        No approvals waiting.
      </p>
    );
  const presets = [...new Map(pending.map((d) => [d.presetId, d.presetName])).entries()];
  return (
    <div class="decision-queue" data-testid="decision-queue">
      <div class="row">
        <strong>{pending.length === 1 ? "1 approval waiting" : `${pending.length} approvals waiting`}</strong>
        <button class="primary" onClick={() => mc.approvals.decideAll(mission.id, "approve", future)}>
          Approve all
        </button>
        <button onClick={() => mc.approvals.decideAll(mission.id, "reject", future)}>Deny all</button>
        <label class="row">
          <input type="checkbox" checked={future} onChange={(e) => setFuture((e.target as HTMLInputElement).checked)} />{" "}
          Current and future
        </label>
      </div>
      {presets.length > 1 &&
        presets.map(([id, name]) => (
          <div class="row">
            <span>{name}</span>
            <button onClick={() => mc.approvals.decidePreset(mission.id, id, "approve", future)}>
              Approve all from {name}
            </button>
            <button onClick={() => mc.approvals.decidePreset(mission.id, id, "reject", future)}>
              Deny all from {name}
            </button>
          </div>
        ))}
      <ul class="list">
        {pending.map((d) => (
          <li class={`decision${d.risky ? " risky" : ""}`} data-decision-id={d.id}>
            <div>
              <strong>{d.title}</strong> <span class="muted">{when(d.createdAtLabel)}</span>
            </div>
            <div>{d.question}</div>
            <pre>{d.requestedTool}</pre>
            <div class="muted">{d.consequence}</div>
            <div class="row">
              <button class="primary" onClick={() => mc.approvals.decide(d.id, "approve")}>
                Approve
              </button>
              <button onClick={() => mc.approvals.decide(d.id, "reject")}>Deny</button>
              {presets.length === 1 && (
                <button onClick={() => mc.approvals.decidePreset(mission.id, d.presetId, "approve", true)}>
                  Always approve {d.presetName}
                </button>
              )}
            </div>
          </li>
        ))}
      </ul>
    </div>
  );
}

// The card's latest evidence as the board shows it: the helper chat's id stays out (its button
// opens that chat).
export function shownEvidence(card: Pick<MissionCard, "evidence">): string[] {
  return card.evidence.filter((e) => !/^Child conversation: \S+$/.test(e)).slice(-4);
}

function Card({ mc, card, onOpen }: { mc: MissionControl; card: MissionCard; onOpen: (id: string) => void }) {
  const live = card.status === "running" || card.status === "waiting_on_approval";
  return (
    <article class={`mission-card status-${card.status}`} data-card-id={card.id}>
      <strong>{card.title}</strong>
      <div class="muted">
        {card.ownerName} · {card.status.replace(/_/g, " ")}
      </div>
      <div>{card.nextAction}</div>
      {shownEvidence(card).length > 0 && (
        <ul class="evidence">
          {shownEvidence(card).map((e) => (
            <li>{e}</li>
          ))}
        </ul>
      )}
      <div class="muted">
        Tokens: {card.tokens.input} in · {card.tokens.output} out
      </div>
      <div class="row">
        {live && <button onClick={() => mc.stopCard(card.id)}>Stop</button>}
        {card.status === "review" && <button onClick={() => mc.markDone([card.id])}>Done</button>}
        {card.childConversationId && (
          <button onClick={() => onOpen(card.childConversationId!)}>Open helper chat</button>
        )}
      </div>
    </article>
  );
}

const lines = (t: string) =>
  t
    .split("\n")
    .map((x) => x.trim())
    .filter(Boolean);

function PresetPanel() {
  const { env } = useServices();
  const [version, setVersion] = useState(0);
  const [editing, setEditing] = useState(false);
  const [form, setForm] = useState({
    name: "",
    role: "",
    prompt: "",
    whenToUse: "",
    boundaries: "",
    output: "",
    shell: false,
    editFiles: false,
    web: false,
    webSearch: false,
  });
  const [error, setError] = useState<string | null>(null);
  const presets: TaskForcePreset[] = listPresets(env);
  void version;
  const save = () => {
    if (!form.name.trim() || !form.role.trim() || !form.prompt.trim()) {
      setError("A preset needs a name, a role and a starter prompt.");
      return;
    }
    const preset = presetFromInput(
      "custom",
      {
        name: form.name,
        role: form.role,
        prompt: form.prompt,
        whenToUse: form.whenToUse,
        boundaries: lines(form.boundaries),
        outputContract: lines(form.output),
        policy: { shell: form.shell, editFiles: form.editFiles, web: form.web, webSearch: form.webSearch },
      },
      "user",
    );
    if (!saveCustomPreset(env, preset)) {
      setError("The preset could not be saved.");
      return;
    }
    setError(null);
    setEditing(false);
    setForm({ ...form, name: "", role: "", prompt: "", whenToUse: "", boundaries: "", output: "" });
    setVersion((v) => v + 1);
  };
  const text = (k: keyof typeof form) => (e: Event) => setForm({ ...form, [k]: (e.target as HTMLInputElement).value });
  const flag = (k: "shell" | "editFiles" | "web" | "webSearch") => (e: Event) =>
    setForm({ ...form, [k]: (e.target as HTMLInputElement).checked });
  return (
    <div class="task-force">
      <div class="row">
        <h3>Task Force</h3>
        <button onClick={() => setEditing(!editing)}>{editing ? "Cancel" : "New preset"}</button>
      </div>
      {editing && (
        <form
          class="preset-editor"
          onSubmit={(e) => {
            e.preventDefault();
            save();
          }}
        >
          <label class="field">
            Name
            <input aria-label="Preset name" value={form.name} onInput={text("name")} />
          </label>
          <label class="field">
            Role
            <input aria-label="Preset role" value={form.role} onInput={text("role")} />
          </label>
          <label class="field">
            Starter prompt
            <textarea aria-label="Preset prompt" value={form.prompt} onInput={text("prompt")} />
          </label>
          <label class="field">
            When to use
            <input value={form.whenToUse} onInput={text("whenToUse")} />
          </label>
          <label class="field">
            Boundaries (one a line)
            <textarea value={form.boundaries} onInput={text("boundaries")} />
          </label>
          <label class="field">
            Output contract (one a line)
            <textarea value={form.output} onInput={text("output")} />
          </label>
          <div class="row">
            <label>
              <input type="checkbox" checked={form.shell} onChange={flag("shell")} /> Run commands
            </label>
            <label>
              <input type="checkbox" checked={form.editFiles} onChange={flag("editFiles")} /> Edit files
            </label>
            <label>
              <input type="checkbox" checked={form.web} onChange={flag("web")} /> Open web pages
            </label>
            <label>
              <input type="checkbox" checked={form.webSearch} onChange={flag("webSearch")} /> Search the web
            </label>
          </div>
          {error && <p class="error">{error}</p>}
          <button class="primary" type="submit">
            Save preset
          </button>
        </form>
      )}
      <ul class="list preset-list">
        {presets.map((p) => (
          <li data-preset-id={p.id}>
            <strong>{p.name}</strong> <span class="muted">{p.createdBy === "built_in" ? "built in" : "custom"}</span>
            <div>{p.role}</div>
            <div class="muted">{p.whenToUse}</div>
            <div class="muted">
              Tools: {toolWords(p.toolPolicy).join(", ")} · Output: {p.outputContract.join("; ")}
            </div>
            {p.createdBy !== "built_in" && (
              <button
                onClick={() => {
                  deleteCustomPreset(env, p.id);
                  setVersion((v) => v + 1);
                }}
              >
                Delete
              </button>
            )}
          </li>
        ))}
      </ul>
    </div>
  );
}
