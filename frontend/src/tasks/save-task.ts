// Saving a task from the Tasks view or an agent tool: checks, the stored payload and policy, and
// the job with its destinations in one transaction.
import type { SqlRunner } from "../db";
import {
  DeliveryStore,
  validateDestination,
  type ChannelRoute,
  type Destination,
  type DestinationKind,
} from "./delivery";
import { ScheduledJobStore, type JobStoreOptions } from "./jobs";
import {
  BUILTIN_SOURCE_SERVER_ID,
  BUILTIN_WEB_FETCH_TOOL,
  describeLiveSource,
  normalizePayload,
  shapeTrigger,
  type JsonObject,
  type ScheduledJob,
  type TaskType,
} from "./records";

export interface TaskInput {
  id?: string;
  taskType: TaskType;
  label: string;
  trigger: unknown;
  destinations?: Array<Partial<Destination> & { kind: DestinationKind }>;
  [field: string]: unknown;
}

export interface SaveContext {
  existingTask?: ScheduledJob | null;
  providerId?: string;
  model?: string;
  // The live sources offered now (MCP tools); the built-in web fetch is always there.
  sourceAvailable?: (serverId: string, toolName: string) => boolean;
  routes?: ChannelRoute[];
  tools?: Array<{ serverId: string; toolName: string }>;
}

export class TaskSaveError extends Error {}

export function assertSourceAvailable(
  serverId: string,
  toolName: string,
  available?: (s: string, t: string) => boolean,
): void {
  const builtin = serverId === BUILTIN_SOURCE_SERVER_ID;
  const ok = builtin ? toolName === BUILTIN_WEB_FETCH_TOOL : available ? available(serverId, toolName) : true;
  if (!ok) {
    throw new TaskSaveError(
      `The live data source "${describeLiveSource(serverId, toolName)}" is not currently available.${builtin ? "" : " Reconnect it before this task can run."}`,
    );
  }
}

export function taskPolicy(triggerKind: string, dataProtectionEnabled: boolean): JsonObject {
  const eventDriven = triggerKind === "folder.changed" || triggerKind === "extension.trigger";
  return {
    dataProtectionEnabled,
    ...(eventDriven ? { maxRunsPerHour: 20 } : {}),
    maxConcurrentRuns: 1,
    suppressSelfTriggeredRuns: triggerKind === "folder.changed",
    writePolicy: "never",
    notifyOnFailure: true,
    notifyOnSuccess: false,
  };
}

const blank = (v: unknown) => typeof v !== "string" || !v.trim();

export function checkTaskInput(input: TaskInput, ctx: SaveContext): void {
  for (const d of input.destinations ?? [])
    validateDestination({ kind: d.kind, config: d.config ?? {}, enabled: d.enabled !== false }, ctx);
  if (blank(input.label)) throw new TaskSaveError("Scheduled tasks need a label.");
  const t = (input.trigger ?? {}) as JsonObject;
  if (t.kind === "folder.changed") {
    if (blank(t.folderPath)) throw new TaskSaveError("Folder change tasks need a folder.");
    if (!Array.isArray(t.include) || !t.include.some((p) => !blank(p)))
      throw new TaskSaveError("Folder change tasks need at least one file pattern.");
    if (Array.isArray(t.changeKinds) && t.changeKinds.length === 0)
      throw new TaskSaveError("Choose at least one change type.");
  }
  if (t.kind === "extension.trigger" && [t.subscriptionId, t.extensionId, t.providerId, t.triggerId].some(blank)) {
    throw new TaskSaveError("Choose a connected app trigger.");
  }
  switch (input.taskType) {
    case "prompt":
      if (blank(input.prompt)) throw new TaskSaveError("Prompt tasks need a non-empty prompt.");
      break;
    case "reminder":
      if (blank(input.message)) throw new TaskSaveError("Reminders need a non-empty message.");
      if (input.reminderMode === "source") {
        if (blank(input.contextSourceServerId) || blank(input.contextSourceToolName)) {
          throw new TaskSaveError("Source reminders need both a context source server and tool.");
        }
        assertSourceAvailable(
          String(input.contextSourceServerId).trim(),
          String(input.contextSourceToolName).trim(),
          ctx.sourceAvailable,
        );
      }
      break;
    case "extension":
      if (blank(input.extensionId) || blank(input.command)) throw new TaskSaveError("Choose an extension action.");
      break;
    case "watcher":
      if (blank(input.sourceServerId) || blank(input.sourceToolName))
        throw new TaskSaveError("Watchers need both sourceServerId and sourceToolName.");
      assertSourceAvailable(
        String(input.sourceServerId).trim(),
        String(input.sourceToolName).trim(),
        ctx.sourceAvailable,
      );
      break;
  }
}

