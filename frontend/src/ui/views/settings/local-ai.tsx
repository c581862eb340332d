// Settings › Local AI: the managed local model runtime (install, repair, start, stop, restart and its
// settings), model downloads with pause, resume and cancel, and managed ONNX models.
import { useEffect, useMemo, useState } from "preact/hooks";
import type { AnswerOf } from "../../../contract";
import { isActive, ModelDownloads, type ModelDownloadJob, type ProviderType } from "../../../local-ai";
import { errorText } from "../../../platform";
import { DownloadProgress } from "../../../shell";
import { useServices } from "../../context";
import { FailureText } from "../../failure-text";
import { percent, ProgressLine, useServiceProgress } from "./progress";

type Status = AnswerOf<"detect_local_ai">;
type Settings = AnswerOf<"get_local_ai_runtime_settings">;
type ControlAction = "start" | "stop" | "restart";

const MANAGED_ID = "local-ai-llamacpp";
// The addresses the managed runtimes listen on.
export const DEFAULT_BASE: Record<ProviderType, string> = {
  llamacpp: "http://127.0.0.1:11454",
  ollama: "http://127.0.0.1:11434",
  mlx: "http://127.0.0.1:11455",
};

// The application's download controller; a view rendered without it keeps its own.
function useDownloads(): ModelDownloads {
  const { downloads, transport, env } = useServices();
  const own = useMemo(
    () => (downloads ? null : new ModelDownloads(transport, env, new DownloadProgress())),
    [downloads],
  );
  useEffect(() => {
    if (!own) return;
    const off = transport.listen("model-download:progress", ({ payload }) => own.store.apply(payload));
    return () =>
      void off.then(
        (f) => f(),
        () => {},
      );
  }, [own]);
  return downloads ?? own!;
}

function Runtime() {
  const { transport } = useServices();
  const progress = useServiceProgress();
  const [status, setStatus] = useState<Status | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const load = () => transport.invoke("detect_local_ai").then(setStatus, (e) => setError(errorText(e)));
  useEffect(() => void load(), []);

  const run = async (what: string, call: () => Promise<string | null>) => {
    setBusy(what);
    setError(null);
    setNote(null);
    try {
      setNote(await call());
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(null);
      await load();
    }
  };
  const install = (repair: boolean) =>
    run(repair ? "repair" : "install", async () => {
      progress.begin(MANAGED_ID);
      try {
        if (repair) {
          await transport.invoke("repair_local_ai");
          return "The local model runtime was repaired.";
        }
        return await transport.invoke("install_local_ai");
      } finally {
        progress.apply("local-ai:progress", { service_id: MANAGED_ID, stage: "done" });
      }
    });
  const control = (action: ControlAction) =>
    run(action, async () => (await transport.invoke("control_local_ai", { action })).message);

  const m = status?.managed_service;
  const running = !!status?.services.some((s) => s.running && m && s.endpoint.startsWith(m.base_url));
  const p = progress.services.value[MANAGED_ID];
  return (
    <div class="service-card" id="local-ai-runtime" data-installed={status ? String(status.has_binary) : undefined}>
      <h3>Local model runtime</h3>
      {status && m && (
        <p class="service-state">
          {m.name} · {status.has_binary ? (running ? "Running" : "Installed") : "Not installed"}
          {m.version && <span class="muted"> · version {m.version}</span>}
          <span class="muted"> · {m.base_url}</span>
        </p>
      )}
      {status && status.services.length > 0 && (
        <ul class="list local-ai-detected">
          {status.services.map((s) => (
            <li key={s.endpoint} class="muted">
              {s.name} at {s.endpoint}: {s.running ? `running, ${s.models.length} models` : "not running"}
            </li>
          ))}
        </ul>
      )}
      {p?.busy && <ProgressLine progress={p} />}
      {note && (
        <p class="muted" role="status" id="local-ai-note">
          {note}
        </p>
      )}
      {error && (
        <p class="error" role="alert" id="local-ai-error">
          {error}
        </p>
      )}
      <div class="row">
        {!status?.has_binary && (
          <button type="button" id="local-ai-install" disabled={!!busy} onClick={() => void install(false)}>
            Install
          </button>
        )}
        {status?.has_binary && (
          <button type="button" id="local-ai-repair" disabled={!!busy} onClick={() => void install(true)}>
            Repair
          </button>
        )}
        {status?.has_binary &&
          (running ? (["stop", "restart"] as const) : (["start"] as const)).map((a) => (
            <button type="button" key={a} id={`local-ai-${a}`} disabled={!!busy} onClick={() => void control(a)}>
              {a === "start" ? "Start" : a === "stop" ? "Stop" : "Restart"}
            </button>
          ))}
      </div>
    </div>
  );
}

