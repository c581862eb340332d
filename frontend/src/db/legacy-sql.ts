// The SQL of the early releases' upgrade steps: each version's statements as those releases ran
// them, toward the schema the back-end's own migrations start from (version 68). The steps with
// logic of their own (renames, rebuilds, repairs) are in `legacy.ts` and use the table texts here.
//
// A table's columns keep the order in which the releases added them: a column that came later is
// added with ALTER TABLE ... ADD COLUMN, so that the file ends with the column order of a fresh
// database. Table texts are written exactly as the back-end's fresh-install schema writes them.

const NOW = "(strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))";

// ---- tables that later steps create again or repair ----

export const SESSIONS_TABLE = `CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('chat', 'bot')),
  bot_id TEXT REFERENCES bots(id) ON DELETE SET NULL,
  scope_key TEXT,
  status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'archived')),
  state_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL DEFAULT ${NOW},
  updated_at TEXT NOT NULL DEFAULT ${NOW},
  last_used_at TEXT NOT NULL DEFAULT ${NOW},
  archived_at TEXT
)`;
export const SESSIONS_BOT_STATUS_INDEX =
  "CREATE INDEX IF NOT EXISTS idx_sessions_bot_status ON sessions (bot_id, status)";
export const CONVERSATIONS_SESSION_INDEX =
  "CREATE UNIQUE INDEX IF NOT EXISTS idx_conversations_session_id ON conversations (session_id) WHERE session_id IS NOT NULL";
export const SESSIONS_ONE_ACTIVE_SCOPE_INDEX =
  "CREATE UNIQUE INDEX IF NOT EXISTS idx_sessions_one_active_scope ON sessions (bot_id, scope_key) WHERE bot_id IS NOT NULL AND scope_key IS NOT NULL AND status = 'active'";
export const CONVERSATIONS_SESSION_COLUMN = "TEXT REFERENCES sessions(id)";

// Destinations and delivery attempts as version 33 rebuilt them (the attempts' statuses gain
// 'queued' at version 43).
export const DESTINATIONS_V33 = `CREATE TABLE scheduled_job_destinations (
  id TEXT PRIMARY KEY,
  job_id TEXT NOT NULL REFERENCES scheduled_jobs(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('in_app', 'desktop_notification', 'channel', 'mcp_tool')),
  config_json TEXT NOT NULL DEFAULT '{}',
  enabled INTEGER NOT NULL DEFAULT 1,
  position INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT ${NOW},
  updated_at TEXT NOT NULL DEFAULT ${NOW}
)`;
const attemptsTable = (statuses: string) => `CREATE TABLE scheduled_job_delivery_attempts (
  id TEXT PRIMARY KEY,
  dispatch_id TEXT NOT NULL REFERENCES scheduled_job_dispatches(id) ON DELETE CASCADE,
  destination_id TEXT NOT NULL REFERENCES scheduled_job_destinations(id) ON DELETE CASCADE,
  destination_kind TEXT NOT NULL CHECK (destination_kind IN ('in_app', 'desktop_notification', 'channel', 'mcp_tool')),
  status TEXT NOT NULL CHECK (status IN (${statuses})),
  error TEXT,
  response_json TEXT,
  delivered_at TEXT,
  created_at TEXT NOT NULL DEFAULT ${NOW}
)`;
export const ATTEMPTS_V33 = attemptsTable("'delivered', 'failed', 'skipped'");
export const ATTEMPTS_V43 = attemptsTable("'queued', 'delivered', 'failed', 'skipped'");
export const DESTINATIONS_JOB_INDEX =
  "CREATE INDEX idx_scheduled_job_destinations_job ON scheduled_job_destinations (job_id, position, created_at ASC)";
export const ATTEMPTS_INDEXES = [
  "CREATE INDEX idx_scheduled_job_delivery_attempts_dispatch ON scheduled_job_delivery_attempts (dispatch_id, created_at DESC)",
  "CREATE INDEX idx_scheduled_job_delivery_attempts_destination ON scheduled_job_delivery_attempts (destination_id, created_at DESC)",
];

export const CHANNEL_PRESETS_TABLE = `CREATE TABLE IF NOT EXISTS channel_presets (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  channel_id TEXT NOT NULL REFERENCES channels(id) ON DELETE CASCADE,
  platform TEXT NOT NULL,
  address TEXT NOT NULL,
  trigger_word TEXT,
  created_at TEXT NOT NULL DEFAULT ${NOW},
  updated_at TEXT NOT NULL DEFAULT ${NOW}
)`;
export const CHANNEL_PRESETS_INDEXES = [
  "CREATE INDEX IF NOT EXISTS idx_channel_presets_channel ON channel_presets (channel_id)",
  "CREATE INDEX IF NOT EXISTS idx_channel_presets_platform ON channel_presets (platform)",
];
export const CHANNEL_PRESET_SENDER_GROUPS_TABLE = `CREATE TABLE IF NOT EXISTS channel_preset_sender_groups (
  preset_id TEXT NOT NULL REFERENCES channel_presets(id) ON DELETE CASCADE,
  sender_group_id TEXT NOT NULL REFERENCES sender_groups(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL DEFAULT ${NOW},
  PRIMARY KEY (preset_id, sender_group_id)
)`;

// Providers and their hand-added models as version 37 rebuilt them ('mlx', one row per model).
export const PROVIDERS_V37 = `CREATE TABLE providers (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  type TEXT NOT NULL CHECK (type IN ('anthropic','openai','openrouter','ollama','mlx')),
  api_key TEXT,
  base_url TEXT,
  created_at TEXT NOT NULL DEFAULT ${NOW},
  sort_order INTEGER NOT NULL DEFAULT 0,
  hidden INTEGER NOT NULL DEFAULT 0
)`;
export const PROVIDER_CUSTOM_MODELS_V37 = `CREATE TABLE provider_custom_models (
  id TEXT PRIMARY KEY,
  provider_id TEXT NOT NULL REFERENCES providers(id) ON DELETE CASCADE,
  model_id TEXT NOT NULL,
  display_name TEXT,
  capabilities_json TEXT,
  metadata_json TEXT,
  created_at TEXT NOT NULL DEFAULT ${NOW},
  updated_at TEXT NOT NULL DEFAULT ${NOW},
  UNIQUE (provider_id, model_id)
)`;

