// The Agents view: agents with their status, queue and last error, the create and edit dialog,
// start, stop and delete, activity and pending approvals; then connections, remote routes and
// sender groups.
import { useEffect, useState } from "preact/hooks";
import { pendingApprovals, resolvePendingApproval, type PendingApproval, busyAgents } from "../../../agents";
import { errorText } from "../../../platform";
import type { Agent } from "../../../registry";
import { useServices } from "../../context";
import {
  ActivityPanel,
  asStartup,
  recentSenders,
  StartupBar,
  type ApprovalAnswer,
  type ApprovalItem,
} from "./activity";
import { AgentDialog, type ProviderOption } from "./agent-dialog";
import { ChannelsTab } from "./channels";
import { ContainerControls } from "./container";
import { draftFromAgent, draftParams, emptyDraft, hasModel, statusLabel, type AgentDraft } from "./form";
import { agentLabel, agentPlace } from "./label";
import { RoutesTab, SenderGroupsTab } from "./routes";

type Tab = "agents" | "connections" | "routes" | "groups";
// How long a notice such as "Desk created." stays at the top of the view.
export const NOTICE_MS = 10_000;
const TABS: Array<[Tab, string]> = [
  ["agents", "Agents"],
  ["connections", "Connections"],
  ["routes", "Remote routes"],
  ["groups", "Sender groups"],
];

export interface AgentsViewProps {
  // Requests waiting for the user, and how to answer them.
  approvals?: ApprovalItem[];
  decide?: (id: string, answer: ApprovalAnswer) => Promise<unknown>;
}

