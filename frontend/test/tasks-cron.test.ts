// Cron dialect: next runs against croniter, a daylight-saving table, builders and descriptions.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import {
  buildDailyCron,
  buildWeekdaysCron,
  buildWeeklyCron,
  nextCronRun,
  normalizeCronExpression,
  parseCronExpression,
  readSimpleCron,
} from "../src/tasks/cron";
import { describeTrigger, formatTaskTime } from "../src/tasks/describe";

function withTz<T>(tz: string, body: () => T): T {
  const before = process.env.TZ;
  process.env.TZ = tz;
  try {
    return body();
  } finally {
    if (before === undefined) delete process.env.TZ;
    else process.env.TZ = before;
  }
}

// A small seeded generator so a failure can be replayed.
function rng(seed: number) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

function randomField(r: () => number, min: number, max: number): string {
  const int = (lo: number, hi: number) => lo + Math.floor(r() * (hi - lo + 1));
  const item = (): string => {
    const k = r();
    if (k < 0.35) return String(int(min, max));
    if (k < 0.55) return `*/${int(2, Math.max(2, Math.floor((max - min) / 2)))}`;
    const a = int(min, max);
    const b = int(a, max);
    if (k < 0.8) return `${a}-${b}`;
    return `${a}-${b}/${int(1, 5)}`;
  };
  if (r() < 0.3) return "*";
  const n = r() < 0.7 ? 1 : int(2, 3);
  return Array.from({ length: n }, item).join(",");
}

function findCroniterScript(): string {
  const p = join(process.cwd(), "test", "support", "croniter_next.py");
  if (!existsSync(p)) throw new Error(`${p} not found (run the tests from frontend/)`);
  return p;
}

test("next runs match croniter over 1,000 random expressions and instants in UTC", () => {
  const r = rng(20261218);
  const cases: Array<[string, number]> = [];
  while (cases.length < 1000) {
    const expr = [
      randomField(r, 0, 59),
      randomField(r, 0, 23),
      randomField(r, 1, 28),
      randomField(r, 1, 12),
      randomField(r, 0, 6),
    ].join(" ");
    // Debian's croniter (1.3.5) reads a written day of week that lists all seven days as "*";
    // such fields are checked by the day-field table below instead.
    const dow = expr.split(" ")[4];
    if (dow !== "*" && parseCronExpression(expr).daysOfWeek.size === 7) continue;
    const at = Date.UTC(2020, 0, 1) + Math.floor(r() * 10 * 365 * 86400) * 1000 + Math.floor(r() * 1000);
    cases.push([expr, at]);
  }
  const py = spawnSync("/usr/bin/python3", [findCroniterScript()], {
    input: JSON.stringify(cases),
    env: { ...process.env, TZ: "UTC" },
    encoding: "utf8",
    maxBuffer: 1 << 24,
  });
  assert.equal(py.status, 0, py.stderr);
  const want: Array<number | null> = JSON.parse(py.stdout);
  assert.equal(want.length, cases.length);
  withTz("UTC", () => {
    let compared = 0;
    cases.forEach(([expr, at], i) => {
      assert.notEqual(want[i], null, `croniter failed on ${expr}`);
      const got = nextCronRun(expr, new Date(at)).getTime();
      assert.equal(
        new Date(got).toISOString(),
        new Date(want[i]!).toISOString(),
        `${expr} after ${new Date(at).toISOString()}`,
      );
      compared++;
    });
    assert.equal(compared, 1000);
  });
});

