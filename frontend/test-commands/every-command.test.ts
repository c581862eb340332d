// Every command of the command table through the real back-end (fe_bridge): once with valid
// arguments made from its declaration in the contract (every member, optional ones too), then
// with each member in turn left out, of the wrong type or shape, and each number negative and
// huge, and once with huge strings, invalid UTF-8 and nesting deeper than the table admits. No
// call may end the process, go unanswered, or answer with the text of a library's exception; an
// answer to arguments that the declaration does not admit (TypeBox's check, so a declared
// `minimum` counts) is a fault too: the back-end must refuse them.
//
// The run is the `frontend.every_command` CTest, inside a network namespace of its own with only
// loopback (`unshare -n`): a command that reaches an outside party (a code host, a model hub, a
// relay, a mail server, the web) gets no further than its own machine, and such commands are
// listed below with the refusal that is checked. When a call ends the process or hangs, the
// bridge is started again on the same data and the run goes on, so one run names every fault.
import assert from "node:assert/strict";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { connect, type Socket } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";
import { Value } from "@sinclair/typebox/value";
import { checkAnswer, commands } from "../src/contract";
import type { TSchema } from "@sinclair/typebox";
import { runLegacyMigrations } from "../src/db/legacy";
import { AppDatabase, DbContext } from "../src/db/session";
import { createConversation, insertMessage } from "../src/turns/conversation-db";
import { startBridge, type BridgeProcess } from "../test/support/fe-bridge";

// A command of the table that ends or restarts the process by design would be listed here with
// its reason and left out of the run. The table has none: ending and restarting are the window's
// own module calls (`plugin:process|exit`, `plugin:process|restart`), outside the table.
const ENDS_THE_PROCESS: Record<string, string> = {};

// Commands whose valid call reaches a party outside the back-end. In the namespace it is refused
// (or answered with a failed result), and that is what is checked.
const OUTSIDE: Record<string, string> = {
  computer_use_install_or_update: "downloads the computer-use helper",
  context_saver_install_or_update: "downloads the context saver from the code host",
  email_service_install_or_update: "downloads the e-mail tool from the code host",
  install_local_ai: "downloads the local model runtime's release",
  repair_local_ai: "downloads the local model runtime's release",
  refresh_network_guard_bundle: "downloads the guard's bundle",
  container_web_fetch: "fetches a web page from inside an agent's sandbox",
  container_web_search: "asks a search provider",
  tool_web_fetch: "fetches a web page",
  tool_web_search: "asks a search provider",
  skills_catalog_search: "asks the skills catalog",
  skills_catalog_get_detail: "reads a skill from the code host",
  skills_install_from_catalog: "downloads a skill from the code host",
  skills_catalog_save_source: "reads a repository on the code host",
  tool_install_skill_from_github: "downloads a skill from the code host",
  tool_install_mcp_server_from_github: "downloads an MCP server from the code host",
  pull_local_ai_model: "downloads a model from the model hub",
  start_managed_local_model_download: "downloads a model from the model hub",
  chat_ollama: "asks a local model server",
  email_account_verify: "signs in to a mail server",
};
// remote_relay_connect and start_model_download also reach outside, but answer once the work has
// started; how it went arrives later as status and events, so their answer is checked like any.

const CLASSES = [
  "valid",
  "missing members",
  "wrong types",
  "wrong shapes",
  "huge strings",
  "invalid UTF-8",
  "deep nesting",
  "negative numbers",
  "huge numbers",
] as const;
type CallClass = (typeof CLASSES)[number];

