// Scheduled tasks: triggers, jobs and dispatches, deliveries and the inbox, playbook schedules and runs.
// Other folders import tasks/ through this face; inside it, files import each other by path.

// <faces> generated: the names other folders import from this folder's files
export type { ScheduledJobArtifact } from "./artifact";
export { destinationLabel, sendingEmailAccounts } from "./delivery";
export type { ChannelRoute } from "./delivery";
export { describeTrigger, formatTaskTime } from "./describe";
export type { ScheduledJobDispatch } from "./dispatches";
export { draftFromInput, draftFromJob, draftToInput, emptyDraft } from "./editor";
export type { ScheduleMode, TaskDraft } from "./editor";
export { deliveryAttemptCounts, inAppInbox } from "./inbox";
export { PlaybookSchedules } from "./playbook-schedules";
export type { PlaybookSchedule } from "./playbook-schedules";
export type { JsonObject, ScheduledJob } from "./records";
export { mountTaskRuntime, requestedConversation, setTaskModelRuns, taskRuntime, taskSchedulesRouter } from "./runtime";
export { BUILTIN_STARTERS, orderStarters, saveScheduledTask, starterDraft } from "./save-task";
export {
  chooseAppTrigger,
  configFields,
  fieldValue,
  findProvider,
  pollingTriggers,
  withFieldValue,
} from "./trigger-form";
export type { ConfigField } from "./trigger-form";
export type { TriggerHealth } from "./trigger-subscriptions";
export { offeredTriggerProviders, providerKey } from "./triggers";
export type { TriggerProvider } from "./triggers";
export { sessionTurnRunner, toolsForRun } from "./turn-adapter";
// </faces>