test("next runs across daylight-saving changes follow local wall time", () => {
  // Europe/Berlin: 2026-03-29 02:00 -> 03:00, 2026-10-25 03:00 -> 02:00.
  const table: Array<[string, string, string]> = [
    ["0 9 * * *", "2026-03-28T09:00:00Z", "2026-03-29T07:00:00.000Z"], // 09:00 CEST
    ["30 2 * * *", "2026-03-28T12:00:00Z", "2026-03-30T00:30:00.000Z"], // 02:30 does not exist on the 29th
    ["0 * * * *", "2026-03-29T00:30:00Z", "2026-03-29T01:00:00.000Z"], // 03:00 CEST right after 01:59 CET
    ["0 9 * * *", "2026-10-24T09:00:00Z", "2026-10-25T08:00:00.000Z"], // 09:00 CET
    ["30 2 * * *", "2026-10-24T12:00:00Z", "2026-10-25T00:30:00.000Z"], // the first 02:30
  ];
  withTz("Europe/Berlin", () => {
    for (const [expr, after, want] of table) {
      assert.equal(nextCronRun(expr, new Date(after)).toISOString(), want, `${expr} after ${after}`);
    }
  });
});

test("dialect: aliases, Sunday as 7, either day field, steps and the errors", () => {
  withTz("UTC", () => {
    assert.equal(normalizeCronExpression("  @Weekly "), "0 0 * * 0");
    assert.equal(normalizeCronExpression("0   9 * *   MON".replace("MON", "1")), "0 9 * * 1");
    assert.equal(nextCronRun("0 0 * * 7", new Date("2026-12-18T12:00:00Z")).toISOString(), "2026-12-20T00:00:00.000Z");
    // Day 1 or any Monday: 2026-12-21 is a Monday, before January 1st.
    assert.equal(nextCronRun("0 0 1 * 1", new Date("2026-12-18T12:00:00Z")).toISOString(), "2026-12-21T00:00:00.000Z");
    assert.equal(nextCronRun("0 0 1 * 1", new Date("2026-12-22T12:00:00Z")).toISOString(), "2026-12-28T00:00:00.000Z");
    assert.equal(
      nextCronRun("*/15 * * * *", new Date("2026-12-18T10:07:30Z")).toISOString(),
      "2026-12-18T10:15:00.000Z",
    );
    // Exactly on a matching minute: the following one.
    assert.equal(
      nextCronRun("*/15 * * * *", new Date("2026-12-18T10:15:00Z")).toISOString(),
      "2026-12-18T10:30:00.000Z",
    );
  });
  const errors: Array<[string, string]> = [
    ["0 0 * *", "Cron expressions must use 5 fields."],
    ["*/0 * * * *", "Cron step values must be positive integers."],
    ["*/x * * * *", "Cron step values must be positive integers."],
    ["mon * * * *", "Cron fields support only *, ranges, lists, and steps."],
    ["5-2 * * * *", "Cron ranges must increase from left to right."],
    ["0 24 * * *", "Cron values must stay between 0 and 23."],
    ["0 0 0 * *", "Cron values must stay between 1 and 31."],
    ["0 0 * * 8", "Cron values must stay between 0 and 7."],
  ];
  for (const [expr, msg] of errors) assert.throws(() => normalizeCronExpression(expr), { message: msg }, expr);
  assert.throws(() => nextCronRun("0 0 30 2 *", new Date("2026-01-01T00:00:00Z")), {
    message: "Could not find the next cron run within two years.",
  });
});

test("a written day field restricts its day even when it lists every value", () => {
  // After Tuesday 2026-12-15 12:00: "every day" gives the 16th, "Mondays" the 21st, "the 1st" January 1st.
  const table: Array<[string, string]> = [
    ["0 0 1-31 * 1", "2026-12-16"], // day of month lists every day: every day, or Mondays
    ["0 0 */1 * 1", "2026-12-16"],
    ["0 0 1 * 0-6", "2026-12-16"], // day of week lists every weekday: the 1st, or any day
    ["0 0 1 * 0-7", "2026-12-16"],
    ["0 0 1 * */1", "2026-12-16"],
    ["0 0 */1 * *", "2026-12-16"], // only one field written: it alone decides
    ["0 0 * * 0-6", "2026-12-16"],
    ["0 0 * * 1", "2026-12-21"],
    ["0 0 1 * *", "2027-01-01"],
    ["0 0 1 * 1", "2026-12-21"],
  ];
  withTz("UTC", () => {
    for (const [expr, day] of table) {
      assert.equal(nextCronRun(expr, new Date("2026-12-15T12:00:00Z")).toISOString(), `${day}T00:00:00.000Z`, expr);
    }
  });
});

