// The Skills screen's library on the real back-end, against the loopback catalog and code-hosting
// fakes: the catalog key, search, a hit's detail, install, enable and disable, the update check
// and update after a new version is published, the folder opened, sources with their skills (and an
// install into a workspace), a playbook written to the personal library and read back, and removal.
import assert from "node:assert/strict";
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";
import { normalizeManifest } from "../src/playbooks/manifest";
import {
  playbookFromSkillBundle,
  readPlaybookFromSkillFolder,
  savePlaybookAsSkill,
} from "../src/playbooks/skill-conversion";
import type { Playbook } from "../src/playbooks/store";
import { describeInstalled, SkillsLibrary, sourceTarget, updateLine, type CatalogEntry } from "../src/skills/library";
import { startBridge, type BridgeProcess } from "../test/support/fe-bridge";

const FAKES = resolve("..", "tests", "fakes");
let bridge: BridgeProcess;
let lib: SkillsLibrary;
let work: string;
let catalogUrl: string;
const fakes: ChildProcess[] = [];

// A loopback fake started from tests/fakes; its first line names its port.
async function startFake(script: string, args: string[]): Promise<string> {
  const child = spawn("python3", [join(FAKES, script), ...args], { stdio: ["ignore", "pipe", "inherit"] });
  fakes.push(child);
  const line = await new Promise<string>((res, rej) => {
    createInterface({ input: child.stdout! }).once("line", res);
    child.once("exit", (code) => rej(new Error(`${script} ended with ${code}`)));
  });
  return `http://127.0.0.1:${line.replace(/^PORT\s+/, "").trim()}`;
}

// The repository acme/tools as the archive service serves it: one skill under skills/pdf.
function publish(skillMd: string, extra: Record<string, string> = {}) {
  const entries = [
    { name: "tools-main/README.md", data: "tools\n" },
    { name: "tools-main/skills/pdf/SKILL.md", data: skillMd },
    { name: "tools-main/skills/pdf/scripts/run.sh", data: "echo run\n" },
    ...Object.entries(extra).map(([name, data]) => ({ name: `tools-main/${name}`, data })),
  ];
  mkdirSync(join(work, "github", "repos", "acme"), { recursive: true });
  const made = spawnSync(
    "python3",
    [join(FAKES, "make_archive.py"), join(work, "github", "repos", "acme", "tools.zip"), "zip"],
    { input: JSON.stringify(entries) },
  );
  assert.equal(made.status, 0, String(made.stderr));
}
const SKILL_V1 =
  "---\nname: Résumé Tools\ndescription: Écrit des résumés — vite\n---\nRead the file, then write a résumé.\n";
const SKILL_V2 =
  "---\nname: Résumé Tools\ndescription: Écrit des résumés — vite\n---\nRead the file twice, then write a résumé.\n";

