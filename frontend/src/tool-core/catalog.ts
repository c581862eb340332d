// The built-in tool catalog: every tool the agent can be offered, by family, with its input schema.

export interface JsonSchema {
  [key: string]: unknown;
}
export interface ToolDefinition {
  name: string;
  description: string;
  input_schema: JsonSchema;
}

export type ToolFamily =
  | "questions"
  | "subagents"
  | "playbooks"
  | "schedules"
  | "channels"
  | "approvals"
  | "local_ai"
  | "providers"
  | "tasks"
  | "attachments"
  | "computer"
  | "conversations"
  | "preferences"
  | "memory"
  | "skills"
  | "sync"
  | "workspace"
  | "web"
  | "history"
  | "mcp"
  | "shortcuts"
  | "email";

const S = (description?: string): JsonSchema => (description ? { type: "string", description } : { type: "string" });
const I = (description?: string): JsonSchema => (description ? { type: "integer", description } : { type: "integer" });
const B = (description?: string): JsonSchema => (description ? { type: "boolean", description } : { type: "boolean" });
const E = (values: string[], description?: string): JsonSchema => ({
  type: "string",
  enum: values,
  ...(description ? { description } : {}),
});
const A = (items: JsonSchema, description?: string): JsonSchema => ({
  type: "array",
  items,
  ...(description ? { description } : {}),
});
const FREE = { type: "object", additionalProperties: true };

interface Entry extends ToolDefinition {
  family: ToolFamily;
}
const defs: Entry[] = [];
function tool(
  family: ToolFamily,
  name: string,
  description: string,
  properties: Record<string, JsonSchema> = {},
  required: string[] = [],
) {
  defs.push({
    family,
    name,
    description,
    input_schema: { type: "object", properties, required, additionalProperties: false },
  });
}

const TODO_STATUS = ["pending", "in_progress", "waiting_on_user", "blocked", "failed", "completed"];
const ACCOUNT = S("Email account reference from email_accounts, such as email-account-1.");
const EMAIL_LIST = A(S(), "Email addresses.");