const CALL_LIMIT_MS = 60_000;
const DEEP = 2_000; // above the command table's bound of 512 levels
const HUGE = "é€😀a".repeat(1 << 16); // 720 KiB of one- to four-byte UTF-8 sequences
// Texts of a library's exception or of the runtime, which are never a user-facing error.
const LEAK =
  /\[json\.exception|basic_json|nlohmann|std::|basic_string|bad_alloc|bad_optional|bad_variant|\bsto(i|l|ul|ull|d)\b|what\(\)|terminate called|_M_[a-z]/;

type Json = null | boolean | number | string | Json[] | { [k: string]: Json };
type Schema = { [k: string]: unknown };
type Path = (string | number)[];

// The declaration a value is made from: the first choice of a union that is not null.
function chosen(s: Schema): Schema {
  if (!Array.isArray(s.anyOf)) return s;
  const options = s.anyOf as Schema[];
  return chosen(options.find((o) => o.type !== "null") ?? options[0]);
}

// A value of the declared shape: every member, optional ones too, filled in.
function valid(schema: Schema, depth = 0): Json {
  const s = chosen(schema);
  if ("const" in s) return s.const as Json;
  if (Array.isArray(s.allOf)) return Object.assign({}, ...(s.allOf as Schema[]).map((o) => valid(o, depth)));
  if (typeof s.$ref === "string" || depth > 12) return null;
  switch (s.type) {
    case "object": {
      const out: { [k: string]: Json } = {};
      for (const [k, v] of Object.entries((s.properties ?? {}) as Record<string, Schema>)) {
        const made = valid(v, depth + 1);
        if (made !== null || v.type === "null") out[k] = made;
      }
      if (s.patternProperties)
        out["tëst"] = valid(Object.values(s.patternProperties as Record<string, Schema>)[0], depth + 1);
      return out;
    }
    case "array":
      if (Array.isArray(s.items)) return (s.items as Schema[]).map((i) => valid(i, depth + 1));
      return s.items && typeof (s.items as Schema).$ref !== "string" ? [valid(s.items as Schema, depth + 1)] : [];
    case "string":
      return "tëst";
    case "number":
    case "integer":
      return 1;
    case "boolean":
      return false;
    case "null":
      return null;
    default:
      return {}; // unknown, or bytes (which reach the table only from the window)
  }
}

// Every member and element of a value made by `valid`, with whether its object requires it.
interface Spot {
  path: Path;
  value: Json;
  required: boolean;
}
function spots(schema: Schema, value: Json, path: Path = [], required = true, out: Spot[] = []): Spot[] {
  if (path.length) out.push({ path, value, required });
  const s = chosen(schema);
  if (Array.isArray(value)) {
    value.forEach((v, i) => {
      const item = Array.isArray(s.items) ? (s.items as Schema[])[i] : (s.items as Schema | undefined);
      if (item) spots(item, v, [...path, i], true, out);
    });
  } else if (value && typeof value === "object") {
    const props = (s.properties ?? {}) as Record<string, Schema>;
    const pattern = s.patternProperties ? Object.values(s.patternProperties as Record<string, Schema>)[0] : undefined;
    for (const [k, v] of Object.entries(value)) {
      const member = props[k] ?? pattern;
      if (member) spots(member, v, [...path, k], ((s.required ?? []) as string[]).includes(k), out);
    }
  }
  return out;
}

const REMOVE = Symbol("remove");
function replaced(value: Json, path: Path, by: Json | typeof REMOVE): Json {
  if (!path.length) return by === REMOVE ? null : by;
  const [head, ...rest] = path;
  if (Array.isArray(value)) {
    const copy = [...value];
    if (rest.length || by !== REMOVE) copy[head as number] = replaced(copy[head as number], rest, by);
    else copy.splice(head as number, 1);
    return copy;
  }
  const copy = { ...(value as { [k: string]: Json }) };
  if (rest.length || by !== REMOVE) copy[head as string] = replaced(copy[head as string], rest, by);
  else delete copy[head as string];
  return copy;
}

// Applies `leaf` to every string, number and boolean.
function mapLeaves(v: Json, leaf: (x: Json) => Json): Json {
  if (Array.isArray(v)) return v.map((x) => mapLeaves(x, leaf));
  if (v && typeof v === "object") return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, mapLeaves(x, leaf)]));
  return v === null ? null : leaf(v);
}

