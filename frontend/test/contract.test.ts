// The contract's names against the back-end's own lists: the command table, the event names and the
// generated records.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { test } from "node:test";
import { Value } from "@sinclair/typebox/value";
import {
  backEndEvents,
  checkAnswer,
  checkArgs,
  commands,
  ContractError,
  events,
  pageEvents,
  windowContractChecks,
  type WindowContractRecord,
} from "../src/contract";
import { typedTransport } from "../src/platform/transport";

const root = resolve("..");

test("the declared commands are exactly the back-end's command table", () => {
  const table = [...readFileSync(join(root, "src/app/command_list.inc"), "utf8").matchAll(/^VF_COMMAND\((\w+),/gm)]
    .map((m) => m[1])
    .sort();
  assert.equal(table.length, 260);
  assert.deepEqual(Object.keys(commands).sort(), table);
});

test("the declared back-end events are exactly the back-end's event names", () => {
  const header = readFileSync(join(root, "src/ipc/event_names.hpp"), "utf8");
  const names = [...header.matchAll(/std::string_view (k\w+) = "([^"]+)"/g)].map((m) => [m[1], m[2]] as const);
  const raised = names
    .filter(([k]) => k !== "kQuitReady")
    .map(([, n]) => n)
    .sort();
  assert.deepEqual(Object.keys(backEndEvents).sort(), raised);
  assert.ok(Object.hasOwn(pageEvents, "app://quit-ready"));
  assert.equal(Object.keys(events).length, raised.length + Object.keys(pageEvents).length);
});

test("the generated records are current with the back-end's declarations", () => {
  const out = execFileSync("python3", [join(root, "scripts/contract/gen_records.py"), "--check"], { encoding: "utf8" });
  assert.match(out, /is current/);
});

test("an answer in a shape the back-end never sends is refused with its path", () => {
  const snapshot = {
    conversation_id: "c",
    is_running: false,
    queued: [],
    pending_steers: [],
    pending_steer_count: 0,
    interrupt_requested: false,
  };
  checkAnswer("turn_queue_snapshot", snapshot);
  assert.throws(
    () => checkAnswer("chat_history_search", { results: [] }),
    (e: unknown) => e instanceof ContractError && /Expected array/.test(e.message),
  );
  assert.throws(() => checkAnswer("mcp_call_tool", { content: [], isError: true }), /is_error/);
  assert.throws(() => checkAnswer("no_such_command", null), /not declared/);
  // Optional members may be missing or null; present ones keep their type.
  assert.ok(Value.Check(commands.turn_queue_snapshot.answer, { ...snapshot, active_turn_id: null }));
  assert.ok(!Value.Check(commands.turn_queue_snapshot.answer, { ...snapshot, active_turn_id: 7 }));
});

// The argument objects the back-end reads member by member, where a misnamed member would be read as
// missing: the check of what a bridge test sends refuses it, naming it.
test("an argument object read member by member refuses a misnamed member, naming it", () => {
  const cases: Array<[string, (name: string) => unknown, string, string]> = [
    ["app_configure_provider", (k) => ({ input: { action: "delete", [k]: "provider-1" } }), "provider_id", "id"],
    [
      "app_configure_provider",
      (k) => ({ input: { action: "create", type: "openai", custom_models: [{ [k]: "gpt-x" }] } }),
      "model_id",
      "modelId",
    ],
    [
      "email_check_trigger",
      (k) => ({ request: { subscription: { id: "s", config: { accountId: "a" } }, [k]: 5 } }),
      "maxEvents",
      "max_events",
    ],
    [
      "email_check_trigger",
      (k) => ({ request: { subscription: { id: "s", config: { accountId: "a", [k]: "Ärger" } } } }),
      "subjectContains",
      "subject",
    ],
    [
      "extension_semantic_search_upsert",
      (k) => ({ extensionId: "e", collection: "c", items: [{ id: "n1", text: "Grüße", [k]: "2024-01-01" }] }),
      "createdAt",
      "created_at",
    ],
  ];
  for (const [name, args, right, wrong] of cases) {
    checkArgs(name, args(right));
    assert.throws(
      () => checkArgs(name, args(wrong)),
      (e: unknown) => e instanceof ContractError && e.message.includes(`/${wrong}: `),
      `${name} with ${wrong}`,
    );
  }
});

test("the window's checks record what they saw and every mismatch, and the call still fails", async () => {
  const record: WindowContractRecord = { checked: [], mismatches: [], check: () => [] };
  const answers: Record<string, unknown> = {
    app_get_host_platform: "linux",
    email_direct_route_get: { accountId: "a" },
  };
  const seen: Array<(e: { event: string; payload: unknown }) => void> = [];
  const t = typedTransport(
    {
      invoke: async (cmd) => answers[cmd],
      listen: async (_event, handler) => (seen.push(handler as never), () => {}),
      emit: async () => {},
    },
    windowContractChecks(record),
  );
  const original = console.error;
  console.error = () => {};
  try {
    assert.equal(await t.invoke("app_get_host_platform"), "linux");
    await assert.rejects(t.invoke("email_direct_route_get", { accountId: "a" }), ContractError);
    await t.listen("tool-shell-output", () => {});
    assert.throws(() => seen[0]({ event: "tool-shell-output", payload: { id: 1 } }), ContractError);
  } finally {
    console.error = original;
  }
  assert.deepEqual(record.checked, ["app_get_host_platform", "email_direct_route_get", "tool-shell-output"]);
  assert.equal(record.mismatches.length, 2);
  assert.match(record.mismatches[0], /^The answer of email_direct_route_get does not match the contract/);
  assert.deepEqual(record.check("app_get_host_platform", "linux"), []);
  assert.notDeepEqual(record.check("app_get_host_platform", 7), []);
  assert.deepEqual(record.check("no_such_call", 1), ["not declared"]);
  assert.equal((globalThis as { __VF_CONTRACT__?: unknown }).__VF_CONTRACT__, record);
});
