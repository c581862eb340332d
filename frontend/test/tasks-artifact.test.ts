// Run results and the event text handed to run prompts.
import assert from "node:assert/strict";
import { test } from "node:test";
import {
  buildEventContext,
  createScheduledJobArtifact,
  EMAIL_SAFETY_LINE,
  parseScheduledJobArtifact,
  summarize,
} from "../src/tasks/artifact";
import { cutSnapshot, normalizeWatcherSnapshot } from "../src/tasks/live-sources";
import { runOrigin } from "../src/tasks/run-permissions";

test("artifact: empty bodies, summaries and the read-back check", () => {
  const a = createScheduledJobArtifact({
    jobLabel: "",
    body: "  ",
    conversationId: "c",
    conversationTitle: "t",
    providerId: "p",
    model: "m",
    scheduledFor: "s",
  });
  assert.equal(a.title, "Scheduled Result");
  assert.equal(a.body_markdown, "(no content)");
  assert.equal(summarize(""), "No summary available.");
  assert.equal(summarize(`\n\n${"x".repeat(241)}\nmore`), `${"x".repeat(237)}...`);
  assert.equal(summarize("y".repeat(240)), "y".repeat(240));
  assert.equal(parseScheduledJobArtifact(a), a);
  assert.equal(parseScheduledJobArtifact({ body_markdown: "x" }), null);
});

test("event context for connected-app and folder events", () => {
  const mail = buildEventContext("Triage", {
    kind: "extension.trigger",
    providerId: "email",
    providerName: "Email",
    triggerName: "New email",
    triggeredAt: "2026-06-01T10:00:00Z",
    externalEvent: {
      title: "Invoice",
      source: { label: "Inbox", url: "" },
      occurredAt: "2026-06-01T09:59:00Z",
      links: [{ label: "Open", url: "https://m.test/1" }],
      data: { sender: "a@b.test", untrusted: true },
    },
  });
  assert.equal(
    mail,
    [
      "Task: Triage",
      "Event: Email New email",
      EMAIL_SAFETY_LINE,
      "Title: Invoice",
      "Source: Inbox",
      "Occurred: 2026-06-01T09:59:00Z",
      "Triggered: 2026-06-01T10:00:00Z",
      "Links:",
      "- Open: https://m.test/1",
      "Event data:",
      "```json",
      '{\n  "sender": "a@b.test",\n  "untrusted": true\n}',
      "```",
    ].join("\n"),
  );
  const folder = buildEventContext("Docs", {
    kind: "folder.changed",
    rootName: "Docs",
    rootPath: "/home/me/Docs",
    summary: { created: 1, modified: 0, deleted: 0, renamed: 1, matched: 2, ignored: 3 },
    changes: [
      { kind: "created", path: "a.md", sizeBytes: 12, fileType: "md" },
      { kind: "renamed", path: "c.md", previousPath: "b.md" },
    ],
  });
  assert.equal(
    folder,
    [
      "Task: Docs",
      "Event: Files changed in a watched folder.",
      "Folder: Docs (/home/me/Docs)",
      "Changes: 1 added, 0 updated, 0 deleted, 1 renamed.",
      "Matched: 2; ignored: 3.",
      "Changed files:",
      "- created: a.md (12 bytes, .md)",
      "- renamed: c.md (from b.md)",
    ].join("\n"),
  );
  assert.equal(buildEventContext("x", null), "");
});

test("watcher snapshots: canonical JSON, line endings, blank output and the cut", () => {
  assert.equal(
    normalizeWatcherSnapshot('{"b":1,"a":{"d":[2,{"z":1,"y":0}],"c":3}}'),
    normalizeWatcherSnapshot('{ "a": {"c":3, "d":[2,{"y":0,"z":1}]}, "b":1 }'),
  );
  assert.equal(normalizeWatcherSnapshot("a\r\nb"), "a\nb");
  assert.equal(normalizeWatcherSnapshot("  \n"), "(no output)");
  const long = `${"x".repeat(11_999)}   ${"y".repeat(10)}`;
  assert.equal(
    cutSnapshot(long),
    `${"x".repeat(11_999)}\n\n[Live source snapshot truncated from ${long.length} to 12000 characters.]`,
  );
});

test("retries of event-started runs stay unattended", () => {
  assert.equal(runOrigin({ originKind: "retry", triggerEvent: { kind: "extension.trigger" } }), "extension.trigger");
  assert.equal(runOrigin({ originKind: "retry", triggerEvent: { kind: "manual" } }), "retry");
  assert.equal(runOrigin({ originKind: "", triggerEvent: null }), "scheduled");
});
