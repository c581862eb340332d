import assert from "node:assert/strict";
import { providerSnapshot } from "./support/answers";
import { test } from "node:test";
import { AppDatabase, DbContext } from "../src/db/session";
import { ShellState } from "../src/shell/app-state";
import { StartupRun, STARTUP_TIMETABLE } from "../src/shell/startup";
import { FakeEnv, FakeTransport } from "./support/fake";

function recordingTasks(order: string[]) {
  const tasks: Record<string, () => void> = {};
  for (const slot of STARTUP_TIMETABLE) for (const name of slot.tasks) tasks[name] = () => void order.push(name);
  return tasks;
}

test("the timetable runs its slots in order after the first frame and their delays", async () => {
  const env = new FakeEnv();
  const order: string[] = [];
  const logs: string[] = [];
  const tasks = recordingTasks(order);
  tasks["load-sources"] = () => {
    throw new Error("no sources");
  };
  const run = new StartupRun(env, tasks, { info: (m) => logs.push(m), error: (m) => logs.push(m) });
  await env.advance(100);
  assert.equal(order.length, 0, "nothing before the first frame");
  await env.frame();
  assert.deepEqual(order.slice(0, 2), ["enable-background-work", "load-conversations"]);
  await env.advance(20);
  assert.ok(!order.includes("apply-security-policies"), "the second frame slot waits 120 ms after the frame");
  await env.advance(120);
  const seen: string[] = order;
  assert.ok(seen.includes("apply-security-policies"));
  assert.ok(!seen.includes("discover-skills"), "the first idle slot waits 500 ms");
  await env.advance(10000);
  await run.finished;
  assert.deepEqual(
    order,
    STARTUP_TIMETABLE.flatMap((s) => s.tasks).filter((n) => n !== "load-sources"),
  );
  assert.ok(logs.includes("[startup] load-sources failed"));
  assert.ok(logs.includes("[startup] load-conversations completed in 0ms"));
});

test("a hidden window gets no frames: frame slots run on their plain delay", async () => {
  const env = new FakeEnv();
  env.isHidden = true;
  const order: string[] = [];
  new StartupRun(env, recordingTasks(order), { info() {}, error() {} });
  await env.advance(0);
  assert.deepEqual(order.slice(0, 2), ["enable-background-work", "load-conversations"]);
  assert.equal(env.pendingFrames, 0);
});

test("leaving the shell before 2400 ms cancels the MCP reconnection and computer use", async () => {
  const env = new FakeEnv();
  const order: string[] = [];
  const run = new StartupRun(env, recordingTasks(order), { info() {}, error() {} });
  await env.frame();
  await env.advance(2399);
  run.cancel();
  await env.advance(10000);
  assert.ok(order.includes("mark-sync-ready"));
  assert.ok(!order.includes("reconnect-mcp-servers") && !order.includes("connect-computer-use"));
  assert.equal(env.pendingTimers, 0);
});

function backend(opts: { providers?: unknown[]; onboarded?: boolean; failPrepare?: boolean } = {}) {
  const settings = new Map<string, string>();
  if (opts.onboarded) settings.set("onboarding_complete", "true");
  let failPrepare = opts.failPrepare ?? false;
  const t = new FakeTransport({
    sync_set_database_ready: () => null,
    sync_set_background_work_enabled: () => null,
    app_db_prepare: () => {
      if (failPrepare) throw "Failed to open the app database: disk I/O error";
      return { legacyMigrationsRequired: false };
    },
    sqlite_open: () => ({ sessionId: "s1" }),
    sqlite_execute: (a) => {
      const v = a.values as string[];
      if (String(a.sql).startsWith("INSERT INTO settings")) settings.set(v[0], v[1]);
      return { rowsAffected: 1, lastInsertId: null };
    },
    sqlite_select: (a) => {
      const sql = String(a.sql);
      const v = a.values as string[];
      if (sql.includes("mission_control_state")) return [];
      if (sql.startsWith("SELECT value FROM settings"))
        return settings.has(v[0]) ? [{ value: settings.get(v[0]) }] : [];
      if (sql.startsWith("SELECT key, value FROM settings"))
        return [
          { key: "font_size", value: "40" },
          { key: "theme", value: '"dark"' },
        ];
      return [];
    },
    app_list_providers: () => opts.providers ?? [],
  });
  return { t, settings, recover: () => (failPrepare = false) };
}

test("a fresh install goes to onboarding; finishing it writes the flag and reaches the main shell", async () => {
  const env = new FakeEnv();
  const { t, settings } = backend();
  const errors: string[] = [];
  const shell = new ShellState({
    transport: t,
    env,
    appDb: new AppDatabase(new DbContext(t, env), async () => {}),
    log: { info() {}, error: (m) => errors.push(m) },
  });
  assert.equal(shell.phase.value, "loading");
  await shell.initialize(0);
  assert.equal(shell.phase.value, "onboarding");
  assert.equal(shell.preferences.value.fontSize, 18);
  assert.equal(shell.preferences.value.theme, "dark");
  const ready = t.named("sync_set_database_ready").map((c) => c.args.ready);
  assert.deepEqual(ready, [false, true]);
  assert.ok(
    t.calls.findIndex((c) => c.cmd === "app_db_prepare") >
      t.calls.findIndex((c) => c.cmd === "sync_set_database_ready"),
  );
  assert.deepEqual(
    t.named("sync_set_background_work_enabled").map((c) => c.args.enabled),
    [false],
  );
  await shell.finishOnboarding();
  assert.equal(settings.get("onboarding_complete"), "true");
  assert.equal(shell.phase.value, "main");
  assert.ok(shell.startup);
  assert.deepEqual(env.events[0], ["veldraorlix:setting-changed", { key: "onboarding_complete", value: true }]);
  assert.deepEqual(errors, []);
});

test("a failed start shows its error; Try again starts a new attempt that can succeed", async () => {
  const env = new FakeEnv();
  const { t, recover } = backend({ failPrepare: true, providers: [providerSnapshot({ id: "p" })] });
  const errors: string[] = [];
  const shell = new ShellState({
    transport: t,
    env,
    appDb: new AppDatabase(new DbContext(t, env), async () => {}),
    log: { info() {}, error: (m) => errors.push(m) },
  });
  await Promise.all([shell.initialize(0), shell.initialize(0)]);
  assert.equal(t.named("app_db_prepare").length, 1, "one attempt for one number");
  assert.equal(shell.phase.value, "error");
  assert.equal(shell.startupError.value, "Failed to open the app database: disk I/O error");
  assert.deepEqual(errors, ["[app] failed to initialize"]);
  recover();
  await shell.retry();
  assert.equal(shell.phase.value, "main", "a provider skips onboarding");
  assert.equal(shell.title.value, "Veldra Fenn");
  shell.openView("memory");
  assert.equal(shell.title.value, "Memory Bank");
});
