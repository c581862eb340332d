import assert from "node:assert/strict";
import { test } from "node:test";
import { asList, asRecord, isRecord, parseJson, parseJsonOr, str, textOf, tryParseJson } from "../src/contract/json";

test("isRecord and asRecord take only plain objects", () => {
  for (const v of [null, undefined, [], [1], "x", 0, true]) {
    assert.equal(isRecord(v), false, JSON.stringify(v));
    assert.deepEqual(asRecord(v), {});
  }
  const o = { a: 1 };
  assert.equal(isRecord(o), true);
  assert.equal(asRecord(o), o);
  assert.deepEqual(asList("[1]"), []);
  assert.deepEqual(asList([1, "a"]), [1, "a"]);
});

test("str keeps text only; parseJson throws on bad text as JSON.parse does", () => {
  assert.equal(str("ä b"), "ä b");
  assert.equal(str(3), "");
  assert.equal(str(null, "stopped"), "stopped");
  assert.deepEqual(parseJson('{"a":[1,"ü"]}'), { a: [1, "ü"] });
  assert.throws(() => parseJson("{"), SyntaxError);
});

test("tryParseJson gives undefined only for text that does not parse", () => {
  assert.deepEqual(tryParseJson('{"a":[1,"ü"]}'), { a: [1, "ü"] });
  assert.equal(tryParseJson("null"), null);
  assert.equal(tryParseJson("0"), 0);
  assert.equal(tryParseJson('""'), "");
  for (const bad of ["", "{", "undefined", "{'a':1}", "[1,]"]) assert.equal(tryParseJson(bad), undefined, bad);
});

test("parseJsonOr: the fallback for no text, empty or bad text; a stored null stays null", () => {
  const fallback = { kept: true };
  const cases: Array<[unknown, unknown]> = [
    [undefined, fallback],
    [null, fallback],
    [42, fallback],
    [{ a: 1 }, fallback],
    ["", fallback],
    ["{", fallback],
    ["null", null],
    ["[]", []],
    ["false", false],
    ['{"name":"Grüße"}', { name: "Grüße" }],
  ];
  for (const [text, want] of cases) assert.deepEqual(parseJsonOr(text, fallback), want, String(text));
  assert.equal(parseJsonOr("{", fallback), fallback);
});

test("textOf writes scalars as String() does and objects as their JSON", () => {
  const scalars: unknown[] = ["", "Grüße", 0, -1.5, NaN, true, false, null, undefined, 10n];
  for (const v of scalars) assert.equal(textOf(v), String(v));
  assert.equal(textOf({ code: 429 }), '{"code":429}');
  assert.equal(textOf(["a", 1]), '["a",1]');
  const cyclic: Record<string, unknown> = {};
  cyclic.self = cyclic;
  assert.equal(textOf(cyclic), "");
});
