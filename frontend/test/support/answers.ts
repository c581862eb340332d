// Back-end answers in their declared shapes, for fakes that stand in for the real back-end.
import type { AnswerOf } from "../../src/contract";

export const localAiStatus = (extra: Partial<AnswerOf<"detect_local_ai">> = {}): AnswerOf<"detect_local_ai"> => ({
  services: [],
  has_binary: false,
  default_provider_type: "llamacpp",
  hardware: { os: "linux", arch: "x86_64", cpu_name: null, cpu_cores: null, memory_gb: null, gpu_names: [] },
  managed_service: {
    id: "local-ai",
    kind: "local_ai",
    name: "Local AI",
    provider_type: "openai",
    engine: "llamacpp",
    base_url: "http://127.0.0.1:11454/v1",
    health_url: "http://127.0.0.1:11454/health",
    process_name: "llama-server",
    install_path: "/opt/local-ai",
    data_path: "/data/local-ai",
    version: null,
    autostart: false,
  },
  ...extra,
});

export const computerUseStatus = (
  extra: Partial<AnswerOf<"computer_use_status">> = {},
): AnswerOf<"computer_use_status"> => ({
  supported: true,
  platform: "linux",
  installed: false,
  managed: true,
  installPath: "/opt/computer-use",
  binaryPath: null,
  appPath: null,
  daemonSocketPath: null,
  version: null,
  statusMessage: "",
  ...extra,
});

export const providerSnapshot = (
  extra: Partial<AnswerOf<"app_list_providers">[number]> & { id: string },
): AnswerOf<"app_list_providers">[number] => ({
  name: extra.id,
  type: "openai",
  base_url: null,
  has_api_key: false,
  api_key_preview: null,
  custom_models: [],
  conversation_count: 0,
  bot_count: 0,
  created_at: "2026-01-01T00:00:00.000Z",
  ...extra,
});

export const mcpResult = (
  content: Array<Record<string, unknown>>,
  extra: Partial<AnswerOf<"mcp_call_tool">> = {},
): AnswerOf<"mcp_call_tool"> => ({
  content,
  is_error: false,
  structured_content: null,
  ...extra,
});

// The tool result JSON the file, shell and web tools answer, carried as text.
export const toolOutput = (value: Record<string, unknown>): string => JSON.stringify(value);

export const skillFile = (
  extra: Partial<AnswerOf<"skills_read_installed_file">> & { content: string },
): AnswerOf<"skills_read_installed_file"> => ({
  dirPath: "/skills/s",
  path: "SKILL.md",
  size: extra.content.length,
  startLine: 1,
  endLine: 1,
  totalLines: 1,
  truncated: false,
  ...extra,
});

export const botState = (
  extra: Partial<AnswerOf<"list_bots">[number]> & { id: string },
): AnswerOf<"list_bots">[number] => ({
  status: "ready",
  workspace_path: null,
  directory_access: [],
  custom_instructions: null,
  provider_id: null,
  model: null,
  working_style: null,
  runtime_id: "host",
  approval_mode: "ask",
  shell_access_enabled: false,
  container_network_mode: "off",
  container_network_enabled: false,
  web_access_enabled: false,
  container_image: null,
  container_environment: { apt_packages: [], python_packages: [] },
  container_cpu_limit: null,
  container_memory_limit_mb: null,
  data_protection_enabled: false,
  data_protection_tool_outputs_enabled: false,
  computer_use_enabled: false,
  search_lens_enabled: false,
  queue_length: 0,
  queued_prompt_previews: [],
  current_prompt: null,
  channel_binding: null,
  created_at: "2026-01-01T00:00:00.000Z",
  updated_at: "2026-01-01T00:00:00.000Z",
  last_error: null,
  ...extra,
});

export const managedService = (
  extra: Partial<AnswerOf<"list_managed_local_ai_services">[number]>,
): AnswerOf<"list_managed_local_ai_services">[number] => ({
  id: "local-ai",
  kind: "local_ai",
  name: "Local AI",
  provider_type: null,
  install_state: "installed",
  runtime_state: "running",
  desired_state: "running",
  health_state: "healthy",
  autostart: true,
  managed: true,
  runtime_mode: "host",
  consumer_scope: "host",
  base_url: "http://127.0.0.1:11454",
  health_url: "http://127.0.0.1:11454/health",
  process_name: "llama-server",
  install_path: "/opt/local-ai",
  data_path: "/data/local-ai",
  version: null,
  capabilities: {
    start: true,
    stop: true,
    restart: true,
    remove: true,
    update: false,
    health_check: true,
    configure: true,
  },
  config: {},
  metadata: {},
  last_error: null,
  ...extra,
});

type EmailAccount = AnswerOf<"email_service_status">["accounts"][number];
export const emailAccount = (extra: Partial<EmailAccount> & { id: string }): EmailAccount => ({
  address: `${extra.id}@example.org`,
  displayName: null,
  provider: "other",
  authKind: "app_password",
  capabilities: ["send", "read"],
  connection: "ready",
  lastCheckedAt: null,
  issue: null,
  settings: {
    incomingHost: "imap.example.org",
    incomingPort: 993,
    incomingSecurity: "tls",
    incomingUsername: extra.id,
    outgoingHost: "smtp.example.org",
    outgoingPort: 465,
    outgoingSecurity: "tls",
    outgoingUsername: extra.id,
  },
  ...extra,
});

export const emailStatus = (
  accounts: EmailAccount[],
  extra: Partial<AnswerOf<"email_service_status">> = {},
): AnswerOf<"email_service_status"> => ({
  supported: true,
  installed: true,
  version: "1.0.0",
  updateAvailable: false,
  watcher: null,
  accounts,
  statusMessage: "Email is ready.",
  ...extra,
});

export const imageData = (mediaType: string, data: string) => ({ mediaType, data, width: 4, height: 4 });
