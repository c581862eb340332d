// Settings › Services: the managed services with their state, version and actions, the context
// saver, the computer-use driver and the container runtime.
import { useEffect, useState } from "preact/hooks";
import type { AnswerOf, ArgsOf } from "../../../contract";
import { errorText } from "../../../platform";
import { useServices } from "../../context";
import { FailureText } from "../../failure-text";
import { ProgressLine, useServiceProgress } from "./progress";

type Record_ = AnswerOf<"list_managed_services">[number];
type Descriptor = AnswerOf<"list_managed_service_descriptors">[number];
type Action = ArgsOf<"control_managed_service">["action"];

// What each managed service does, in a sentence.
const SERVICE_ABOUT: Record<string, string> = {
  "local-ai-ollama": "Runs models on this computer with Ollama, so chats can use them without a cloud provider.",
  "local-ai-llamacpp":
    "Runs a downloaded model on this computer with the llama.cpp server; chats reach it as a local provider.",
  "local-ai-mlx": "Runs models on this computer with MLX (Apple silicon only).",
  "data-protection":
    "Finds personal data in prompts and tool output and masks it, with a small model on this computer.",
  "semantic-search":
    "Searches memory, chat history and extension data by meaning, with an embedding model on this computer.",
  airlock: "Decides what the agents' sandbox containers may reach on the network, through a filtering proxy.",
  "web-search": "A private search engine in a container for the agents' web search, with a hosted search as fallback.",
};

// The state of a service in words.
export function serviceStateText(s: Record_): string {
  if (s.install_state === "not_installed" || s.install_state === "removed") return "Not installed";
  if (s.install_state === "error") return "Installation failed";
  const runtime = s.runtime_state === "running" ? "Running" : s.runtime_state === "error" ? "Failed" : "Stopped";
  const health =
    s.health_state === "healthy" ? " · healthy" : s.health_state === "unhealthy" ? " · not responding" : "";
  return `Installed · ${runtime}${health}`;
}

// The actions a service offers in its present state, with their labels.
export function serviceActions(s: Record_, busy: boolean): Array<[Action, string]> {
  const c = s.capabilities;
  const installed = s.install_state === "installed";
  const running = s.runtime_state === "running";
  const out: Array<[Action, string]> = [];
  if (busy) return [["cancel", "Cancel"]];
  if (c.update) out.push(["update", installed ? "Update" : "Install"]);
  if (installed && c.start && !running) out.push(["start", "Start"]);
  if (installed && c.stop && running) out.push(["stop", "Stop"]);
  if (installed && c.restart && running) out.push(["restart", "Restart"]);
  if (c.health_check && installed) out.push(["health_check", "Check"]);
  if (installed && c.remove) out.push(["remove", "Remove"]);
  return out;
}