export function AgentsView({ approvals = [], decide }: AgentsViewProps) {
  const { registry, transport, shell, chat } = useServices();
  const [tab, setTab] = useState<Tab>("agents");
  const [dialog, setDialog] = useState<AgentDraft | null>(null);
  // The dialog was opened from an agent's "No model": its model choice has the focus.
  const [choosingModel, setChoosingModel] = useState(false);
  const [dialogError, setDialogError] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [confirmDelete, setConfirmDelete] = useState<string | null>(null);
  const [open, setOpen] = useState<string | null>(null);
  const [now, setNow] = useState(() => Date.now());

  // A notice belongs to what was just done: it goes after a while, or with the tab it was shown on.
  useEffect(() => {
    if (!notice) return;
    const t = setTimeout(() => setNotice(null), NOTICE_MS);
    return () => clearTimeout(t);
  }, [notice]);

  useEffect(() => {
    void registry.startListeners().catch(() => {});
    void registry.agents.load().catch((e) => setError(errorText(e)));
    void registry.channels.load().catch(() => {});
    void registry.presets.load().catch(() => {});
    void registry.loadSenderGroups().catch(() => {});
  }, [registry]);

  // Counts down the approvals' expiry while any are shown.
  useEffect(() => {
    if (!approvals.length) return;
    setNow(Date.now());
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [approvals.length]);

  const providers: ProviderOption[] = (shell.providers.value as Array<{ id?: string; name?: string }>)
    .filter((p) => typeof p?.id === "string")
    .map((p) => ({
      id: p.id as string,
      name: p.name || (p.id as string),
      models: chat?.modelLists.get(p.id as string)?.state.value?.models ?? [],
    }));
  const ctx = { channels: registry.channels.list.value, presets: registry.presets.list.value };
  const startup = asStartup(registry.startupProgress.value);

  const act = async (key: string, work: () => Promise<unknown>, done?: string) => {
    setBusy(key);
    setError(null);
    setNotice(null);
    try {
      await work();
      if (done) setNotice(done);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(null);
    }
  };

  const save = async (d: AgentDraft) => {
    setBusy("save");
    setDialogError(null);
    try {
      // Typed folders must exist here, or the agent could not start.
      const isFolder = async (path: string) => {
        const st = await transport.invoke("workspace_path_status", { path }).catch(() => null);
        return Boolean(st?.exists && st.isDirectory);
      };
      if (d.workspaceMode === "custom" && !(await isFolder(d.workspacePath.trim())))
        throw new Error("That folder does not exist on this computer.");
      for (const x of d.directoryAccess)
        if (x.path.trim() && !(await isFolder(x.path.trim())))
          throw new Error(`${x.path.trim()} is not a folder on this computer.`);
      const params = draftParams(d, ctx);
      if (d.id) {
        await registry.agents.update(d.id, {
          ...(params as Partial<Agent>),
          name: d.name.trim(),
          workspace_mode: d.workspaceMode,
        });
        setNotice(`${d.name.trim()} saved.`);
      } else {
        await registry.agents.create(d.name.trim(), params);
        setNotice(`${d.name.trim()} created.`);
      }
      setDialog(null);
    } catch (err) {
      setDialogError(errorText(err));
    } finally {
      setBusy(null);
    }
  };

  const name = (a: Agent) => agentLabel(a, registry);
  const binding = (a: Agent) => agentPlace(a, registry) ?? "Only in this app";
  const running = (a: Agent) => a.status !== "stopped" && a.status !== "error";
  const modelless = (a: Agent) => !hasModel(a, providers);
  // An agent without a name of its own (the setup tools make such) opens with the name the list
  // shows, so that saving it needs no other change.
  const edit = (a: Agent, model: boolean) => {
    setDialogError(null);
    setChoosingModel(model);
    setDialog(draftFromAgent({ ...a, name: name(a) }));
  };

  return (
    <section class="view agents-view" data-view-title="Agents">
      <div class="row tabs" role="tablist">
        {TABS.map(([id, label]) => (
          <button
            type="button"
            role="tab"
            key={id}
            data-tab={id}
            aria-selected={tab === id}
            class={tab === id ? "tab active" : "tab"}
            onClick={() => {
              if (id !== tab) setNotice(null);
              setTab(id);
            }}
          >
            {label}
          </button>
        ))}
      </div>
      {error && (
        <p class="error" role="alert" id="agents-error">
          {error}
        </p>
      )}
      {notice && (
        <p class="muted" role="status">
          {notice}
        </p>
      )}

      {tab === "agents" && (
        <div class="agents-list">
          <div class="row">
            <h2>Agents</h2>
            <button
              type="button"
              id="agent-new"
              onClick={() => {
                setDialogError(null);
                setChoosingModel(false);
                setDialog(emptyDraft());
              }}
            >
              New agent
            </button>
          </div>
          {startup && startup.status === "running" && <StartupBar progress={startup} />}
          {dialog && (
            <AgentDialog
              key={dialog.id ?? "new"}
              initial={dialog}
              channels={ctx.channels}
              presets={ctx.presets}
              groups={registry.senderGroups.value}
              providers={providers}
              busy={busy === "save"}
              error={dialogError}
              focusModel={choosingModel}
              onSave={(d) => void save(d)}
              onCancel={() => setDialog(null)}
            />
          )}
          <ul class="list">
            {registry.agents.list.value.map((a) => {
              const pending = approvals.filter((x) => x.botId === a.id).length;
              return (
                <li key={a.id} class="agent-row" data-agent-id={a.id} data-status={a.status}>
                  <div class="row">
                    <strong class="agent-name">{name(a)}</strong>
                    {modelless(a) && a.status === "ready" ? null : (
                      <span class="agent-status muted">
                        {statusLabel(
                          a.status === "ready" && busyAgents.value.has(a.id) ? { ...a, status: "processing" } : a,
                        )}
                      </span>
                    )}
                    {modelless(a) && (
                      <button
                        type="button"
                        class="agent-no-model"
                        title="Choose the model this agent answers with"
                        onClick={() => edit(a, true)}
                      >
                        No model
                      </button>
                    )}
                    {pending > 0 && (
                      <span class="tag" data-tag="approvals">
                        {pending} waiting for approval
                      </span>
                    )}
                  </div>
                  <div class="muted agent-binding">{binding(a)}</div>
                  {a.last_error && <div class="error agent-error">{a.last_error}</div>}
                  {startup && startup.bot_id === a.id && startup.status !== "completed" && (
                    <StartupBar progress={startup} />
                  )}
                  <div class="row">
                    {running(a) ? (
                      <button
                        type="button"
                        class="agent-stop"
                        disabled={busy === `stop:${a.id}`}
                        onClick={() => void act(`stop:${a.id}`, () => registry.agents.stop(a.id))}
                      >
                        Stop
                      </button>
                    ) : (
                      <button
                        type="button"
                        class="agent-start"
                        disabled={busy === `start:${a.id}`}
                        onClick={() => void act(`start:${a.id}`, () => registry.agents.start(a.id))}
                      >
                        Start
                      </button>
                    )}
                    <button type="button" class="agent-edit" onClick={() => edit(a, false)}>
                      Edit
                    </button>
                    <button
                      type="button"
                      class="agent-activity-toggle"
                      aria-expanded={open === a.id}
                      onClick={() => setOpen(open === a.id ? null : a.id)}
                    >
                      Activity
                    </button>
                    {confirmDelete === a.id ? (
                      <>
                        <span>Delete {name(a)} and its container?</span>
                        <button
                          type="button"
                          class="agent-delete-confirm"
                          onClick={() => {
                            setConfirmDelete(null);
                            void act(`rm:${a.id}`, () => registry.agents.remove(a.id, true), `${name(a)} deleted.`);
                          }}
                        >
                          Delete
                        </button>
                        <button type="button" onClick={() => setConfirmDelete(null)}>
                          Keep
                        </button>
                      </>
                    ) : (
                      <button type="button" class="agent-delete" onClick={() => setConfirmDelete(a.id)}>
                        Delete
                      </button>
                    )}
                  </div>
                  <ContainerControls agent={a} />
                  {(open === a.id || pending > 0) && (
                    <ActivityPanel
                      agent={{ ...a, name: name(a) }}
                      inbound={registry.inbound.value}
                      approvals={approvals}
                      now={now}
                      onDecide={(id, answer) => decide && void act(`approve:${id}`, () => decide(id, answer))}
                    />
                  )}
                </li>
              );
            })}
          </ul>
          {!registry.agents.list.value.length && (
            <p class="muted">No agents yet. An agent answers in a chat of a connection, or here in the app.</p>
          )}
        </div>
      )}
      {tab === "connections" && <ChannelsTab registry={registry} />}
      {tab === "routes" && <RoutesTab registry={registry} groups={registry.senderGroups.value} />}
      {tab === "groups" && (
        <SenderGroupsTab
          groups={registry.senderGroups.value}
          recent={recentSenders(registry.inbound.value)}
          onSave={async (g) => {
            await registry.saveSenderGroup(g);
          }}
          onRemove={(id) => registry.removeSenderGroup(id)}
        />
      )}
    </section>
  );
}

export function approvalItem(p: PendingApproval): ApprovalItem {
  return {
    id: p.id,
    code: p.code,
    botId: p.botId,
    senderName: p.senderName,
    toolCall: { name: p.toolCall.name },
    descriptor: { title: p.descriptor.title, description: p.descriptor.description, detail: p.descriptor.detail },
    expiresAt: p.expiresAt,
    desktopOnly: p.desktopOnly,
  };
}

export default function AgentsViewRoot() {
  const { registry } = useServices();
  return (
    <AgentsView
      approvals={pendingApprovals.value.map(approvalItem)}
      decide={(id, answer) => resolvePendingApproval(id, answer, { db: () => registry.database() })}
    />
  );
}
