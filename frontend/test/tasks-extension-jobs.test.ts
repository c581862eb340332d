// Extension job registry: state machine, limits, copies and notifications.
import assert from "node:assert/strict";
import { test } from "node:test";
import {
  EXTENSION_JOBS_CHANGED_EVENT,
  ExtensionJobRegistry,
  type ExtensionJobNotification,
} from "../src/tasks/extension-jobs";

function registry() {
  let t = Date.parse("2026-06-01T10:00:00Z");
  const events: Array<[string, ExtensionJobNotification]> = [];
  const reg = new ExtensionJobRegistry({
    now: () => new Date((t += 1000)),
    dispatchEvent: (n, d) => events.push([n, d]),
  });
  return { reg, events };
}

test("a job runs, updates, finishes; finished jobs refuse updates with their state", () => {
  const { reg, events } = registry();
  const heard: ExtensionJobNotification[] = [];
  reg.subscribe((n) => heard.push(n));
  const job = reg.start("ext", { id: "j1", title: "Import", progress: 0.1, totalSteps: 4, metadata: { a: 1 } });
  assert.equal(job.state, "running");
  assert.equal(job.cancellable, false);
  job.title = "changed by the caller";
  assert.equal(reg.get("ext", "j1")?.title, "Import");
  const upd = reg.update("ext", "j1", { progress: null, detail: "half", metadata: undefined });
  assert.equal("progress" in upd, false);
  assert.equal(upd.detail, "half");
  assert.deepEqual(upd.metadata, { a: 1 });
  const done = reg.finish("ext", "j1", { result: { rows: 3 } });
  assert.equal(done.state, "succeeded");
  assert.equal(done.progress, 1);
  assert.equal(done.completedSteps, 4);
  assert.ok(done.finishedAt);
  assert.throws(
    () => reg.update("ext", "j1", { detail: "x" }),
    (e: any) => {
      assert.equal(e.message, "Only running extension jobs can be updated.");
      assert.equal(e.code, "INVALID_ARGUMENT");
      assert.deepEqual(e.details, { extensionId: "ext", jobId: "j1", state: "succeeded" });
      return true;
    },
  );
  assert.throws(() => reg.fail("ext", "nope", { message: "x" }), { message: "Extension job was not found." });
  assert.deepEqual(
    heard.map((n) => n.action),
    ["started", "updated", "finished"],
  );
  assert.deepEqual(
    events.map(([name, n]) => [name, n.action]),
    heard.map((n) => [EXTENSION_JOBS_CHANGED_EVENT, n.action]),
  );
});

test("ids: a running id is refused, a finished id may start again as a second entry", () => {
  const { reg } = registry();
  reg.start("ext", { id: "same" });
  assert.throws(() => reg.start("ext", { id: "same" }), {
    message: "An extension job with this ID is already running.",
  });
  reg.fail("ext", "same", { message: "bad", data: { code: 7 } });
  reg.start("ext", { id: "same", title: "again" });
  const list = reg.list("ext");
  assert.equal(list.length, 2);
  assert.deepEqual(
    list.map((j) => j.state),
    ["running", "failed"],
  );
  assert.match(reg.start("ext").id, /^job:\d+:[0-9a-z]{6}$/);
  // Other extensions do not see these jobs.
  assert.equal(reg.get("other", "same"), null);
});

test("the list keeps 100 jobs: finished ones go first, else the oldest running one", () => {
  const { reg } = registry();
  reg.start("ext", { id: "done" });
  reg.finish("ext", "done");
  for (let i = 0; i < 100; i++) reg.start("ext", { id: `r${i}` });
  assert.equal(reg.get("ext", "done"), null);
  assert.equal(reg.list("ext").length, 100);
  reg.start("ext", { id: "r100" });
  assert.equal(reg.get("ext", "r0"), null);
  assert.equal(reg.list("ext", { limit: 500 }).length, 100);
  assert.deepEqual(
    reg.list("ext", { limit: 2 }).map((j) => j.id),
    ["r100", "r99"],
  );
});

test("cancelling: finished jobs only get the request; shutdown cancels every running job", () => {
  const { reg, events } = registry();
  reg.start("ext", { id: "a", cancellable: true });
  reg.start("ext", { id: "b" });
  reg.start("ext", { id: "c" });
  reg.finish("ext", "c");
  const c = reg.cancel("ext", "c");
  assert.equal(c.state, "succeeded");
  assert.equal(c.cancelRequested, true);
  assert.equal(reg.isCancellationRequested("ext", "c"), true);
  events.length = 0;
  const cancelled = reg.shutdownExtension("ext", "disabled");
  assert.deepEqual(
    cancelled.map((j) => [j.id, j.state, j.error?.message]),
    [
      ["a", "cancelled", "Extension was disabled."],
      ["b", "cancelled", "Extension was disabled."],
    ],
  );
  assert.deepEqual(
    events.map(([, n]) => [n.jobId, n.action]),
    [
      ["a", "cancelled"],
      ["b", "cancelled"],
    ],
  );
  assert.deepEqual(
    reg
      .list("ext", { states: ["cancelled"] })
      .map((j) => j.id)
      .sort(),
    ["a", "b"],
  );
  reg.clear("ext");
  assert.deepEqual(reg.list("ext"), []);
  assert.deepEqual(events.at(-1)?.[1], { extensionId: "ext", action: "cleared" });
});
