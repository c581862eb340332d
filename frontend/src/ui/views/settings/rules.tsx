// Settings → Workspace rules: the rules the step loop applies around a chat's prompts and tool
// calls (setting "rules.v1"). A rule is added, edited, switched off through `enabled`, or removed.
import { useEffect, useState } from "preact/hooks";
import { errorText } from "../../../platform";
import {
  ACTION_LABELS,
  ALLOWED_ACTIONS,
  EVENT_LABELS,
  removeRule,
  saveRule,
  type RuleActionType,
  type RuleEvent,
  type WorkspaceRule,
  loadRules,
} from "../../../turns";
import { useServices } from "../../context";

interface RuleForm {
  id: string | null;
  name: string;
  description: string;
  enabled: boolean;
  scope: "personal" | "workspace";
  workspacePath: string;
  event: RuleEvent;
  action: RuleActionType;
  guidance: string;
  message: string;
  command: string;
  cwd: string;
  timeoutSeconds: string;
  textIncludes: string;
  toolNames: string;
  commandIncludes: string;
  resultIncludes: string;
}

const blank = (): RuleForm => ({
  id: null,
  name: "",
  description: "",
  enabled: true,
  scope: "personal",
  workspacePath: "",
  event: "pre_tool_use",
  action: "block_tool",
  guidance: "",
  message: "",
  command: "",
  cwd: "",
  timeoutSeconds: "",
  textIncludes: "",
  toolNames: "",
  commandIncludes: "",
  resultIncludes: "",
});

const joined = (list?: string[]) => (list ?? []).join(", ");
const listOf = (text: string) =>
  text
    .split(/[,\n]/)
    .map((t) => t.trim())
    .filter(Boolean);

function formOf(r: WorkspaceRule): RuleForm {
  const m = r.matcher ?? {};
  return {
    id: r.id,
    name: r.name,
    description: r.description ?? "",
    enabled: r.enabled,
    scope: r.scope === "workspace" ? "workspace" : "personal",
    workspacePath: r.workspacePath ?? "",
    event: r.event,
    action: r.action.type,
    guidance: r.action.guidance ?? "",
    message: r.action.message ?? "",
    command: r.action.command ?? "",
    cwd: r.action.cwd ?? "",
    timeoutSeconds: r.action.timeoutMs ? String(r.action.timeoutMs / 1000) : "",
    textIncludes: joined(m.textIncludes),
    toolNames: joined(m.toolNames),
    commandIncludes: joined(m.commandIncludes),
    resultIncludes: joined(m.resultIncludes),
  };
}

const toolEvent = (e: RuleEvent) => e === "pre_tool_use" || e === "post_tool_use";

// The stored form of a filled-in form; `saveRule` decides whether it has what its action needs.
function draftOf(f: RuleForm, existing: WorkspaceRule | undefined): Record<string, unknown> {
  const action: Record<string, unknown> = { type: f.action };
  if (f.action === "add_guidance") action.guidance = f.guidance;
  else if (f.action === "run_command") {
    action.command = f.command;
    if (f.cwd.trim()) action.cwd = f.cwd.trim();
    const s = Number(f.timeoutSeconds);
    if (f.timeoutSeconds.trim() && Number.isFinite(s) && s > 0) action.timeoutMs = Math.round(s * 1000);
  } else action.message = f.message;
  return {
    ...(existing ?? {}),
    id: f.id ?? `rule-${globalThis.crypto?.randomUUID?.() ?? Date.now().toString(36)}`,
    name: f.name,
    description: f.description,
    enabled: f.enabled,
    scope: existing?.scope === "plugin" ? "plugin" : f.scope,
    workspacePath: f.scope === "workspace" ? f.workspacePath.trim() : undefined,
    event: f.event,
    action,
    matcher: {
      textIncludes: listOf(f.textIncludes),
      ...(toolEvent(f.event) ? { toolNames: listOf(f.toolNames), commandIncludes: listOf(f.commandIncludes) } : {}),
      ...(f.event === "post_tool_use" ? { resultIncludes: listOf(f.resultIncludes) } : {}),
    },
    source: existing?.source ?? { kind: "user", label: "You" },
  };
}

function scopeText(r: WorkspaceRule): string {
  if (r.scope === "workspace") return `Folder: ${r.workspacePath}`;
  if (r.scope === "plugin") return `Extension: ${r.source?.pluginName ?? r.source?.label ?? "unknown"}`;
  return "Every chat";
}

