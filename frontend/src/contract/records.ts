// Records the page and the back-end exchange that have no C++ record declaration of their own (the
// back-end builds them field by field), and narrower views the page reads.
import * as R from "./records.gen";
import { Lit, Nullable, Obj, Opt, T } from "./schema";

// One MCP tool as the back-end lists it.
export const McpToolDef = T.Object({
  name: T.String(),
  description: Opt(T.String()),
  inputSchema: Opt(Obj),
});

// The result of one MCP tool call.
export const McpToolResult = T.Object({
  content: T.Array(Obj),
  is_error: T.Boolean(),
  structured_content: Nullable(T.Unknown()),
});

// What a command with a shell-like result answers: a JSON object carried as text.
export const CommandOutput = T.String();

// A model provider as the back-end lists it.
export const ProviderCustomModel = T.Object({
  id: T.String(),
  provider_id: T.String(),
  model_id: T.String(),
  display_name: Nullable(T.String()),
  capabilities: T.Unknown(),
  metadata: T.Unknown(),
  created_at: T.String(),
  updated_at: T.String(),
});
export const ProviderSnapshot = T.Object({
  id: T.String(),
  name: T.String(),
  type: T.String(),
  base_url: Nullable(T.String()),
  has_api_key: T.Boolean(),
  api_key_preview: Nullable(T.String()),
  custom_models: T.Array(ProviderCustomModel),
  conversation_count: T.Number(),
  bot_count: T.Number(),
  created_at: T.String(),
});
// What a provider action answers: the provider's snapshot, or {deleted, id, name} for a deletion.
export const ProviderActionResult = T.Object({ id: T.String(), name: T.String() });

// What an install or removal of a managed MCP server answers.
export const McpInstallResult = T.Object({ success: T.Boolean(), output: T.String(), server: Opt(R.McpServerConfig) });

// The e-mail service's state.
export const EmailAccount = T.Object({
  id: T.String(),
  address: T.String(),
  displayName: Nullable(T.String()),
  provider: T.String(),
  authKind: T.String(),
  capabilities: T.Array(Lit("send", "read", "watch")),
  connection: Lit("ready", "checking", "needs_attention", "disabled"),
  lastCheckedAt: Nullable(T.String()),
  issue: Nullable(T.Object({ code: T.String(), message: T.String() })),
  settings: R.EmailProviderConfig,
});
export const EmailServiceStatus = T.Object({
  supported: T.Boolean(),
  installed: T.Boolean(),
  version: Nullable(T.String()),
  updateAvailable: T.Boolean(),
  watcher: T.Unknown(),
  accounts: T.Array(EmailAccount),
  statusMessage: T.String(),
});

// What a send or a reply answers.
export const EmailSendResult = T.Object({
  status: Lit("sent", "duplicate"),
  messageId: Nullable(T.String()),
  acceptedRecipients: T.Array(T.String()),
  rejectedRecipients: T.Array(T.String()),
});

// A workspace's permission policy file: its text, or why it is not used.
export const WorkspacePolicyFile = T.Union([
  T.Object({ status: T.Literal("missing") }),
  T.Object({ status: T.Literal("rejected"), reason: T.String() }),
  T.Object({ status: T.Literal("loaded"), contents: T.String() }),
]);

// A workspace path's state.
export const PathStatus = T.Object({ exists: T.Boolean(), isDirectory: T.Boolean() });

// One change row of the sync queue or snapshot.
export const ChangeRecord = T.Object({
  recordKey: T.String(),
  table: T.String(),
  pk: Obj,
  op: Lit("upsert", "delete"),
  rowVersion: T.Number(),
  changedAt: T.String(),
  row: Nullable(Obj),
});

// The database preparation report.
export const PrepareReport = Obj;

// A SQL session.
export const SqlSession = T.Object({ sessionId: T.String() });

// The data protection service's state.
export const DataProtectionStatus = T.Object({ ready: T.Boolean(), service: Opt(T.Unknown()) });

export const HttpHead = T.Object({
  status: T.Number(),
  statusText: T.String(),
  url: T.String(),
  headers: T.Array(T.Tuple([T.String(), T.String()])),
  rid: T.Number(),
});

export const NotificationPermission = Lit("granted", "denied", "prompt", "prompt-with-rationale", "unsupported");

// The answer of a local zero-shot classification: the best candidate, its confidence and every score.
export const ManagedLocalTextClassification = T.Object({
  runtime: Lit("onnx"),
  model: T.String(),
  bestCandidateId: Nullable(T.String()),
  confidence: Nullable(T.Number()),
  scores: T.Array(T.Object({ candidateId: T.String(), label: T.String(), score: Nullable(T.Number()) })),
});

// The answer of a managed service action, with the service's snapshot after it.
export const ManagedServiceActionResult = T.Object({ ...R.ManagedServiceActionResult.properties, service: R.ManagedServiceRecord });
