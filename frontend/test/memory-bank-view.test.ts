// The Memory Bank view's conversions: typed tags, mounts grouped by pack, a pack's sections.
import assert from "node:assert/strict";
import { test } from "node:test";
import { normalizeBrief, normalizePack } from "../src/memory/state";
import { briefSections, mountsByPack, packSections, parseTagInput } from "../src/ui/views/memory-bank";

test("typed tags, mounts by pack and the sections a pack shows", () => {
  assert.deepEqual(parseTagInput(" deploy, Rules ,,\nci "), ["deploy", "Rules", "ci"]);
  const m = (ownerType: "conversation" | "folder" | "bot", ownerId: string, packId: string) => ({
    ownerType,
    ownerId,
    packId,
    createdAt: "",
  });
  const grouped = mountsByPack([
    m("bot", "b", "p1"),
    m("conversation", "z", "p1"),
    m("folder", "f", "p2"),
    m("conversation", "a", "p1"),
  ]);
  assert.deepEqual(
    grouped.get("p1")?.map((x) => `${x.ownerType}:${x.ownerId}`),
    ["conversation:a", "conversation:z", "bot:b"],
  );
  assert.deepEqual(grouped.get("p2")?.length, 1);
  const state = normalizePack({
    durable_summary: "Release rules",
    facts: [{ key: "ci", value: "runs on push" }],
    constraints: [{ key: "deploy", value: "only Fridays", status: "superseded" }],
    open_tasks: [{ title: "Write notes", status: "in_progress" }],
  });
  assert.deepEqual(packSections(state), [
    { label: "Summary", lines: ["Release rules"] },
    { label: "Facts", lines: ["ci: runs on push"] },
    { label: "Constraints", lines: ["deploy: only Fridays (superseded)"] },
    { label: "Open tasks", lines: ["Write notes (in progress)"] },
  ]);
  const brief = normalizeBrief({
    summary: "Fixing CI",
    open_questions: [{ title: "Which runner?" }],
    artifacts: [{ title: "ci.yml", status: "current" }],
    changes_since_last_revision: ["Runner chosen"],
  });
  assert.deepEqual(
    briefSections(brief).map((x) => x.label),
    ["Summary", "Open questions", "Artifacts", "Changes since the last save"],
  );
  assert.deepEqual(briefSections(brief)[1].lines, ["Which runner? (open)"]);
});
