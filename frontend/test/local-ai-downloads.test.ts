// The window's model downloads: a pause that reports in flight cannot undo, resume of a job the
// back-end no longer holds, jobs kept across a restart, and the texts of the service list.
import assert from "node:assert/strict";
import { test } from "node:test";
import { DOWNLOADS_KEY, ModelDownloads, persistedJobsText, readPersistedJobs } from "../src/local-ai/downloads";
import { DownloadProgress, ServiceProgressStore } from "../src/shell/progress";
import { serviceActions, serviceStateText } from "../src/ui/views/settings/services";
import { candidatesOf } from "../src/ui/views/agent-tools/classifier-test";
import { FakeEnv, FakeTransport } from "./support/fake";

function setup(registered = new Set<string>()) {
  const env = new FakeEnv();
  const store = new DownloadProgress();
  const transport = new FakeTransport({
    start_model_download: (a) => void registered.add((a.input as { jobId: string }).jobId),
    start_managed_local_model_download: (a) => void registered.add((a.input as { jobId: string }).jobId),
    pause_model_download: (a) => {
      if (!registered.has(a.jobId as string)) throw `No active download for job ${a.jobId}`;
    },
    resume_model_download: (a) => {
      if (!registered.has(a.jobId as string)) throw `No active download for job ${a.jobId}`;
    },
    cancel_model_download: () => null,
  });
  const downloads = new ModelDownloads(transport, env, store);
  return { env, store, transport, downloads, registered };
}

test("a pause holds against running reports still in flight; a final report ends the hold", async () => {
  const { store, downloads } = setup();
  const id = await downloads.start({
    providerType: "llamacpp",
    baseUrl: " http://127.0.0.1:11454 ",
    modelId: " o/r/m.gguf ",
  });
  store.apply({ jobId: id, status: "running", pct: 0.2, bytes: 200 });
  await downloads.pause(id);
  store.apply({ jobId: id, status: "running", pct: 0.25, bytes: 250 });
  const job = downloads.jobs[0];
  assert.deepEqual(
    [job.status, job.pct, job.bytes, job.modelId, job.baseUrl],
    ["paused", 0.25, 250, "o/r/m.gguf", "http://127.0.0.1:11454"],
  );
  await downloads.resume(id);
  store.apply({ jobId: id, status: "running", pct: 0.3 });
  assert.equal(downloads.jobs[0].status, "running");
  await downloads.pause(id);
  store.apply({ jobId: id, status: "canceled" });
  assert.deepEqual([downloads.jobs[0].status, downloads.jobs[0].held], ["canceled", false]);
});

test("resume of a job the back-end no longer holds starts it again under its id; other failures stay", async () => {
  const { transport, downloads, registered } = setup();
  const id = await downloads.start({ providerType: "ollama", baseUrl: "http://127.0.0.1:11434", modelId: "llama3.2" });
  registered.delete(id); // an Ollama pull ends on pause
  await downloads.resume(id);
  const again = transport.named("start_model_download");
  assert.equal(again.length, 2);
  assert.deepEqual(again[1].args.input, {
    jobId: id,
    providerType: "ollama",
    baseUrl: "http://127.0.0.1:11434",
    modelId: "llama3.2",
  });
  assert.equal(downloads.jobs.length, 1);

  transport.handlers.resume_model_download = () => {
    throw "Failed to reach the download";
  };
  await assert.rejects(downloads.resume(id), (e) => e === "Failed to reach the download");
  transport.handlers.start_managed_local_model_download = () => {
    throw "Enter a Hugging Face id like mlx-community/Qwen3-1.7B-4bit or a full URL.";
  };
  await assert.rejects(downloads.startManaged("not a model"));
  const failed = downloads.jobs.find((j) => j.kind === "managed")!;
  assert.deepEqual(
    [failed.status, failed.error],
    ["failed", "Enter a Hugging Face id like mlx-community/Qwen3-1.7B-4bit or a full URL."],
  );
  await assert.rejects(downloads.start({ providerType: "llamacpp", baseUrl: "x", modelId: "  " }), /Enter the model/);
});