function ManagedServices() {
  const { transport } = useServices();
  const progress = useServiceProgress();
  const [descriptors, setDescriptors] = useState<Descriptor[] | null>(null);
  const [records, setRecords] = useState<Record<string, Record_>>({});
  const [notes, setNotes] = useState<Record<string, { text: string; error: boolean }>>({});
  const [acting, setActing] = useState<Record<string, boolean>>({});
  const [error, setError] = useState<string | null>(null);
  const revision = progress.completionRevision.value;
  const live = progress.services.value;

  const load = async () => {
    try {
      const [list, all] = await Promise.all([
        transport.invoke("list_managed_service_descriptors"),
        transport.invoke("list_managed_services"),
      ]);
      setDescriptors(list);
      setRecords(Object.fromEntries(all.map((r) => [r.id, r])));
      setError(null);
    } catch (err) {
      setError(errorText(err));
    }
  };
  useEffect(() => void load(), [revision]);

  const refresh = async (id: string) => {
    try {
      const snap = await transport.invoke("get_managed_service_snapshot", { serviceId: id });
      setRecords((r) => ({ ...r, [id]: snap }));
    } catch (err) {
      setNotes((n) => ({ ...n, [id]: { text: errorText(err), error: true } }));
    }
  };

  const act = async (id: string, action: Action) => {
    setActing((a) => ({ ...a, [id]: action !== "cancel" }));
    setNotes((n) => ({ ...n, [id]: { text: "", error: false } }));
    if (action === "update") progress.begin(id);
    try {
      const result = await transport.invoke("control_managed_service", { serviceId: id, action });
      setNotes((n) => ({ ...n, [id]: { text: result.message, error: false } }));
    } catch (err) {
      setNotes((n) => ({ ...n, [id]: { text: errorText(err), error: true } }));
    } finally {
      setActing((a) => ({ ...a, [id]: false }));
      if (action === "update") progress.apply("managed-service:progress", { service_id: id, stage: "done" });
      await refresh(id);
    }
  };

  return (
    <div class="services-managed">
      <h3>Managed services</h3>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      {descriptors === null && !error && <p class="muted">Loading services…</p>}
      <ul class="list services-list">
        {(descriptors ?? []).map((d) => {
          const s = records[d.id];
          const p = live[d.id];
          const busy = !!acting[d.id] || !!p?.busy;
          const note = notes[d.id];
          return (
            <li
              key={d.id}
              class="service-row"
              data-service-id={d.id}
              data-install-state={s?.install_state}
              data-runtime-state={s?.runtime_state}
            >
              <div class="row">
                <strong class="service-name">{d.name}</strong>
                <span class="tag">{d.kind.replace(/_/g, " ")}</span>
                <span class="service-state muted">{s ? serviceStateText(s) : "…"}</span>
                {s?.version && <span class="service-version muted">Version {s.version}</span>}
              </div>
              {SERVICE_ABOUT[d.id] && <p class="muted service-about">{SERVICE_ABOUT[d.id]}</p>}
              {/* An action refused with the row's standing error shows it once, as the action's answer. */}
              {s?.last_error && s.last_error !== note?.text && (
                <div class="error service-error">
                  <FailureText text={s.last_error} />
                </div>
              )}
              {p?.busy && <ProgressLine progress={p} />}
              {note?.text && (
                <div
                  class={note.error ? "error service-note" : "muted service-note"}
                  role={note.error ? "alert" : "status"}
                >
                  {note.error ? <FailureText text={note.text} /> : note.text}
                </div>
              )}
              <div class="row">
                {s &&
                  serviceActions(s, !!p?.busy).map(([action, label]) => (
                    <button
                      type="button"
                      key={action}
                      data-action={action}
                      disabled={busy && action !== "cancel"}
                      onClick={() => void act(d.id, action)}
                    >
                      {label}
                    </button>
                  ))}
              </div>
            </li>
          );
        })}
      </ul>
    </div>
  );
}

type SaverStatus = AnswerOf<"context_saver_get_status">;
type SaverProgress = { stage: string; progress: number; message: string };

function ContextSaver() {
  const { transport } = useServices();
  const [status, setStatus] = useState<SaverStatus | null>(null);
  const [step, setStep] = useState<SaverProgress | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    void transport
      .invoke("context_saver_get_status", { refreshLatest: true })
      .then(setStatus, (e) => setError(errorText(e)));
    const off = transport.listen("context-saver:progress", ({ payload }) => setStep(payload));
    return () =>
      void off.then(
        (f) => f(),
        () => {},
      );
  }, []);

  const install = async () => {
    setBusy(true);
    setError(null);
    setStep({ stage: "check", progress: 0, message: "Checking for the latest release" });
    try {
      setStatus(await transport.invoke("context_saver_install_or_update"));
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
      setStep(null);
    }
  };

  const s = status;
  const label = !s?.installed ? "Install" : s.update_available ? "Update" : "Reinstall";
  return (
    <div class="service-card" id="context-saver" data-installed={s ? String(s.installed) : undefined}>
      <h3>Context Saver</h3>
      <p class="muted">Shortens long command output before it reaches the model.</p>
      {s && (
        <p class="service-state">
          {!s.supported
            ? "Not offered on this computer."
            : s.installed
              ? `Installed · version ${s.installed_version ?? "unknown"}`
              : "Not installed"}
          {s.latest_version && <span class="muted"> · latest {s.latest_version}</span>}
          {s.installed && s.update_available && (
            <>
              {" "}
              <span class="tag">update available</span>
            </>
          )}
        </p>
      )}
      {s?.stats && s.stats.total_commands > 0 && (
        <p class="muted">
          {s.stats.total_commands} commands · {s.stats.total_saved_tokens} tokens saved (
          {Math.round(s.stats.avg_savings_pct)}%)
        </p>
      )}
      {s?.error && <p class="error">{s.error}</p>}
      {busy && step && <ProgressLine progress={step} />}
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      <div class="row">
        <button
          type="button"
          id="context-saver-install"
          disabled={busy || (s ? !s.supported : false)}
          onClick={() => void install()}
        >
          {label}
        </button>
      </div>
    </div>
  );
}

