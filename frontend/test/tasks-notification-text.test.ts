// The desktop alert text of a run: status, highlights and action, the detail list and packing.
import assert from "node:assert/strict";
import { test } from "node:test";
import { createScheduledJobArtifact } from "../src/tasks/artifact";
import { fragmentsOf, needsAttention, notificationText, packLines } from "../src/tasks/notification-text";

const artifact = (jobLabel: string, body: string, conversationTitle = `Task: ${jobLabel}`, notificationBody?: string) =>
  createScheduledJobArtifact({
    jobLabel,
    body,
    conversationId: "c",
    conversationTitle,
    providerId: "p",
    model: "m",
    scheduledFor: "s",
    notificationBody,
  });

test("status state by body, titles and labels; negatives are not trouble", () => {
  const cases: Array<[string, ReturnType<typeof artifact>, string]> = [
    ["failure", artifact("Nightly", "Build failed on linux."), "Needs attention"],
    ["labelled none", artifact("Nightly brief", "Errors: none. Warnings: 0."), "Brief ready"],
    ["no issues found", artifact("Checks", "No issues found today."), "Result ready"],
    ["reminder conversation", artifact("Plants", "Water them.", "Reminder: Plants"), "Reminder due"],
    ["reminder label", artifact("Reminder to stretch", "Stand up."), "Reminder due"],
    ["watcher", artifact("Prices", "Price went from 10 to 12.", "Watcher: Prices"), "Change detected"],
    ["changed word", artifact("Prices", "The price changed overnight."), "Change detected"],
    ["brief", artifact("Morning brief", "Ship the release today."), "Brief ready"],
    ["plain", artifact("Digest", "Three new posts."), "Result ready"],
  ];
  for (const [name, a, state] of cases)
    assert.ok(notificationText(a).body.startsWith(`Status: ${state}`), `${name}: ${notificationText(a).body}`);
  assert.equal(needsAttention("Risk: cleared"), false);
  assert.equal(needsAttention("no action needed found"), false);
  assert.equal(needsAttention("Two payments are overdue"), true);
});

test("body lines, highlights, action and the detail list", () => {
  const a = artifact(
    "Nightly build",
    "## Nightly build:\n\nGood morning!\n- Build failed on linux; tests skipped\n- Errors: none on mac\nNext: rerun the linux job.\n1. Cache hit rate is 92%. Disk is fine.",
  );
  const n = notificationText(a);
  assert.equal(n.title, "Nightly build");
  assert.equal(
    n.body,
    "Status: Needs attention\nHighlights: Build failed on linux; tests skipped; Errors: none on mac\nAction: rerun the linux job.",
  );
  // The detail list repeats nothing the status lines said.
  assert.equal(n.largeBody, `${n.body}\nCache hit rate is 92%. Disk is fine.`);
  assert.equal(n.summary, undefined);
  assert.deepEqual(fragmentsOf("• One · two | three. Four? (five)"), ["One", "two", "three.", "Four?", "(five)"]);
});

test("the run's own notification body wins; the summary is kept only when it adds something", () => {
  const reminder = notificationText(
    artifact("Plants", "## Reminder\nWater the plants", "Reminder: Plants", "Water the plants"),
  );
  assert.equal(reminder.body, "Water the plants");
  assert.equal(reminder.largeBody, "Status: Reminder due\nHighlights: Water the plants");
  const greeting = notificationText(artifact("Inbox", "Hi Sam,\nReview the two invoices."));
  assert.equal(greeting.body, "Status: Result ready\nAction: Review the two invoices.");
  assert.equal(greeting.summary, undefined, "a greeting is no summary");
  const empty = notificationText(artifact("Quiet", ""));
  assert.equal(empty.body, "Status: Result ready\nHighlights: (no content)");
});

test("packing stops at the line or length limit and cuts the overflowing line", () => {
  assert.equal(packLines(["a", "b", "c", "d"], 100, 3), "a\nb\nc");
  assert.equal(packLines(["12345", "abcdefghijklmnop"], 20, 3), "12345\nabcdefghijk...");
  assert.equal(
    packLines(["12345678901234", "abcdefghijklmnop"], 20, 3),
    "12345678901234",
    "five characters of room are too few to cut",
  );
  const long = notificationText(
    artifact("Digest", Array.from({ length: 30 }, (_, i) => `Item ${i} ${"x".repeat(300)}`).join("\n")),
  );
  assert.ok(long.body.length <= 320 && long.body.split("\n").length <= 3);
  assert.ok(long.largeBody!.length <= 1800 && long.largeBody!.split("\n").length <= 12);
  assert.ok(long.largeBody!.split("\n").every((l) => l.length <= 220));
});
