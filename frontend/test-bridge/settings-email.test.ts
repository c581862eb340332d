// The e-mail settings' calls against the real e-mail service: the stand-in mail tool installed from a
// release archive on the code-hosting fake, Dovecot and the SMTP sink of tests/fakes/mail_servers.py
// on loopback, the account's password in the bridge's own keyring.
import assert from "node:assert/strict";
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";
import { runLegacyMigrations } from "../src/db/legacy";
import { AppDatabase, DbContext } from "../src/db/session";
import { emptyAccountForm, inboxCheckRequest, saveInput, senderList } from "../src/email/accounts";
import { startBridge, until, type BridgeProcess } from "../test/support/fe-bridge";

interface MailInfo {
  imapPort: number;
  smtpPort: number;
  user: string;
  password: string;
  ca: string;
}

const fakes = join(dirname(process.cwd()), "tests", "fakes");
let scratch = "";
let servers: ChildProcess;
let hosting: ChildProcess;
let mail: MailInfo;
let bridge: BridgeProcess;

const firstLine = (child: ChildProcess, what: string) =>
  new Promise<string>((resolve, reject) => {
    createInterface({ input: child.stdout! }).once("line", resolve);
    child.once("exit", (code) => reject(new Error(`${what} ended with ${code}`)));
  });

before(async () => {
  scratch = mkdtempSync(join(tmpdir(), "vf-settings-mail-"));
  chmodSync(scratch, 0o755); // Dovecot's unprivileged processes read their settings below it
  servers = spawn("python3", [join(fakes, "mail_servers.py"), join(scratch, "mail")], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  mail = JSON.parse(
    await firstLine(servers, "the mail servers (dovecot-imapd installed? npm ci in tests/fakes/mail?)"),
  );

  // The release archive of the mail tool: the stand-in, where the real archive has its program.
  const assets = join(scratch, "assets");
  mkdirSync(assets);
  const entries = JSON.stringify([
    { name: "himalaya-1.2.0/bin/himalaya", data: readFileSync(join(fakes, "email_tool.py"), "utf8"), mode: 0o755 },
  ]);
  execFileSync("python3", [join(fakes, "make_archive.py"), join(assets, "tool.tgz"), "tar.gz"], { input: entries });
  const sha = execFileSync("sha256sum", [join(assets, "tool.tgz")], { encoding: "utf8" }).slice(0, 64);
  hosting = spawn("python3", [join(fakes, "github_fake.py"), assets], { stdio: ["pipe", "pipe", "inherit"] });
  const port = Number((await firstLine(hosting, "the code-hosting fake")).split(" ")[1]);
  bridge = await startBridge({
    ownKeyring: true,
    env: {
      SSL_CERT_FILE: mail.ca,
      VF_EMAIL_RELEASE_URL: `http://127.0.0.1:${port}/o/r/releases/download/v1.2.0/tool.tgz`,
      VF_EMAIL_RELEASE_SHA256: sha,
    },
  });
});
after(async () => {
  await bridge?.stop();
  servers?.stdin?.end();
  hosting?.kill();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

const form = () => ({
  ...emptyAccountForm(),
  address: mail.user,
  displayName: "Zoë Ünal",
  password: mail.password,
  incomingHost: "127.0.0.1",
  incomingPort: String(mail.imapPort),
  incomingSecurity: "start_tls" as const,
  incomingUsername: mail.user,
  outgoingHost: "127.0.0.1",
  outgoingPort: String(mail.smtpPort),
  outgoingUsername: mail.user,
});

test("the e-mail tool installs, an account is saved, verified, changed and removed, and the tool goes again", async () => {
  const t = bridge.transport;
  const db = await new AppDatabase(new DbContext(t), (s) => runLegacyMigrations(s).then(() => {})).get();
  const before = await t.invoke("email_service_status");
  assert.equal(before.installed, false);
  await assert.rejects(
    t.invoke("email_check_trigger", { request: inboxCheckRequest("none", null) }),
    /^Enable Email before watching for new messages\.$/,
  );
  const installed = await t.invoke("email_service_install_or_update");
  assert.deepEqual(
    [installed.installed, installed.version, installed.statusMessage],
    [true, "1.2.0", "Email is ready."],
  );

  await assert.rejects(
    t.invoke("email_account_save_app_password", { input: saveInput({ ...form(), address: "not an address" }) }),
    (e) => typeof e === "string" && e.length > 0,
  );
  // The keyring the bridge starts may still be settling its default collection.
  const saved = await until(
    "the account saved",
    () => t.invoke("email_account_save_app_password", { input: saveInput(form()) }).catch(() => null),
    10_000,
  );
  assert.equal(saved.displayName, "Zoë Ünal");
  const verified = await t.invoke("email_account_verify", { accountId: saved.id });
  assert.equal(verified.connection, "ready", JSON.stringify(verified));
  await assert.rejects(
    t.invoke("email_account_verify", { accountId: "email-account-404" }),
    (e) => typeof e === "string" && e.length > 0,
  );

  const watching = await t.invoke("email_account_update_capabilities", {
    accountId: saved.id,
    capabilities: ["send", "read", "watch"],
  });
  assert.deepEqual([...watching.capabilities].sort(), ["read", "send", "watch"]);
  await assert.rejects(
    bridge.transport.misuse("email_account_update_capabilities", { accountId: saved.id }),
    (e) => typeof e === "string" && e.includes("capabilities"),
  );
  const check = await t.invoke("email_check_trigger", { request: inboxCheckRequest(saved.id, null) });
  assert.equal(typeof check.health.status, "string");
  await assert.rejects(
    bridge.transport.misuse("email_check_trigger", { request: {} }),
    (e) => typeof e === "string" && e.length > 0,
  );
  assert.equal(await t.invoke("email_watcher_refresh"), null);

  // Direct requests need an agent that exists.
  assert.equal(await t.invoke("email_direct_route_get", { accountId: saved.id }), null);
  await assert.rejects(
    t.invoke("email_direct_route_save", {
      input: { accountId: saved.id, botId: "no-such-agent", allowedSenders: ["a@example.org"] },
    }),
    (e) => typeof e === "string" && e.length > 0,
  );
  await db.execute("INSERT INTO bots (id, name) VALUES ('bot-1', 'Ärzte')");
  const route = await t.invoke("email_direct_route_save", {
    input: { accountId: saved.id, botId: "bot-1", allowedSenders: senderList("Friend@Example.org,\n@Team.example") },
  });
  assert.deepEqual(
    [route.botId, route.allowedSenders, route.enabled],
    ["bot-1", ["friend@example.org", "@team.example"], true],
  );
  assert.deepEqual(await t.invoke("email_direct_route_get", { accountId: saved.id }), route);
  assert.equal(await t.invoke("email_direct_route_remove", { accountId: saved.id }), null);
  assert.equal(await t.invoke("email_direct_route_get", { accountId: saved.id }), null);
  for (const cmd of ["email_direct_route_get", "email_direct_route_remove", "email_account_remove"] as const)
    await assert.rejects(bridge.transport.misuse(cmd, {}), (e) => typeof e === "string" && e.includes("accountId"));

  assert.equal(await t.invoke("email_account_remove", { accountId: saved.id }), null);
  assert.deepEqual((await t.invoke("email_service_status")).accounts, []);
  const removed = await t.invoke("email_service_remove");
  assert.equal(removed.installed, false);
  const deleted = await t.invoke("email_service_delete");
  assert.deepEqual([deleted.installed, deleted.accounts], [false, []]);
});
