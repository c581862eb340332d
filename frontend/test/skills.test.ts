// Playbook-to-skill conversion and the Skills screen's status lines, without the back-end (reading a
// skill folder back, front matter included, is in test-bridge/skill-front-matter.test.ts).
import assert from "node:assert/strict";
import { test } from "node:test";
import { normalizeManifest } from "../src/playbooks/manifest";
import {
  PLAYBOOK_SNAPSHOT_PATH,
  playbookFromSkillBundle,
  playbookToSkillBundle,
} from "../src/playbooks/skill-conversion";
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
  // How the back-end reads this SKILL.md: test-bridge/skill-front-matter.test.ts.
  const read = playbookFromSkillBundle({
    dirPath: "/h/.agents/skills/plan-week-1",
    files: [],
    embeddedPlaybookSnapshotRaw: bundle.files[1].content,
  });
  assert.deepEqual([read.name, read.description, read.manifest], [p.name, p.description, manifest]);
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