test("builders and their reverse reading", () => {
  assert.equal(buildDailyCron("07:05"), "5 7 * * *");
  assert.equal(buildWeekdaysCron("18:30"), "30 18 * * 1-5");
  assert.equal(buildWeeklyCron("00:00", 6), "0 0 * * 6");
  assert.throws(() => buildDailyCron("24:00"), { message: "Schedule time must use HH:MM in 24-hour format." });
  assert.throws(() => buildDailyCron("7:5"), { message: "Schedule time must use HH:MM in 24-hour format." });
  assert.throws(() => buildWeeklyCron("08:00", 7), { message: "Weekly schedules need a weekday between 0 and 6." });
  assert.deepEqual(readSimpleCron("5 7 * * *"), { time: "07:05", weekday: null });
  assert.deepEqual(readSimpleCron("30 18 * * 1-5"), { time: "18:30", weekday: "weekdays" });
  assert.deepEqual(readSimpleCron("0 0 * * 6"), { time: "00:00", weekday: 6 });
  for (const other of ["*/5 * * * *", "0 9 1 * *", "0 9 * * 1,3", "0 9 * * 7"])
    assert.equal(readSimpleCron(other), null, other);
});

test("trigger descriptions", () => {
  withTz("UTC", () => {
    const cases: Array<[Parameters<typeof describeTrigger>[0], string]> = [
      [{ kind: "manual" }, "Runs when you start it."],
      [{ kind: "once", runAt: "2026-12-24T09:05:00Z" }, "Once on Dec 24, 9:05 AM"],
      [{ kind: "once", runAt: "" }, "One time"],
      [{ kind: "cron", expression: "30 18 * * 1-5", timezone: "UTC" }, "Weekdays at 6:30 PM."],
      [{ kind: "cron", expression: "0 9 * * *", timezone: "UTC" }, "At 9:00 AM, every day"],
      [{ kind: "cron", expression: "not a cron", timezone: "UTC" }, "Cron · not a cron"],
      [folder(["*.md", "notes/**/*.mdx"], "Notes"), "Runs when markdown files change in Notes."],
      [folder(["*.pdf"]), "Runs when PDFs change in the chosen folder."],
      [folder(["*.txt", "*.json"]), "Runs when text files change in the chosen folder."],
      [folder(["*.pdf", "*.png"]), "Runs when matching files change in the chosen folder."],
      [ext("Mail", "New Message"), "Runs when Mail reports new message."],
      [ext("", "New Message"), "Runs when a connected app reports new message."],
      [ext("Mail", ""), "Runs from Mail."],
    ];
    for (const [trigger, want] of cases) assert.equal(describeTrigger(trigger), want);
  });
});

function folder(include: string[], folderName?: string) {
  return {
    kind: "folder.changed" as const,
    folderPath: "/tmp/x",
    folderName,
    include,
    changeKinds: ["created" as const],
    debounceMs: 1500,
    quietPeriodMs: 10000,
  };
}
function ext(providerName: string, triggerName: string) {
  return {
    kind: "extension.trigger" as const,
    subscriptionId: "s",
    extensionId: "e",
    extensionName: "E",
    providerId: "p",
    providerName,
    triggerId: "t",
    triggerName,
    delivery: "polling" as const,
    config: {},
  };
}

test("task times take one form, with the year only when it is not this one", () => {
  withTz("UTC", () => {
    const now = new Date("2026-12-19T08:00:00Z");
    assert.equal(formatTaskTime("2026-12-24T09:05:00Z", now), "Dec 24, 9:05 AM");
    assert.equal(formatTaskTime(new Date("2027-01-02T18:30:00Z"), now), "Jan 2, 2027, 6:30 PM");
    assert.equal(formatTaskTime(null, now), "—");
    assert.equal(formatTaskTime("not a time", now), "—");
  });
});