test("jobs outlive a restart without their progress; those left running come back paused and resume", async () => {
  const first = setup();
  const stop = first.downloads.restore();
  const id = await first.downloads.startManaged("ø/模型");
  first.store.apply({ jobId: id, status: "running", pct: 0.5, bytes: 5 });
  first.store.apply({ jobId: "onboarding:1", status: "running" }); // not the window's: not kept
  stop();
  const kept = readPersistedJobs(first.env.storage.getItem(DOWNLOADS_KEY));
  assert.deepEqual(
    kept.map((j) => [j.jobId, j.kind, j.modelId, j.status, "pct" in j]),
    [[id, "managed", "ø/模型", "running", false]],
  );

  const second = setup(new Set());
  second.env.storage.setItem(DOWNLOADS_KEY, first.env.storage.getItem(DOWNLOADS_KEY)!);
  second.downloads.restore();
  assert.equal(second.downloads.jobs[0].status, "paused");
  await second.downloads.resume(id);
  assert.deepEqual(second.transport.named("start_managed_local_model_download")[0].args.input, {
    jobId: id,
    runtime: "onnx",
    model: "ø/模型",
  });
  await second.downloads.cancel(id);
  second.store.apply({ jobId: id, status: "canceled" });
  second.downloads.dismiss(id);
  assert.equal(second.env.storage.getItem(DOWNLOADS_KEY), null);

  for (const bad of [
    "{",
    JSON.stringify({ version: 2, jobs: [] }),
    JSON.stringify({ version: 1, jobs: [{ jobId: 1 }, null, { jobId: "a", modelId: "m", kind: "x" }] }),
  ])
    assert.deepEqual(readPersistedJobs(bad), []);
  assert.equal(
    readPersistedJobs(persistedJobsText([{ jobId: "a", kind: "model", modelId: "m", pct: 0.4 }]))[0].pct,
    undefined,
  );
});

test("a service install's last step ends its busy state", () => {
  const s = new ServiceProgressStore();
  s.begin("data-protection");
  s.apply("managed-service:progress", {
    service_id: "data-protection",
    stage: "verify",
    progress: 0.98,
    message: "Verifying privacy model",
  });
  assert.equal(s.services.value["data-protection"].busy, true);
  s.apply("managed-service:progress", {
    service_id: "data-protection",
    stage: "complete",
    progress: 1,
    message: "Data Protection is ready",
  });
  assert.deepEqual([s.services.value["data-protection"].busy, s.completionRevision.value], [false, 1]);
});

test("a service's state and the actions it offers follow its record", () => {
  const base = {
    id: "data-protection",
    kind: "data_protection",
    name: "Data Protection",
    provider_type: null,
    install_state: "not_installed" as const,
    runtime_state: "stopped" as const,
    desired_state: "stopped" as const,
    health_state: "unknown" as const,
    autostart: false,
    managed: true,
    runtime_mode: "host" as const,
    consumer_scope: "host" as const,
    base_url: "",
    health_url: "",
    process_name: "",
    install_path: "",
    data_path: "",
    version: null,
    capabilities: {
      start: false,
      stop: false,
      restart: false,
      remove: true,
      update: true,
      health_check: true,
      configure: false,
    },
    config: null,
    metadata: null,
    last_error: null,
  };
  assert.equal(serviceStateText(base), "Not installed");
  assert.deepEqual(serviceActions(base, false), [["update", "Install"]]);
  const running = {
    ...base,
    install_state: "installed" as const,
    runtime_state: "running" as const,
    health_state: "healthy" as const,
    capabilities: { ...base.capabilities, start: true, stop: true, restart: true },
  };
  assert.equal(serviceStateText(running), "Installed · Running · healthy");
  assert.deepEqual(
    serviceActions(running, false).map((a) => a[0]),
    ["update", "stop", "restart", "health_check", "remove"],
  );
  assert.deepEqual(serviceActions(running, true), [["cancel", "Cancel"]]);
  assert.deepEqual(candidatesOf(" Rechnung, spam, , Rechnung ,私的 "), [
    { candidateId: "c1", label: "Rechnung" },
    { candidateId: "c2", label: "spam" },
    { candidateId: "c3", label: "私的" },
  ]);
});