// Scheduled jobs and their dispatches with the trigger-platform columns (version 68).
export const SCHEDULED_JOBS_V68 = (name: string) => `CREATE TABLE ${name} (
  id TEXT PRIMARY KEY,
  label TEXT NOT NULL,
  job_kind TEXT NOT NULL CHECK (job_kind IN ('playbook', 'prompt')),
  resource_kind TEXT,
  resource_id TEXT,
  trigger_kind TEXT NOT NULL CHECK (trigger_kind IN ('manual', 'cron', 'once', 'folder.changed')),
  cron_expression TEXT,
  run_at TEXT,
  timezone TEXT,
  trigger_json TEXT,
  payload_json TEXT NOT NULL DEFAULT '{}',
  policy_json TEXT NOT NULL DEFAULT '{}',
  state_json TEXT NOT NULL DEFAULT '{}',
  enabled INTEGER NOT NULL DEFAULT 1,
  last_run_at TEXT,
  next_run_at TEXT,
  last_error TEXT,
  created_at TEXT NOT NULL DEFAULT ${NOW},
  updated_at TEXT NOT NULL DEFAULT ${NOW},
  CHECK (
    (trigger_kind = 'cron' AND cron_expression IS NOT NULL AND run_at IS NULL)
    OR (trigger_kind = 'once' AND run_at IS NOT NULL AND cron_expression IS NULL)
    OR (trigger_kind IN ('manual', 'folder.changed') AND cron_expression IS NULL AND run_at IS NULL)
  )
)`;
export const SCHEDULED_JOB_DISPATCHES_V68 = (name: string) => `CREATE TABLE ${name} (
  id TEXT PRIMARY KEY,
  job_id TEXT NOT NULL REFERENCES scheduled_jobs(id) ON DELETE CASCADE,
  label TEXT NOT NULL,
  job_kind TEXT NOT NULL CHECK (job_kind IN ('playbook', 'prompt')),
  resource_kind TEXT,
  resource_id TEXT,
  payload_json TEXT NOT NULL DEFAULT '{}',
  result_json TEXT,
  origin_kind TEXT NOT NULL DEFAULT 'scheduled',
  trigger_kind TEXT,
  trigger_event_json TEXT,
  summary TEXT,
  scheduled_for TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'running', 'completed', 'failed', 'cancelled')),
  attempt_count INTEGER NOT NULL DEFAULT 0,
  claimed_at TEXT,
  completed_at TEXT,
  error TEXT,
  created_at TEXT NOT NULL DEFAULT ${NOW},
  updated_at TEXT NOT NULL DEFAULT ${NOW}
)`;
export const SCHEDULED_JOBS_INDEXES = [
  "CREATE INDEX IF NOT EXISTS idx_scheduled_jobs_next_run ON scheduled_jobs (enabled, next_run_at)",
  "CREATE INDEX IF NOT EXISTS idx_scheduled_jobs_resource ON scheduled_jobs (resource_kind, resource_id, created_at DESC)",
];
export const SCHEDULED_JOB_DISPATCHES_INDEXES = [
  "CREATE UNIQUE INDEX IF NOT EXISTS idx_scheduled_job_dispatches_job_slot ON scheduled_job_dispatches (job_id, scheduled_for)",
  "CREATE INDEX IF NOT EXISTS idx_scheduled_job_dispatches_status_scheduled ON scheduled_job_dispatches (status, scheduled_for, created_at DESC)",
];

// ---- the plain steps, by version ----