function nested(depth: number): Json {
  let v: Json = "tëst";
  for (let i = 0; i < depth; i++) v = [v];
  return v;
}

const wrongType = (x: Json): Json => (typeof x === "string" ? 7 : typeof x === "number" ? "7" : "yes");
const wrongShape = (x: Json): Json => (Array.isArray(x) ? { items: x } : [x]);

// One call: its class, where the malformed value sits, the text sent on the line (invalid UTF-8
// cannot be written as JSON) and the value when it is JSON.
interface Variant {
  kind: CallClass;
  where: string;
  text: Buffer;
  value?: Json;
}

function variants(schema: Schema): Variant[] {
  const base = valid(schema);
  const all = spots(schema, base);
  const out: Variant[] = [];
  const add = (kind: CallClass, where: string, value: Json) =>
    out.push({ kind, where, value, text: Buffer.from(JSON.stringify(value)) });
  add("valid", "", base);
  for (const s of all) {
    const where = s.path.join(".");
    if (s.required) add("missing members", where, replaced(base, s.path, REMOVE));
    if (s.value !== null && typeof s.value !== "object")
      add("wrong types", where, replaced(base, s.path, wrongType(s.value)));
    else if (s.value !== null) add("wrong shapes", where, replaced(base, s.path, wrongShape(s.value)));
    if (typeof s.value === "number") {
      add("negative numbers", where, replaced(base, s.path, -1));
      add("huge numbers", where, replaced(base, s.path, 1e300));
    }
  }
  add(
    "huge strings",
    "",
    mapLeaves(base, (x) => (typeof x === "string" ? HUGE : x)),
  );
  const members = base && typeof base === "object" && !Array.isArray(base) ? base : {};
  const deep = Object.fromEntries(
    Object.entries(members).map(([k, v]) => [k, v && typeof v === "object" ? nested(DEEP) : v]),
  );
  add("deep nesting", "", Object.values(deep).some(Array.isArray) ? deep : { ...deep, extra: nested(DEEP) });
  // A page string with a lone surrogate, then raw bytes that are no UTF-8 at all.
  const marked = JSON.stringify(mapLeaves(base, (x) => (typeof x === "string" ? "\u0000MARK\u0000" : x)));
  const parts = marked.split('"\\u0000MARK\\u0000"');
  const bytes: Buffer[] = [Buffer.from(parts[0])];
  parts
    .slice(1)
    .forEach((p, i) =>
      bytes.push(i % 2 ? Buffer.from([0x22, 0xff, 0xfe, 0xc0, 0x80, 0x22]) : Buffer.from('"\\ud800x"'), Buffer.from(p)),
    );
  out.push({
    kind: "invalid UTF-8",
    where: "",
    text:
      parts.length > 1
        ? Buffer.concat(bytes)
        : Buffer.from(
            JSON.stringify({ ...members, extra: "\u0000MARK\u0000" }).replace("\\u0000MARK\\u0000", "\\ud800"),
          ),
  });
  return out;
}

// One connection to the bridge, with the answer to each call or what became of it.
type Outcome =
  | { kind: "answered"; value: unknown }
  | { kind: "refused"; error: unknown }
  | { kind: "dropped" }
  | { kind: "ended" }
  | { kind: "hung" };