// questions
// The shape the chat's question wizard checks (1 to 5 multiple-choice questions).
const CHOICE_ID = { type: "string", pattern: "^[a-z0-9_-]{1,48}$" };
tool(
  "questions",
  "request_clarification",
  "Ask the user 1 to 5 multiple-choice questions when a decision is needed before continuing.",
  {
    title: { type: "string", maxLength: 80 },
    description: { type: "string", maxLength: 240 },
    allowFinalComment: B(),
    questions: {
      type: "array",
      minItems: 1,
      maxItems: 5,
      items: {
        type: "object",
        additionalProperties: false,
        properties: {
          id: CHOICE_ID,
          type: E(["single_choice", "multiple_choice"]),
          title: { type: "string", maxLength: 120 },
          description: { type: "string", maxLength: 240 },
          allowCustomAnswer: B(),
          options: {
            type: "array",
            minItems: 2,
            maxItems: 6,
            items: {
              type: "object",
              additionalProperties: false,
              properties: {
                id: CHOICE_ID,
                label: { type: "string", maxLength: 80 },
                description: { type: "string", maxLength: 160 },
                recommended: B(),
              },
              required: ["id", "label"],
            },
          },
        },
        required: ["id", "type", "title", "options"],
      },
    },
  },
  ["title", "questions"],
);
// subagents
tool("subagents", "list_missions", "List Mission Control missions with their status, helpers and pending approvals.");
tool("subagents", "list_task_force_agents", "List the Task Force presets that can be spawned as subagents.", {
  include_details: B("Include role, when to use, tools and output (default true)."),
});
const SUBAGENT_SHAPE = {
  role: S("What the helper is for."),
  prompt: S("The helper's starter instruction."),
  boundaries: A(S(), "Boundaries the helper keeps."),
  output_contract: A(S(), "What the handoff must contain."),
  allow_workspace_tools: B("Allow terminal commands (with approval)."),
  allow_edit_files: B("Allow file edits (with approval)."),
  allow_web_fetch: B("Allow opening web pages."),
  allow_web_search: B("Allow web search."),
};
tool(
  "subagents",
  "spawn_subagent",
  "Start a focused subagent with fresh context on a narrow task and wait for its handoff.",
  {
    task: S("What the subagent should do."),
    objective: S("The mission objective."),
    preset_id: S("A Task Force preset id or name."),
    mission_id: S(),
    agent_name: S(),
    dependencies: A(S()),
    ...SUBAGENT_SHAPE,
  },
  ["task"],
);
tool(
  "subagents",
  "create_task_force_agent",
  "Create a reusable Task Force preset for Mission Control.",
  { name: S(), when_to_use: S(), ...SUBAGENT_SHAPE },
  ["name", "role", "prompt"],
);
// playbooks
const PLAYBOOK_REF = {
  playbook_id: S("Playbook id from list_playbooks; built-ins start with builtin:."),
  playbook_name: S("Playbook name, when no id is known."),
};
tool("playbooks", "list_playbooks", "List saved and built-in playbooks for the workspace.", {
  source: E(["all", "saved", "builtin"]),
  workspace_path: S(),
});
tool("playbooks", "get_playbook", "Read one playbook with its manifest and body.", {
  ...PLAYBOOK_REF,
  workspace_path: S(),
});
tool(
  "playbooks",
  "configure_playbook",
  "Create, update, delete a playbook, or save a copy of a built-in one.",
  {
    action: E(["create", "update", "delete", "save_builtin"]),
    ...PLAYBOOK_REF,
    name: S(),
    description: S(),
    scope: E(["personal", "workspace"]),
    workspace_path: S(),
    manifest: FREE,
    body_markdown: S(),
    provider_id: S(),
    model: S(),
    auto_refine_enabled: B(),
    data_protection_enabled: B(),
    data_protection_tool_outputs_enabled: B(),
  },
  ["action"],
);
tool("playbooks", "run_playbook", "Run a playbook in a conversation, or preview it as a dry run.", {
  ...PLAYBOOK_REF,
  mode: E(["run", "dry_run"]),
  input_values: FREE,
  conversation_id: S(),
  workspace_path: S(),
  provider_id: S(),
  model: S(),
});
// schedules
tool("schedules", "list_scheduled_tasks", "List scheduled tasks and reminders, with their destinations.", {
  scope: E(["all", "tasks", "playbook_schedules"]),
  enabled: B(),
  task_type: E(["prompt", "reminder", "watcher", "extension"]),
});
tool(
  "schedules",
  "configure_playbook_schedule",
  "Schedule a playbook to run on a cron schedule, change or delete its schedule.",
  {
    playbook_id: S(),
    cron: S("Five-field cron in local time."),
    enabled: B(),
    schedule_id: S(),
    action: E(["save", "delete"]),
    run_kind: E(["run", "dry_run"]),
    input_values: FREE,
    workspace_path: S(),
    provider_id: S(),
    model: S(),
    label: S(),
  },
);
tool(
  "schedules",
  "configure_reminder",
  "Save a plain reminder, or open it as a draft for the user to review.",
  {
    mode: E(["save", "review"]),
    message: S(),
    label: S(),
    details: S(),
    trigger_kind: E(["once", "cron"]),
    run_at: S("ISO-8601 time."),
    cron_expression: S("Five-field cron in local time."),
    review_reason: S(),
  },
  ["mode", "message"],
);
tool(
  "schedules",
  "configure_scheduled_task",
  "Create, update, delete, pause or resume a scheduled task.",
  {
    action: E(["create", "update", "delete", "pause", "resume"]),
    task_id: S(),
    label: S(),
    new_label: S(),
    task_type: E(["prompt", "reminder", "watcher"]),
    trigger_kind: E(["manual", "once", "cron"]),
    run_at: S("ISO-8601 time."),
    cron_expression: S("Five-field cron in local time."),
    workspace_path: { type: ["string", "null"] },
    provider_id: S(),
    model: S(),
    prompt: S(),
    allow_shell_access: B(),
    allow_web_access: B(),
    allow_web_search: B(),
    data_protection_enabled: B(),
    message: S(),
    details: S(),
    reminder_mode: E(["plain", "source", "agent"]),
    clear_connected_context: B(),
    clear_agent_instructions: B(),
    context_source_server_id: S(),
    context_source_tool_name: S(),
    context_source_arguments: { type: "object" },
    context_instructions: S(),
    agent_instructions: S(),
    source_server_id: S(),
    source_tool_name: S(),
    source_arguments: { type: "object" },
    watch_instructions: S(),
    destinations: A(
      {
        type: "object",
        properties: {
          id: S(),
          kind: E(["in_app", "desktop_notification", "channel", "mcp_tool"]),
          enabled: B(),
          config: { type: "object" },
        },
        required: ["kind"],
      },
      "The full list of destinations.",
    ),
  },
  ["action"],
);
tool("schedules", "list_scheduled_runs", "List recent runs of scheduled tasks.", {
  limit: I(),
  status: E(["pending", "running", "completed", "failed", "cancelled"]),
  job_kind: E(["prompt", "playbook"]),
  resource_kind: S(),
  resource_id: S(),
});
tool("schedules", "get_scheduled_run", "Read one scheduled run with its result and deliveries.", { dispatch_id: S() }, [
  "dispatch_id",
]);
tool(
  "schedules",
  "list_scheduled_run_deliveries",
  "List the delivery attempts of a scheduled run.",
  { dispatch_id: S(), destination_id: S() },
  ["dispatch_id"],
);
tool(
  "schedules",
  "configure_scheduled_run",
  "Cancel a pending scheduled run or retry a finished one.",
  { action: E(["retry", "cancel"]), dispatch_id: S() },
  ["action", "dispatch_id"],
);
// channels and agents
const AGENT_SETTINGS = {
  instructions: S("Custom instructions for the agent."),
  provider: S("Provider id."),
  model: S("Model id."),
  working_style: S(),
  approval_mode: E(["guided", "balanced", "full"]),
  runtime_id: E(["host", "container"]),
  workspace_path: S("A folder on this computer; empty for a folder of its own."),
  shell_access_enabled: B(),
  web_access_enabled: B(),
  search_lens_enabled: B(),
};
const SETUP = (chat: string) => ({
  channel_id: S("An existing connection to use instead of a new one."),
  bot_token: S("Bot token for a new connection."),
  chat_id: S(chat),
  name: S("Name of a new connection."),
  bot_name: S("Name of the new agent."),
  trigger_word: S(),
  sender_ids: A(S(), "Exact sender ids allowed to use the agent. Omit to let anyone in the chat use it."),
  ...AGENT_SETTINGS,
});
tool("channels", "list_bots", "List the agents with their status, queue and chat.");
tool("channels", "get_bot", "Read one agent's settings.", { bot_id: S() }, ["bot_id"]);
tool("channels", "create_bot", "Create an agent.", { name: S(), ...AGENT_SETTINGS }, ["name"]);
tool("channels", "update_bot", "Change an agent's settings.", { bot_id: S(), name: S(), ...AGENT_SETTINGS }, [
  "bot_id",
]);
tool("channels", "stop_bot", "Stop a running agent.", { bot_id: S() }, ["bot_id"]);
tool("channels", "delete_bot", "Delete an agent and its container.", { bot_id: S() }, ["bot_id"]);
tool("channels", "enqueue_prompt", "Queue a prompt for a running agent.", { bot_id: S(), prompt: S() }, [
  "bot_id",
  "prompt",
]);
tool("channels", "list_channels", "List the chat-network connections (tokens are never shown).");
tool(
  "channels",
  "add_channel",
  "Add a chat-network connection without connecting it.",
  {
    platform: E(["telegram", "discord", "whatsapp", "veldra_mobile"]),
    name: S(),
    token: S("Bot token (Telegram, Discord)."),
    trigger_word: S(),
  },
  ["platform"],
);
tool("channels", "connect_channel", "Connect a connection to its chat network.", { channel_id: S() }, ["channel_id"]);
tool(
  "channels",
  "disconnect_channel",
  "Disconnect a connection and turn its automatic connection off.",
  { channel_id: S() },
  ["channel_id"],
);
tool(
  "channels",
  "configure_channel",
  "Change a connection's name, token or trigger word, or bind an agent to one of its chats.",
  {
    channel_id: S(),
    name: S(),
    token: S(),
    trigger_word: S(),
    bot_id: S("Agent to bind."),
    chat_id: S("Chat the agent answers in."),
    sender_group_ids: A(S()),
  },
  ["channel_id"],
);
tool("channels", "connect_discord", "Connect a Discord bot: an existing connection, or a new one from its token.", {
  channel_id: S(),
  bot_token: S(),
  name: S(),
});
tool("channels", "connect_telegram", "Connect a Telegram bot: an existing connection, or a new one from its token.", {
  channel_id: S(),
  bot_token: S(),
  name: S(),
});
tool("channels", "connect_whatsapp", "Start WhatsApp pairing; the QR code shows in Agents → Connections.", {
  channel_id: S(),
  name: S(),
});
tool("channels", "get_channel_status", "Read a connection's status.", { channel_id: S() }, ["channel_id"]);
tool(
  "channels",
  "send_channel_message",
  "Send a message to a chat-network conversation.",
  { channel_id: S(), chat_id: S(), text: S() },
  ["channel_id", "chat_id", "text"],
);
tool(
  "channels",
  "send_channel_typing",
  "Show the typing indicator in a chat-network conversation.",
  { channel_id: S(), chat_id: S() },
  ["channel_id", "chat_id"],
);
tool(
  "channels",
  "setup_discord_channel",
  "End-to-end setup: connect Discord, create an agent bound to a channel, optionally limit who may use it.",
  SETUP("Discord channel id."),
  ["chat_id"],
);
tool(
  "channels",
  "setup_telegram_channel",
  "End-to-end setup: connect Telegram, create an agent bound to a chat, optionally limit who may use it.",
  SETUP("Telegram chat id."),
  ["chat_id"],
);
tool(
  "channels",
  "setup_whatsapp_channel",
  "End-to-end setup: pair WhatsApp, create an agent bound to a chat, optionally limit who may use it.",
  SETUP("WhatsApp chat or phone number; empty for the paired phone's own chat."),
);
// approvals and senders
tool("approvals", "list_pending_approvals", "List approval requests waiting for an answer.");
tool(
  "approvals",
  "respond_pending_approval",
  "Answer a pending approval request.",
  { approval_id: S(), decision: E(["allow", "deny"]) },
  ["approval_id", "decision"],
);
tool("approvals", "get_sender_groups", "Read the sender groups of an agent.", { bot_id: S() });
tool("approvals", "set_sender_groups", "Change the sender groups of an agent.", { bot_id: S(), groups: A(S()) }, [
  "groups",
]);
// local AI
tool("local_ai", "local_ai_status", "Check whether the local AI runtime is installed and running.");
tool(
  "local_ai",
  "local_ai_control",
  "Start, stop or restart the local AI runtime.",
  { action: E(["start", "stop", "restart"]) },
  ["action"],
);
tool("local_ai", "local_model_list", "List local models, installed and recommended.");
tool("local_ai", "local_model_install", "Download and install a local model.", { model: S() }, ["model"]);
tool("local_ai", "local_model_remove", "Remove an installed local model.", { model: S() }, ["model"]);
tool("local_ai", "local_model_select", "Choose the local model used by default.", { model: S() }, ["model"]);
// providers
tool("providers", "list_providers", "List the configured model providers.");
tool("providers", "configure_provider", "Add or change a model provider.", {
  provider_id: S(),
  kind: S(),
  base_url: S(),
  enabled: B(),
});
tool("providers", "list_provider_models", "List the models of a provider.", { provider_id: S() }, ["provider_id"]);
tool("providers", "test_provider_connection", "Check that a provider answers.", { provider_id: S() }, ["provider_id"]);
// task list and tool loading
tool(
  "tasks",
  "todo_write",
  "Replace or update the task list shown in this chat. Keep one item in progress.",
  {
    todos: A({
      type: "object",
      properties: { id: S(), content: S(), title: S(), status: E(TODO_STATUS), detail: S(), note: S() },
      additionalProperties: false,
    }),
  },
  ["todos"],
);
tool(
  "tasks",
  "search_tools",
  "Find more tools by what they do. Matching tools are loaded for the next turn.",
  {
    query: S("What the tool should do, such as send email."),
    source: E(["builtin", "mcp", "extension", "all"]),
    limit: I(),
  },
  ["query"],
);
// attachments and vision
tool(
  "attachments",
  "attachment_read",
  "Read lines of a text file attached to this chat.",
  { attachment_id: S(), start_line: I(), end_line: I(), max_chars: I() },
  ["attachment_id"],
);
tool(
  "attachments",
  "vision_analyze",
  "Look at images from this chat or the workspace and describe, read or compare them.",
  {
    images: A({ type: "object", properties: { path: S(), attachment_id: S() }, additionalProperties: false }),
    attachment_id: S(),
    attachment_ids: A(S()),
    path: S(),
    paths: A(S()),
    task: E(["describe", "extract_text", "ui_review", "compare", "custom"]),
    instruction: S(),
    prompt: S(),
    max_output_chars: I(),
    max_chars: I(),
  },
);
// computer use
tool(
  "computer",
  "computer_use",
  "See and control desktop apps: capture the screen, click, type, press keys, scroll and read pages.",
  {
    action: S("capture, list_apps, list_windows, click, type, key, scroll, open_app, navigate, page, wait, …"),
    app: S(),
    window_id: S(),
    x: { type: "number" },
    y: { type: "number" },
    text: S(),
    key: S(),
    url: S(),
    page_action: S(),
    selector: S(),
    direction: S(),
    amount: { type: "number" },
    seconds: { type: "number" },
  },
  ["action"],
);
// conversations
tool("conversations", "list_conversations", "List recent conversations.", { query: S(), limit: I() });
tool(
  "conversations",
  "read_conversation_messages",
  "Read messages of a conversation.",
  { conversation_id: S(), limit: I(), before: S() },
  ["conversation_id"],
);
tool("conversations", "get_session_state", "Read the state of the current session.", { session_id: S() });
tool("conversations", "list_session_activity", "List recent activity of a session.", { session_id: S(), limit: I() });
tool("conversations", "update_conversation", "Rename or change a conversation.", { conversation_id: S(), title: S() }, [
  "conversation_id",
]);
tool("conversations", "delete_conversation", "Delete a conversation.", { conversation_id: S() }, ["conversation_id"]);
tool("conversations", "archive_session", "Archive a session.", { session_id: S() }, ["session_id"]);
// preferences
tool("preferences", "get_app_preferences", "Read the app preferences that can be changed by an agent.");
tool(
  "preferences",
  "configure_app_preferences",
  "Change app preferences such as theme or language.",
  { preferences: { type: "object", additionalProperties: true } },
  ["preferences"],
);
// memory
tool("memory", "get_conversation_memory", "Read the working brief of this conversation.", { conversation_id: S() });
tool("memory", "list_memory_packs", "List memory packs.");
tool("memory", "search_memory_packs", "Search memory packs.", { query: S(), limit: I() }, ["query"]);
tool("memory", "get_memory_pack", "Read a memory pack.", { pack_id: S() }, ["pack_id"]);
tool("memory", "save_conversation_memory", "Save this conversation to memory.", { conversation_id: S(), pack_id: S() });
tool("memory", "keep_message_for_memory", "Mark a message to be kept in memory.", { message_id: S() }, ["message_id"]);
tool("memory", "configure_memory_pack", "Create or change a memory pack.", {
  pack_id: S(),
  name: S(),
  description: S(),
});
tool("memory", "list_memory_mounts", "List the memory packs mounted in this conversation.");
// skills
tool("skills", "list_skills", "List installed skills.");
tool("skills", "read_skill", "Read a skill's instructions.", { skill: S() }, ["skill"]);
tool("skills", "list_skill_files", "List the files of a skill.", { skill: S() }, ["skill"]);
tool("skills", "read_skill_file", "Read one file of a skill.", { skill: S(), path: S() }, ["skill", "path"]);
tool("skills", "remove_skill", "Remove an installed skill.", { skill: S() }, ["skill"]);
tool("skills", "search_skills_catalog", "Search the skills catalog.", { query: S(), limit: I() }, ["query"]);
tool("skills", "get_skill_catalog_entry", "Read one entry of the skills catalog.", { skill: S() }, ["skill"]);
tool("skills", "install_skill", "Install a skill from the catalog or a GitHub repository.", {
  skill: S(),
  repository: S(),
});
// data sync
tool("sync", "get_sync_status", "Read the data sync status.");
tool("sync", "list_sync_devices", "List devices in data sync.");
tool("sync", "sync_now", "Run data sync now.");
tool("sync", "preview_sync_setup", "Preview what setting up data sync would do.");
tool(
  "sync",
  "resolve_sync_setup",
  "Finish the first sync of this device: restore from the cloud, use this device as the source, or merge.",
  {
    resolution: E(["restore-cloud", "use-this-device", "merge"]),
    conflict: E(
      ["keep-this-device", "keep-cloud"],
      "Which version to keep when both sides changed an item (merge only).",
    ),
  },
  ["resolution"],
);
// workspace
tool(
  "workspace",
  "read_file",
  "Read a file from the workspace, optionally a line range.",
  { path: S(), start_line: I(), end_line: I() },
  ["path"],
);
tool("workspace", "write_file", "Create or overwrite a file in the workspace.", { path: S(), content: S() }, [
  "path",
  "content",
]);
tool(
  "workspace",
  "edit_file",
  "Replace text in a file of the workspace.",
  {
    path: S(),
    old_text: S(),
    new_text: S(),
    replace_all: B(),
    edits: A({
      type: "object",
      properties: { old_text: S(), new_text: S(), replace_all: B() },
      required: ["old_text", "new_text"],
      additionalProperties: false,
    }),
  },
  ["path"],
);
tool(
  "workspace",
  "shell",
  "Run a terminal command in the workspace.",
  { command: S(), cwd: S(), timeout_ms: I(), run_in_background: B() },
  ["command"],
);
tool("workspace", "shell_job_output", "Read the output of a background command.", { job_id: S() }, ["job_id"]);
tool("workspace", "shell_job_kill", "Stop a background command.", { job_id: S() }, ["job_id"]);
tool("workspace", "glob", "Find files by glob pattern.", { pattern: S(), path: S() }, ["pattern"]);
tool(
  "workspace",
  "grep",
  "Search file contents with a regular expression.",
  { pattern: S(), path: S(), include: S(), case_insensitive: B() },
  ["pattern"],
);
tool("workspace", "pdf_parse", "Extract text or page images from a PDF file or attachment.", {
  path: S(),
  attachment_id: S(),
  action: E(["parse", "screenshot"]),
  output_format: E(["text", "json"]),
  output_path: S(),
  output_dir: S(),
  target_pages: S(),
  max_pages: I(),
  dpi: I(),
  ocr_enabled: B(),
  ocr_language: S(),
  password: S(),
  preserve_small_text: B(),
  num_workers: I(),
  max_inline_chars: I(),
});
// web
tool("web", "web_fetch", "Fetch a web page and read it as Markdown.", { url: S() }, ["url"]);
tool("web", "web_search", "Search the web.", { query: S(), num_results: I() }, ["query"]);
// chat history
tool("history", "history_search", "Search earlier chats.", { query: S(), queries: A(S()), limit: I() });
tool(
  "history",
  "history_fetch",
  "Read messages around a hit of history_search.",
  { conversation_id: S(), message_id: S(), before: I(), after: I() },
  ["conversation_id"],
);
// MCP management
tool("mcp", "install_mcp_server", "Install an MCP server from a package or GitHub repository.", {
  name: S(),
  command: S(),
  args: A(S()),
  repository: S(),
  env: { type: "object", additionalProperties: { type: "string" } },
});
tool("mcp", "uninstall_mcp_server", "Remove an MCP server.", { server_id: S() }, ["server_id"]);
tool("mcp", "list_mcp_servers", "List the configured MCP servers.");
tool(
  "mcp",
  "configure_mcp_server",
  "Change an MCP server's settings.",
  { server_id: S(), enabled: B(), args: A(S()) },
  ["server_id"],
);
tool("mcp", "list_mcp_tools", "List the tools of the connected MCP servers.", { server_id: S() });
// shortcuts
tool("shortcuts", "list_shortcuts", "List saved prompt shortcuts.");
tool("shortcuts", "configure_shortcut", "Create, change or delete a prompt shortcut.", {
  shortcut_id: S(),
  name: S(),
  prompt: S(),
  delete: B(),
});
// e-mail
tool("email", "email_accounts", "List the connected email accounts and their references.");
tool("email", "email_search", "Search email in a folder.", { account: ACCOUNT, query: S(), folder: S(), limit: I() });
tool("email", "email_read", "Read one email.", { account: ACCOUNT, message_key: S(), folder: S() }, ["message_key"]);
tool(
  "email",
  "email_draft",
  "Prepare an email without sending it.",
  {
    account: ACCOUNT,
    to: EMAIL_LIST,
    cc: EMAIL_LIST,
    bcc: EMAIL_LIST,
    subject: S(),
    text: S(),
    attachments: A({
      type: "object",
      properties: { path: S(), name: S() },
      required: ["path"],
      additionalProperties: false,
    }),
  },
  ["to", "subject", "text"],
);
tool(
  "email",
  "email_send",
  "Send an email.",
  {
    account: ACCOUNT,
    to: EMAIL_LIST,
    cc: EMAIL_LIST,
    bcc: EMAIL_LIST,
    subject: S(),
    text: S(),
    attachments: A({
      type: "object",
      properties: { path: S(), name: S() },
      required: ["path"],
      additionalProperties: false,
    }),
  },
  ["to", "subject", "text"],
);
tool(
  "email",
  "email_reply",
  "Reply to an email.",
  { account: ACCOUNT, message_key: S(), folder: S(), text: S(), reply_all: B() },
  ["message_key", "text"],
);
tool("email", "email_list_folders", "List the folders of an email account.", { account: ACCOUNT });
tool(
  "email",
  "email_move",
  "Move an email to another folder.",
  { account: ACCOUNT, message_key: S(), source_folder: S(), target_folder: S() },
  ["message_key", "target_folder"],
);
tool(
  "email",
  "email_mark_read",
  "Mark an email read or unread.",
  { account: ACCOUNT, message_key: S(), folder: S(), read: B() },
  ["message_key"],
);
tool(
  "email",
  "email_download_attachment",
  "Save an email attachment into the workspace.",
  { account: ACCOUNT, message_key: S(), folder: S(), attachment: S(), path: S() },
  ["message_key"],
);

