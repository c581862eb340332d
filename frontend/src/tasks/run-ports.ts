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

export interface ProcessorDeps {
  db: SqlRunner;
  now?: () => Date;
  newId?: () => string;
  conversations: RunConversations;
  // Configured model providers (ids).
  providerIds: () => string[] | Promise<string[]>;
  // One conversation turn; answers the assistant's text.
  runTurn?: (input: TaskTurnInput) => Promise<{ content: string }>;
  evaluatePermission?: PermissionEvaluator;
  // Live data sources: the built-in web fetch and MCP tools.
  sources?: {
    available(serverId: string, toolName: string): boolean | Promise<boolean>;
    execute(serverId: string, toolName: string, args: JsonObject): Promise<SourceResult>;
  };
  deliver: (input: {
    job: ScheduledJob;
    dispatch: ScheduledJobDispatch;
    artifact: ScheduledJobArtifact;
  }) => Promise<Array<{ status: string; error?: string }> | null>;
  runExtensionCommand?: (extensionId: string, command: string, arg: JsonObject) => Promise<unknown>;
  // Pulse brief refresh and Playbook runs come from their own features when present.
  refreshPulse?: () => Promise<void>;
  runPlaybook?: (input: {
    job: ScheduledJob;
    dispatch: ScheduledJobDispatch;
    eventContext: string;
  }) => Promise<ScheduledJobArtifact>;
  // User-interface reloads after a run (errors ignored).
  onRunSettled?: (info: { dispatchId: string; artifactCreated: boolean }) => void | Promise<void>;
}
export class RunFailure extends Error {}
