// An e-mail destination against the real e-mail service: Dovecot and the SMTP sink of
// tests/fakes/mail_servers.py on loopback, the stand-in mail tool installed as the service's tool,
// the account's password in the bridge's own keyring.
import assert from "node:assert/strict";
import { spawn, type ChildProcess } from "node:child_process";
import {
  chmodSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  renameSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";
import { AppDatabase, DbContext, type SqlSession } from "../src/db/session";
import { runLegacyMigrations } from "../src/db/legacy";
import { createScheduledJobArtifact } from "../src/tasks/artifact";
import { DeliveryStore, hostEmail } from "../src/tasks/delivery";
import { ScheduledJobStore } from "../src/tasks/jobs";
import { emptyDraft, draftToInput } from "../src/tasks/editor";
import { saveScheduledTask } from "../src/tasks/save-task";
import { chooseAppTrigger } from "../src/tasks/trigger-form";
import {
  EMAIL_EXTENSION_ID,
  offeredTriggerProviders,
  TriggerIntake,
  TriggerProviderRegistry,
} from "../src/tasks/triggers";
import { executeToolCall, newSessionState } from "../src/tools/dispatch";
import { emailStatus } from "../test/support/answers";
import { scriptedTransport } from "../test/support/fake";
import { startBridge, type BridgeProcess } from "../test/support/fe-bridge";

interface MailInfo {
  maildir: string;
  imapPort: number;
  smtpPort: number;
  user: string;
  password: string;
  ca: string;
  spool: string;
}

const fakes = join(dirname(process.cwd()), "tests", "fakes");
let scratch = "";
let servers: ChildProcess;
let mail: MailInfo;
let bridge: BridgeProcess;
let db: SqlSession;
let accountId = "";

before(async () => {
  scratch = mkdtempSync(join(tmpdir(), "vf-task-mail-"));
  chmodSync(scratch, 0o755); // Dovecot's unprivileged processes read their settings below it
  servers = spawn("python3", [join(fakes, "mail_servers.py"), join(scratch, "mail")], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  mail = await new Promise<MailInfo>((resolve, reject) => {
    createInterface({ input: servers.stdout! }).once("line", (l) => resolve(JSON.parse(l)));
    servers.once("exit", (code) =>
      reject(new Error(`mail servers ended with ${code} (dovecot-imapd installed? npm ci in tests/fakes/mail?)`)),
    );
  });
  bridge = await startBridge({ ownKeyring: true, env: { SSL_CERT_FILE: mail.ca } });
  db = await new AppDatabase(new DbContext(bridge.transport), (s) => runLegacyMigrations(s).then(() => {})).get();

  // The stand-in tool as the service's installed tool, as the back-end's own tests install it.
  const roaming = join(bridge.home, "roaming");
  const [product] = readdirSync(roaming);
  const current = join(roaming, product, "email-service", "current");
  mkdirSync(current, { recursive: true });
  writeFileSync(join(current, "himalaya"), `#!/bin/sh\nexec python3 '${join(fakes, "email_tool.py")}' "$@"\n`);
  writeFileSync(join(current, "email-credential"), "#!/bin/sh\nprintf '%s' \"${VELDRA_EMAIL_PASSWORD-}\"\n");
  chmodSync(join(current, "himalaya"), 0o700);
  chmodSync(join(current, "email-credential"), 0o700);
  writeFileSync(join(current, "version"), "1.2.0");

  // The keyring the bridge starts may still be settling its default collection.
  let saved: { id: string } | undefined;
  let lastError: unknown;
  for (let i = 0; i < 20 && !saved; i++) {
    if (i) await new Promise((r) => setTimeout(r, 250));
    saved = await bridge.transport
      .invoke("email_account_save_app_password", {
        input: {
          address: mail.user,
          provider: "other",
          password: mail.password,
          capabilities: ["send", "read"],
          incomingHost: "127.0.0.1",
          incomingPort: mail.imapPort,
          incomingSecurity: "start_tls",
          incomingUsername: mail.user,
          outgoingHost: "127.0.0.1",
          outgoingPort: mail.smtpPort,
          outgoingSecurity: "tls",
          outgoingUsername: mail.user,
        },
      })
      .catch((err) => void (lastError = err));
  }
  assert.ok(saved, `the account was not saved: ${String(lastError)}`);
  accountId = saved.id;
  const checked = await bridge.transport.invoke("email_account_verify", { accountId });
  assert.equal(checked.connection, "ready", JSON.stringify(checked));
});
after(async () => {
  await bridge?.stop();
  servers?.stdin?.end();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

function delivered(): string[] {
  const out: string[] = [];
  for (let n = 1; ; n++) {
    const p = join(mail.spool, `${String(n).padStart(4, "0")}.eml`);
    if (!existsSync(p)) return out;
    out.push(readFileSync(p, "utf8"));
  }
}

test("an e-mail destination is saved, sends once through the e-mail service, and a retry is a duplicate", async () => {
  const job = await new ScheduledJobStore(db).saveScheduledJob({
    label: "Morning brief",
    jobKind: "prompt",
    trigger: { kind: "manual" },
  });
  const dispatchId = crypto.randomUUID();
  await db.execute(
    "INSERT INTO scheduled_job_dispatches (id, job_id, label, job_kind, scheduled_for, status) VALUES ($1, $2, 'x', 'prompt', $3, 'running')",
    [dispatchId, job.id, new Date().toISOString()],
  );
  const store = new DeliveryStore(db);
  const destinations = await store.replace(job.id, [
    {
      kind: "email",
      config: {
        accountId,
        to: ["friend@example.org"],
        subjectTemplate: "Brief: {{title}}",
        bodyTemplate: "{{summary}}\n\n{{body_text}}",
      },
    },
    { kind: "email", config: { accountId: "gone-account", to: ["friend@example.org"] } },
  ]);
  assert.deepEqual(
    (await store.list(job.id)).map((d) => d.kind),
    ["in_app", "email", "email"],
  );
  const artifact = createScheduledJobArtifact({
    jobLabel: "Morning brief",
    body: "## Today\n- Ship the release",
    conversationId: "conv-1",
    conversationTitle: "Task: Morning brief",
    providerId: "p",
    model: "m",
    scheduledFor: new Date().toISOString(),
  });
  const ports = { email: hostEmail(bridge.transport) };
  const first = await store.deliver({ artifact, dispatchId, destinations }, ports);
  assert.deepEqual(
    first.map((r) => [r.kind, r.status, r.error]),
    [
      ["in_app", "delivered", undefined],
      ["email", "delivered", undefined],
      ["email", "skipped", "The selected Email account is no longer connected."],
    ],
  );
  const sent = delivered();
  assert.equal(sent.length, 1);
  assert.match(sent[0], /^Subject: Brief: Morning brief\r$/m);
  assert.match(sent[0], /^To: friend@example\.org\r$/m);
  assert.match(sent[0], /Ship the release/);

  // Delivering the same dispatch again (a retried run) reuses the key: nothing more is sent.
  const again = await store.deliver({ artifact, dispatchId, destinations: [destinations[1]] }, ports);
  assert.deepEqual(
    again.map((r) => r.status),
    ["delivered"],
  );
  assert.equal(delivered().length, 1);
  const attempts = await db.select<{ destination_kind: string; status: string; response_json: string }>(
    "SELECT destination_kind, status, response_json FROM scheduled_job_delivery_attempts WHERE dispatch_id = $1 AND destination_id = $2 ORDER BY created_at",
    [dispatchId, destinations[1].id],
  );
  assert.deepEqual(
    attempts.map((a) => [a.destination_kind, a.status, JSON.parse(a.response_json).duplicate]),
    [
      ["email", "delivered", false],
      ["email", "delivered", true],
    ],
  );
});

test("an account without sending, or the service not installed, skips the e-mail with its reason", async () => {
  await bridge.transport.invoke("email_account_update_capabilities", { accountId, capabilities: ["read"] });
  const email = hostEmail(bridge.transport);
  assert.equal(await email.state(accountId), "no_send");
  await bridge.transport.invoke("email_account_update_capabilities", { accountId, capabilities: ["send", "read"] });
  assert.equal(await email.state(accountId), "ready");
  const fake = hostEmail(scriptedTransport(() => emailStatus([], { installed: false })));
  assert.equal(await fake.state(accountId), "not_installed");
});

test("the e-mail trigger is offered once an account may be watched; a task saved with it is left to the back-end watcher", async () => {
  const registry = new TriggerProviderRegistry();
  const names = async () => (await offeredTriggerProviders(bridge.transport, registry)).map((p) => p.name);
  assert.deepEqual(await names(), [], "reading and sending only");
  await bridge.transport.invoke("email_account_update_capabilities", {
    accountId,
    capabilities: ["send", "read", "watch"],
  });
  try {
    const offered = await offeredTriggerProviders(bridge.transport, registry);
    const email = offered.find((p) => p.name === "Email");
    assert.ok(email, "the e-mail provider is offered");
    assert.equal(email.extensionId, EMAIL_EXTENSION_ID);

    const app = chooseAppTrigger(null, email, "subject_contains", () => crypto.randomUUID())!;
    const draft = { ...emptyDraft(), label: "Invoices", message: "An invoice arrived", schedule: "app" as const, app };
    assert.throws(() => draftToInput(draft, offered), { message: "Subject contains is required." });
    const input = draftToInput(
      { ...draft, app: { ...app, config: { ...app.config, subjectContains: "Invoice" } } },
      offered,
    );
    const { job } = await saveScheduledTask(db, input);
    try {
      const [sub] = await db.select<{
        id: string;
        extension_id: string;
        provider_id: string;
        trigger_id: string;
        config_json: string;
        enabled: number;
      }>("SELECT * FROM extension_trigger_subscriptions WHERE task_id = $1", [job.id]);
      assert.deepEqual(
        [sub.id, sub.extension_id, sub.provider_id, sub.trigger_id, JSON.parse(sub.config_json), sub.enabled],
        [
          app.subscriptionId,
          EMAIL_EXTENSION_ID,
          "email",
          "subject_contains",
          { accountId, folder: "INBOX", subjectContains: "Invoice" },
          1,
        ],
      );
      assert.equal(
        await new TriggerIntake(db, { emailExtensionId: EMAIL_EXTENSION_ID }).subscriptions.hasPollingSubscriptions(),
        false,
        "no front-end polling for e-mail",
      );
    } finally {
      await new ScheduledJobStore(db).deleteScheduledJob(job.id);
    }
  } finally {
    await bridge.transport.invoke("email_account_update_capabilities", { accountId, capabilities: ["send", "read"] });
  }
});

// A message put into the mailbox as a delivery would.
function seed(name: string, raw: string) {
  writeFileSync(join(mail.maildir, "tmp", name), raw);
  renameSync(join(mail.maildir, "tmp", name), join(mail.maildir, "new", name));
}

const pause = (ms: number) => new Promise((r) => setTimeout(r, ms));

async function until<T>(what: string, limitMs: number, probe: () => Promise<T | null | undefined | false>): Promise<T> {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`${what}: not within ${limitMs} ms`);
    await pause(50);
  }
}

test("the agent's e-mail tools search, read, file and answer a message through the service", async () => {
  seed(
    "1.seed",
    "From: Ann <ann@example.org>\r\nTo: me@example.org\r\nSubject: Café order\r\nMessage-ID: <c1@example.org>\r\n" +
      'MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary="b"\r\n\r\n--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n' +
      'Two coffees, please.\r\n--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename="order.txt"\r\n' +
      "Content-Transfer-Encoding: base64\r\n\r\naGVsbG8=\r\n--b--\r\n",
  );
  const ctx = {
    transport: bridge.transport,
    flags: { emailToolsEnabled: true },
    conversationId: "c-mail",
    turnId: "t1",
    sessionId: null,
    workspacePath: null,
    session: newSessionState(),
  };
  const run = async (name: string, input: Record<string, unknown>) => {
    const r = await executeToolCall({ id: `e-${name}`, name, input }, ctx);
    assert.equal(r.isError, false, `${name}: ${r.content}`);
    return JSON.parse(r.content as string);
  };
  assert.equal((await run("email_accounts", {}))[0].permissions.send, true);
  const folders = await run("email_list_folders", {});
  assert.match(JSON.stringify(folders), /INBOX/);
  const found = JSON.stringify(await run("email_search", { query: "subject order" }));
  const key = /"(?:id|messageKey|key)":"?(\d+)/.exec(found)?.[1];
  assert.ok(key, found);
  assert.match(JSON.stringify(await run("email_read", { message_key: key })), /Two coffees/);
  await run("email_mark_read", { message_key: key });
  await run("email_download_attachment", { message_key: key });
  const replied = await run("email_reply", { message_key: key, text: "On its way." });
  assert.equal(replied.status, "sent");
  assert.ok(delivered().some((m) => m.includes("In-Reply-To: <c1@example.org>")));
  await run("email_move", { message_key: key, target_folder: "Archive" });
});

test("a task saved with an e-mail trigger is checked at once: mail after that check runs it once, mail before it none", async () => {
  await bridge.transport.invoke("sync_set_database_ready", { ready: true });
  await bridge.transport.invoke("sync_set_background_work_enabled", { enabled: true });
  await bridge.transport.invoke("email_account_update_capabilities", {
    accountId,
    capabilities: ["send", "read", "watch"],
  });
  const { startTaskRuntime } = await import("../src/tasks/runtime");
  const rt = await startTaskRuntime({ transport: bridge.transport, db });
  const offered = await offeredTriggerProviders(bridge.transport, new TriggerProviderRegistry());
  const email = offered.find((p) => p.name === "Email")!;
  const mailTask = (label: string, subjectContains: string) => {
    const app = chooseAppTrigger(null, email, "subject_contains", () => crypto.randomUUID())!;
    const draft = { ...emptyDraft(), label, message: `${label} arrived`, schedule: "app" as const };
    return draftToInput({ ...draft, app: { ...app, config: { ...app.config, subjectContains } } }, offered);
  };
  const subscription = async (taskId: string) =>
    (
      await db.select<{ cursor: string | null; last_checked_at: string | null }>(
        "SELECT cursor, last_checked_at FROM extension_trigger_subscriptions WHERE task_id = $1",
        [taskId],
      )
    )[0];
  const runs = (taskId: string) =>
    db.select<{ status: string; origin_kind: string; trigger_event_json: string }>(
      "SELECT status, origin_kind, trigger_event_json FROM scheduled_job_dispatches WHERE job_id = $1",
      [taskId],
    );
  const message = (name: string, subject: string) =>
    seed(
      name,
      `From: Ann <ann@example.org>\r\nTo: ${mail.user}\r\nSubject: =?UTF-8?B?${Buffer.from(subject).toString("base64")}?=\r\nMessage-ID: <${name}@example.org>\r\n` +
        `Date: ${new Date().toUTCString()}\r\n\r\nPlease find it below.\r\n`,
    );
  const jobs: string[] = [];
  try {
    // Another e-mail task, saved without waking anything, shows the watcher's passes: once a pass
    // has served it and no other follows, the next comes 30 s later unless something wakes it.
    const other = (await saveScheduledTask(db, mailTask("Other", "zzz-nothing"))).job;
    jobs.push(other.id);
    await bridge.transport.invoke("email_watcher_refresh");
    await until("a pass over the other task", 20_000, async () => (await subscription(other.id)).cursor);
    let lastPass = (await subscription(other.id)).last_checked_at;
    for (let quietSince = Date.now(); Date.now() - quietSince < 1500; await pause(100)) {
      const at = (await subscription(other.id)).last_checked_at;
      if (at !== lastPass) [lastPass, quietSince] = [at, Date.now()];
    }

    message("before.eml", "Invoice 1001 (before the task)");
    const saved = Date.now();
    const { job } = await saveScheduledTask(
      db,
      mailTask("Invoices", "invoice"),
      {},
      { notify: (saved) => rt.wake(saved) },
    );
    jobs.push(job.id);
    await until("the new subscription's first cursor", 10_000, async () => (await subscription(job.id)).cursor);
    assert.ok(Date.now() - saved < 10_000);
    assert.deepEqual(await runs(job.id), [], "mail there before the first check is taken as seen");

    message("after.eml", "Invoice 1002 — Zürich");
    await bridge.transport.invoke("email_watcher_refresh");
    const [run] = await until("the task's run", 20_000, async () => {
      await rt.processor.idle();
      const rows = await runs(job.id);
      return rows.length > 0 && rows.every((r) => r.status === "completed") && rows;
    });
    assert.deepEqual(
      [run.origin_kind, JSON.parse(run.trigger_event_json).externalEvent.title],
      ["extension.trigger", "Invoice 1002 — Zürich"],
    );
    // Another pass finds nothing new.
    const before = (await subscription(job.id)).last_checked_at;
    await bridge.transport.invoke("email_watcher_refresh");
    await until("the next pass", 20_000, async () => (await subscription(job.id)).last_checked_at !== before);
    await rt.processor.idle();
    assert.equal((await runs(job.id)).length, 1);
  } finally {
    rt.stop();
    for (const id of jobs) await new ScheduledJobStore(db).deleteScheduledJob(id);
    await bridge.transport.invoke("email_account_update_capabilities", { accountId, capabilities: ["send", "read"] });
  }
});