export const TOOL_DEFINITIONS: readonly ToolDefinition[] = defs.map(({ name, description, input_schema }) => ({
  name,
  description,
  input_schema,
}));
export const TOOL_FAMILY: ReadonlyMap<string, ToolFamily> = new Map(defs.map((d) => [d.name, d.family]));
export const TOOL_NAMES: ReadonlySet<string> = new Set(defs.map((d) => d.name));

export interface ToolFlags {
  emailToolsEnabled?: boolean;
  // The e-mail tools the installed service offers; all when not given.
  availableEmailToolNames?: string[];
  computerUseEnabled?: boolean;
  allowShellAccess?: boolean;
  shellAvailable?: boolean;
  allowFileEdits?: boolean;
  allowWebAccess?: boolean;
  allowWebSearch?: boolean;
  subagentsEnabled?: boolean;
  // Names whose router or back-end command is missing in this build; never offered.
  unavailable?: ReadonlySet<string>;
}

const SUBAGENT_TOOLS = new Set([
  "list_missions",
  "list_task_force_agents",
  "spawn_subagent",
  "create_task_force_agent",
]);

export function getBuiltinToolDefinitions(flags: ToolFlags = {}): ToolDefinition[] {
  return TOOL_DEFINITIONS.filter((d) => {
    if (flags.unavailable?.has(d.name)) return false;
    if (TOOL_FAMILY.get(d.name) === "email") {
      if (!flags.emailToolsEnabled) return false;
      if (flags.availableEmailToolNames && !flags.availableEmailToolNames.includes(d.name)) return false;
    }
    if (d.name === "computer_use" && !flags.computerUseEnabled) return false;
    if (d.name === "shell" && (flags.allowShellAccess === false || flags.shellAvailable === false)) return false;
    if ((d.name === "write_file" || d.name === "edit_file") && flags.allowFileEdits === false) return false;
    if ((d.name === "web_fetch" || d.name === "web_search") && flags.allowWebAccess === false) return false;
    if (d.name === "web_search" && flags.allowWebSearch === false) return false;
    if (SUBAGENT_TOOLS.has(d.name) && flags.subagentsEnabled === false) return false;
    return true;
  });
}