class Line {
  private next = 1;
  private waiting = new Map<number, (o: Outcome) => void>();
  private closed = false;
  private constructor(private readonly socket: Socket) {
    createInterface({ input: socket }).on("line", (line) => {
      const msg = JSON.parse(line);
      const done = this.waiting.get(msg.id);
      if (!done) return;
      this.waiting.delete(msg.id);
      done(msg.ok ? { kind: "answered", value: msg.value } : { kind: "refused", error: msg.error });
    });
    socket.on("close", () => {
      this.closed = true;
      for (const done of this.waiting.values()) done({ kind: "dropped" });
      this.waiting.clear();
    });
    socket.on("error", () => {});
  }
  static async open(port: number, token: string): Promise<Line> {
    const socket = connect({ host: "127.0.0.1", port });
    await new Promise<void>((resolve, reject) => {
      socket.once("connect", resolve);
      socket.once("error", reject);
    });
    socket.setNoDelay(true);
    const ready = new Promise<void>((resolve) => socket.once("data", () => resolve()));
    socket.write(JSON.stringify({ token }) + "\n");
    await ready;
    return new Line(socket);
  }
  get open() {
    return !this.closed;
  }
  call(cmd: string, args: Buffer): Promise<Outcome> {
    const id = this.next++;
    const head = Buffer.from(`{"id":${id},"cmd":${JSON.stringify(cmd)},"args":`);
    return new Promise((resolve) => {
      this.waiting.set(id, resolve);
      this.socket.write(Buffer.concat([head, args, Buffer.from("}\n")]));
    });
  }
  close() {
    this.socket.destroy();
  }
}

let scratch: string;
let home: string;
let bridge: BridgeProcess | null = null;
let line: Line | null = null;
let ended: Promise<void>;

async function start() {
  bridge = await startBridge({
    home,
    keep: true,
    cwd: join(scratch, "cwd"),
    env: {
      // No session bus of the desktop: a reveal goes to the opener on PATH, which notes it.
      PATH: `${join(scratch, "bin")}:${process.env.PATH}`,
      VF_LOG: "error",
    },
  });
  const child = bridge.child;
  ended = new Promise((resolve) =>
    child.exitCode !== null || child.signalCode !== null ? resolve() : child.once("exit", () => resolve()),
  );
  line = await Line.open(bridge.port, bridge.token);
  await pageStart();
}

// What the page does at start: its database prepared, then marked ready (work such as a job's
// dispatch waits for that).
async function pageStart() {
  await new AppDatabase(new DbContext(bridge!.transport), (d) => runLegacyMigrations(d).then(() => {})).get();
  await bridge!.transport.invoke("sync_set_database_ready", { ready: true });
  await bridge!.transport.invoke("sync_set_database_write_pause", { active: false });
}

// Commands that change a state the page keeps up for the rest of its run; after each of their
// calls the state is set back as the page has it.
const PAGE_STATE = new Set(["sync_set_database_ready", "sync_set_database_write_pause"]);

// A new connection to the running bridge, and one call answered on it.
async function stillServing(): Promise<Outcome> {
  try {
    line = await Line.open(bridge!.port, bridge!.token);
    const ping = await line.call("app_get_host_platform", Buffer.from("{}"));
    return ping.kind === "answered" ? { kind: "dropped" } : { kind: "ended" };
  } catch {
    return { kind: "ended" };
  }
}

async function restart() {
  line?.close();
  if (bridge && bridge.child.exitCode === null && bridge.child.signalCode === null) {
    bridge.child.kill("SIGKILL");
    await ended;
  }
  await start();
}

before(async () => {
  scratch = mkdtempSync(join(tmpdir(), "vf-every-command-"));
  home = join(scratch, "home");
  mkdirSync(home);
  mkdirSync(join(scratch, "cwd"));
  mkdirSync(join(scratch, "bin"));
  writeFileSync(
    join(scratch, "bin", "xdg-open"),
    `#!/bin/sh\nprintf '%s\\n' "$1" >> '${join(scratch, "opened.txt")}'\n`,
  );
  chmodSync(join(scratch, "bin", "xdg-open"), 0o755);
  await start();
});

after(async () => {
  line?.close();
  if (bridge && bridge.child.exitCode === null && bridge.child.signalCode === null) await bridge.stop();
  rmSync(scratch, { recursive: true, force: true });
});

test("the run is cut off from every network but loopback", () => {
  const devices = readFileSync("/proc/net/dev", "utf8")
    .split("\n")
    .slice(2)
    .map((l) => l.split(":")[0].trim())
    .filter(Boolean);
  assert.deepEqual(devices, ["lo"], "run inside `unshare -n` (the frontend.every_command CTest does)");
});

