// Trigger descriptions shown to people.
import cronstrue from "cronstrue";
import { readSimpleCron } from "./cron";
import type { ScheduledJobTrigger } from "./records";
import { dateTimeFormat, formatDate } from "../intl";

function endsAll(patterns: string[], exts: string[]): boolean {
  return patterns.length > 0 && patterns.every((p) => exts.some((e) => p.toLowerCase().endsWith(e)));
}

function localClock(time: string): string {
  const [h, m] = time.split(":").map(Number);
  return formatDate(dateTimeFormat("en-US", { hour: "numeric", minute: "2-digit" }), new Date(2000, 0, 3, h, m));
}

// The one form times take on the Tasks page: short month, day, hour and two-digit minute, with
// the year when it is not the current one.
export function formatTaskTime(at: Date | string | null | undefined, now: Date = new Date()): string {
  const d = at instanceof Date ? at : at ? new Date(at) : null;
  if (!d || Number.isNaN(d.getTime())) return "—";
  return dateTimeFormat("en-US", {
    month: "short",
    day: "numeric",
    hour: "numeric",
    minute: "2-digit",
    ...(d.getFullYear() !== now.getFullYear() ? { year: "numeric" } : {}),
  }).format(d);
}

export function describeTrigger(trigger: ScheduledJobTrigger): string {
  switch (trigger.kind) {
    case "manual":
      return "Runs when you start it.";
    case "once": {
      const d = new Date(trigger.runAt);
      if (!trigger.runAt || Number.isNaN(d.getTime())) return "One time";
      return `Once on ${formatTaskTime(d, d)}`;
    }
    case "folder.changed": {
      const inc = trigger.include;
      const things = endsAll(inc, [".md", ".mdx"])
        ? "markdown files"
        : endsAll(inc, [".pdf"])
          ? "PDFs"
          : endsAll(inc, [".txt", ".md", ".csv", ".json"])
            ? "text files"
            : "matching files";
      const where = trigger.folderName ? trigger.folderName : "the chosen folder";
      return `Runs when ${things} change in ${where}.`;
    }
    case "extension.trigger": {
      const provider = trigger.providerName || "a connected app";
      if (!trigger.triggerName) return `Runs from ${provider}.`;
      return `Runs when ${provider} reports ${trigger.triggerName.toLowerCase()}.`;
    }
    case "cron": {
      const simple = readSimpleCron(trigger.expression);
      if (simple && simple.weekday === "weekdays") return `Weekdays at ${localClock(simple.time)}.`;
      try {
        return cronstrue.toString(trigger.expression, {
          verbose: true,
          use24HourTimeFormat: false,
          trimHoursLeadingZero: true,
          throwExceptionOnParseError: true,
        });
      } catch {
        return `Cron · ${trigger.expression}`;
      }
    }
  }
}
