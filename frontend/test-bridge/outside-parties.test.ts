// The page's calls whose success needs a party outside the back-end, answered for real against the
// loopback stand-ins the back-end's own tests use: the code host (tests/fakes/github_fake.py) for
// skill and MCP server installs and catalog details, the skills catalog (skills_catalog_fake.py),
// the model hub (hub_fake.py) for a local model pull, a generated embedding model for semantic
// search, the computer-use driver stand-in, and an opener on PATH in place of the desktop's file
// manager. Every answer is checked against the contract and tallied for the contract report.
import assert from "node:assert/strict";
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import {
  chmodSync,
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  rmSync,
  statSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";
import { runLegacyMigrations } from "../src/db/legacy";
import { AppDatabase, DbContext, type SqlSession } from "../src/db/session";
import { createMemoryPack } from "../src/memory/packs";
import { type MemoryDeps } from "../src/memory/records";
import { normalizePack } from "../src/memory/state";
import { startBridge, until, type BridgeProcess } from "../test/support/fe-bridge";
import { realEnv } from "../test/support/real-env";

const FAKES = resolve("../tests/fakes");
const children: ChildProcess[] = [];
let scratch: string;
let bridge: BridgeProcess;
let catalogBase: string;
let db: SqlSession;

// Starts one loopback fake; it prints its port on its first line ("PORT n" or "n").
async function startFake(script: string, args: string[]): Promise<string> {
  const child = spawn("/usr/bin/python3", [join(FAKES, script), ...args], { stdio: ["pipe", "pipe", "inherit"] });
  children.push(child);
  const port = await new Promise<number>((resolvePort, reject) => {
    createInterface({ input: child.stdout! }).once("line", (l) => resolvePort(Number(l.trim().split(/\s+/).at(-1))));
    child.once("exit", (code) => reject(new Error(`${script} ended with ${code}`)));
  });
  return `http://127.0.0.1:${port}`;
}

// A zip of `files` under one top folder, as the code host serves repository snapshots.
function zip(path: string, top: string, files: Record<string, string>) {
  const code =
    "import json, sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\n" +
    "for name, text in json.loads(sys.argv[3]).items(): z.writestr(sys.argv[2] + name, text)\nz.close()\n";
  execFileSync("/usr/bin/python3", ["-c", code, path, top, JSON.stringify(files)]);
}

const SKILL_MD =
  "---\nname: PDF Tools\ndescription: Reads and splits PDF files — même les grands.\n---\nUse `split` for long files.\n";
const SERVER_JS = `const rl = require('readline').createInterface({ input: process.stdin });
rl.on('line', () => {});
`;

before(async () => {
  scratch = mkdtempSync(join(tmpdir(), "vf-outside-"));
  // The code host: a skills repository and a Node MCP server repository.
  const host = join(scratch, "host");
  mkdirSync(join(host, "repos", "acme"), { recursive: true });
  zip(join(host, "repos", "acme", "tools.zip"), "acme-tools-0123abc/", {
    "README.md": "tools\n",
    "skills/pdf/SKILL.md": SKILL_MD,
    "skills/pdf/scripts/split.sh": "echo split\n",
  });
  zip(join(host, "repos", "acme", "echo-mcp.zip"), "acme-echo-mcp-0123abc/", {
    "package.json": JSON.stringify({ name: "@acme/mcp-echo", description: "Echo MCP server", main: "dist/index.js" }),
    "dist/index.js": SERVER_JS,
  });
  writeFileSync(
    join(host, "repos", "acme", "tools.json"),
    JSON.stringify({
      full_name: "acme/tools",
      stargazers_count: 7,
      description: "Skill tools",
      html_url: "https://github.com/acme/tools",
    }),
  );
  const codeHost = await startFake("github_fake.py", [host]);
  catalogBase = await startFake("skills_catalog_fake.py", []);
  // The generated models (the fixture script's): an embedding model, and a pair classifier the
  // hub serves as an on-device zero-shot classifier.
  const models = join(scratch, "models");
  execFileSync("/usr/bin/python3", [resolve("../tests/fixtures/models/make_models.py"), models], { stdio: "inherit" });
  const nli = join(models, "nli");
  writeFileSync(
    join(nli, "config.json"),
    JSON.stringify({ id2label: { 0: "contradiction", 1: "neutral", 2: "entailment" } }),
  );
  const nliFiles = ["config.json", "tokenizer.json", "model.onnx"];
  const table: Record<string, unknown> = {
    "/acme/tiny-GGUF/resolve/main/tiny-q4.gguf": { body: "GGUF", repeat: 256 },
    "/api/models/acme/nli": { body: JSON.stringify({ sha: "abc" }) },
    "/api/models/acme/nli/tree/abc": {
      body: JSON.stringify(
        nliFiles.map((f) => ({
          type: "file",
          path: f === "model.onnx" ? "onnx/model.onnx" : f,
          size: statSync(join(nli, f)).size,
        })),
      ),
    },
  };
  for (const f of nliFiles)
    table[`/acme/nli/resolve/abc/${f === "model.onnx" ? "onnx/model.onnx" : f}`] = { file: join(nli, f) };
  // The model hub: one small GGUF file and the classifier.
  const hub = await startFake("hub_fake.py", [JSON.stringify(table)]);
  // The opener the back-end falls back to without a desktop file manager: it notes what it was given.
  const bin = join(scratch, "bin");
  mkdirSync(bin);
  writeFileSync(join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${join(scratch, "opened.txt")}'\n`);
  chmodSync(join(bin, "xdg-open"), 0o755);
  const runtime = join(scratch, "runtime");
  mkdirSync(runtime, { mode: 0o700 });
  bridge = await startBridge({
    env: {
      VF_CODE_HOSTING_API_BASE: codeHost,
      VF_SKILLS_GITHUB_ARCHIVE_BASE: codeHost,
      VF_SKILLS_CATALOG_BASE: catalogBase,
      VF_MODEL_HUB_BASE: hub,
      VF_FE_BRIDGE_SEMANTIC_MODEL: join(models, "embed"),
      // No session bus: the reveal goes to the opener on PATH.
      DBUS_SESSION_BUS_ADDRESS: "",
      XDG_RUNTIME_DIR: runtime,
      PATH: `${bin}:${process.env.PATH}`,
      // The installer's npm works offline (the server has no dependencies).
      npm_config_offline: "true",
      VF_FAKE_OWNER_PID: String(process.pid),
    },
  });
  // The page's database, prepared as the page prepares it at start.
  db = await new AppDatabase(new DbContext(bridge.transport), (d) => runLegacyMigrations(d).then(() => {})).get();
});
after(async () => {
  if (bridge) {
    await bridge.transport.invoke("computer_use_stop_daemon").catch(() => {});
    await bridge.stop();
  }
  for (const c of children) c.kill();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

test("skills from the catalog: search, a skill's detail from its repository, its install into the personal library", async () => {
  await fetch(`${catalogBase}/_script`, {
    method: "POST",
    body: JSON.stringify({
      public: {
        status: 200,
        body: {
          skills: [
            {
              id: "acme/tools/pdf",
              name: "PDF Tools",
              source: "acme/tools",
              skillId: "pdf",
              description: "Reads PDF files",
              installs: 12,
            },
          ],
        },
      },
    }),
  });
  const found = await bridge.transport.invoke("skills_catalog_search", { input: { query: "pdf", limit: 5 } });
  assert.equal(found.skills.length, 1, JSON.stringify(found));
  assert.equal(found.skills[0].name, "PDF Tools");

  const detail = await bridge.transport.invoke("skills_catalog_get_detail", {
    input: { repo: "acme/tools", skillPath: "skills/pdf" },
  });
  assert.equal(detail.name, "PDF Tools");
  assert.match(detail.description ?? "", /même les grands/);
  assert.equal(detail.packageRef, "acme/tools@skills/pdf");
  assert.ok(
    detail.files.some((f) => f.path.endsWith("split.sh")),
    JSON.stringify(detail.files),
  );

  const installed = await bridge.transport.invoke("skills_install_from_catalog", {
    input: { repo: "acme/tools", skillPath: "skills/pdf" },
  });
  assert.equal(installed.success, true, installed.output);
  assert.ok(installed.installedPath && existsSync(join(installed.installedPath, "SKILL.md")), installed.output);
  assert.ok(installed.installedPath.startsWith(join(bridge.home, ".agents", "skills")), installed.installedPath);
  const again = await bridge.transport
    .invoke("skills_install_from_catalog", { input: { repo: "acme/tools", skillPath: "skills/pdf" } })
    .then(
      () => null,
      (e: unknown) => e,
    );
  assert.equal(typeof again, "string", "a second install without overwrite is refused with a text");

  // The installed skill: checked against its source, updated, its bundle read back, switched off and on, removed.
  const dirPath = installed.installedPath;
  const status = await bridge.transport.invoke("skills_get_update_status", { input: { dirPath } });
  assert.equal(status.updateAvailable, false, JSON.stringify(status));
  const updated = await bridge.transport.invoke("skills_update_installed", { input: { dirPath } });
  assert.equal(updated.success, true, updated.output);
  const bundle = await bridge.transport.invoke("skills_get_installed_detail", { input: { dirPath } });
  assert.ok(
    bundle.files.some((f) => f.path.endsWith("split.sh")),
    JSON.stringify(bundle.files.map((f) => f.path)),
  );
  assert.equal(await bridge.transport.invoke("skills_disable_installed", { dirPath }), null);
  assert.equal(await bridge.transport.invoke("skills_enable_installed", { dirPath }), null);
  assert.equal(await bridge.transport.invoke("skills_remove_installed_skill", { dirPath }), null);
  assert.equal(existsSync(dirPath), false);
});

test("a skills source from a code repository: saved with its skills, listed, refreshed, a skill's detail, removed", async () => {
  const t = bridge.transport;
  const saved = await t.invoke("skills_catalog_save_source", { input: { repo: "acme/tools", label: "Acme — outils" } });
  assert.deepEqual(
    saved.skills.map((k) => k.skillPath),
    ["skills/pdf"],
  );
  const id = saved.source.id;
  assert.ok((await t.invoke("skills_catalog_get_sources")).some((x) => x.id === id));
  assert.ok((await t.invoke("skills_catalog_refresh")).some((x) => x.id === id));
  assert.equal((await t.invoke("skills_catalog_list_source_skills", { sourceId: id })).skills.length, 1);
  assert.equal((await t.invoke("skills_catalog_refresh_source_skills", { sourceId: id })).skills.length, 1);
  const detail = await t.invoke("skills_catalog_get_source_detail", {
    input: { sourceId: id, skillPath: "skills/pdf" },
  });
  assert.equal(detail.name, "PDF Tools");
  assert.equal(await t.invoke("skills_catalog_remove_source", { sourceId: id }), null);
  assert.ok(!(await t.invoke("skills_catalog_get_sources")).some((x) => x.id === id));
});

test("installs from a code repository: a skill and a Node MCP server", async () => {
  const skill = await bridge.transport.invoke("tool_install_skill_from_github", {
    input: { repo: "acme/tools", skill_path: "skills/pdf", name: "pdf-from-repo" },
  });
  assert.equal(skill.success, true, skill.output);

  const server = await bridge.transport.invoke("tool_install_mcp_server_from_github", {
    input: { repo: "https://github.com/acme/echo-mcp.git", auto_connect: false, save_to_settings: false },
  });
  assert.equal(server.success, true, server.output);
  assert.equal(server.server?.command, "node");
  assert.deepEqual(server.server?.args, ["dist/index.js"]);
  const removed = await bridge.transport.invoke("tool_uninstall_mcp_server", {
    input: { install_path: server.server!.cwd! },
  });
  assert.equal(removed.success, true, removed.output);
});

test("the local model runtime: a model pulled from the hub, then removed; stopping a runtime that is not running", async () => {
  const progress: string[] = [];
  const stop = await bridge.transport.listen(
    "model-download:progress",
    (e) => void progress.push(e.payload.status ?? ""),
  );
  await bridge.transport.invoke("pull_local_ai_model", { model: "acme/tiny-GGUF/tiny-q4.gguf" });
  await until("the pull's completion event", async () => progress.includes("completed"));
  stop();
  const listed = await bridge.transport.invoke("list_local_ai_models");
  assert.deepEqual(
    listed.models.map((m) => [m.id, m.size_bytes]),
    [["acme/tiny-GGUF/tiny-q4.gguf", 1024]],
  );

  const removed = await bridge.transport.invoke("remove_local_ai_model", { model: "acme/tiny-GGUF/tiny-q4.gguf" });
  assert.deepEqual([removed.removed, removed.message], [true, "Model removed."]);
  const none = await bridge.transport.invoke("remove_local_ai_model", { model: "acme/tiny-GGUF/tiny-q4.gguf" });
  assert.deepEqual([none.removed, none.message], [false, "No matching local model was found."]);

  const stopped = await bridge.transport.invoke("control_local_ai", { action: "stop" });
  assert.equal(stopped.message, "Local AI is stopped.");
});

test("an on-device classifier: fetched from the hub, its status, a text classified among options", async () => {
  const t = bridge.transport;
  const done: string[] = [];
  const stop = await t.listen("model-download:progress", (e) => {
    if (e.payload.jobId === "nli-1" && e.payload.status !== "running") done.push(e.payload.status);
  });
  assert.equal(
    await t.invoke("start_managed_local_model_download", {
      input: { jobId: "nli-1", runtime: "onnx", model: "acme/nli" },
    }),
    null,
  );
  await until("the classifier's download", async () => done.length > 0);
  stop();
  assert.deepEqual(done, ["completed"]);
  const status = await t.invoke("get_managed_local_model_status", { input: { runtime: "onnx", model: "acme/nli" } });
  assert.equal(status.installed, true, JSON.stringify(status));
  const verdict = await t.invoke("classify_managed_local_text", {
    input: {
      runtime: "onnx",
      model: "acme/nli",
      input: "the quick brown fox jumps over the lazy dog",
      candidates: [
        { id: "dog", label: "a dog" },
        { id: "cat", label: "a cat" },
      ],
    },
  });
  assert.deepEqual(verdict.scores.map((x) => x.candidateId).sort(), ["cat", "dog"]);
  const sum = verdict.scores.reduce((a, x) => a + (x.score ?? 0), 0);
  assert.ok(Math.abs(sum - 1) < 1e-4, String(sum));
});

test("semantic memory search with the embedding model installed: a saved pack is indexed and found", async () => {
  const deps: MemoryDeps = {
    db,
    env: realEnv(),
    transport: bridge.transport,
    clientFor: () => {
      throw new Error("no model here");
    },
  };
  const pack = await createMemoryPack(
    deps,
    "Déploiement",
    normalizePack({
      durable_summary: "Nous déployons le mardi.",
      constraints: [{ key: "deploys", value: "weekdays only" }],
    }),
    "save-to-memory",
  );
  const counts = await bridge.transport.invoke("semantic_memory_search_reindex");
  assert.equal(counts.reviewed, 1, JSON.stringify(counts));
  const hits = await bridge.transport.invoke("semantic_memory_search", { query: "quand déployons-nous?", limit: 3 });
  assert.deepEqual(
    hits.map((h) => h.packId),
    [pack.id],
  );
  const freshness = await bridge.transport.invoke("semantic_history_search_freshness");
  assert.equal(freshness.installed, true);
});

test("an extension's semantic collections: items stored, found, deleted, cleared", async () => {
  const t = bridge.transport;
  const ext = { extensionId: "acme.notes", collection: "notes" };
  const stored = await t.invoke("extension_semantic_search_upsert", {
    ...ext,
    items: [
      { id: "n1", text: "Le train pour Lisbonne part à 9 h.", title: "Voyage", metadata: { day: "lundi" } },
      { id: "n2", text: "Buy milk and eggs.", title: "Groceries" },
    ],
  });
  assert.deepEqual([stored.inserted, stored.updated], [2, 0]);
  const hits = await t.invoke("extension_semantic_search_search", { ...ext, query: "train Lisbonne", limit: 2 });
  assert.deepEqual(hits.map((h) => h.id).sort(), ["n1", "n2"]);
  assert.deepEqual(hits.find((h) => h.id === "n1")?.metadata, { day: "lundi" });
  assert.deepEqual(await t.invoke("extension_semantic_search_delete", { ...ext, ids: ["n2"] }), { deleted: 1 });
  assert.deepEqual(await t.invoke("extension_semantic_search_clear", ext), { deleted: 1 });
  assert.equal(await t.invoke("extension_semantic_search_delete_extension", { extensionId: "acme.notes" }), null);
});

test("the computer-use helper's daemon starts and stops", async () => {
  // The helper as its install leaves it: the driver below the managed folder's `current`.
  const roaming = join(bridge.home, "roaming");
  const appData = readdirSync(roaming, { withFileTypes: true })
    .filter((e) => e.isDirectory())
    .map((e) => join(roaming, e.name));
  assert.equal(appData.length, 1, JSON.stringify(appData));
  const current = join(appData[0], "computer-use", "current", "bin");
  mkdirSync(current, { recursive: true });
  copyFileSync(join(FAKES, "cua_driver_fake.py"), join(current, "cua-driver"));
  chmodSync(join(current, "cua-driver"), 0o755);

  const started = await bridge.transport.invoke("computer_use_start_daemon");
  assert.equal(started.installed, true, started.statusMessage);
  assert.ok(started.daemonSocketPath, JSON.stringify(started));
  const stopped = await bridge.transport.invoke("computer_use_stop_daemon");
  assert.equal(stopped.installed, true);
});

test("revealing a path hands its folder to the desktop's opener, never the file itself", async () => {
  const dir = mkdtempSync(join(scratch, "reveal-ü-"));
  writeFileSync(join(dir, "résumé.txt"), "x");
  await bridge.transport.invoke("app_reveal_path", { path: join(dir, "résumé.txt") });
  await bridge.transport.invoke("app_reveal_path", { path: dir });
  const opened = await until("the opener's two calls", async () => {
    const lines = existsSync(join(scratch, "opened.txt"))
      ? readFileSync(join(scratch, "opened.txt"), "utf8").trim().split("\n")
      : [];
    return lines.length >= 2 ? lines : null;
  });
  assert.deepEqual(opened, [dir, dir]);
  await assert.rejects(
    bridge.transport.invoke("app_reveal_path", { path: join(dir, "missing.txt") }),
    (e: unknown) => typeof e === "string",
  );
});
