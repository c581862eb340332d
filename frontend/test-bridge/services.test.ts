// Services and local AI through the real back-end: the managed services (Data Protection installed
// from the loopback model hub), the context saver from the loopback code-hosting API, the container
// runtime's detection, the computer-use driver, the local runtime's settings, and model downloads
// (a file paused, resumed and completed; another canceled; a managed ONNX model downloaded and used).
import assert from "node:assert/strict";
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";
import { ModelDownloads, type ModelDownloadJob } from "../src/local-ai/downloads";
import { DownloadProgress } from "../src/shell/progress";
import { startBridge, until, type BridgeProcess } from "../test/support/fe-bridge";
import { makeRedactionModel, type RedactionModel } from "../test/support/redaction-model";
import { realEnv } from "../test/support/real-env";

const ROOT = resolve("..");
const FAKES = join(ROOT, "tests", "fakes");
const GGUF_SIZE = 240_000;
const RTK_ASSET = "rtk-x86_64-unknown-linux-musl.tar.gz";
const CUA_ASSET = "cua-driver-rs-1.2.3-linux-x86_64-binary.tar.gz";

let bridge: BridgeProcess;
let hub: ChildProcess;
let github: ChildProcess;
let work: string;
let redaction: RedactionModel;

const firstPort = (child: ChildProcess, what: string) =>
  new Promise<number>((ok, fail) => {
    createInterface({ input: child.stdout! }).once("line", (l) => ok(Number(l.split(" ")[1])));
    child.once("exit", (code) => fail(new Error(`${what} ended with ${code}`)));
  });

// A repository "o/<repo>" with one listed file, served with `serve` options.
function hubRepo(
  table: Record<string, unknown>,
  repo: string,
  files: Array<{ path: string; size: number; serve: Record<string, unknown> }>,
  sha = "c0ffee",
) {
  table[`/api/models/o/${repo}`] = { body: JSON.stringify({ sha }) };
  table[`/api/models/o/${repo}/tree/${sha}`] = {
    body: JSON.stringify(files.map((f) => ({ type: "file", path: f.path, size: f.size }))),
  };
  for (const f of files) {
    table[`/o/${repo}/resolve/main/${f.path}`] = f.serve;
    table[`/o/${repo}/resolve/${sha}/${f.path}`] = f.serve;
  }
}