export function buildTaskPayload(input: TaskInput, ctx: SaveContext): JsonObject {
  const raw: JsonObject = { ...input, taskType: input.taskType };
  delete raw.id;
  delete raw.label;
  delete raw.trigger;
  delete raw.destinations;
  const needsModel =
    input.taskType === "prompt" ||
    input.taskType === "watcher" ||
    (input.taskType === "reminder" && normalizePayload("prompt", raw).reminderMode !== "plain");
  if (needsModel) {
    const old = ctx.existingTask?.payload ?? {};
    const providerId =
      (typeof input.providerId === "string" && input.providerId.trim()) ||
      (typeof old.providerId === "string" && old.providerId) ||
      ctx.providerId ||
      "";
    const model =
      (typeof input.model === "string" && input.model.trim()) ||
      (typeof old.model === "string" && old.model) ||
      ctx.model ||
      "";
    if (!providerId || !model) throw new TaskSaveError("Choose a provider and model before saving this task.");
    raw.providerId = providerId;
    raw.model = model;
  }
  if (input.taskType === "prompt" && input.allowWebSearch === true) raw.allowWebAccess = true;
  if (input.taskType === "extension" && blank(input.commandTitle)) raw.commandTitle = input.label.trim();
  return normalizePayload("prompt", raw);
}

export async function saveScheduledTask(
  db: SqlRunner & { transaction: <T>(body: (tx: SqlRunner) => Promise<T>) => Promise<T> },
  input: TaskInput,
  ctx: SaveContext = {},
  opts: JobStoreOptions = {},
): Promise<{ job: ScheduledJob; destinations: Destination[] }> {
  checkTaskInput(input, ctx);
  const payload = buildTaskPayload(input, ctx);
  const trigger = shapeTrigger(input.trigger);
  const { notify, ...storeOpts } = opts;
  const result = await db.transaction(async (tx) => {
    const jobs = new ScheduledJobStore(tx, storeOpts);
    const job = await jobs.saveScheduledJob({
      id: input.id ?? ctx.existingTask?.id,
      label: input.label,
      jobKind: "prompt",
      resourceKind: "task",
      resourceId: null,
      trigger,
      payload,
      policy: taskPolicy(trigger.kind, payload.dataProtectionEnabled === true),
      state: ctx.existingTask?.state ?? {},
      enabled: ctx.existingTask ? ctx.existingTask.enabled : true,
    });
    const destinations = await new DeliveryStore(tx, storeOpts).replace(
      job.id,
      input.destinations ?? [{ kind: "in_app" }],
      ctx,
    );
    return { job, destinations };
  });
  await notify?.(result.job).catch(() => {});
  return result;
}

// ---- starters ----

export interface TaskStarter {
  id: string;
  title: string;
  taskType: TaskType;
  description: string;
  trigger: { kind: "cron"; expression: string } | { kind: "once"; minutesFromNow: number };
  suggestedWithWorkspace?: boolean;
  fields: JsonObject;
  source?: "builtin" | "extension";
}

const off = { allowShellAccess: false, allowWebAccess: false, allowWebSearch: false };
const web = { allowShellAccess: false, allowWebAccess: true, allowWebSearch: true };
const cron = (expression: string) => ({ kind: "cron" as const, expression });
const agent = (message: string, details: string, agentInstructions: string, flags: JsonObject) => ({
  reminderMode: "agent",
  message,
  details,
  agentInstructions,
  ...flags,
});
const watch = (watchInstructions: string) => ({ watchInstructions });