test("every command answers or refuses every class of arguments, and the process stays up", async () => {
  const names = Object.keys(commands).sort();
  assert.ok(names.length > 200, `${names.length} commands`);
  const faults: string[] = [];
  const outsideAnswered: string[] = [];
  const slowest: [number, string][] = [];
  let calls = 0;
  for (const name of names) {
    const declared = (commands as Record<string, { args: TSchema }>)[name].args;
    const schema = declaredObject(declared as unknown as Schema);
    const list = ENDS_THE_PROCESS[name] ? [] : variants(schema);
    for (const v of list) {
      if (!line || !line.open) await restart();
      let timer: ReturnType<typeof setTimeout> | undefined;
      const hung = new Promise<Outcome>(
        (resolve) => (timer = setTimeout(() => resolve({ kind: "hung" }), CALL_LIMIT_MS)),
      );
      const gone = ended.then(() => ({ kind: "ended" }) as Outcome);
      const began = Date.now();
      let outcome = await Promise.race([line!.call(name, v.text), hung, gone]);
      clearTimeout(timer);
      const took = Date.now() - began;
      calls++;
      slowest.push([took, `${name} (${v.kind})`]);
      // A dropped connection is the bridge's answer to a line that is no JSON; the process must
      // live, and answer on a new connection.
      if (outcome.kind === "dropped") outcome = await Promise.race([gone, stillServing()]);
      const where = `${name} (${v.kind}${v.where ? ` at ${v.where}` : ""})`;
      if (outcome.kind === "ended") {
        await Promise.race([ended, new Promise((r) => setTimeout(r, 5_000))]);
        faults.push(
          `${where}: the process ended (${bridge!.child.signalCode ?? bridge!.child.exitCode ?? "it stopped answering"})`,
        );
        await restart();
        continue;
      }
      if (outcome.kind === "hung") {
        faults.push(`${where}: no answer within ${CALL_LIMIT_MS / 1000} s`);
        await restart();
        continue;
      }
      if (PAGE_STATE.has(name)) await pageStart();
      if (outcome.kind === "dropped") {
        if (v.kind !== "invalid UTF-8") faults.push(`${where}: the connection was dropped`);
        continue;
      }
      if (v.kind === "invalid UTF-8") {
        faults.push(`${where}: a line that is no JSON reached the command`);
        continue;
      }
      const text = outcome.kind === "answered" ? JSON.stringify(outcome.value) : String(outcome.error);
      if (LEAK.test(text)) faults.push(`${where}: an exception's text came out: ${text.slice(0, 300)}`);
      if (outcome.kind === "refused" && (typeof outcome.error !== "string" || !outcome.error))
        faults.push(`${where}: refused without an error text`);
      // What the declaration does not admit, the back-end refuses.
      if (outcome.kind === "answered" && v.value !== undefined && !Value.Check(declared, v.value))
        faults.push(`${where}: answered ${text.slice(0, 200)}`);
      if (outcome.kind === "answered" && v.kind === "valid") {
        try {
          checkAnswer(name, outcome.value);
        } catch (err) {
          faults.push(`${where}: ${(err as Error).message}`);
        }
        if (OUTSIDE[name] && !failedResult(outcome.value))
          outsideAnswered.push(`${name} (${OUTSIDE[name]}): ${text.slice(0, 200)}`);
      }
    }
  }
  slowest.sort((a, b) => b[0] - a[0]);
  console.log(
    `every command: ${names.length} commands, ${calls} calls; slowest: ${slowest
      .slice(0, 8)
      .map(([ms, c]) => `${c} ${ms} ms`)
      .join(", ")}`,
  );
  assert.deepEqual({ faults, outsideAnswered }, { faults: [], outsideAnswered: [] });
});

