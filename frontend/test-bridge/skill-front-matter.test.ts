// The page's skills take their front matter from the back-end's reading of SKILL.md: the slash
// commands' skills, the chat's skill lines, the skill tools and a skill folder read into a playbook.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { skillLinesFrom } from "../src/agents/quick-actions";
import { normalizeManifest } from "../src/playbooks/manifest";
import {
  PLAYBOOK_SNAPSHOT_PATH,
  playbookFromSkillBundle,
  playbookToSkillBundle,
} from "../src/playbooks/skill-conversion";
import { listSkills } from "../src/send";
import { SkillsLibrary } from "../src/skills/library";
import { skillName } from "../src/tools/routers/skills";
import { startBridge, type BridgeProcess } from "../test/support/fe-bridge";

let bridge: BridgeProcess;
let lib: SkillsLibrary;
let work: string;

function writeSkill(dir: string, skillMd: string, extra: Record<string, string> = {}): string {
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, "SKILL.md"), skillMd);
  for (const [path, data] of Object.entries(extra)) {
    mkdirSync(join(dir, path, ".."), { recursive: true });
    writeFileSync(join(dir, path), data);
  }
  return dir;
}

before(async () => {
  work = mkdtempSync(join(tmpdir(), "vf-skill-front-matter-"));
  bridge = await startBridge();
  lib = new SkillsLibrary(bridge.transport);
});
after(async () => {
  await bridge?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

test("front matter names a skill, its hint and whether users may call it", async () => {
  const personal = join(bridge.home, ".agents", "skills");
  writeSkill(
    join(personal, "ship"),
    '---\nname: "Ship It"\ndescription: Ships\nuser-invocable: false\nargument-hint: <env>\n---\nBody $0\n',
  );
  writeSkill(join(personal, "über-sicht"), "---\ndescription: >-\n  Fasst\n  zusammen 📎\n---\nGrüße 👋\n");
  writeSkill(join(personal, "bom"), "\uFEFF---\nname: Not read\n---\nx");
  const ws = join(work, "ws");
  writeSkill(join(ws, ".agents", "skills", "tidy"), "Just a body");

  const skills = await listSkills(bridge.transport, ws);
  const byDir = (suffix: string) => skills.find((s) => s.dirPath.endsWith(suffix))!;
  const s = byDir("/ship");
  assert.deepEqual(
    [s.name, s.description, s.userInvocable, s.argumentHint, s.body],
    ["Ship It", "Ships", false, "<env>", "Body $0\n"],
  );
  const bare = byDir("/tidy");
  assert.deepEqual([bare.name, bare.userInvocable, bare.body, bare.source], ["tidy", true, "Just a body", "project"]);
  // A folded description and the folder's name as fallback; a byte-order mark hides the block.
  // The body is cut from the text after the block, past characters outside the basic plane.
  const sicht = byDir("/über-sicht");
  assert.deepEqual([sicht.name, sicht.description, sicht.body], ["über-sicht", "Fasst zusammen 📎", "Grüße 👋\n"]);
  const bom = byDir("/bom");
  assert.deepEqual([bom.name, bom.description, bom.body], ["bom", "", "\uFEFF---\nname: Not read\n---\nx"]);

  // The chat's skill lines and the skill tools read the same records.
  const rows = await bridge.transport.invoke("skills_list_installed", { workspacePath: ws });
  const lines = skillLinesFrom(rows);
  assert.deepEqual(
    lines.filter((l) => l.dirPath.endsWith("/über-sicht") || l.dirPath.endsWith("/tidy")).map((l) => l.description),
    ["Fasst zusammen 📎", null],
  );
  assert.deepEqual(rows.map(skillName).sort(), ["Ship It", "bom", "tidy", "über-sicht"]);
  for (const dir of ["ship", "über-sicht", "bom"]) rmSync(join(personal, dir), { recursive: true });
});

test("a playbook's SKILL.md keeps a name and description with ':' and '#' on one line", async () => {
  const manifest = normalizeManifest({
    intentSummary: "Plan: the week",
    steps: [{ title: "Look", detail: "at # items" }],
  });
  const p = { name: 'Plan: "week" #1', description: "Plans the week:\nevery Monday", manifest, bodyMarkdown: "" };
  const bundle = playbookToSkillBundle(p);
  const dir = writeSkill(join(work, "plan"), bundle.files[0].content);
  const fm = (await lib.readFolder(dir)).frontMatter!;
  assert.deepEqual([fm.name, fm.description], ['Plan: "week" #1', "Plans the week: every Monday"]);
  assert.ok(fm.body.includes("## Workflow\n1. Look: at # items"), fm.body);
  // Quotes at the ends of a value survive the reader's quote stripping.
  const quoted = playbookToSkillBundle({ ...p, name: '"Quoted" plan: say "hi"' });
  const qfm = (await lib.readFolder(writeSkill(join(work, "quoted"), quoted.files[0].content))).frontMatter!;
  assert.equal(qfm.name, '"Quoted" plan: say "hi"');
});

test("a skill folder whose snapshot is broken or absent becomes a playbook from its SKILL.md; an empty one is refused", async () => {
  const md = "---\nname: 'Notizen'\n---\n\nTake notes.\n";
  for (const snapshot of ["{not json", JSON.stringify({ name: "  " }), null]) {
    const dir = writeSkill(
      mkdtempSync(join(work, "notes-")),
      md,
      snapshot === null ? {} : { [PLAYBOOK_SNAPSHOT_PATH]: snapshot },
    );
    const read = playbookFromSkillBundle(await lib.readFolder(dir));
    assert.deepEqual(
      [read.name, read.description, read.bodyMarkdown],
      ["Notizen", "", "Take notes."],
      String(snapshot),
    );
  }
  const nameless = playbookFromSkillBundle(
    await lib.readFolder(`${writeSkill(join(work, "über-sicht"), "Just text.")}/`),
  );
  assert.equal(nameless.name, "über-sicht");
  const empty = writeSkill(join(work, "x"), "");
  await assert.rejects(async () => playbookFromSkillBundle(await lib.readFolder(empty)), /SKILL\.md is empty/);
});