// The access switches of one turn. Tools are registered once for every capability the build has;
// each turn offers (and dispatches) only those its switches allow. Computer use is off unless a
// turn turns it on; the others are on unless turned off.
export interface TurnAccess {
  allowShellAccess?: boolean;
  allowFileEdits?: boolean;
  allowWebAccess?: boolean;
  allowWebSearch?: boolean;
  searchLensEnabled?: boolean;
  allowSubagents?: boolean;
  allowComputerUse?: boolean;
}

export function toolAllowedForTurn(name: string, a: TurnAccess): boolean {
  if (name === "shell" || name === "shell_job_output" || name === "shell_job_kill") return a.allowShellAccess !== false;
  if (name === "write_file" || name === "edit_file") return a.allowFileEdits !== false;
  if (name === "web_fetch") return a.allowWebAccess !== false;
  if (name === "web_search") return a.allowWebAccess !== false && a.allowWebSearch !== false;
  if (SUBAGENT_TOOLS.has(name)) return a.allowSubagents !== false;
  if (name === "computer_use") return a.allowComputerUse === true;
  return true;
}

// The registration flags narrowed by a turn's switches: a turn can only take capabilities away.
export function narrowToolFlags<F extends ToolFlags & { searchLensEnabled?: boolean }>(
  flags: F,
  a: TurnAccess,
): F & ToolFlags & { searchLensEnabled?: boolean } {
  return {
    ...flags,
    allowShellAccess: flags.allowShellAccess !== false && a.allowShellAccess !== false,
    allowFileEdits: flags.allowFileEdits !== false && a.allowFileEdits !== false,
    allowWebAccess: flags.allowWebAccess !== false && a.allowWebAccess !== false,
    allowWebSearch: flags.allowWebSearch !== false && a.allowWebSearch !== false,
    subagentsEnabled: flags.subagentsEnabled !== false && a.allowSubagents !== false,
    computerUseEnabled: !!flags.computerUseEnabled && a.allowComputerUse === true,
    ...(a.searchLensEnabled !== undefined ? { searchLensEnabled: a.searchLensEnabled } : {}),
  };
}

export function coreToolNames(flags: ToolFlags = {}): string[] {
  const names = ["request_clarification", "search_tools", "attachment_read", "vision_analyze"];
  if (flags.allowWebAccess !== false) {
    names.push("web_fetch");
    if (flags.allowWebSearch !== false) names.push("web_search");
  }
  if (flags.computerUseEnabled) names.push("computer_use");
  if (flags.allowShellAccess !== false && flags.shellAvailable !== false)
    names.push("shell", "shell_job_output", "shell_job_kill");
  if (flags.allowShellAccess !== false) names.push("glob", "grep");
  names.push("todo_write");
  return names.filter((n) => !flags.unavailable?.has(n));
}

export const MAX_EXTRA_LOADED_TOOLS = 12;

// The loaded names: the core names present first, in core order, then the others in first-request
// order, keeping only the newest twelve.
export function loadTools(current: string[], requested: string[], core: string[]): string[] {
  const all = [...current, ...requested];
  const coreSet = new Set(core);
  const present = new Set(all);
  const extras: string[] = [];
  for (const n of all) if (!coreSet.has(n) && !extras.includes(n)) extras.push(n);
  return [...core.filter((n) => present.has(n)), ...extras.slice(-MAX_EXTRA_LOADED_TOOLS)];
}