// Text of a number field; empty means "not set".
const numText = (v: number | null | undefined) => (typeof v === "number" ? String(v) : "");
const numValue = (t: string) => (t.trim() === "" ? null : Number(t));

function RuntimeSettings() {
  const { transport } = useServices();
  const [s, setS] = useState<Settings | null>(null);
  const [saved, setSaved] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => void transport.invoke("get_local_ai_runtime_settings").then(setS, (e) => setError(errorText(e))), []);
  if (!s)
    return error ? (
      <p class="error" role="alert">
        {error}
      </p>
    ) : null;
  const set = (change: Partial<Settings>) => {
    setSaved(false);
    setS({ ...s, ...change });
  };
  const save = async (e: Event) => {
    e.preventDefault();
    setError(null);
    for (const [k, v] of Object.entries(s))
      if (typeof v === "number" && !(Number.isInteger(v) && v >= 0))
        return setError(`${k.replace(/_/g, " ")} must be a whole number.`);
    try {
      setS(await transport.invoke("set_local_ai_runtime_settings", { settings: s }));
      setSaved(true);
    } catch (err) {
      setError(errorText(err));
    }
  };
  return (
    <form class="service-card" id="local-ai-settings" onSubmit={(e) => void save(e)}>
      <h3>Runtime settings</h3>
      <div class="settings-grid">
        <label class="field">
          Context length
          <input
            name="context_length"
            type="number"
            min={256}
            value={numText(s.context_length)}
            onInput={(e) => set({ context_length: numValue((e.target as HTMLInputElement).value) })}
          />
        </label>
        <label class="field checkbox">
          <input
            name="flash_attention"
            type="checkbox"
            checked={s.flash_attention === true}
            onChange={(e) => set({ flash_attention: (e.target as HTMLInputElement).checked })}
          />
          Flash attention
        </label>
        <label class="field">
          Cache type
          <select
            name="kv_cache_type"
            value={s.kv_cache_type ?? ""}
            onChange={(e) => set({ kv_cache_type: (e.target as HTMLSelectElement).value || null })}
          >
            <option value="">Default</option>
            <option value="f16">f16</option>
            <option value="q8_0">q8_0</option>
            <option value="q4_0">q4_0</option>
          </select>
        </label>
        <label class="field">
          Keep models loaded for
          <input
            name="keep_alive"
            placeholder="5m"
            value={s.keep_alive ?? ""}
            onInput={(e) => set({ keep_alive: (e.target as HTMLInputElement).value || null })}
          />
        </label>
        <label class="field">
          Models loaded at once
          <input
            name="max_loaded_models"
            type="number"
            min={1}
            value={numText(s.max_loaded_models)}
            onInput={(e) => set({ max_loaded_models: numValue((e.target as HTMLInputElement).value) })}
          />
        </label>
        <label class="field">
          Requests at once
          <input
            name="num_parallel"
            type="number"
            min={1}
            value={numText(s.num_parallel)}
            onInput={(e) => set({ num_parallel: numValue((e.target as HTMLInputElement).value) })}
          />
        </label>
      </div>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      <div class="row">
        <button type="submit" id="local-ai-settings-save">
          Save
        </button>
        {saved && (
          <span class="muted" role="status">
            Saved. The runtime uses them from its next start.
          </span>
        )}
      </div>
    </form>
  );
}

