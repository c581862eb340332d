// What a scheduled run needs from the rest of the application (conversations, turns, live
// sources, delivery, extensions), and the failure a run's step throws: its message becomes the
// run's error.
import type { SqlRunner } from "../db";
import type { ScheduledJobArtifact } from "./artifact";
import type { ScheduledJobDispatch } from "./dispatches";
import type { JsonObject, ScheduledJob } from "./records";
import type { PermissionAnswer, PermissionEvaluator, PermissionRequest } from "./run-permissions";

export interface RunConversations {
  create(
    id: string,
    fields: { title: string; providerId: string | null; model: string | null; workspacePath: string | null },
  ): Promise<void>;
  addMessage(m: {
    conversationId: string;
    role: "user" | "assistant";
    content: string;
    metadata?: JsonObject | null;
  }): Promise<void>;
  touch(id: string): Promise<void>;
}

export interface TaskTurnInput {
  conversationId: string;
  providerId: string;
  model: string;
  workspacePath: string | null;
  content: string;
  persistedUserContent: string;
  memoryOwners: Array<{ ownerType: string; ownerId: string }>;
  allowShellAccess: boolean;
  allowWebAccess: boolean;
  allowWebSearch: boolean;
  dataProtectionEnabled: boolean;
  // Tool outputs pass the redaction; when absent, data-protected runs follow the global setting.
  dataProtectionToolOutputsEnabled?: boolean;
  requestPermission: (req: PermissionRequest) => Promise<PermissionAnswer>;
}

export interface SourceResult {
  content: string;
  isError: boolean;
}

// What the processor runs on, by what each part is.
export interface ProcessorDeps {
  store: RunStore;
  conversations: RunConversations;
  models: RunModels;
  outcomes: RunOutcomes;
  features?: RunFeatures;
}

// The store runs are kept in, and the clock and ids they take.
export interface RunStore {
  db: SqlRunner;
  now?: () => Date;
  newId?: () => string;
}

// The model runs of prompt tasks, reminders with context and watchers.
export interface RunModels {
  // Configured model providers (ids).
  providerIds: () => string[] | Promise<string[]>;
  // One conversation turn; answers the assistant's text.
  runTurn?: (input: TaskTurnInput) => Promise<{ content: string }>;
  evaluatePermission?: PermissionEvaluator;
}

// Where a run's artifact goes, and who hears that a run settled.
export interface RunOutcomes {
  deliver: (input: {
    job: ScheduledJob;
    dispatch: ScheduledJobDispatch;
    artifact: ScheduledJobArtifact;
  }) => Promise<Array<{ status: string; error?: string }> | null>;
  // User-interface reloads after a run (errors ignored).
  onRunSettled?: (info: { dispatchId: string; artifactCreated: boolean }) => void | Promise<void>;
}

// What other features lend the runs when present: live data sources, extension commands, the
// Pulse brief and Playbook runs.
export interface RunFeatures {
  // Live data sources: the built-in web fetch and MCP tools.
  sources?: {
    available(serverId: string, toolName: string): boolean | Promise<boolean>;
    execute(serverId: string, toolName: string, args: JsonObject): Promise<SourceResult>;
  };
  runExtensionCommand?: (extensionId: string, command: string, arg: JsonObject) => Promise<unknown>;
  refreshPulse?: () => Promise<void>;
  runPlaybook?: (input: {
    job: ScheduledJob;
    dispatch: ScheduledJobDispatch;
    eventContext: string;
  }) => Promise<ScheduledJobArtifact>;
}

// What the task runtime's caller may put in place of the window's own parts.
export interface TaskRunPorts {
  conversations?: RunConversations;
  models?: Partial<RunModels>;
  outcomes?: Partial<RunOutcomes>;
  features?: RunFeatures;
}

export class RunFailure extends Error {}
