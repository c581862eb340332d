// Records the page and the back-end exchange that have no C++ record declaration of their own (the
// back-end builds or reads them field by field), and narrower views the page reads.
import * as R from "./records.gen";
import { Closed, Lit, Nullable, Obj, Opt } from "./schema";
import { Type as T } from "@sinclair/typebox";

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

// One live connection in the MCP server listing: the server's record with its secret values taken
// out, and the state of the connection.
export const McpServerListEntry = T.Object({
  ...R.McpServerConfig.properties,
  negotiated_protocol_version: T.String(),
  compatibility_tier: Lit("latest", "stable", "legacy", "best_effort"),
  compatibility_warning: T.Optional(T.String()),
  tool_count: T.Number(),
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
// What app_configure_provider takes: one action on one provider. An update changes only what it
// names (a blank type, name or address keeps the stored one); `url` stands in for a missing `base_url`;
// `custom_models`, when given, replaces the whole list.
export const ProviderActionInput = Closed({
  action: Lit("create", "update", "delete"),
  provider_id: Opt(T.String()),
  type: Opt(T.String()),
  name: Opt(T.String()),
  api_key: Opt(T.String()),
  base_url: Opt(T.String()),
  url: Opt(T.String()),
  custom_models: T.Optional(T.Array(Closed(R.ProviderCustomModelInput.properties))),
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
// Whether Data Protection can check prompts, and its service record (whose `last_error` says why not).
export const DataProtectionStatus = T.Object({ ready: T.Boolean(), service: Opt(R.ManagedServiceRecord) });

export const HttpHead = T.Object({
  status: T.Number(),
  statusText: T.String(),
  url: T.String(),
  headers: T.Array(T.Tuple([T.String(), T.String()])),
  rid: T.Number(),
});

export const NotificationPermission = Lit("granted", "denied", "prompt", "prompt-with-rationale", "unsupported");

// A JSON value the e-mail tool printed, passed on as it came (its text when it printed no JSON).
export const EmailToolOutput = T.Unknown();

// An account's direct route to a bot.
export const EmailDirectRoute = T.Object({
  id: T.String(),
  accountId: T.String(),
  botId: T.String(),
  allowedSenders: T.Array(T.String()),
  enabled: T.Boolean(),
});

// The attachments of one message, saved into a fresh folder.
export const EmailAttachmentDownload = T.Object({
  directory: T.String(),
  attachments: T.Array(T.Object({ name: T.String(), path: T.String(), sizeBytes: T.Number() })),
});

// What email_check_trigger takes: one check of a subscription's folder, after the messages the cursor
// of the last check has seen (none: this check only notes what is there).
export const EmailTriggerRequest = Closed({
  subscription: Closed({
    id: T.String(),
    triggerId: Opt(
      Lit(
        "new_email",
        "new_email_from",
        "subject_contains",
        "new_matching_email",
        "new_email_in_folder",
        "email_with_attachments",
      ),
    ),
    config: Closed({
      accountId: T.String(),
      folder: Opt(T.String()),
      sender: Opt(T.String()),
      subjectContains: Opt(T.String()),
      mustHaveAttachments: Opt(T.Boolean()),
    }),
  }),
  cursor: Opt(T.String()),
  maxEvents: Opt(T.Number()),
});
// One check of an e-mail trigger: the new matching messages as trigger events.
export const EmailTriggerHealth = T.Object({ status: T.String(), checkedAt: T.String(), message: T.String() });
export const EmailTriggerEvent = T.Object({
  providerId: T.Literal("email"),
  triggerId: T.String(),
  subscriptionId: T.String(),
  dedupeKey: T.String(),
  occurredAt: T.String(),
  title: T.String(),
  summary: T.String(),
  source: T.Object({ label: T.String() }),
  data: T.Object({
    accountId: T.String(),
    folder: T.String(),
    messageKey: T.String(),
    sender: T.String(),
    subject: T.String(),
    excerpt: T.String(),
    hasAttachments: T.Boolean(),
    untrusted: T.Boolean(),
  }),
});
export const EmailTriggerCheck = T.Object({
  events: T.Array(EmailTriggerEvent),
  nextCursor: T.Optional(T.String()),
  health: EmailTriggerHealth,
});

// Secret values by name (an MCP server's headers or environment, an extension's secrets).
export const SecretMap = T.Record(T.String(), T.String());

// An extension package's trust check.
export const ExtensionTrustReport = T.Object({
  trust: T.Object({ level: T.String(), reason: T.String() }),
  errors: T.Array(T.Object({ code: T.String(), path: T.String(), message: T.String() })),
});

// Semantic search: scores are null where not finite.
const Score = Nullable(T.Number());
export const MemorySearchHit = T.Object({ packId: T.String(), score: Score, distance: Score });
export const ExtensionSearchHit = T.Object({
  id: T.String(),
  collection: T.String(),
  title: Nullable(T.String()),
  score: Score,
  distance: Score,
  metadata: T.Unknown(),
});
export const MemoryIndexCounts = T.Object({
  reviewed: T.Number(),
  indexed: T.Number(),
  updated: T.Number(),
  skipped: T.Number(),
  deleted: T.Number(),
});
// One item of an extension's collection: a text with its id, and optionally a title, any JSON
// metadata and the times of its source.
export const ExtensionSemanticSearchItem = Closed({
  id: T.String(),
  text: T.String(),
  title: Opt(T.String()),
  metadata: T.Optional(T.Unknown()),
  createdAt: Opt(T.String()),
  updatedAt: Opt(T.String()),
});
export const UpsertSummary = T.Object({
  inserted: T.Number(),
  updated: T.Number(),
  skipped: T.Number(),
  deleted: T.Number(),
});
export const DeletedCount = T.Object({ deleted: T.Number() });
export const HistorySearchFreshness = T.Object({
  installed: T.Boolean(),
  indexReady: T.Boolean(),
  totalConversations: T.Number(),
  indexedConversations: T.Number(),
  pendingConversations: T.Number(),
  totalMessages: T.Number(),
  indexedMessages: T.Number(),
  pendingMessages: T.Number(),
  totalChunks: T.Number(),
  indexedChunks: T.Number(),
  pendingChunks: T.Number(),
  storedChunks: T.Number(),
  storedSources: T.Number(),
  lastIndexedAt: Nullable(T.String()),
  lastSourceUpdatedAt: Nullable(T.String()),
});

// The relay connection's state.
export const RelayStatus = T.Object({ status: T.String(), error: Nullable(T.String()) });

// What a SQL statement changed.
export const ExecuteResult = T.Object({ rowsAffected: T.Number(), lastInsertId: Nullable(T.Number()) });

// The local text classifier's verdict.
export const TextClassification = T.Object({
  runtime: T.Literal("onnx"),
  model: T.String(),
  bestCandidateId: Nullable(T.String()),
  confidence: Score,
  scores: T.Array(T.Object({ candidateId: T.String(), label: T.String(), score: Score })),
});

// Redacted text and the spans found.
export const RedactionResult = T.Object({
  redacted_text: T.String(),
  changed: T.Boolean(),
  spans: T.Array(T.Object({ label: T.String(), start: T.Number(), end: T.Number(), score: Score })),
  model: T.Object({ id: T.String(), variant: T.String() }),
});

// The answer of a managed service action, with the service's snapshot after it.
export const ManagedServiceActionResult = T.Object({
  ...R.ManagedServiceActionResult.properties,
  service: R.ManagedServiceRecord,
});
