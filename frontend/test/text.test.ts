// Cuts to a length in characters: a character outside the basic plane (two UTF-16 units) is kept
// whole or left out, never halved, and counts once; what the page cuts with them stays text that a
// JSON call can carry.
import assert from "node:assert/strict";
import { test } from "node:test";
import { charLength, cutChars, firstChars, lastChars, utf8Length } from "../src/text";
import { fallbackTitle } from "../src/turns/turn-title";
import { cutHeadTail } from "../src/context/shape";

const EMOJI = "\u{1F642}";
const halved = (s: string) => /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/.test(s);

test("lengths and cuts count characters and never split a surrogate pair", () => {
  const cases: [string, () => unknown, unknown][] = [
    ["length", () => charLength(`ab${EMOJI}c`), 4],
    ["a lone surrogate counts once", () => charLength("a\uD83D"), 2],
    ["first chars through a pair", () => firstChars(`ab${EMOJI}cd`, 3), `ab${EMOJI}`],
    ["first chars before a pair", () => firstChars(`ab${EMOJI}cd`, 2), "ab"],
    ["last chars through a pair", () => lastChars(`ab${EMOJI}cd`, 3), `${EMOJI}cd`],
    ["last chars after a pair", () => lastChars(`ab${EMOJI}cd`, 2), "cd"],
    [
      "nothing or everything",
      () => [firstChars("abc", 0), lastChars("abc", -1), firstChars("abc", 9)],
      ["", "", "abc"],
    ],
    ["cut with a mark", () => cutChars(`${"x".repeat(5)}${EMOJI}${EMOJI}`, 6, "…"), `xxxxx${EMOJI}…`],
    ["kept shorter than the limit", () => cutChars("abcdefgh", 6, "...", 3), "abc..."],
    ["not cut at the limit", () => cutChars(`${"x".repeat(5)}${EMOJI}`, 6, "…"), `xxxxx${EMOJI}`],
    [
      "UTF-8 bytes, a lone surrogate as its replacement",
      () => [utf8Length(`aä✓${EMOJI}`), utf8Length("\uD83Da")],
      [10, 4],
    ],
  ];
  for (const [label, got, want] of cases) assert.deepEqual(got(), want, label);
});

test("a title and a head-and-tail cut at an emoji keep it whole", () => {
  const first = `${"G".repeat(39)}${EMOJI}`;
  assert.equal(fallbackTitle(first), first, "40 characters are a whole title");
  assert.equal(fallbackTitle(`${first}!`), `${first}…`);
  assert.equal(fallbackTitle(`${"G".repeat(40)}${EMOJI}`), `${"G".repeat(40)}…`);
  const long = `${EMOJI.repeat(300)}`;
  const cut = cutHeadTail(long, 200, "[cut]");
  assert.equal(halved(cut), false);
  assert.ok(cut.startsWith(EMOJI) && cut.endsWith(EMOJI));
});