before(async () => {
  work = mkdtempSync(join(tmpdir(), "vf-skills-bridge-"));
  mkdirSync(join(work, "github"), { recursive: true });
  publish(SKILL_V1);
  mkdirSync(join(work, "github", "repos", "acme"), { recursive: true });
  writeFileSync(
    join(work, "github", "repos", "acme", "tools.json"),
    JSON.stringify({ description: "Acme tools", stargazers_count: 7, forks_count: 1, default_branch: "main" }),
  );
  // The desktop's opener: records the folder it was asked to show.
  const bin = join(work, "bin");
  mkdirSync(bin);
  writeFileSync(join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> "${join(work, "opened.txt")}"\n`);
  chmodSync(join(bin, "xdg-open"), 0o755);
  const [github, catalog] = await Promise.all([
    startFake("github_fake.py", [join(work, "github")]),
    startFake("skills_catalog_fake.py", []),
  ]);
  catalogUrl = catalog;
  bridge = await startBridge({
    ownKeyring: true,
    env: {
      VF_SKILLS_CATALOG_BASE: catalog,
      VF_SKILLS_GITHUB_ARCHIVE_BASE: github,
      VF_CODE_HOSTING_API_BASE: github,
      PATH: `${bin}:${process.env.PATH}`,
    },
  });
  lib = new SkillsLibrary(bridge.transport);
});
after(async () => {
  await bridge?.stop();
  for (const f of fakes) f.kill();
  if (work) rmSync(work, { recursive: true, force: true });
});

async function script(body: unknown) {
  await fetch(`${catalogUrl}/_script`, {
    method: "POST",
    body: JSON.stringify(body),
    headers: { "content-type": "application/json" },
  });
}
const HIT = {
  id: "acme/tools:skills/pdf",
  source: "acme/tools",
  skillId: "skills/pdf",
  name: "Résumé Tools",
  description: "Écrit des résumés — vite",
  installs: 42,
};

test("the catalog key is kept in the credential store and the keyed search uses it", async () => {
  assert.deepEqual(await lib.providerAuth(), { provider: "quillory_api", hasApiKey: false, authStatus: "missing" });
  assert.equal((await lib.saveProviderKey("ck-test-key-1")).hasApiKey, true);
  await script({ api: { status: 200, body: { skills: [HIT] } }, public: { status: 500, body: {} } });
  const keyed = await lib.search("résumé");
  assert.equal(keyed.provider, "quillory_api");
  const asked = (await (await fetch(`${catalogUrl}/_requests`)).json()) as Array<{
    path: string;
    authorization: string | null;
  }>;
  assert.deepEqual(
    asked.map((r) => [r.path, r.authorization]),
    [["/api/v1/skills/search", "Bearer ck-test-key-1"]],
  );
  assert.equal((await lib.removeProviderKey()).hasApiKey, false);
  await lib.saveProviderKey("ck-again");
  assert.equal((await lib.saveProviderKey("   ")).hasApiKey, false, "a blank key clears the saved one");
  await assert.rejects(lib.saveProviderKey("ck", "  "), /Provider id is required\./);
});

test("a catalog hit is read, installed, disabled, enabled, updated after a new version, opened and removed", async () => {
  await script({ public: { status: 200, body: { skills: [HIT] } } });
  const found = await lib.search("  résumé ");
  assert.deepEqual(
    [found.provider, found.query, found.skills.map((s) => [s.name, s.packageRef, s.installCount])],
    ["quillory_public", "résumé", [["Résumé Tools", "acme/tools@skills/pdf", 42]]],
  );
  const hit = found.skills[0] as CatalogEntry;
  const detail = await lib.catalogDetail(hit);
  assert.deepEqual(
    [detail.name, detail.skillPath, detail.skillContent, detail.repoMetadata?.stars],
    ["Résumé Tools", "skills/pdf", SKILL_V1, 7],
  );
  assert.deepEqual(detail.files.map((f) => f.path).sort(), ["SKILL.md", "scripts/run.sh"]);
  await assert.rejects(
    lib.catalogDetail({ ...hit, skillPath: "no-such-skill", packageRef: "acme/tools@no-such-skill" }),
    /not found/,
  );

  const installed = await lib.install({
    repo: "acme/tools",
    packageRef: hit.packageRef,
    skillPath: "skills/pdf",
    skillName: hit.name,
  });
  assert.equal(installed.success, true, installed.output);
  const dir = join(bridge.home, ".agents", "skills", "r-sum-tools");
  assert.ok(existsSync(join(dir, "scripts", "run.sh")), installed.output);
  await assert.rejects(lib.install({ repo: "acme/tools", packageRef: hit.packageRef }), /already exists/);

  const [skill] = await lib.installed();
  assert.deepEqual(describeInstalled(skill), {
    name: "Résumé Tools",
    description: "Écrit des résumés — vite",
    scope: "Personal",
    origin: "acme/tools/skills/pdf",
  });
  const bundle = await lib.detail(skill.dirPath);
  assert.equal(bundle.files.find((f) => f.path === "SKILL.md")?.content, SKILL_V1);

  await lib.setEnabled(skill.dirPath, false);
  assert.equal((await lib.installed())[0].enabled, false);
  await lib.setEnabled(skill.dirPath, true);
  assert.equal((await lib.installed())[0].enabled, true);

  const same = await lib.updateStatus(skill.dirPath);
  assert.deepEqual(
    [same.managed, same.updateAvailable, updateLine(same)],
    [true, false, "Installed skill matches the recorded GitHub source."],
  );
  publish(SKILL_V2, { "skills/pdf/notes.md": "notes\n" });
  const newer = await lib.updateStatus(skill.dirPath);
  assert.deepEqual(
    [newer.updateAvailable, newer.changedFiles, updateLine(newer)],
    [
      true,
      ["Modified SKILL.md", "Added notes.md"],
      "Update available from the recorded GitHub source. (2 changed files)",
    ],
  );
  const updated = await lib.update(skill.dirPath);
  assert.deepEqual([updated.success, updated.status.updateAvailable], [true, false], updated.output);
  assert.equal(readFileSync(join(dir, "SKILL.md"), "utf8"), SKILL_V2);

  await lib.openFolder(skill.dirPath);
  assert.deepEqual(readFileSync(join(work, "opened.txt"), "utf8").trim().split("\n"), [skill.dirPath]);

  // A folder outside the skills roots is never acted on.
  const outside = join(bridge.home, "elsewhere");
  mkdirSync(outside, { recursive: true });
  for (const act of [
    () => lib.remove(outside),
    () => lib.setEnabled(outside, false),
    () => lib.updateStatus(outside),
    () => lib.openFolder(outside),
  ])
    await assert.rejects(act(), /Refusing to \w+ a skill outside the installed skill directories\./);
  assert.ok(existsSync(outside));

  await lib.remove(skill.dirPath);
  assert.deepEqual([await lib.installed(), existsSync(dir)], [[], false]);
});

test("a GitHub source lists its skills, which can be read and installed; editing and removing it", async () => {
  publish(SKILL_V1, { "skills/notes/SKILL.md": "---\nname: Notizen\n---\nTake notes.\n" });
  const builtins = await lib.sources();
  assert.deepEqual(
    builtins.map((s) => s.kind),
    ["quillory_public", "quillory_api", "github_direct", "local_filesystem"],
  );
  await assert.rejects(
    lib.saveSource({ repo: "not a repository" }),
    (e: unknown) => typeof e === "string" && e.length > 0,
  );

  const saved = await lib.saveSource({ repo: "https://github.com/acme/tools", label: "Acme ✓" });
  assert.deepEqual([saved.source.label, saved.source.kind, saved.lastError ?? null], ["Acme ✓", "github_custom", null]);
  assert.deepEqual(
    saved.skills.map((s) => [s.name, s.skillPath]),
    [
      ["Notizen", "skills/notes"],
      ["Résumé Tools", "skills/pdf"],
    ],
  );
  const id = saved.source.id;
  assert.deepEqual(
    (await lib.sourceSkills(id)).skills.map((s) => s.skillPath),
    ["skills/notes", "skills/pdf"],
  );
  assert.equal((await lib.sourceSkills(id, true)).refreshed, true);
  const src = (await lib.sources(true)).find((s) => s.id === id)!;
  assert.equal(src.label, "Acme ✓");
  const notes = saved.skills[0];
  assert.equal((await lib.sourceDetail(src, notes)).skillContent, "---\nname: Notizen\n---\nTake notes.\n");

  // Installed into the open workspace's library: listed there, managed there, absent from the personal one.
  const ws = join(work, "Projekt ä");
  mkdirSync(ws);
  const inWs = new SkillsLibrary(bridge.transport, () => ws);
  const put = await inWs.install({ ...sourceTarget(src, notes), workspacePath: ws });
  assert.equal(put.success, true, put.output);
  const [wsSkill] = (await inWs.installed()).filter((s) => s.source === "project");
  assert.deepEqual(
    [
      describeInstalled(wsSkill).name,
      describeInstalled(wsSkill).scope,
      existsSync(join(ws, ".agents", "skills", "notizen", "SKILL.md")),
    ],
    ["Notizen", "Workspace", true],
  );
  assert.equal(
    (await lib.installed()).some((s) => s.source === "project"),
    false,
  );
  await assert.rejects(lib.remove(wsSkill.dirPath), /outside the installed skill directories/);
  await inWs.remove(wsSkill.dirPath);
  assert.equal(existsSync(join(ws, ".agents", "skills", "notizen")), false);

  const edited = await lib.saveSource({ id, repo: "acme/tools", label: "Acme (edited)", enabled: false });
  assert.deepEqual([edited.source.id, edited.source.label, edited.source.enabled], [id, "Acme (edited)", false]);

  await lib.removeSource(id);
  assert.equal(
    (await lib.sources()).some((s) => s.id === id),
    false,
  );
  await assert.rejects(lib.sourceSkills(id), (e: unknown) => typeof e === "string" && e.length > 0);
});

test("a playbook is written to the personal library as a skill and read back from its folder", async () => {
  const manifest = normalizeManifest({
    intentSummary: "Résumer un rapport",
    steps: [{ title: "Lire", detail: "le rapport: tout" }],
  });
  const playbook = {
    name: "Rapport: résumé",
    description: "Résume un rapport #hebdo",
    manifest,
    bodyMarkdown: "",
  } as unknown as Playbook;
  const written = await savePlaybookAsSkill(lib, playbook);
  assert.equal(written.installedAs, "rapport-r-sum");
  const again = await savePlaybookAsSkill(lib, playbook);
  assert.equal(again.installedAs, "rapport-r-sum-2");

  const read = await readPlaybookFromSkillFolder(lib, written.installDir);
  assert.deepEqual(
    [read.name, read.description, read.manifest],
    ["Rapport: résumé", "Résume un rapport #hebdo", manifest],
  );
  // The skill's own listing reads the front matter the conversion wrote.
  const listed = (await lib.installed()).find((s) => s.dirPath.endsWith("/rapport-r-sum"))!;
  assert.deepEqual(
    [describeInstalled(listed).name, describeInstalled(listed).description],
    ["Rapport: résumé", "Résume un rapport #hebdo"],
  );

  // A hand-written skill folder (no snapshot) becomes a playbook from its SKILL.md.
  const plain = join(work, "plain-skill");
  mkdirSync(plain);
  writeFileSync(
    join(plain, "SKILL.md"),
    "---\nname: Übersicht\ndescription: Fasst zusammen\n---\nSummarise the folder.\n",
  );
  const fromMd = playbookFromSkillBundle(await lib.readFolder(plain));
  assert.deepEqual(
    [fromMd.name, fromMd.description, fromMd.bodyMarkdown],
    ["Übersicht", "Fasst zusammen", "Summarise the folder."],
  );

  await assert.rejects(lib.readFolder(work), /Choose a skill folder that contains a SKILL\.md file\./);
  await assert.rejects(
    lib.writeToPersonalLibrary({ skillName: "x", files: [{ path: "../escape.md", content: "no" }] }),
    /Skill file path '\.\.\/escape\.md' is not allowed\./,
  );
  assert.equal(existsSync(join(bridge.home, ".agents", "escape.md")), false);
});