const STATUS_TEXT: Record<string, string> = {
  running: "Downloading",
  paused: "Paused",
  completed: "Completed",
  failed: "Failed",
  canceled: "Canceled",
  pending: "Waiting",
};

// "12.3 MB of 40 MB" style amounts.
export function amountText(bytes: number | null | undefined, total: number | null | undefined): string | null {
  const fmt = (n: number) =>
    n >= 1e9
      ? `${(n / 1e9).toFixed(1)} GB`
      : n >= 1e6
        ? `${(n / 1e6).toFixed(1)} MB`
        : n >= 1e3
          ? `${(n / 1e3).toFixed(0)} kB`
          : `${n} B`;
  if (typeof bytes !== "number") return null;
  return typeof total === "number" && total > 0 ? `${fmt(bytes)} of ${fmt(total)}` : fmt(bytes);
}

function DownloadRow({ job, downloads }: { job: ModelDownloadJob; downloads: ModelDownloads }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = async (call: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await call();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  const status = job.status ?? "running";
  const pct = percent(job.pct);
  const amount = amountText(job.bytes, job.totalBytes);
  return (
    <li
      class="download-row"
      data-job-id={job.jobId}
      data-status={status}
      data-pct={pct ?? undefined}
      data-bytes={job.bytes ?? undefined}
    >
      <div class="row">
        <strong class="download-model">{job.modelId ?? job.jobId}</strong>
        <span class="tag">{job.kind === "managed" ? "ONNX" : (job.providerType ?? "model")}</span>
        <span class="download-status">{STATUS_TEXT[status] ?? status}</span>
      </div>
      {(status === "running" || status === "paused") && (
        <div class="progress-line" role="status">
          {pct !== null ? (
            <progress max={100} value={pct}>
              {pct}%
            </progress>
          ) : (
            <progress />
          )}
          <span class="muted">{[pct !== null ? `${pct}%` : null, amount].filter(Boolean).join(" · ")}</span>
        </div>
      )}
      {(job.currentFile || job.message) && status !== "failed" && status !== "paused" && (
        <div class="muted download-message">{[job.message, job.currentFile].filter(Boolean).join(" · ")}</div>
      )}
      {job.error && (
        <div class="error download-error">
          <FailureText text={job.error} />
        </div>
      )}
      {error && (
        <div class="error" role="alert">
          {error}
        </div>
      )}
      <div class="row">
        {status === "running" && (
          <button
            type="button"
            class="download-pause"
            disabled={busy}
            onClick={() => void run(() => downloads.pause(job.jobId))}
          >
            Pause
          </button>
        )}
        {status === "paused" && (
          <button
            type="button"
            class="download-resume"
            disabled={busy}
            onClick={() => void run(() => downloads.resume(job.jobId))}
          >
            Resume
          </button>
        )}
        {status === "failed" && (
          <button
            type="button"
            class="download-retry"
            disabled={busy}
            onClick={() => void run(() => downloads.resume(job.jobId))}
          >
            Try again
          </button>
        )}
        {isActive(job) && (
          <button
            type="button"
            class="download-cancel"
            disabled={busy}
            onClick={() => void run(() => downloads.cancel(job.jobId))}
          >
            Cancel
          </button>
        )}
        {!isActive(job) && (
          <button type="button" class="download-dismiss" onClick={() => downloads.dismiss(job.jobId)}>
            Remove from list
          </button>
        )}
      </div>
    </li>
  );
}

function Downloads() {
  const downloads = useDownloads();
  const { transport } = useServices();
  const [provider, setProvider] = useState<ProviderType>("llamacpp");
  const [base, setBase] = useState(DEFAULT_BASE.llamacpp);
  const [model, setModel] = useState("");
  const [onnx, setOnnx] = useState("");
  const [onnxStatus, setOnnxStatus] = useState<AnswerOf<"get_managed_local_model_status"> | null>(null);
  const [error, setError] = useState<string | null>(null);
  // Jobs started here (a download of the first-run setup is followed elsewhere).
  const jobs = (downloads.store.jobs.value as ModelDownloadJob[]).filter((j) => j.kind);

  const guard = async (call: () => Promise<unknown>) => {
    setError(null);
    try {
      await call();
    } catch (err) {
      setError(errorText(err));
    }
  };
  const start = (e: Event) => {
    e.preventDefault();
    void guard(async () => {
      await downloads.start({ providerType: provider, baseUrl: base, modelId: model });
      setModel("");
    });
  };
  const checkOnnx = () =>
    guard(async () =>
      setOnnxStatus(
        await transport.invoke("get_managed_local_model_status", { input: { runtime: "onnx", model: onnx.trim() } }),
      ),
    );
  const startOnnx = () =>
    guard(async () => {
      setOnnxStatus(null);
      await downloads.startManaged(onnx);
    });

  return (
    <div class="service-card" id="model-downloads">
      <h3>Model downloads</h3>
      <form class="row download-form" onSubmit={start}>
        <label class="field">
          Runtime
          <select
            name="providerType"
            value={provider}
            onChange={(e) => {
              const p = (e.target as HTMLSelectElement).value as ProviderType;
              setProvider(p);
              setBase(DEFAULT_BASE[p]);
            }}
          >
            <option value="llamacpp">llama.cpp (managed)</option>
            <option value="ollama">Ollama</option>
            <option value="mlx">MLX</option>
          </select>
        </label>
        <label class="field">
          Server
          <input name="baseUrl" value={base} onInput={(e) => setBase((e.target as HTMLInputElement).value)} />
        </label>
        <label class="field grow">
          Model
          <input
            name="modelId"
            placeholder={provider === "ollama" ? "llama3.2" : "owner/repository/model.gguf"}
            value={model}
            onInput={(e) => setModel((e.target as HTMLInputElement).value)}
          />
        </label>
        <button type="submit" id="model-download-start">
          Download
        </button>
      </form>
      <form
        class="row download-form"
        onSubmit={(e) => {
          e.preventDefault();
          void startOnnx();
        }}
      >
        <label class="field grow">
          ONNX model for local classification
          <input
            name="onnxModel"
            placeholder="owner/repository"
            value={onnx}
            onInput={(e) => {
              setOnnx((e.target as HTMLInputElement).value);
              setOnnxStatus(null);
            }}
          />
        </label>
        <button type="button" id="onnx-model-check" disabled={!onnx.trim()} onClick={() => void checkOnnx()}>
          Check
        </button>
        <button type="submit" id="onnx-model-download" disabled={!onnx.trim()}>
          Download
        </button>
      </form>
      {onnxStatus && (
        <p class="muted" id="onnx-model-status" role="status">
          {onnxStatus.installed
            ? `Installed at ${onnxStatus.path ?? "its folder"}.`
            : (onnxStatus.message ?? "Not downloaded yet.")}
        </p>
      )}
      {error && (
        <p class="error" role="alert" id="model-download-error">
          {error}
        </p>
      )}
      {jobs.length > 0 ? (
        <ul class="list download-list">
          {[...jobs].reverse().map((j) => (
            <DownloadRow key={j.jobId} job={j} downloads={downloads} />
          ))}
        </ul>
      ) : (
        <p class="muted">No downloads yet.</p>
      )}
    </div>
  );
}

export default function LocalAiSettings() {
  return (
    <section class="view local-ai-view" data-view-title="Local AI">
      <h2>Local AI</h2>
      <Runtime />
      <Downloads />
      <RuntimeSettings />
    </section>
  );
}
