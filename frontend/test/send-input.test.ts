// How a typed text is read: slash commands, skill argument placeholders, front matter, and the
// normalising of extension answers (hook results, knowledge sources, router results).
import assert from "node:assert/strict";
import { test } from "node:test";
import { cutContext, normaliseRoutingResult, normaliseScopes, perProviderLimit } from "../src/send/extensions";
import { parseSlashCommand, substituteArguments } from "../src/send/slash";

test("slash commands parse only on one line with a letter first", () => {
  const cases: Array<[string, ReturnType<typeof parseSlashCommand>]> = [
    ["  /Model  use  gpt-4o ", { name: "model", args: "use  gpt-4o", raw: "/Model  use  gpt-4o" }],
    ["/list-skills", { name: "list-skills", args: "", raw: "/list-skills" }],
    ["/btw what now?\nsecond line", null],
    ["/9lives", null],
    ["/", null],
    ["hello /help", null],
    ["/path/to/file", null],
  ];
  for (const [input, want] of cases) assert.deepEqual(parseSlashCommand(input), want, input);
});

test("skill arguments replace their placeholders, or follow the body as the user's request", () => {
  const cases: Array<[string, string, string]> = [
    ["Run $0 then $1", "a b", "Run a then b"],
    ["Target $ARGUMENTS[2:none] from $ARGUMENTS[0]", "one", "Target none from one"],
    ["Use $ARGUMENTS[1] and $ARGUMENTS[5].", "x y", "Use y and ."],
    ["All: $ARGUMENTS", "  fix   the tests ", "All: fix   the tests"],
    ["Ten: $10, one: $1", "a b c d e f g h i j k", "Ten: k, one: b"],
    // Replaced from $0 upwards: a word that is itself a later placeholder is replaced in turn.
    ["Say $0 and $1", "$1 x", "Say x and x"],
    ["  Review the code.  ", "fix the tests", "Review the code.\n\n---\n\nUser request:\nfix the tests"],
    ["No args here: $ARGUMENTS.", "", "No args here: ."],
    ["Costs $5", "", "Costs $5"],
  ];
  for (const [body, args, want] of cases) assert.equal(substituteArguments(body, args), want, body);
});

test("extension answers are cleaned before use", () => {
  assert.deepEqual([perProviderLimit(1), perProviderLimit(2), perProviderLimit(20)], [10_000, 5_000, 600]);
  assert.equal(cutContext("abc", 10), "abc");
  assert.equal(cutContext("y".repeat(700), 600), `${"y".repeat(520)}\n\n[Context shortened.]`);
  const scopes = normaliseScopes(
    [
      { id: " a ", label: "A".repeat(200), status: "weird", sensitivity: "sensitive" },
      { id: "b" },
      { id: "c", label: "C", metadata: [1] },
    ],
    0,
  );
  assert.deepEqual(
    scopes.map((s) => [s.id, s.label.length, s.status, s.sensitivity]),
    [["a", 120, "ready", "sensitive"]],
  );
  assert.equal(normaliseScopes(Array.from({ length: 80 }, (_, i) => ({ id: `s${i}`, label: `S${i}` }))).length, 50);
  assert.deepEqual(
    normaliseRoutingResult({ status: "resolved", providerId: " p ", model: "m", usedFallback: "yes", cacheable: 0 }),
    { status: "resolved", providerId: "p", model: "m", reason: "", usedFallback: false, cacheable: true },
  );
  assert.equal(normaliseRoutingResult({ status: "resolved", providerId: "p", model: " " }), null);
  assert.equal(normaliseRoutingResult("resolved"), null);
});
