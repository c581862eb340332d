// Playbook-to-skill conversion and the Skills screen's status lines, without the back-end.
import assert from "node:assert/strict";
import { test } from "node:test";
import { normalizeManifest } from "../src/playbooks/manifest";
import {
  PLAYBOOK_SNAPSHOT_PATH,
  playbookFromSkillBundle,
  playbookToSkillBundle,
} from "../src/playbooks/skill-conversion";
import { parseSkillFile } from "../src/send/slash";
import { updateLine, type UpdateStatus } from "../src/skills/library";

test("a playbook's SKILL.md keeps a name and description with ':' and '#' on one line; the snapshot restores it", () => {
  const manifest = normalizeManifest({
    intentSummary: "Plan: the week",
    steps: [{ title: "Look", detail: "at # items" }],
  });
  const p = { name: 'Plan: "week" #1', description: "Plans the week:\nevery Monday", manifest, bodyMarkdown: "" };
  const bundle = playbookToSkillBundle(p);
  assert.deepEqual(
    bundle.files.map((f) => f.path),
    ["SKILL.md", PLAYBOOK_SNAPSHOT_PATH],
  );
  const { meta, body } = parseSkillFile(bundle.files[0].content);
  assert.deepEqual([meta.name, meta.description], ['Plan: "week" #1', "Plans the week: every Monday"]);
  assert.ok(body.includes("## Workflow\n1. Look: at # items"), body);
  const read = playbookFromSkillBundle({
    dirPath: "/h/.agents/skills/plan-week-1",
    files: [],
    embeddedPlaybookSnapshotRaw: bundle.files[1].content,
  });
  assert.deepEqual([read.name, read.description, read.manifest], [p.name, p.description, manifest]);
});

test("a skill folder whose snapshot is broken or absent becomes a playbook from its SKILL.md; an empty one is refused", () => {
  const md = { path: "SKILL.md", kind: "text", size: 40, content: "---\nname: 'Notizen'\n---\n\nTake notes.\n" };
  for (const snapshot of ["{not json", JSON.stringify({ name: "  " }), null]) {
    const read = playbookFromSkillBundle({
      dirPath: "/h/.agents/skills/notes",
      files: [md],
      embeddedPlaybookSnapshotRaw: snapshot,
    });
    assert.deepEqual(
      [read.name, read.description, read.bodyMarkdown],
      ["Notizen", "", "Take notes."],
      String(snapshot),
    );
  }
  const nameless = playbookFromSkillBundle({
    dirPath: "/h/skills/über-sicht/",
    files: [{ ...md, content: "Just text." }],
    embeddedPlaybookSnapshotRaw: null,
  });
  assert.equal(nameless.name, "über-sicht");
  assert.throws(
    () =>
      playbookFromSkillBundle({
        dirPath: "/h/x",
        files: [{ path: "SKILL.md", kind: "text", size: 0 }],
        embeddedPlaybookSnapshotRaw: null,
      }),
    /SKILL\.md is empty/,
  );
});

test("update status lines", () => {
  const base: UpdateStatus = {
    managed: true,
    canUpdate: true,
    updateAvailable: false,
    reason: "Installed skill matches the recorded GitHub source.",
    currentRef: null,
    latestRef: null,
    currentTreeSha: null,
    latestTreeSha: null,
    changedFiles: [],
    skillDiff: null,
    error: null,
  };
  const cases: Array<[Partial<UpdateStatus>, string]> = [
    [{}, "Installed skill matches the recorded GitHub source."],
    [
      {
        updateAvailable: true,
        reason: "Update available from the recorded GitHub source.",
        changedFiles: ["Added a.md"],
      },
      "Update available from the recorded GitHub source. (1 changed file)",
    ],
    [
      {
        canUpdate: false,
        reason: "Could not check the recorded GitHub source.",
        error: "Failed to download repository archive: 404",
      },
      "Could not check the recorded GitHub source. Failed to download repository archive: 404",
    ],
  ];
  for (const [patch, want] of cases) assert.equal(updateLine({ ...base, ...patch }), want);
});