before(async () => {
  work = mkdtempSync(join(tmpdir(), "vf-services-"));
  // The small pair classifier and the redaction model, generated here.
  const models = join(work, "models");
  execFileSync("/usr/bin/python3", [join(ROOT, "tests", "fixtures", "models", "make_models.py"), models], {
    stdio: "inherit",
  });
  redaction = makeRedactionModel();

  const table: Record<string, unknown> = {};
  // A model file sent slowly enough to be paused on the way, and one that never finishes.
  hubRepo(table, "slow", [
    { path: "q4/model.gguf", size: GGUF_SIZE, serve: { body: "m", repeat: GGUF_SIZE, chunk: 4000, delay: 0.03 } },
  ]);
  hubRepo(table, "endless", [
    { path: "model.gguf", size: GGUF_SIZE, serve: { body: "e", repeat: GGUF_SIZE, chunk: 1000, delay: 0.2 } },
  ]);
  const nli = join(models, "nli");
  const config = join(work, "nli-config.json");
  writeFileSync(config, JSON.stringify({ id2label: { 0: "contradiction", 1: "neutral", 2: "entailment" } }));
  hubRepo(table, "nli", [
    { path: "config.json", size: statSync(config).size, serve: { file: config } },
    {
      path: "tokenizer.json",
      size: statSync(join(nli, "tokenizer.json")).size,
      serve: { file: join(nli, "tokenizer.json") },
    },
    { path: "onnx/model.onnx", size: statSync(join(nli, "model.onnx")).size, serve: { file: join(nli, "model.onnx") } },
  ]);
  for (const a of redaction.assets)
    table[`/openai/privacy-filter/resolve/main/${a.relative_path}`] = { file: join(redaction.dir, a.relative_path) };
  hub = spawn("/usr/bin/python3", [join(FAKES, "hub_fake.py"), JSON.stringify(table)], {
    stdio: ["pipe", "pipe", "inherit"],
  });

  // One release of the context saver's tool: an archive that carries the stand-in and its checksum.
  const assets = join(work, "assets");
  mkdirSync(assets);
  const entries = [{ name: "rtk", data: readFileSync(join(FAKES, "rtk"), "utf8"), mode: 0o755 }];
  execFileSync("/usr/bin/python3", [join(FAKES, "make_archive.py"), join(assets, RTK_ASSET), "tar.gz"], {
    input: JSON.stringify(entries),
  });
  const sum = execFileSync("sha256sum", [join(assets, RTK_ASSET)], { encoding: "utf8" }).slice(0, 64);
  writeFileSync(join(assets, "checksums.txt"), `${sum}  *${RTK_ASSET}\n`);
  // One release of the computer-use driver, its digest published with the asset.
  const driver = [
    { name: "pkg/bin/cua-driver", data: readFileSync(join(FAKES, "cua_driver_fake.py"), "utf8"), mode: 0o755 },
  ];
  execFileSync("/usr/bin/python3", [join(FAKES, "make_archive.py"), join(assets, CUA_ASSET), "tar.gz"], {
    input: JSON.stringify(driver),
  });
  const cuaSum = execFileSync("sha256sum", [join(assets, CUA_ASSET)], { encoding: "utf8" }).slice(0, 64);
  writeFileSync(
    join(assets, "github.json"),
    JSON.stringify({
      releases: {
        "rtk-ai/rtk": [{ tag_name: "v0.9.1", assets: [RTK_ASSET, "checksums.txt"] }],
        "trycua/cua": [
          {
            tag_name: "cua-driver-rs-v1.2.3",
            assets: [
              { name: CUA_ASSET, browser_download_url: `{base}/files/${CUA_ASSET}`, digest: `sha256:${cuaSum}` },
            ],
          },
        ],
      },
    }),
  );
  github = spawn("/usr/bin/python3", [join(FAKES, "github_fake.py"), assets], { stdio: ["pipe", "pipe", "inherit"] });

  const [hubPort, githubPort] = await Promise.all([
    firstPort(hub, "the model hub fake"),
    firstPort(github, "the code-hosting fake"),
  ]);
  bridge = await startBridge({
    env: {
      VF_MODEL_HUB_BASE: `http://127.0.0.1:${hubPort}`,
      VF_CODE_HOSTING_API_BASE: `http://127.0.0.1:${githubPort}`,
      VF_FE_BRIDGE_DP_ASSETS: JSON.stringify(redaction.assets),
    },
  });
});

after(async () => {
  await bridge?.stop();
  hub?.kill();
  github?.kill();
  redaction?.remove();
  if (work) rmSync(work, { recursive: true, force: true });
});

const refusal = (p: Promise<unknown>) =>
  p.then(
    () => assert.fail("answered"),
    (e: unknown) => String(e),
  );

test("managed services: listed, Data Protection installed from the hub with progress, checked, and refusals", async () => {
  const t = bridge.transport;
  const ids = (await t.invoke("list_managed_service_descriptors")).map((d) => d.id);
  for (const id of ["local-ai-llamacpp", "data-protection", "semantic-search", "airlock", "web-search"])
    assert.ok(ids.includes(id), id);
  const listed = await t.invoke("list_managed_services");
  assert.deepEqual(listed.map((s) => s.id).sort(), [...ids].sort());
  assert.equal(
    (await t.invoke("get_managed_service_snapshot", { serviceId: "data-protection" })).install_state,
    "not_installed",
  );

  const stages: string[] = [];
  const off = await t.listen("managed-service:progress", ({ payload }) => {
    if (payload.service_id === "data-protection") stages.push(payload.stage);
  });
  const done = await t.invoke("control_managed_service", { serviceId: "data-protection", action: "update" });
  off();
  assert.equal(done.message, "Data Protection is ready.");
  assert.equal(done.service.install_state, "installed");
  assert.ok(stages.includes("download") && stages.includes("complete"), stages.join(","));
  assert.equal((await t.invoke("data_protection_status")).ready, true);
  const check = await t.invoke("control_managed_service", { serviceId: "data-protection", action: "health_check" });
  assert.equal(check.service.install_state, "installed");

  assert.match(
    await refusal(t.invoke("control_managed_service", { serviceId: "data-protection", action: "start" })),
    /does not need to be started/,
  );
  assert.match(await refusal(t.invoke("get_managed_service_snapshot", { serviceId: "no-such-service" })), /\S/);
  assert.match(
    await refusal(
      bridge.transport.misuse("control_managed_service", { serviceId: "data-protection", action: "explode" }),
    ),
    /explode/,
  );
});