export const BUILTIN_STARTERS: TaskStarter[] = [
  {
    id: "morning-brief",
    title: "Morning Brief",
    taskType: "prompt",
    trigger: cron("0 7 * * *"),
    suggestedWithWorkspace: true,
    description: "Start the day with a concise AI-written brief that helps you focus on what matters first.",
    fields: {
      ...web,
      prompt:
        "Create a short morning brief for me. Prioritize what deserves attention today, call out anything likely to derail me, and end with the next two moves that matter most.",
    },
  },
  {
    id: "meeting-reminder",
    title: "Meeting Reminder",
    taskType: "reminder",
    trigger: { kind: "once", minutesFromNow: 60 },
    description: "Prefill a one-time reminder that nudges you at the right moment before something important.",
    fields: {
      reminderMode: "plain",
      message: "Leave now for the meeting.",
      details: "Add the context, links, and names that should show up with the reminder.",
    },
  },
  {
    id: "countdown-reminder",
    title: "Countdown Reminder",
    taskType: "reminder",
    trigger: cron("*/15 * * * *"),
    description:
      "Use a repeating reminder for short countdowns, prep windows, or recurring nudges until you turn it off.",
    fields: {
      reminderMode: "plain",
      message: "Check whether it is time to leave yet.",
      details: "Use this for repeating nudges, then pause or delete it once you are done.",
    },
  },
  {
    id: "new-items-watcher",
    title: "New Items Watcher",
    taskType: "watcher",
    trigger: cron("*/30 * * * *"),
    description:
      "Watch one live source and only send an update when something changed since the last successful check.",
    fields: watch(
      "Keep the update short. Only mention items that are new since the last successful check and include a one-line TL;DR for each one.",
    ),
  },
  {
    id: "standup-prep",
    title: "Standup Prep",
    taskType: "reminder",
    trigger: cron("55 8 * * 1-5"),
    suggestedWithWorkspace: true,
    description: "Gather task changes, blockers, and notes before standup so you know exactly what to say.",
    fields: agent(
      "Prep me for standup.",
      "I want the changes, blockers, and the one thing I should say first.",
      "Use connected task apps, notes, and messages if they are available. Gather what changed since yesterday, spot blockers, and prepare a concise standup-ready reminder with wins, risks, and the one thing I should say first.",
      off,
    ),
  },
  {
    id: "meeting-brief",
    title: "Meeting Brief",
    taskType: "reminder",
    trigger: { kind: "once", minutesFromNow: 30 },
    description: "Right before a meeting, pull together the people, context, and questions you should walk in with.",
    fields: agent(
      "Prep me for this meeting.",
      "Bring forward the latest notes, action items, and anything that changed recently.",
      "Gather fresh context from connected notes, messages, calendar details, and relevant web pages if they help. Summarize the people, open questions, recent developments, and the two points I should remember most.",
      web,
    ),
  },
  {
    id: "inbox-follow-up-nudge",
    title: "Inbox Follow-Up Nudge",
    taskType: "reminder",
    trigger: cron("0 16 * * 1-5"),
    suggestedWithWorkspace: true,
    description: "Scan for threads that are waiting on you and surface the follow-ups that actually matter.",
    fields: agent(
      "Show me who is waiting on me.",
      "I want a short follow-up list, not a big recap.",
      "Look for threads, emails, messages, or notes that appear to be waiting on my reply or decision. Prioritize by urgency and give me the shortest useful follow-up list.",
      off,
    ),
  },
  {
    id: "end-of-day-shutdown",
    title: "End-of-Day Shutdown",
    taskType: "prompt",
    trigger: cron("30 17 * * 1-5"),
    suggestedWithWorkspace: true,
    description: "Close the day with a compact AI-written shutdown note so tomorrow starts cleaner.",
    fields: {
      ...off,
      prompt:
        "Write a compact end-of-day shutdown note. Summarize what got done, what is still open, what looks blocked, and the first thing I should do tomorrow. Keep it short and action-first.",
    },
  },
  {
    id: "weekly-review",
    title: "Weekly Review",
    taskType: "prompt",
    trigger: cron("30 16 * * 5"),
    suggestedWithWorkspace: true,
    description:
      "End the week with a sharp review that surfaces what moved, what slipped, and what should lead next week.",
    fields: {
      ...off,
      prompt:
        "Write a weekly review for me. Highlight what moved, what slipped, what deserves attention next week, and the one or two priorities that should lead Monday. Keep it concise and concrete.",
    },
  },
  {
    id: "before-you-leave",
    title: "Before You Leave",
    taskType: "reminder",
    trigger: cron("15 7 * * 1-5"),
    description: "Check traffic, transit, and weather before you head out.",
    fields: agent(
      "Should I leave yet?",
      "Check what might change my timing.",
      "Use web and any connected calendar or travel tools if they help. Check traffic, transit, weather, and upcoming commitments, then tell me if I should leave now, soon, or later and why.",
      { allowShellAccess: false, allowWebAccess: true, allowWebSearch: false },
    ),
  },
  {
    id: "dinner-plan-helper",
    title: "Dinner Plan Helper",
    taskType: "reminder",
    trigger: cron("30 16 * * *"),
    description: "Turn whatever context is available into a realistic dinner decision for tonight.",
    fields: agent(
      "Help me decide dinner.",
      "I want the easiest good option for tonight.",
      "Use connected notes, grocery lists, messages, calendar hints, and web pages if they help. Suggest the simplest dinner plan for tonight, including whether I should cook, order, or pick something up.",
      web,
    ),
  },
  {
    id: "tomorrow-check",
    title: "Tomorrow Check",
    taskType: "reminder",
    trigger: cron("30 20 * * *"),
    description: "Look ahead to tomorrow and surface what needs attention before you go offline.",
    fields: agent(
      "Prep me for tomorrow.",
      "I want a quick look ahead, not a huge briefing.",
      "Review tomorrow's commitments, likely prep work, and anything time-sensitive. Give me a short reminder that surfaces conflicts, deadlines, and what I should set out or decide tonight.",
      off,
    ),
  },
  {
    id: "money-check-in",
    title: "Money Check-In",
    taskType: "reminder",
    trigger: cron("0 9 * * 1"),
    description: "Use a weekly finance nudge to surface bills, renewals, and anything you should not forget.",
    fields: agent(
      "What money admin should I handle this week?",
      "Focus on bills, renewals, and anything time-sensitive.",
      "Use connected finance notes, subscriptions, reminders, emails, or web pages if they help. Surface upcoming bills, renewals, or deadlines and tell me what needs attention first.",
      web,
    ),
  },
  {
    id: "subscription-renewal-check",
    title: "Subscription Renewal Check",
    taskType: "reminder",
    trigger: cron("0 10 * * 1"),
    description: "Look for upcoming renewals and quiet recurring charges before they surprise you.",
    fields: agent(
      "Check what is about to renew.",
      "I only want renewals or trials I might want to cancel or change.",
      "Look for subscriptions, trials, upcoming renewals, or quiet recurring charges in my connected tools or relevant web pages. Give me a concise reminder with what is renewing soon and whether I should keep, cancel, or review it.",
      web,
    ),
  },
  {
    id: "weekend-plan",
    title: "Weekend Plan",
    taskType: "reminder",
    trigger: cron("0 15 * * 5"),
    description: "Turn errands, commitments, and ideas into a realistic weekend plan before Friday slips away.",
    fields: agent(
      "Prep my weekend.",
      "I want a realistic plan, not a giant wish list.",
      "Use upcoming calendar items, reminders, notes, messages, and relevant local or web context if it helps. Suggest a short weekend plan that balances errands, recovery, and anything time-sensitive.",
      web,
    ),
  },
  {
    id: "market-open-brief",
    title: "Market Open Brief",
    taskType: "reminder",
    trigger: cron("45 8 * * 1-5"),
    description: "Bring together the few morning stories most likely to matter before the open.",
    fields: agent(
      "Brief me before market open.",
      "Focus on what actually matters this morning.",
      "Use web search and relevant web pages to find today's major market-moving news. Summarize the few items most likely to matter at the open, why they matter, and what changed since yesterday.",
      web,
    ),
  },
  {
    id: "research-radar",
    title: "Research Radar",
    taskType: "reminder",
    trigger: cron("0 14 * * 1-5"),
    description:
      "Turn a repeating reminder into a lightweight research scout that checks what moved on a topic you care about.",
    fields: agent(
      "Catch me up on this topic.",
      "Keep it tight and signal-heavy.",
      "Use web search and relevant sources to find what's new on the topic I care about. Summarize the biggest developments, what changed recently, and where I should dig deeper next.",
      web,
    ),
  },
  {
    id: "price-drop-watcher",
    title: "Price Drop Watcher",
    taskType: "watcher",
    trigger: cron("0 */6 * * *"),
    description: "Watch a product page, feed, or deal source and only tell me when the price meaningfully changes.",
    fields: watch(
      "Only tell me when the tracked item's price meaningfully changes or drops below my target. Include the new price and why it matters.",
    ),
  },
  {
    id: "delivery-tracker",
    title: "Delivery Tracker",
    taskType: "watcher",
    trigger: cron("0 */2 * * *"),
    description: "Track a package, shipment, or delivery page and only notify me when the status actually changes.",
    fields: watch(
      "Only tell me when the delivery status changes, the package is delayed, or it is out for delivery. Keep the update short.",
    ),
  },
  {
    id: "important-mentions-watcher",
    title: "Important Mentions Watcher",
    taskType: "watcher",
    trigger: cron("*/30 * * * *"),
    description:
      "Watch one source for your name, company, or tracked keywords and only interrupt you when something important appears.",
    fields: watch(
      "Only alert me when my name, company, or tracked keywords show up somewhere important. Include where it appeared and why it matters.",
    ),
  },
];

// Extension starters, then built-in ones; with a workspace, those suggested with one lead.
export function orderStarters(builtin: TaskStarter[], extension: TaskStarter[], hasWorkspace: boolean): TaskStarter[] {
  if (!hasWorkspace) return [...extension, ...builtin];
  const w = (s: TaskStarter) => s.suggestedWithWorkspace === true;
  return [
    ...extension.filter(w),
    ...builtin.filter(w),
    ...extension.filter((s) => !w(s)),
    ...builtin.filter((s) => !w(s)),
  ];
}

// The editor draft a starter prefills (nothing is saved).
export function starterDraft(s: TaskStarter, now: Date): TaskInput {
  const trigger =
    s.trigger.kind === "once"
      ? { kind: "once", runAt: new Date(now.getTime() + s.trigger.minutesFromNow * 60_000).toISOString() }
      : { kind: "cron", expression: s.trigger.expression };
  return { taskType: s.taskType, label: s.title, trigger, ...s.fields };
}
