import assert from "node:assert/strict";
import { test } from "node:test";
import {
  dateTimeFormat,
  formatDate,
  isTimeZone,
  localeDate,
  localeDateTime,
  localeTime,
  localTimeZone,
} from "../src/intl";
import { buildAgentHarnessInput } from "../src/prompt/harness";
import { buildSystemPrompt, type SystemPromptInput } from "../src/prompt/system-prompt";
import { formatTaskTime } from "../src/tasks/describe";

test("kept formatters give what the Date methods give, invalid dates and unknown zones included", () => {
  for (const d of [
    new Date("2026-03-05T17:04:09Z"),
    new Date(0),
    new Date(2031, 11, 31, 23, 59, 59),
    new Date("not a date"),
  ]) {
    assert.equal(localeDateTime(d), d.toLocaleString());
    assert.equal(localeDate(d), d.toLocaleDateString());
    assert.equal(localeTime(d), d.toLocaleTimeString());
  }
  const opts = { month: "short", day: "numeric", hour: "numeric", minute: "2-digit" } as const;
  assert.equal(
    dateTimeFormat("en-US", opts),
    dateTimeFormat("en-US", { ...opts }),
    "the same options give the same formatter",
  );
  assert.notEqual(dateTimeFormat("en-US", opts), dateTimeFormat("en-US", { ...opts, year: "numeric" }));
  assert.equal(formatDate(dateTimeFormat("en-US", opts), new Date(NaN)), "Invalid Date");
  assert.equal(localTimeZone(), Intl.DateTimeFormat().resolvedOptions().timeZone);
  for (const [zone, known] of [
    ["Europe/Lisbon", true],
    ["Asia/Tokyo", true],
    ["UTC", true],
    ["Mars/Olympus_Mons", false],
    ["", false],
    ["Europe/Lisbon", true],
  ] as const)
    assert.equal(isTimeZone(zone), known, zone);
  assert.throws(() => dateTimeFormat("en-US", { timeZone: "Mars/Olympus_Mons" }), RangeError);
});

test("building the prompt for another request makes no new date formatter", () => {
  const input: SystemPromptInput = {
    switches: {
      cavemanTalkEnabled: false,
      allowShellAccess: true,
      shellAvailable: true,
      shellEnvironment: "posix-host",
      allowWebAccess: true,
      allowWebSearch: false,
      allowSubagents: true,
      allowComputerUse: false,
    },
    style: { systemPromptMode: "full", workingStyle: "reviewer" },
    workspace: { workspacePath: "/home/ана/proj" },
    context: {},
    clock: { now: new Date("2026-03-05T17:04:09Z"), localTimeZone: "Europe/Lisbon" },
  };
  const turn = (n: number) => {
    const at = new Date(input.clock.now.getTime() + n * 61_000);
    buildSystemPrompt({ ...input, clock: { ...input.clock, now: at } });
    buildSystemPrompt({ ...input, clock: { now: at, localTimeZone: undefined } });
    buildAgentHarnessInput({
      prompt: { ...input, clock: { ...input.clock, now: at } },
      conversationId: "c1",
      providerId: "p",
      model: "m",
      hostPlatform: "linux",
    });
    formatTaskTime(at, input.clock.now);
  };
  turn(0);
  const Real = Intl.DateTimeFormat;
  let made = 0;
  const counting = new Proxy(Real, {
    construct: (target, args) => (made++, Reflect.construct(target, args)),
    apply: (target, self, args) => (made++, Reflect.apply(target, self, args)),
  });
  (Intl as { DateTimeFormat: typeof Intl.DateTimeFormat }).DateTimeFormat = counting;
  try {
    for (let n = 1; n <= 20; n++) turn(n);
  } finally {
    (Intl as { DateTimeFormat: typeof Intl.DateTimeFormat }).DateTimeFormat = Real;
  }
  assert.equal(made, 0);
});