test("context saver: the latest release is seen, then installed with progress", async () => {
  const t = bridge.transport;
  const before = await t.invoke("context_saver_get_status", { refreshLatest: true });
  assert.equal(before.installed, false);
  assert.equal(before.latest_version, "0.9.1");
  const stages: string[] = [];
  const off = await t.listen("context-saver:progress", ({ payload }) => void stages.push(payload.stage));
  const after = await t.invoke("context_saver_install_or_update");
  off();
  assert.equal(after.installed, true);
  assert.equal(after.installed_version, "0.9.1");
  assert.equal(after.update_available, false);
  assert.ok(stages.length > 0);
});

test("container runtime: the status explains itself and agrees with the detected runtime", async () => {
  const t = bridge.transport;
  const [status, provider] = await Promise.all([
    t.invoke("detect_container_runtime_status"),
    t.invoke("detect_container_runtime"),
  ]);
  assert.ok(status.message.length > 0 && status.reason.length > 0);
  assert.equal(provider, status.available ? status.provider : null);
  assert.match(await refusal(bridge.transport.misuse("start_container", { botId: "b" })), /workspacePath/);
  // Stopping the container of an agent that has none is nothing to do.
  assert.equal(await t.invoke("stop_container", { botId: "no-such-agent" }), null);
  assert.match(await refusal(bridge.transport.misuse("stop_container", {})), /botId/);
});

test("computer use: the driver is installed from its release, stopped and uninstalled", async () => {
  const t = bridge.transport;
  const installed = await t.invoke("computer_use_install_or_update");
  assert.equal(installed.installed, true);
  assert.equal(installed.version, "cua-driver 0.3.1");
  const stopped = await t.invoke("computer_use_stop_daemon");
  assert.equal(stopped.installed, true);
  const removed = await t.invoke("computer_use_uninstall");
  assert.equal(removed.installed, false);
  assert.ok(removed.statusMessage.length > 0);
});

test("local runtime settings: saved normalised and read back; a wrong value is refused", async () => {
  const t = bridge.transport;
  const saved = await t.invoke("set_local_ai_runtime_settings", {
    settings: { context_length: 8192, kv_cache_type: " q8_0 ", keep_alive: "10m", flash_attention: true },
  });
  assert.equal(saved.kv_cache_type, "q8_0");
  const read = await t.invoke("get_local_ai_runtime_settings");
  assert.deepEqual(
    [read.context_length, read.kv_cache_type, read.keep_alive, read.flash_attention],
    [8192, "q8_0", "10m", true],
  );
  assert.match(
    await refusal(bridge.transport.misuse("set_local_ai_runtime_settings", { settings: { context_length: "big" } })),
    /\S/,
  );
});

function downloadsOver(t: BridgeProcess["transport"]) {
  const store = new DownloadProgress();
  const downloads = new ModelDownloads(t, realEnv(), store);
  const off = t.listen("model-download:progress", ({ payload }) => store.apply(payload));
  const job = (id: string) => downloads.jobs.find((j) => j.jobId === id) as ModelDownloadJob;
  return { downloads, job, off };
}