// Calls that were once answered as successes, each refused with a text that says what was wrong.
test("malformed members the command used to pass over are refused, naming what is wrong", async () => {
  const bundle = { skillName: "tëst", files: [{ path: "SKILL.md", content: "x" }] };
  if (!line || !line.open) await restart();
  const refused = await line!.call(
    "skills_write_bundle_to_personal_library",
    Buffer.from(JSON.stringify({ bundle, input: { repo: 7 } })),
  );
  assert.equal(refused.kind, "refused", JSON.stringify(refused));
  assert.match(String((refused as { error: unknown }).error), /`input`.*invalid type: integer `7`, expected a string/);
  // The same call, well formed, is answered.
  const written = await line!.call(
    "skills_write_bundle_to_personal_library",
    Buffer.from(JSON.stringify({ bundle, input: { repo: "acme/tools" } })),
  );
  assert.equal(written.kind, "answered", JSON.stringify(written));
});

// Values the commands take on purpose: nothing to uninstall is a success, a negative number of
// hits asks for one, a negative sync cursor is kept as 0, and approval times may lie before 1970.
test("edge values the commands take on purpose are answered, with the result they stand for", async () => {
  if (!line || !line.open) await restart();
  const call = async (name: string, args: Record<string, unknown>) => {
    const outcome = await line!.call(name, Buffer.from(JSON.stringify(args)));
    assert.equal(outcome.kind, "answered", `${name} ${JSON.stringify(args)}: ${JSON.stringify(outcome)}`);
    return (outcome as { value: unknown }).value;
  };
  for (const input of [{}, { install_path: "  " }])
    assert.deepEqual(await call("tool_uninstall_mcp_server", { input }), {
      success: true,
      output: "No managed install path was provided.",
      removed_path: null,
    });

  const db = await new AppDatabase(new DbContext(bridge!.transport), (d) =>
    runLegacyMigrations(d).then(() => {}),
  ).get();
  await createConversation(db, "c-edge", { title: "Leuchtturm" });
  for (const n of [1, 2])
    await insertMessage(db, {
      id: `m-edge-${n}`,
      conversationId: "c-edge",
      role: "user",
      content: `Der Leuchtturm von Brückenau ${n}`,
    });
  const hits = (limit: number) => call("chat_history_search", { request: { query: "Leuchtturm Brückenau", limit } });
  assert.equal(((await hits(5)) as unknown[]).length, 2);
  assert.equal(((await hits(-1)) as unknown[]).length, 1);

  await call("sync_set_last_pulled_cursor", { cursor: 12 });
  await call("sync_set_last_pulled_cursor", { cursor: -5 });
  assert.equal(await call("sync_get_last_pulled_cursor", {}), 0);
  await call("sync_set_last_pulled_cursor", { cursor: 7 });
  await call("sync_apply_manifest", { payload: { kind: "delta", changes: [] }, cursor: -1 });
  assert.equal(await call("sync_get_last_pulled_cursor", {}), 0);

  const approval = {
    id: "a-edge",
    source: "mcp",
    toolName: "t",
    title: "t",
    description: "d",
    allowLabel: "a",
    rememberLabel: "r",
    denyLabel: "d",
  };
  await call("mcp_upsert_pending_approval", { request: { ...approval, createdAt: -1 } });
  await call("mcp_upsert_pending_approval", { request: { ...approval, createdAt: 1, expiresAt: -1 } });
  await call("mcp_remove_pending_approval", { requestId: "a-edge" });
});

// The object form of a declaration (arguments that may also come as bytes declare a union).
function declaredObject(s: Schema): Schema {
  if (!Array.isArray(s.anyOf)) return s;
  return (s.anyOf as Schema[]).find((o) => o.type === "object") ?? s;
}

// A result record (or the JSON text of one, as the tools answer) that says the work failed.
function failedResult(v: unknown): boolean {
  if (typeof v === "string") {
    try {
      return failedResult(JSON.parse(v));
    } catch {
      return false;
    }
  }
  return (
    !!v &&
    typeof v === "object" &&
    ((v as { success?: unknown }).success === false || (v as { ok?: unknown }).ok === false)
  );
}
