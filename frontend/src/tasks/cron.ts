// The five-field cron dialect of scheduled tasks: parsing and normalising, the next matching minute
// in the machine's local time, the daily/weekday/weekly builders and their reverse reading.
// The stored time zone is kept for display only; every computation uses local time.

const ALIASES: Record<string, string> = {
  "@annually": "0 0 1 1 *",
  "@yearly": "0 0 1 1 *",
  "@monthly": "0 0 1 * *",
  "@weekly": "0 0 * * 0",
  "@daily": "0 0 * * *",
  "@midnight": "0 0 * * *",
  "@hourly": "0 * * * *",
};

const FIELD_LIMITS: ReadonlyArray<readonly [number, number]> = [
  [0, 59], // minute
  [0, 23], // hour
  [1, 31], // day of month
  [1, 12], // month
  [0, 7], // day of week, 7 = Sunday
];

export class CronError extends Error {}

export interface ParsedCron {
  expression: string;
  minutes: Set<number>;
  hours: Set<number>;
  daysOfMonth: Set<number>;
  months: Set<number>;
  daysOfWeek: Set<number>;
  dayOfMonthRestricted: boolean;
  dayOfWeekRestricted: boolean;
}

const NUMBER = /^\d+$/;

function parseField(text: string, min: number, max: number): Set<number> {
  const out = new Set<number>();
  for (const item of text.split(",")) {
    const slash = item.split("/");
    if (slash.length > 2) throw new CronError("Cron fields support only *, ranges, lists, and steps.");
    let step = 1;
    if (slash.length === 2) {
      if (!NUMBER.test(slash[1]) || Number(slash[1]) <= 0)
        throw new CronError("Cron step values must be positive integers.");
      step = Number(slash[1]);
    }
    const base = slash[0];
    let lo: number;
    let hi: number;
    if (base === "*") {
      lo = min;
      hi = max;
    } else if (NUMBER.test(base)) {
      lo = Number(base);
      // "5/15" counts from 5 to the end of the range.
      hi = slash.length === 2 ? max : lo;
    } else {
      const m = /^(\d+)-(\d+)$/.exec(base);
      if (!m) throw new CronError("Cron fields support only *, ranges, lists, and steps.");
      lo = Number(m[1]);
      hi = Number(m[2]);
      if (lo > hi) throw new CronError("Cron ranges must increase from left to right.");
    }
    if (lo < min || hi > max) throw new CronError(`Cron values must stay between ${min} and ${max}.`);
    for (let v = lo; v <= hi; v += step) out.add(v);
  }
  return out;
}

export function parseCronExpression(input: string): ParsedCron {
  let text = String(input ?? "")
    .trim()
    .toLowerCase();
  text = ALIASES[text] ?? text;
  const fields = text.split(/\s+/).filter((f) => f.length > 0);
  if (fields.length !== 5) throw new CronError("Cron expressions must use 5 fields.");
  const sets = fields.map((f, i) => parseField(f, FIELD_LIMITS[i][0], FIELD_LIMITS[i][1]));
  const daysOfWeek = new Set([...sets[4]].map((d) => (d === 7 ? 0 : d)));
  return {
    expression: fields.join(" "),
    minutes: sets[0],
    hours: sets[1],
    daysOfMonth: sets[2],
    months: sets[3],
    daysOfWeek,
    // Only a bare "*" leaves a day field open: a written field ("1-31", "*/1", "0-6") restricts it,
    // even when it lists every value, so "0 0 1-31 * 1" runs every day.
    dayOfMonthRestricted: fields[2] !== "*",
    dayOfWeekRestricted: fields[4] !== "*",
  };
}

export function normalizeCronExpression(input: string): string {
  return parseCronExpression(input).expression;
}

function dayMatches(cron: ParsedCron, d: Date): boolean {
  const dom = cron.daysOfMonth.has(d.getDate());
  const dow = cron.daysOfWeek.has(d.getDay());
  if (cron.dayOfMonthRestricted && cron.dayOfWeekRestricted) return dom || dow;
  if (cron.dayOfMonthRestricted) return dom;
  if (cron.dayOfWeekRestricted) return dow;
  return true;
}

const MINUTE = 60_000;
const SEARCH_MINUTES = 1440 * 366 * 2;

// The first matching local minute strictly after `after` (seconds cleared), searched up to two
// years ahead. Whole days, months and hours that cannot match are skipped in one step.
export function nextCronRun(expression: string | ParsedCron, after: Date): Date {
  const cron = typeof expression === "string" ? parseCronExpression(expression) : expression;
  const start = Math.floor(after.getTime() / MINUTE) * MINUTE + MINUTE;
  const limit = start + SEARCH_MINUTES * MINUTE;
  let t = start;
  while (t <= limit) {
    const d = new Date(t);
    if (!cron.months.has(d.getMonth() + 1)) {
      t = Math.max(t + MINUTE, new Date(d.getFullYear(), d.getMonth() + 1, 1).getTime());
      continue;
    }
    if (!dayMatches(cron, d)) {
      t = Math.max(t + MINUTE, new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1).getTime());
      continue;
    }
    if (!cron.hours.has(d.getHours())) {
      t += (60 - d.getMinutes()) * MINUTE;
      continue;
    }
    if (cron.minutes.has(d.getMinutes())) return d;
    t += MINUTE;
  }
  throw new CronError("Could not find the next cron run within two years.");
}

// ---- builders ----

export type CronWeekday = null | "weekdays" | number;

function parseClock(time: string): { hour: number; minute: number } {
  const m = /^([01]?\d|2[0-3]):([0-5]\d)$/.exec(String(time ?? "").trim());
  if (!m) throw new CronError("Schedule time must use HH:MM in 24-hour format.");
  return { hour: Number(m[1]), minute: Number(m[2]) };
}

export function buildDailyCron(time: string): string {
  const { hour, minute } = parseClock(time);
  return `${minute} ${hour} * * *`;
}

export function buildWeekdaysCron(time: string): string {
  const { hour, minute } = parseClock(time);
  return `${minute} ${hour} * * 1-5`;
}

export function buildWeeklyCron(time: string, weekday: number): string {
  const { hour, minute } = parseClock(time);
  if (!Number.isInteger(weekday) || weekday < 0 || weekday > 6) {
    throw new CronError("Weekly schedules need a weekday between 0 and 6.");
  }
  return `${minute} ${hour} * * ${weekday}`;
}

// Reads back the shapes the builders make; null for anything else.
export function readSimpleCron(expression: string): { time: string; weekday: CronWeekday } | null {
  const fields = String(expression ?? "")
    .trim()
    .split(/\s+/);
  if (fields.length !== 5) return null;
  const [min, hour, dom, month, dow] = fields;
  if (!/^\d{1,2}$/.test(min) || !/^\d{1,2}$/.test(hour) || dom !== "*" || month !== "*") return null;
  const m = Number(min);
  const h = Number(hour);
  if (m > 59 || h > 23) return null;
  const time = `${String(h).padStart(2, "0")}:${String(m).padStart(2, "0")}`;
  if (dow === "*") return { time, weekday: null };
  if (dow === "1-5") return { time, weekday: "weekdays" };
  if (/^[0-6]$/.test(dow)) return { time, weekday: Number(dow) };
  return null;
}