export const PLAIN_LEGACY_SQL: Record<number, string> = {
  // The first schema. IF NOT EXISTS adopts the settings table that releases before the first
  // numbered step already kept.
  1: `
CREATE TABLE IF NOT EXISTS conversations (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL DEFAULT 'New Conversation',
  workspace_path TEXT,
  provider_id TEXT,
  model TEXT,
  system_prompt TEXT,
  created_at TEXT NOT NULL DEFAULT ${NOW},
  updated_at TEXT NOT NULL DEFAULT ${NOW}
);
CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  role TEXT NOT NULL CHECK (role IN ('user','assistant')),
  content TEXT NOT NULL DEFAULT '',
  tool_calls TEXT,
  metadata TEXT,
  sequence INTEGER NOT NULL,
  created_at TEXT NOT NULL DEFAULT ${NOW}
);
CREATE TABLE IF NOT EXISTS providers (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  type TEXT NOT NULL CHECK (type IN ('anthropic','openai','openrouter','ollama')),
  api_key TEXT,
  base_url TEXT,
  created_at TEXT NOT NULL DEFAULT ${NOW}
);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS permissions (
  id TEXT PRIMARY KEY,
  conversation_id TEXT REFERENCES conversations(id) ON DELETE CASCADE,
  tool_name TEXT NOT NULL,
  path_pattern TEXT,
  action TEXT NOT NULL CHECK (action IN ('allow','deny','always_allow')),
  created_at TEXT NOT NULL DEFAULT ${NOW}
);
CREATE INDEX IF NOT EXISTS idx_messages_conv ON messages (conversation_id, sequence);
CREATE INDEX IF NOT EXISTS idx_perms_conv ON permissions (conversation_id, tool_name);`,

  2: "ALTER TABLE providers ADD COLUMN sort_order INTEGER NOT NULL DEFAULT 0;",

  3: `
CREATE TABLE mcp_servers (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  transport_type TEXT NOT NULL DEFAULT 'stdio' CHECK (transport_type IN ('stdio', 'http')),
  transport_config TEXT NOT NULL DEFAULT '{}',
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL DEFAULT ${NOW},
  updated_at TEXT NOT NULL DEFAULT ${NOW}
);
CREATE INDEX idx_mcp_servers_name ON mcp_servers (name COLLATE NOCASE);`,

  // Agents, under the predecessor's table name until version 13.
  4: `
CREATE TABLE orlix_bots (
  id TEXT PRIMARY KEY,
  name TEXT,
  status TEXT NOT NULL DEFAULT 'ready',
  workspace_path TEXT,
  directory_access_json TEXT NOT NULL DEFAULT '[]',
  custom_instructions TEXT,
  provider_id TEXT,
  model TEXT,
  working_style TEXT,
  runtime_id TEXT NOT NULL DEFAULT 'host',
  approval_mode TEXT NOT NULL DEFAULT 'balanced' CHECK (approval_mode IN ('guided', 'balanced', 'full')),
  shell_access_enabled INTEGER NOT NULL DEFAULT 0,
  container_network_mode TEXT NOT NULL DEFAULT 'off' CHECK (container_network_mode IN ('off', 'direct', 'proxy_enforced')),
  container_network_enabled INTEGER NOT NULL DEFAULT 0,
  web_access_enabled INTEGER NOT NULL DEFAULT 0,
  data_protection_enabled INTEGER NOT NULL DEFAULT 0,
  channel_platform TEXT,
  channel_chat_id TEXT,
  channel_trigger_word TEXT,
  channel_sender_group_ids TEXT,
  created_at TEXT NOT NULL DEFAULT ${NOW},
  updated_at TEXT NOT NULL DEFAULT ${NOW}
);`,

  5: "ALTER TABLE conversations ADD COLUMN bot_id TEXT;",

  6: `
CREATE TABLE channels (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  platform TEXT NOT NULL,
  token TEXT,
  trigger_word TEXT,
  created_at TEXT NOT NULL DEFAULT ${NOW}
);`,

  7: `
CREATE TABLE outbound_channel_messages (
  id TEXT PRIMARY KEY,
  bot_id TEXT NOT NULL,
  channel_id TEXT NOT NULL,
  chat_id TEXT NOT NULL,
  message_id TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  created_at TEXT NOT NULL DEFAULT ${NOW},
  updated_at TEXT NOT NULL DEFAULT ${NOW},
  sent_at TEXT
);
CREATE UNIQUE INDEX idx_outbound_channel_messages_message_id ON outbound_channel_messages (message_id);
CREATE INDEX idx_outbound_channel_messages_status_created ON outbound_channel_messages (status, created_at);`,

  8: `
CREATE TABLE sender_groups (
  id TEXT PRIMARY KEY,
  name TEXT,
  is_builtin INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT ${NOW},
  updated_at TEXT NOT NULL DEFAULT ${NOW}
);
CREATE TABLE sender_group_members (
  group_id TEXT NOT NULL REFERENCES sender_groups(id) ON DELETE CASCADE,
  sender_identity TEXT NOT NULL,
  label TEXT,
  created_at TEXT NOT NULL DEFAULT ${NOW},
  PRIMARY KEY (group_id, sender_identity)
);`,

  9: `
CREATE TABLE bot_bindings (
  id TEXT PRIMARY KEY,
  bot_id TEXT NOT NULL REFERENCES orlix_bots(id) ON DELETE CASCADE,
  channel_id TEXT NOT NULL,
  platform TEXT NOT NULL,
  external_chat_id TEXT NOT NULL,
  trigger_word TEXT,
  is_primary INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL DEFAULT ${NOW},
  updated_at TEXT NOT NULL DEFAULT ${NOW}
);
CREATE TABLE bot_binding_sender_groups (
  binding_id TEXT NOT NULL REFERENCES bot_bindings(id) ON DELETE CASCADE,
  sender_group_id TEXT NOT NULL REFERENCES sender_groups(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL DEFAULT ${NOW},
  PRIMARY KEY (binding_id, sender_group_id)
);
CREATE INDEX idx_bot_bindings_bot_id ON bot_bindings (bot_id);
CREATE INDEX idx_bot_bindings_channel_route ON bot_bindings (channel_id, platform, external_chat_id);`,

  // Chat targets of a channel; version 36 turns them into channel presets.
  10: `
CREATE TABLE channel_targets (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  source_channel_id TEXT REFERENCES channels(id) ON DELETE SET NULL,
  platform TEXT NOT NULL,
  address TEXT NOT NULL,
  trigger_word TEXT,
  created_at TEXT NOT NULL DEFAULT ${NOW},
  updated_at TEXT NOT NULL DEFAULT ${NOW}
);
CREATE TABLE channel_target_sender_groups (
  target_id TEXT NOT NULL REFERENCES channel_targets(id) ON DELETE CASCADE,
  sender_group_id TEXT NOT NULL REFERENCES sender_groups(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL DEFAULT ${NOW},
  PRIMARY KEY (target_id, sender_group_id)
);`,

  11: `
CREATE TABLE managed_services (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  name TEXT NOT NULL,
  provider_id TEXT,
  install_state TEXT NOT NULL DEFAULT 'not_installed',
  runtime_state TEXT NOT NULL DEFAULT 'unknown',
  desired_state TEXT NOT NULL DEFAULT 'stopped',
  autostart INTEGER NOT NULL DEFAULT 0,
  managed INTEGER NOT NULL DEFAULT 1,
  base_url TEXT,
  health_url TEXT,
  process_name TEXT,
  install_path TEXT,
  data_path TEXT,
  version TEXT,
  config_json TEXT,
  metadata_json TEXT,
  last_error TEXT,
  installed_at TEXT,
  last_seen_at TEXT,
  last_started_at TEXT,
  last_stopped_at TEXT,
  created_at TEXT NOT NULL DEFAULT ${NOW},
  updated_at TEXT NOT NULL DEFAULT ${NOW}
);
CREATE INDEX idx_managed_services_kind ON managed_services (kind);
CREATE INDEX idx_managed_services_provider ON managed_services (provider_id);
CREATE INDEX idx_managed_services_runtime ON managed_services (runtime_state);`,

  12: `
CREATE TABLE permission_rules (
  id TEXT PRIMARY KEY,
  owner_type TEXT NOT NULL CHECK (owner_type IN ('conversation', 'bot')),
  owner_id TEXT NOT NULL,
  rule_key TEXT NOT NULL,
  action TEXT NOT NULL CHECK (action IN ('allow', 'deny')),
  created_at TEXT NOT NULL DEFAULT ${NOW}
);
CREATE UNIQUE INDEX idx_permission_rules_owner_rule ON permission_rules (owner_type, owner_id, rule_key);`,

  14: `
CREATE TABLE shortcuts (
  id TEXT PRIMARY KEY,
  scope_type TEXT NOT NULL CHECK (scope_type IN ('global', 'bot')),
  bot_id TEXT REFERENCES bots(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  description TEXT NOT NULL,
  prompt_template TEXT NOT NULL,
  input_hint TEXT,
  created_at TEXT NOT NULL DEFAULT ${NOW},
  updated_at TEXT NOT NULL DEFAULT ${NOW}
);
CREATE UNIQUE INDEX idx_shortcuts_bot_name ON shortcuts (bot_id, lower(name)) WHERE scope_type = 'bot' AND bot_id IS NOT NULL;
CREATE UNIQUE INDEX idx_shortcuts_global_name ON shortcuts (lower(name)) WHERE scope_type = 'global';`,

  15: "ALTER TABLE bots ADD COLUMN data_protection_tool_outputs_enabled INTEGER NOT NULL DEFAULT 0;",

  16: `
CREATE TABLE model_usage_events (
  id TEXT PRIMARY KEY,
  task TEXT NOT NULL,
  provider_id TEXT,
  provider_name TEXT,
  provider_type TEXT,
  model TEXT NOT NULL,
  assignment_id TEXT,
  assignment_label TEXT,
  assignment_source TEXT CHECK (assignment_source IN ('assignment', 'fallback') OR assignment_source IS NULL),
  assignment_configured INTEGER,
  conversation_id TEXT,
  session_id TEXT,
  attempt INTEGER,
  input_tokens INTEGER NOT NULL DEFAULT 0 CHECK (input_tokens >= 0),
  output_tokens INTEGER NOT NULL DEFAULT 0 CHECK (output_tokens >= 0),
  total_tokens INTEGER NOT NULL DEFAULT 0 CHECK (total_tokens >= 0),
  is_seeded INTEGER NOT NULL DEFAULT 0,
  metadata_json TEXT,
  created_at TEXT NOT NULL DEFAULT ${NOW}
);
CREATE INDEX idx_model_usage_events_created_at ON model_usage_events (created_at);
CREATE INDEX idx_model_usage_events_provider_model_created ON model_usage_events (provider_id, model, created_at);
CREATE INDEX idx_model_usage_events_session_created ON model_usage_events (session_id, created_at);`,

  17: `
CREATE TABLE tool_call_usage_events (
  id TEXT PRIMARY KEY,
  tool_call_id TEXT,
  tool_name TEXT NOT NULL,
  status TEXT CHECK (status IN ('pending', 'executing', 'completed', 'failed') OR status IS NULL),
  provider_id TEXT,
  provider_name TEXT,
  provider_type TEXT,
  model TEXT,
  conversation_id TEXT,
  session_id TEXT,
  message_id TEXT,
  is_seeded INTEGER NOT NULL DEFAULT 0,
  metadata_json TEXT,
  created_at TEXT NOT NULL DEFAULT ${NOW}
);
CREATE INDEX idx_tool_call_usage_events_created_at ON tool_call_usage_events (created_at);
CREATE INDEX idx_tool_call_usage_events_provider_model_created ON tool_call_usage_events (provider_id, model, created_at);
CREATE INDEX idx_tool_call_usage_events_tool_created ON tool_call_usage_events (tool_name, created_at);`,

  // Hand-added models; one row per provider and model only from version 37.
  18: `
ALTER TABLE providers ADD COLUMN hidden INTEGER NOT NULL DEFAULT 0;
CREATE TABLE provider_custom_models (
  id TEXT PRIMARY KEY,
  provider_id TEXT NOT NULL REFERENCES providers(id) ON DELETE CASCADE,
  model_id TEXT NOT NULL,
  display_name TEXT,
  capabilities_json TEXT,
  metadata_json TEXT,
  created_at TEXT NOT NULL DEFAULT ${NOW},
  updated_at TEXT NOT NULL DEFAULT ${NOW}
);`,

  19: `
ALTER TABLE managed_services ADD COLUMN capabilities_json TEXT;
ALTER TABLE managed_services ADD COLUMN health_state TEXT NOT NULL DEFAULT 'unknown';
ALTER TABLE managed_services ADD COLUMN last_health_checked_at TEXT;`,

  20: `
${SESSIONS_TABLE};
${SESSIONS_BOT_STATUS_INDEX};
ALTER TABLE conversations ADD COLUMN session_id ${CONVERSATIONS_SESSION_COLUMN};
${CONVERSATIONS_SESSION_INDEX};`,

  21: `${SESSIONS_ONE_ACTIVE_SCOPE_INDEX};`,

  22: "ALTER TABLE conversations ADD COLUMN pinned_at TEXT;",

  23: "ALTER TABLE conversations ADD COLUMN directory_access_json TEXT NOT NULL DEFAULT '[]';",

  24: `
CREATE TABLE assistant_working_styles (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  prompt_lines_json TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL DEFAULT ${NOW},
  updated_at TEXT NOT NULL DEFAULT ${NOW}
);
CREATE UNIQUE INDEX idx_assistant_working_styles_name ON assistant_working_styles (lower(name));`,

  25: "ALTER TABLE conversations ADD COLUMN working_style TEXT;",

  26: `
CREATE TABLE playbooks (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT NOT NULL,
  scope_type TEXT NOT NULL CHECK (scope_type IN ('personal', 'workspace')),
  workspace_path TEXT,
  manifest_json TEXT NOT NULL,
  body_markdown TEXT NOT NULL,
  source_conversation_id TEXT REFERENCES conversations(id) ON DELETE SET NULL,
  source_session_id TEXT REFERENCES sessions(id) ON DELETE SET NULL,
  created_at TEXT NOT NULL DEFAULT ${NOW},
  updated_at TEXT NOT NULL DEFAULT ${NOW}
);
CREATE INDEX idx_playbooks_scope ON playbooks (scope_type, workspace_path);
CREATE INDEX idx_playbooks_updated_at ON playbooks (updated_at DESC);`,

  28: `
ALTER TABLE playbooks ADD COLUMN last_run_at TEXT;
ALTER TABLE playbooks ADD COLUMN last_dry_run_at TEXT;`,

  // Scheduled jobs before the trigger platform (version 68 rebuilds both tables).
  29: `
CREATE TABLE scheduled_jobs (
  id TEXT PRIMARY KEY,
  label TEXT NOT NULL,
  job_kind TEXT NOT NULL CHECK (job_kind IN ('playbook', 'prompt')),
  resource_kind TEXT,
  resource_id TEXT,
  trigger_kind TEXT NOT NULL CHECK (trigger_kind IN ('manual', 'cron', 'once')),
  cron_expression TEXT,
  run_at TEXT,
  timezone TEXT,
  payload_json TEXT NOT NULL DEFAULT '{}',
  policy_json TEXT NOT NULL DEFAULT '{}',
  state_json TEXT NOT NULL DEFAULT '{}',
  enabled INTEGER NOT NULL DEFAULT 1,
  last_run_at TEXT,
  next_run_at TEXT,
  last_error TEXT,
  created_at TEXT NOT NULL DEFAULT ${NOW},
  updated_at TEXT NOT NULL DEFAULT ${NOW},
  CHECK (
    (trigger_kind = 'cron' AND cron_expression IS NOT NULL AND run_at IS NULL)
    OR (trigger_kind = 'once' AND run_at IS NOT NULL AND cron_expression IS NULL)
    OR (trigger_kind = 'manual' AND cron_expression IS NULL AND run_at IS NULL)
  )
);
CREATE TABLE scheduled_job_dispatches (
  id TEXT PRIMARY KEY,
  job_id TEXT NOT NULL REFERENCES scheduled_jobs(id) ON DELETE CASCADE,
  label TEXT NOT NULL,
  job_kind TEXT NOT NULL CHECK (job_kind IN ('playbook', 'prompt')),
  resource_kind TEXT,
  resource_id TEXT,
  payload_json TEXT NOT NULL DEFAULT '{}',
  result_json TEXT,
  scheduled_for TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'running', 'completed', 'failed', 'cancelled')),
  attempt_count INTEGER NOT NULL DEFAULT 0,
  claimed_at TEXT,
  completed_at TEXT,
  error TEXT,
  created_at TEXT NOT NULL DEFAULT ${NOW},
  updated_at TEXT NOT NULL DEFAULT ${NOW}
);
${SCHEDULED_JOBS_INDEXES.join(";\n")};
${SCHEDULED_JOB_DISPATCHES_INDEXES.join(";\n")};`,

  // Deliveries in the app and to the desktop only (version 33 adds channels and MCP tools).
  30: `
CREATE TABLE scheduled_job_destinations (
  id TEXT PRIMARY KEY,
  job_id TEXT NOT NULL REFERENCES scheduled_jobs(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('in_app', 'desktop_notification')),
  config_json TEXT NOT NULL DEFAULT '{}',
  enabled INTEGER NOT NULL DEFAULT 1,
  position INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT ${NOW},
  updated_at TEXT NOT NULL DEFAULT ${NOW}
);
CREATE TABLE scheduled_job_delivery_attempts (
  id TEXT PRIMARY KEY,
  dispatch_id TEXT NOT NULL REFERENCES scheduled_job_dispatches(id) ON DELETE CASCADE,
  destination_id TEXT NOT NULL REFERENCES scheduled_job_destinations(id) ON DELETE CASCADE,
  destination_kind TEXT NOT NULL CHECK (destination_kind IN ('in_app', 'desktop_notification')),
  status TEXT NOT NULL CHECK (status IN ('delivered', 'failed')),
  error TEXT,
  response_json TEXT,
  delivered_at TEXT,
  created_at TEXT NOT NULL DEFAULT ${NOW}
);
${DESTINATIONS_JOB_INDEX};
${ATTEMPTS_INDEXES.join(";\n")};`,

  31: `
CREATE TABLE playbook_schedules (
  id TEXT PRIMARY KEY,
  playbook_id TEXT NOT NULL,
  label TEXT NOT NULL,
  run_kind TEXT NOT NULL CHECK (run_kind IN ('dry_run', 'run')),
  cadence TEXT NOT NULL CHECK (cadence IN ('daily', 'weekly')),
  weekday INTEGER CHECK (weekday BETWEEN 0 AND 6),
  time_of_day TEXT NOT NULL,
  workspace_path TEXT,
  provider_id TEXT NOT NULL,
  model TEXT NOT NULL,
  input_values_json TEXT NOT NULL DEFAULT '{}',
  enabled INTEGER NOT NULL DEFAULT 1,
  last_run_at TEXT,
  next_run_at TEXT NOT NULL,
  last_error TEXT,
  created_at TEXT NOT NULL DEFAULT ${NOW},
  updated_at TEXT NOT NULL DEFAULT ${NOW}
);
CREATE TABLE playbook_schedule_dispatches (
  id TEXT PRIMARY KEY,
  schedule_id TEXT NOT NULL REFERENCES playbook_schedules(id) ON DELETE CASCADE,
  playbook_id TEXT NOT NULL,
  label TEXT NOT NULL,
  run_kind TEXT NOT NULL CHECK (run_kind IN ('dry_run', 'run')),
  workspace_path TEXT,
  provider_id TEXT NOT NULL,
  model TEXT NOT NULL,
  input_values_json TEXT NOT NULL DEFAULT '{}',
  scheduled_for TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'running', 'completed', 'failed', 'cancelled')),
  attempt_count INTEGER NOT NULL DEFAULT 0,
  claimed_at TEXT,
  completed_at TEXT,
  error TEXT,
  created_at TEXT NOT NULL DEFAULT ${NOW},
  updated_at TEXT NOT NULL DEFAULT ${NOW}
);
CREATE UNIQUE INDEX idx_playbook_schedule_dispatches_schedule_slot ON playbook_schedule_dispatches (schedule_id, scheduled_for);
CREATE INDEX idx_playbook_schedule_dispatches_status_scheduled ON playbook_schedule_dispatches (status, scheduled_for, created_at DESC);
CREATE INDEX idx_playbook_schedules_next_run ON playbook_schedules (enabled, next_run_at);
CREATE INDEX idx_playbook_schedules_playbook ON playbook_schedules (playbook_id, created_at DESC);`,

  32: "ALTER TABLE shortcuts ADD COLUMN icon_key TEXT NOT NULL DEFAULT 'slash_square';",

  34: `
ALTER TABLE managed_services ADD COLUMN runtime_mode TEXT NOT NULL DEFAULT 'host';
ALTER TABLE managed_services ADD COLUMN consumer_scope TEXT NOT NULL DEFAULT 'host';`,

  35: `
CREATE INDEX idx_model_usage_events_seeded_created ON model_usage_events (is_seeded, created_at);
CREATE INDEX idx_tool_call_usage_events_seeded_created ON tool_call_usage_events (is_seeded, created_at);`,

  39: `
CREATE TABLE playbook_teach_sessions (
  id TEXT PRIMARY KEY,
  conversation_id TEXT REFERENCES conversations(id) ON DELETE SET NULL,
  source_session_id TEXT REFERENCES sessions(id) ON DELETE SET NULL,
  state TEXT NOT NULL CHECK (state IN ('capturing', 'review', 'saved', 'cancelled')),
  start_message_sequence INTEGER NOT NULL,
  end_message_sequence INTEGER,
  provider_id TEXT,
  provider_name TEXT,
  model TEXT,
  workspace_path TEXT,
  conversation_title TEXT,
  draft_json TEXT,
  evidence_count INTEGER NOT NULL DEFAULT 0,
  saved_playbook_id TEXT REFERENCES playbooks(id) ON DELETE SET NULL,
  created_at TEXT NOT NULL DEFAULT ${NOW},
  updated_at TEXT NOT NULL DEFAULT ${NOW},
  finished_at TEXT
);
CREATE TABLE playbook_teach_evidence (
  id TEXT PRIMARY KEY,
  teach_session_id TEXT NOT NULL REFERENCES playbook_teach_sessions(id) ON DELETE CASCADE,
  message_id TEXT,
  sequence INTEGER NOT NULL,
  role TEXT NOT NULL CHECK (role IN ('user', 'assistant')),
  content TEXT NOT NULL,
  tool_calls_json TEXT,
  created_at TEXT NOT NULL
);
CREATE UNIQUE INDEX idx_playbook_teach_evidence_session_sequence ON playbook_teach_evidence (teach_session_id, sequence);
CREATE INDEX idx_playbook_teach_sessions_conversation ON playbook_teach_sessions (conversation_id, state, updated_at DESC);
CREATE INDEX idx_playbook_teach_sessions_state ON playbook_teach_sessions (state, updated_at DESC);`,

  40: `
ALTER TABLE playbooks ADD COLUMN auto_refine_enabled INTEGER NOT NULL DEFAULT 0;
CREATE TABLE playbook_refinement_candidates (
  id TEXT PRIMARY KEY,
  playbook_id TEXT NOT NULL REFERENCES playbooks(id) ON DELETE CASCADE,
  status TEXT NOT NULL CHECK (status IN ('pending', 'accepted', 'dismissed', 'stale')),
  origin_kind TEXT NOT NULL CHECK (origin_kind IN ('local', 'bot')),
  source_conversation_id TEXT REFERENCES conversations(id) ON DELETE SET NULL,
  source_session_id TEXT REFERENCES sessions(id) ON DELETE SET NULL,
  source_user_message_id TEXT,
  source_assistant_message_id TEXT,
  workspace_path TEXT,
  provider_id TEXT,
  provider_name TEXT,
  model TEXT,
  input_values_json TEXT NOT NULL DEFAULT '{}',
  reflection_json TEXT NOT NULL,
  candidate_draft_json TEXT NOT NULL,
  changed_sections_json TEXT NOT NULL DEFAULT '[]',
  change_summary TEXT NOT NULL,
  base_playbook_signature TEXT NOT NULL,
  base_playbook_updated_at TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT ${NOW},
  updated_at TEXT NOT NULL DEFAULT ${NOW},
  reviewed_at TEXT
);
CREATE TABLE playbook_revisions (
  id TEXT PRIMARY KEY,
  playbook_id TEXT NOT NULL REFERENCES playbooks(id) ON DELETE CASCADE,
  revision_number INTEGER NOT NULL,
  snapshot_json TEXT NOT NULL,
  reason TEXT NOT NULL,
  source_candidate_id TEXT REFERENCES playbook_refinement_candidates(id) ON DELETE SET NULL,
  created_at TEXT NOT NULL DEFAULT ${NOW}
);
CREATE INDEX idx_playbook_refinement_candidates_pending ON playbook_refinement_candidates (status, created_at DESC);
CREATE INDEX idx_playbook_refinement_candidates_playbook ON playbook_refinement_candidates (playbook_id, status, created_at DESC);
CREATE INDEX idx_playbook_revisions_created ON playbook_revisions (playbook_id, created_at DESC);
CREATE UNIQUE INDEX idx_playbook_revisions_number ON playbook_revisions (playbook_id, revision_number);`,

  // Long-term memory: packs with revisions and search documents, mounts, working briefs and
  // their reconciler queue.
  41: `
CREATE TABLE memory_packs (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  source_conversation_id TEXT REFERENCES conversations(id) ON DELETE SET NULL,
  current_revision_id TEXT,
  archived INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT ${NOW},
  updated_at TEXT NOT NULL DEFAULT ${NOW}
);
CREATE TABLE working_briefs (
  id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  linked_pack_id TEXT REFERENCES memory_packs(id) ON DELETE SET NULL,
  state_json TEXT NOT NULL DEFAULT '{}',
  dirty INTEGER NOT NULL DEFAULT 0,
  dirty_reason_json TEXT NOT NULL DEFAULT '[]',
  dirty_message_sequence INTEGER NOT NULL DEFAULT 0,
  last_reconciled_message_sequence INTEGER NOT NULL DEFAULT 0,
  last_saved_to_pack_message_sequence INTEGER NOT NULL DEFAULT 0,
  legacy_seed_json TEXT,
  created_at TEXT NOT NULL DEFAULT ${NOW},
  updated_at TEXT NOT NULL DEFAULT ${NOW},
  UNIQUE (conversation_id)
);
CREATE TABLE memory_pack_revisions (
  id TEXT PRIMARY KEY,
  pack_id TEXT NOT NULL REFERENCES memory_packs(id) ON DELETE CASCADE,
  revision_number INTEGER NOT NULL,
  state_json TEXT NOT NULL DEFAULT '{}',
  created_from_brief_id TEXT REFERENCES working_briefs(id) ON DELETE SET NULL,
  source_conversation_id TEXT REFERENCES conversations(id) ON DELETE SET NULL,
  revision_reason TEXT,
  created_at TEXT NOT NULL DEFAULT ${NOW},
  UNIQUE (pack_id, revision_number)
);
CREATE TABLE memory_pack_search_docs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  pack_id TEXT NOT NULL UNIQUE REFERENCES memory_packs(id) ON DELETE CASCADE,
  revision_id TEXT NOT NULL REFERENCES memory_pack_revisions(id) ON DELETE CASCADE,
  title TEXT NOT NULL,
  summary TEXT NOT NULL,
  tags_json TEXT NOT NULL DEFAULT '[]',
  content_text TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL DEFAULT ${NOW}
);
CREATE VIRTUAL TABLE memory_pack_fts USING fts5(title, summary, tags, content_text);
CREATE TABLE memory_mounts (
  owner_type TEXT NOT NULL CHECK (owner_type IN ('conversation', 'folder', 'bot', 'scheduled_job', 'playbook', 'working_style')),
  owner_id TEXT NOT NULL,
  pack_id TEXT NOT NULL REFERENCES memory_packs(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL DEFAULT ${NOW},
  PRIMARY KEY (owner_type, owner_id, pack_id)
);
CREATE TABLE memory_reconciler_jobs (
  id TEXT PRIMARY KEY,
  brief_id TEXT NOT NULL REFERENCES working_briefs(id) ON DELETE CASCADE,
  status TEXT NOT NULL CHECK (status IN ('pending', 'running', 'completed', 'failed', 'cancelled')),
  priority INTEGER NOT NULL DEFAULT 0,
  reason_json TEXT NOT NULL DEFAULT '[]',
  available_at TEXT NOT NULL DEFAULT ${NOW},
  requested_at TEXT NOT NULL DEFAULT ${NOW},
  started_at TEXT,
  completed_at TEXT,
  attempt_count INTEGER NOT NULL DEFAULT 0,
  error TEXT,
  created_at TEXT NOT NULL DEFAULT ${NOW},
  updated_at TEXT NOT NULL DEFAULT ${NOW}
);
CREATE INDEX idx_memory_mounts_pack ON memory_mounts (pack_id, owner_type, owner_id);
CREATE INDEX idx_memory_pack_revisions_pack_created ON memory_pack_revisions (pack_id, revision_number DESC, created_at DESC);
CREATE INDEX idx_memory_packs_archived_updated ON memory_packs (archived, updated_at DESC);
CREATE INDEX idx_memory_reconciler_jobs_claim ON memory_reconciler_jobs (status, priority DESC, available_at ASC, requested_at ASC);
CREATE INDEX idx_working_briefs_dirty ON working_briefs (dirty, updated_at DESC);`,

  45: `
CREATE TABLE chat_folders (
  id TEXT PRIMARY KEY,
  parent_id TEXT REFERENCES chat_folders(id) ON DELETE SET NULL,
  name TEXT NOT NULL,
  learning_enabled INTEGER NOT NULL DEFAULT 0,
  default_pack_id TEXT REFERENCES memory_packs(id) ON DELETE SET NULL,
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT ${NOW},
  updated_at TEXT NOT NULL DEFAULT ${NOW}
);
CREATE INDEX idx_chat_folders_created_name ON chat_folders (created_at DESC, lower(name) ASC, id ASC);
CREATE INDEX idx_chat_folders_parent_sort ON chat_folders (parent_id, sort_order ASC, lower(name) ASC);
ALTER TABLE conversations ADD COLUMN folder_id TEXT REFERENCES chat_folders(id) ON DELETE SET NULL;
CREATE INDEX idx_conversations_folder_updated ON conversations (folder_id, updated_at DESC);`,

  46: `
CREATE TABLE folder_memory_candidates (
  id TEXT PRIMARY KEY,
  folder_id TEXT NOT NULL REFERENCES chat_folders(id) ON DELETE CASCADE,
  source_conversation_id TEXT REFERENCES conversations(id) ON DELETE SET NULL,
  source_brief_id TEXT REFERENCES working_briefs(id) ON DELETE SET NULL,
  kind TEXT NOT NULL CHECK (kind IN ('fact', 'constraint', 'decision', 'task', 'artifact')),
  key TEXT,
  value TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'accepted', 'dismissed')),
  created_at TEXT NOT NULL DEFAULT ${NOW},
  updated_at TEXT NOT NULL DEFAULT ${NOW}
);
CREATE INDEX idx_folder_memory_candidates_folder_status ON folder_memory_candidates (folder_id, status, created_at DESC);
CREATE INDEX idx_folder_memory_candidates_source ON folder_memory_candidates (source_conversation_id, folder_id);`,

  47: `
ALTER TABLE folder_memory_candidates ADD COLUMN source_excerpt TEXT;
ALTER TABLE folder_memory_candidates ADD COLUMN rationale TEXT;`,

  48: `
CREATE TABLE assistant_turn_drafts (
  id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  payload TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT ${NOW},
  updated_at TEXT NOT NULL DEFAULT ${NOW}
);
CREATE INDEX idx_assistant_turn_drafts_conversation ON assistant_turn_drafts (conversation_id, updated_at);`,

  49: `
ALTER TABLE bots ADD COLUMN container_image TEXT;
ALTER TABLE bots ADD COLUMN container_environment_json TEXT NOT NULL DEFAULT '{"apt_packages":[],"python_packages":[]}';`,

  50: `
ALTER TABLE bots ADD COLUMN container_cpu_limit REAL;
ALTER TABLE bots ADD COLUMN container_memory_limit_mb INTEGER;`,

  52: `
ALTER TABLE playbooks ADD COLUMN data_protection_enabled INTEGER NOT NULL DEFAULT 0;
ALTER TABLE playbooks ADD COLUMN data_protection_tool_outputs_enabled INTEGER NOT NULL DEFAULT 0;`,

  // Tool results become messages of their own: the role check gains 'tool'. The runner turns
  // foreign keys off after the first two statements (the table is rebuilt under its old name).
  53: `
DROP INDEX IF EXISTS idx_messages_conv;
CREATE TABLE messages_rebuilt (
  id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  role TEXT NOT NULL CHECK (role IN ('user','assistant','tool')),
  content TEXT NOT NULL DEFAULT '',
  tool_calls TEXT,
  metadata TEXT,
  sequence INTEGER NOT NULL,
  created_at TEXT NOT NULL DEFAULT ${NOW}
);
INSERT INTO messages_rebuilt (id, conversation_id, role, content, tool_calls, metadata, sequence, created_at)
SELECT id, conversation_id, role, content, tool_calls, metadata, sequence, created_at FROM messages;
DROP TABLE messages;
ALTER TABLE messages_rebuilt RENAME TO messages;
CREATE INDEX idx_messages_conv ON messages (conversation_id, sequence);`,

  54: `
ALTER TABLE conversations ADD COLUMN computer_use_enabled INTEGER NOT NULL DEFAULT 0;
ALTER TABLE bots ADD COLUMN computer_use_enabled INTEGER NOT NULL DEFAULT 0;`,

  // Agents with a folder of their own choosing; the back-end's version 79 turns those whose
  // folder is a managed workspace back into managed ones.
  55: `
ALTER TABLE bots ADD COLUMN workspace_mode TEXT NOT NULL DEFAULT 'managed' CHECK (workspace_mode IN ('managed', 'custom'));
UPDATE bots SET workspace_mode = 'custom' WHERE trim(COALESCE(workspace_path, '')) <> '';`,

  // One primary binding per agent: the oldest stays primary.
  56: `
UPDATE bot_bindings SET is_primary = 0
WHERE is_primary = 1 AND rowid NOT IN (SELECT MIN(rowid) FROM bot_bindings WHERE is_primary = 1 GROUP BY bot_id);
CREATE UNIQUE INDEX idx_bot_bindings_one_primary ON bot_bindings (bot_id) WHERE is_primary = 1;`,

  // One open reconciler job per brief: the newest stays open.
  57: `
UPDATE memory_reconciler_jobs SET status = 'cancelled', updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
WHERE status IN ('pending', 'running')
  AND rowid NOT IN (SELECT MAX(rowid) FROM memory_reconciler_jobs WHERE status IN ('pending', 'running') GROUP BY brief_id);
CREATE UNIQUE INDEX idx_memory_reconciler_jobs_one_open ON memory_reconciler_jobs (brief_id) WHERE status IN ('pending', 'running');`,

  // One usage record per message and tool call: repeated records of one call are dropped.
  58: `
DELETE FROM tool_call_usage_events
WHERE message_id IS NOT NULL AND tool_call_id IS NOT NULL
  AND rowid NOT IN (SELECT MIN(rowid) FROM tool_call_usage_events WHERE message_id IS NOT NULL AND tool_call_id IS NOT NULL GROUP BY message_id, tool_call_id);
CREATE UNIQUE INDEX idx_tool_call_usage_events_message_tool ON tool_call_usage_events (message_id, tool_call_id) WHERE message_id IS NOT NULL AND tool_call_id IS NOT NULL;`,

  59: "ALTER TABLE providers ADD COLUMN metadata_json TEXT;",

  // The network mode of agents that had only the older on/off switch.
  60: "UPDATE bots SET container_network_mode = 'direct' WHERE container_network_enabled = 1 AND container_network_mode = 'off';",

  // Folder grants of scheduled tasks (version 67 drops them again: folder-triggered jobs carry
  // their folder in the job's trigger).
  61: `
CREATE TABLE task_folder_grants (
  id TEXT PRIMARY KEY,
  job_id TEXT NOT NULL REFERENCES scheduled_jobs(id) ON DELETE CASCADE,
  folder_path TEXT NOT NULL,
  access TEXT NOT NULL DEFAULT 'read_only' CHECK (access IN ('read_only', 'read_write')),
  created_at TEXT NOT NULL DEFAULT ${NOW}
);
CREATE INDEX idx_task_folder_grants_job ON task_folder_grants (job_id);`,

  // Protecting an agent's data covers what its tools return too.
  62: "UPDATE bots SET data_protection_tool_outputs_enabled = 1 WHERE data_protection_enabled = 1;",

  63: "UPDATE playbooks SET data_protection_tool_outputs_enabled = 1 WHERE data_protection_enabled = 1;",

  64: "INSERT OR IGNORE INTO sender_groups (id, name, is_builtin) VALUES ('anyone', 'Anyone', 1);",

  65: "UPDATE shortcuts SET icon_key = 'slash_square' WHERE trim(icon_key) = '';",

  67: "DROP TABLE IF EXISTS task_folder_grants;",
};