export default function RulesSettings() {
  const { shell, env } = useServices();
  const [rules, setRules] = useState<WorkspaceRule[]>([]);
  const [form, setForm] = useState<RuleForm | null>(null);
  const [confirm, setConfirm] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [status, setStatus] = useState<string | null>(null);

  const db = () => {
    if (!shell.db) throw new Error("The database is not open.");
    return shell.db;
  };
  const load = async () => setRules(await loadRules(db()));
  useEffect(() => {
    void load().catch((e) => setError(errorText(e)));
  }, [shell.db]);

  const act = async (work: () => Promise<unknown>, done: string) => {
    setError(null);
    setStatus(null);
    try {
      await work();
      await load();
      setStatus(done);
      return true;
    } catch (err) {
      setError(errorText(err));
      return false;
    }
  };
  const save = async () => {
    if (!form) return;
    const existing = rules.find((r) => r.id === form.id);
    if (await act(() => saveRule(db(), env, draftOf(form, existing)), `Saved “${form.name.trim()}”.`)) setForm(null);
  };
  const switchRule = (r: WorkspaceRule, enabled: boolean) =>
    void act(() => saveRule(db(), env, { ...r, enabled }), `${r.name} is ${enabled ? "on" : "off"}.`);
  const set = <K extends keyof RuleForm>(k: K, v: RuleForm[K]) => setForm((f) => (f ? { ...f, [k]: v } : f));
  const setEvent = (event: RuleEvent) =>
    setForm((f) =>
      f ? { ...f, event, action: ALLOWED_ACTIONS[event].includes(f.action) ? f.action : ALLOWED_ACTIONS[event][0] } : f,
    );

  return (
    <section class="view rules-settings" data-view-title="Workspace rules">
      <h2>Workspace rules</h2>
      <p class="muted">
        Rules add guidance to your prompts, stop actions, and add notes, follow-ups or commands around them.
      </p>
      {rules.length === 0 ? (
        <p class="muted" id="rules-empty">
          No rules yet.
        </p>
      ) : (
        <ul class="list rule-list">
          {rules.map((r) => (
            <li key={r.id} data-rule-id={r.id} data-rule-name={r.name}>
              <div class="row">
                <label class="rule-switch">
                  <input
                    type="checkbox"
                    class="rule-enabled"
                    checked={r.enabled}
                    onChange={(e) => switchRule(r, (e.target as HTMLInputElement).checked)}
                  />
                  <strong>{r.name}</strong>
                </label>
                <span class="badge">
                  {EVENT_LABELS[r.event]} · {ACTION_LABELS[r.action.type]}
                </span>
                <span class="muted">{scopeText(r)}</span>
                <button
                  type="button"
                  class="rule-edit"
                  onClick={() => {
                    setForm(formOf(r));
                    setConfirm(null);
                  }}
                >
                  Edit
                </button>
                {confirm === r.id ? (
                  <>
                    <button
                      type="button"
                      class="rule-remove-confirm primary"
                      onClick={() =>
                        void act(() => removeRule(db(), env, r.id), `Removed “${r.name}”.`).then(() => setConfirm(null))
                      }
                    >
                      Remove
                    </button>
                    <button type="button" onClick={() => setConfirm(null)}>
                      Keep
                    </button>
                  </>
                ) : (
                  <button type="button" class="rule-remove" onClick={() => setConfirm(r.id)}>
                    Remove
                  </button>
                )}
              </div>
              {r.description && <div class="muted">{r.description}</div>}
            </li>
          ))}
        </ul>
      )}
      {!form && (
        <button
          type="button"
          id="rule-add"
          onClick={() => {
            setForm(blank());
            setStatus(null);
          }}
        >
          Add a rule
        </button>
      )}
      {form && (
        <form
          class="rule-form"
          onSubmit={(e) => {
            e.preventDefault();
            void save();
          }}
        >
          <h3>{form.id ? "Edit rule" : "New rule"}</h3>
          <label class="field">
            Name
            <input
              id="rule-name"
              value={form.name}
              onInput={(e) => set("name", (e.target as HTMLInputElement).value)}
            />
          </label>
          <label class="field">
            Description
            <input
              id="rule-description"
              value={form.description}
              onInput={(e) => set("description", (e.target as HTMLInputElement).value)}
            />
          </label>
          <label class="field">
            When
            <select
              id="rule-event"
              value={form.event}
              onChange={(e) => setEvent((e.target as HTMLSelectElement).value as RuleEvent)}
            >
              {(Object.keys(EVENT_LABELS) as RuleEvent[]).map((ev) => (
                <option key={ev} value={ev}>
                  {EVENT_LABELS[ev]}
                </option>
              ))}
            </select>
          </label>
          <label class="field">
            Do
            <select
              id="rule-action"
              value={form.action}
              onChange={(e) => set("action", (e.target as HTMLSelectElement).value as RuleActionType)}
            >
              {ALLOWED_ACTIONS[form.event].map((a) => (
                <option key={a} value={a}>
                  {ACTION_LABELS[a]}
                </option>
              ))}
            </select>
          </label>
          {form.action === "add_guidance" && (
            <label class="field">
              Guidance
              <textarea
                id="rule-guidance"
                value={form.guidance}
                onInput={(e) => set("guidance", (e.target as HTMLTextAreaElement).value)}
              />
            </label>
          )}
          {form.action === "run_command" && (
            <>
              <label class="field">
                Command
                <input
                  id="rule-command"
                  value={form.command}
                  onInput={(e) => set("command", (e.target as HTMLInputElement).value)}
                />
              </label>
              <label class="field">
                Folder (optional)
                <input
                  id="rule-cwd"
                  value={form.cwd}
                  onInput={(e) => set("cwd", (e.target as HTMLInputElement).value)}
                />
              </label>
              <label class="field">
                Time limit in seconds (optional)
                <input
                  id="rule-timeout"
                  inputMode="numeric"
                  value={form.timeoutSeconds}
                  onInput={(e) => set("timeoutSeconds", (e.target as HTMLInputElement).value)}
                />
              </label>
            </>
          )}
          {form.action !== "add_guidance" && form.action !== "run_command" && (
            <label class="field">
              Message
              <textarea
                id="rule-message"
                value={form.message}
                onInput={(e) => set("message", (e.target as HTMLTextAreaElement).value)}
              />
            </label>
          )}
          <label class="field">
            Only when the prompt or action mentions (comma-separated, optional)
            <input
              id="rule-text-includes"
              value={form.textIncludes}
              onInput={(e) => set("textIncludes", (e.target as HTMLInputElement).value)}
            />
          </label>
          {toolEvent(form.event) && (
            <>
              <label class="field">
                Actions (tool names, comma-separated; empty or * for any)
                <input
                  id="rule-tools"
                  value={form.toolNames}
                  onInput={(e) => set("toolNames", (e.target as HTMLInputElement).value)}
                />
              </label>
              <label class="field">
                Only when the command contains (optional)
                <input
                  id="rule-command-includes"
                  value={form.commandIncludes}
                  onInput={(e) => set("commandIncludes", (e.target as HTMLInputElement).value)}
                />
              </label>
            </>
          )}
          {form.event === "post_tool_use" && (
            <label class="field">
              Only when the result contains (optional)
              <input
                id="rule-result-includes"
                value={form.resultIncludes}
                onInput={(e) => set("resultIncludes", (e.target as HTMLInputElement).value)}
              />
            </label>
          )}
          <label class="field">
            Applies to
            <select
              id="rule-scope"
              value={form.scope}
              onChange={(e) => set("scope", (e.target as HTMLSelectElement).value as RuleForm["scope"])}
            >
              <option value="personal">Every chat</option>
              <option value="workspace">One folder</option>
            </select>
          </label>
          {form.scope === "workspace" && (
            <label class="field">
              Folder
              <input
                id="rule-workspace"
                value={form.workspacePath}
                onInput={(e) => set("workspacePath", (e.target as HTMLInputElement).value)}
              />
            </label>
          )}
          <label class="rule-switch">
            <input
              type="checkbox"
              id="rule-on"
              checked={form.enabled}
              onChange={(e) => set("enabled", (e.target as HTMLInputElement).checked)}
            />{" "}
            On
          </label>
          <div class="row">
            <button type="submit" class="primary" id="rule-save">
              Save rule
            </button>
            <button
              type="button"
              id="rule-cancel"
              onClick={() => {
                setForm(null);
                setError(null);
              }}
            >
              Cancel
            </button>
          </div>
        </form>
      )}
      {status && (
        <p class="muted" role="status" id="rules-status">
          {status}
        </p>
      )}
      {error && (
        <p class="error" role="alert" id="rules-error">
          {error}
        </p>
      )}
    </section>
  );
}