type CuaStatus = AnswerOf<"computer_use_status">;

function ComputerUse() {
  const { transport } = useServices();
  const [status, setStatus] = useState<CuaStatus | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  // What the last start or stop did (the status itself does not say whether the driver runs).
  const [daemon, setDaemon] = useState<"running" | "stopped" | null>(null);
  useEffect(() => void transport.invoke("computer_use_status").then(setStatus, (e) => setError(errorText(e))), []);

  const run = async (what: string, call: () => Promise<CuaStatus>) => {
    setBusy(what);
    setError(null);
    try {
      setStatus(await call());
      if (what === "start") setDaemon("running");
      else if (what === "stop" || what === "uninstall") setDaemon("stopped");
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(null);
    }
  };
  const s = status;
  return (
    <div class="service-card" id="computer-use" data-installed={s ? String(s.installed) : undefined}>
      <h3>Computer Use</h3>
      <p class="muted">The driver that lets agents use this computer's screen, mouse and keyboard.</p>
      {s && (
        <p class="service-state">
          {s.statusMessage}
          {s.version && <span class="muted"> · version {s.version}</span>}
        </p>
      )}
      {s?.installed && daemon && (
        <p class="service-daemon" id="computer-use-daemon" data-daemon={daemon} role="status">
          {daemon === "running"
            ? "The driver is running."
            : "The driver is stopped. Agents cannot use the screen until it is started again."}
        </p>
      )}
      {busy === "install" && <ProgressLine progress={{ message: "Installing the driver…" }} />}
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      <div class="row">
        <button
          type="button"
          id="computer-use-install"
          disabled={!!busy || (s ? !s.supported : false)}
          onClick={() => void run("install", () => transport.invoke("computer_use_install_or_update"))}
        >
          {s?.installed ? "Update" : "Install"}
        </button>
        {s?.installed && (
          <>
            {daemon !== "running" && (
              <button
                type="button"
                id="computer-use-start"
                disabled={!!busy}
                onClick={() => void run("start", () => transport.invoke("computer_use_start_daemon"))}
              >
                Start
              </button>
            )}
            {daemon !== "stopped" && (
              <button
                type="button"
                id="computer-use-stop"
                disabled={!!busy}
                onClick={() => void run("stop", () => transport.invoke("computer_use_stop_daemon"))}
              >
                Stop
              </button>
            )}
            <button
              type="button"
              id="computer-use-uninstall"
              disabled={!!busy}
              onClick={() => void run("uninstall", () => transport.invoke("computer_use_uninstall"))}
            >
              Uninstall
            </button>
          </>
        )}
      </div>
    </div>
  );
}

type RuntimeStatus = AnswerOf<"detect_container_runtime_status">;

function ContainerRuntime() {
  const { transport } = useServices();
  const [status, setStatus] = useState<RuntimeStatus | null>(null);
  const [inUse, setInUse] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const check = async () => {
    setBusy(true);
    setError(null);
    try {
      const [full, provider] = await Promise.all([
        transport.invoke("detect_container_runtime_status"),
        transport.invoke("detect_container_runtime"),
      ]);
      setStatus(full);
      setInUse(provider);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  useEffect(() => void check(), []);
  return (
    <div
      class="service-card"
      id="container-runtime"
      data-available={status ? String(status.available) : undefined}
      data-reason={status?.reason}
    >
      <h3>Container runtime</h3>
      <p class="muted">Agents that run in a container need Docker or Podman.</p>
      {busy && !status && <p class="muted">Looking for a container runtime…</p>}
      {status && (
        <>
          <p class="service-state">
            {status.available
              ? `Available · ${inUse ?? status.provider ?? "unknown"}${status.runtime_bin ? ` (${status.runtime_bin})` : ""}`
              : "Not available"}
          </p>
          <p class="runtime-message">{status.message}</p>
          {status.action && <p class="muted runtime-action">{status.action}</p>}
        </>
      )}
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      <div class="row">
        <button type="button" id="container-runtime-check" disabled={busy} onClick={() => void check()}>
          Check again
        </button>
      </div>
    </div>
  );
}

export default function ServicesSettings() {
  return (
    <section class="view services-view" data-view-title="Services">
      <h2>Services</h2>
      <ManagedServices />
      <ContextSaver />
      <ComputerUse />
      <ContainerRuntime />
    </section>
  );
}