test("a model download is paused, resumed and completes; another is canceled", async () => {
  const t = bridge.transport;
  const { downloads, job, off } = downloadsOver(t);
  const base = "http://127.0.0.1:11454";
  const id = await downloads.start({ providerType: "llamacpp", baseUrl: base, modelId: "o/slow/q4/model.gguf" });
  await until("bytes on the way", async () => (job(id).bytes ?? 0) > 0 && (job(id).bytes ?? 0) < GGUF_SIZE);
  // The same model twice for one provider is refused while the first runs.
  assert.match(
    await refusal(
      t.invoke("start_model_download", {
        input: { jobId: "dup", providerType: "llamacpp", baseUrl: `${base}/`, modelId: " o/slow/q4/model.gguf " },
      }),
    ),
    /already downloading for this provider/,
  );
  await downloads.pause(id);
  assert.equal(job(id).status, "paused");
  await new Promise((r) => setTimeout(r, 400));
  const held = job(id).bytes ?? 0;
  await new Promise((r) => setTimeout(r, 600));
  assert.equal(job(id).status, "paused");
  assert.ok((job(id).bytes ?? 0) - held <= 4000 * 2, "no transfer while paused");
  await downloads.resume(id);
  await until(
    "the download to complete",
    async () => job(id).status === "completed" || job(id).status === "failed",
    60_000,
  );
  assert.equal(job(id).status, "completed", job(id).error ?? "");
  assert.equal(job(id).pct, 1);
  const listed = await t.invoke("list_local_ai_models");
  const file = listed.models.find((m) => m.path.endsWith(join("o", "slow", "q4", "model.gguf")));
  assert.equal(file?.size_bytes, GGUF_SIZE);

  const other = await downloads.start({ providerType: "llamacpp", baseUrl: base, modelId: "o/endless/model.gguf" });
  await until("the second download to run", async () => (job(other).bytes ?? 0) > 0);
  await downloads.cancel(other);
  await until("the cancel", async () => job(other).status === "canceled");
  assert.match(
    await refusal(t.invoke("pause_model_download", { jobId: other })),
    new RegExp(`No active download for job ${other}`),
  );
  assert.match(
    await refusal(t.invoke("resume_model_download", { jobId: "never-started" })),
    /No active download for job never-started/,
  );
  assert.match(await refusal(bridge.transport.misuse("cancel_model_download", {})), /jobId/);
  (await off)();
});

test("a managed ONNX model is downloaded, reported installed and classifies a text", async () => {
  const t = bridge.transport;
  const { downloads, job, off } = downloadsOver(t);
  const model = "o/nli";
  assert.equal(
    (await t.invoke("get_managed_local_model_status", { input: { runtime: "onnx", model } })).installed,
    false,
  );
  const input = {
    runtime: "onnx" as const,
    model,
    input: "the quick brown fox",
    candidates: [
      { candidateId: "fox", label: "a fox" },
      { candidateId: "dog", label: "a dog" },
    ],
  };
  assert.match(await refusal(t.invoke("classify_managed_local_text", { input })), /\S/);

  const id = await downloads.startManaged(model);
  await until(
    "the managed download",
    async () => job(id).status === "completed" || job(id).status === "failed",
    60_000,
  );
  assert.equal(job(id).status, "completed", job(id).error ?? "");
  const status = await t.invoke("get_managed_local_model_status", { input: { runtime: "onnx", model } });
  assert.equal(status.installed, true);
  assert.ok(status.path && existsSync(status.path));

  const result = await t.invoke("classify_managed_local_text", { input });
  assert.ok(result.bestCandidateId === "fox" || result.bestCandidateId === "dog");
  assert.equal(result.scores.length, 2);
  const sum = result.scores.reduce((s, x) => s + (x.score ?? 0), 0);
  assert.ok(Math.abs(sum - 1) < 1e-4, String(sum));

  // A second start of an installed model reports it at once.
  const again = await downloads.startManaged(model);
  await until("the report", async () => job(again).status === "completed");
  assert.equal(job(again).message, "Already downloaded");
  assert.match(
    await refusal(
      t.invoke("start_managed_local_model_download", { input: { jobId: "x", runtime: "onnx", model: "not a model" } }),
    ),
    /Hugging Face id/,
  );
  assert.match(
    await refusal(t.invoke("get_managed_local_model_status", { input: { runtime: "onnx", model: "not a model" } })),
    /\S/,
  );
  (await off)();
});
