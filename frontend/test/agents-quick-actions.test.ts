// Built-in quick actions with a fake back-end: recognising commands, the same commands for every
// origin, the local AI and model commands with pending choices, and the texts.
import assert from "node:assert/strict";
import { test } from "node:test";
import {
  runAgentQuickAction,
  skillLinesFrom,
  skillsErrorText,
  type QuickActionDeps,
} from "../src/agents/quick-actions";
import { BUILTIN_COMMANDS, formatTokens, parseQuickAction, visibleCommands } from "../src/agents/quick-actions-table";
import { AI_USAGE, localAiSummary, type LocalAiStatus } from "../src/agents/quick-actions-ai";
import { MODEL_USAGE, PendingModelChoices } from "../src/agents/quick-actions-models";
import { recapText } from "../src/agents/quick-actions-status";
import type { QuickActionOrigin } from "../src/turns/goals";
import type { Agent } from "../src/registry/agents";
import type { ProviderConfig } from "../src/models/types";
import { FakeEnv, FakeTransport } from "./support/fake";

test("a prompt is a built-in command by name or alias, in any case; other names are not", () => {
  const cases: Array<[string, string | null, string?]> = [
    ["/help", "help", ""],
    ["  /MoDeLs   use  gpt-4o ", "model", "use  gpt-4o"],
    ["/Model", "model", ""],
    ["/goal limit 3", "goal", "limit 3"],
    ["/list-skills", "list-skills", ""],
    ["/ai\nstatus", "ai", "status"],
    ["/deploy now", null],
    ["/1help", null],
    ["help", null],
    ["/ help", null],
    ["/help-me", null],
  ];
  for (const [prompt, name, args] of cases) {
    const got = parseQuickAction(prompt);
    assert.equal(got?.name ?? null, name, prompt);
    if (name) assert.equal(got!.args, args, prompt);
  }
  assert.deepEqual(
    BUILTIN_COMMANDS.map((c) => c.name),
    [
      "new",
      "help",
      "status",
      "ai",
      "model",
      "list-skills",
      "recap",
      "compact",
      "goal",
      "btw",
      "playbook-finish-refinement",
    ],
  );
  assert.equal(
    visibleCommands().some((c) => c.name === "playbook-finish-refinement"),
    false,
  );
  assert.equal(visibleCommands({ refinementActive: true }).length, BUILTIN_COMMANDS.length);
});

const STATUS: LocalAiStatus = {
  services: [
    { name: "Local AI", provider_type: "openai", running: true, endpoint: "http://127.0.0.1:11454/v1", models: [] },
  ],
  has_binary: true,
  default_provider_type: "llamacpp",
  hardware: { os: "linux", arch: "x86_64", cpu_name: "Test CPU", memory_gb: 15.6, gpu_names: ["Test GPU", "Other"] },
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
    autostart: true,
  },
};

function backend() {
  return new FakeTransport({
    app_log_event: () => null,
    detect_local_ai: () => STATUS,
    list_local_ai_models: () => ({
      provider_type: "llamacpp",
      models: [{ id: "qwen.gguf", size_bytes: 2_500_000_000, path: "/models/qwen.gguf" }],
    }),
    control_local_ai: (a) => ({
      action: a.action,
      provider_type: "llamacpp",
      message: `Local AI ${a.action}ed.`,
      status: STATUS,
    }),
    pull_local_ai_model: () => null,
    remove_local_ai_model: (a) => ({
      provider_type: "llamacpp",
      model: a.model,
      removed: true,
      message: "Model removed.",
      status: STATUS,
    }),
    skills_list_installed: () => [
      {
        dirPath: "/home/u/.skills/pdf",
        source: "personal",
        enabled: true,
        skillContent: '---\nname: pdf-tools\ndescription: "Read PDFs"\n---\nbody',
        frontMatter: {
          name: "pdf-tools",
          description: "Read PDFs",
          argumentHint: null,
          userInvocable: true,
          disableModelInvocation: false,
          bodyStart: 49,
        },
      },
      {
        dirPath: "/w/.skills/notes",
        source: "project",
        enabled: true,
        skillContent: "no front matter",
        frontMatter: {
          name: "notes",
          description: "",
          argumentHint: null,
          userInvocable: true,
          disableModelInvocation: false,
          bodyStart: 0,
        },
      },
    ],
  });
}

const providers: ProviderConfig[] = [
  { id: "open", name: "OpenAI", type: "openai", apiKey: "", baseUrl: "" },
  { id: "local", name: "Local", type: "openai", apiKey: "", baseUrl: "", customModels: [{ modelId: "mini" }] },
  { id: "router", name: "Router", type: "openrouter", apiKey: "", baseUrl: "" },
];
const listings: Record<string, string[] | Error> = {
  open: ["gpt-4o", "mini"],
  local: ["llama3"],
  router: new Error("offline"),
};

function setup(origin: QuickActionOrigin) {
  const transport = backend();
  const updates: unknown[] = [];
  const deps: QuickActionDeps = {
    transport,
    env: new FakeEnv(),
    db: async () => {
      throw new Error("no database in this test");
    },
    createProvider: (c) => ({
      stream: async () => {},
      listModels: async () => {
        const l = listings[c.id];
        if (l instanceof Error) throw l;
        return l;
      },
    }),
    pendingChoices: new PendingModelChoices(),
    updateAgent: async (id, fields) => void updates.push({ id, ...fields }),
  };
  const agent = {
    id: "a1",
    name: "Scout",
    provider_id: "open",
    model: "gpt-4o",
    approval_mode: "guided",
    runtime_id: "host",
    shell_access_enabled: true,
    web_access_enabled: false,
  } as Agent;
  const run = (prompt: string) =>
    runAgentQuickAction(
      { command: parseQuickAction(prompt)!, agentId: "a1", agent, scopeKey: "chat:1", origin, providers },
      deps,
    );
  return { transport, updates, run };
}

const CHANGING = [
  "/ai start",
  "/ai stop",
  "/ai restart",
  "/ai repair",
  "/model install qwen",
  "/model remove qwen.gguf",
  "/model use llama3",
];

test("senders on a chat network, a phone and the local window run the same commands", async () => {
  for (const origin of ["channel", "remote", "local"] as const) {
    const { transport, updates, run } = setup(origin);
    const answers = [];
    for (const p of CHANGING) answers.push((await run(p)).content);
    assert.deepEqual(
      transport.calls.filter((c) => c.cmd === "control_local_ai").map((c) => c.args.action),
      ["start", "stop", "restart", "repair", "restart"],
      origin,
    );
    assert.deepEqual(
      transport.named("pull_local_ai_model").map((c) => c.args),
      [{ model: "qwen" }],
      origin,
    );
    assert.deepEqual(
      transport.named("remove_local_ai_model").map((c) => c.args),
      [{ model: "qwen.gguf" }],
      origin,
    );
    assert.deepEqual(updates, [{ id: "a1", provider_id: "local", model: "llama3" }], origin);
    assert.equal(answers[0].split("\n")[0], "Local AI started.", origin);
    assert.equal(answers.at(-1), "This agent now uses Local - llama3.", origin);
  }
});

test("the session commands' replies carry their own titles", async () => {
  const { run } = setup("channel");
  const cases: Array<[string, string]> = [
    ["/recap", "Session recap"],
    ["/new", "Fresh session"],
    ["/btw", "Side reply"],
    ["/btw what time is the standup?", "Side reply"],
  ];
  for (const [prompt, title] of cases) assert.equal((await run(prompt)).title, title, prompt);
});

test("/ai: status summary, control message, bad action", async () => {
  const { run } = setup("local");
  const summary = [
    "Local AI",
    "Service: Local AI",
    "State: Running",
    "Engine: Installed",
    "Models: 1 installed",
    "Computer: Test CPU - 16 GB memory - Test GPU",
  ].join("\n");
  assert.equal((await run("/ai")).content, summary);
  assert.equal((await run("/ai stop")).content, `Local AI stoped.\n\n${summary}`);
  assert.equal((await run("/ai reboot")).content, AI_USAGE);
  assert.equal((await run("/model frobnicate")).content, MODEL_USAGE);
  // Another runtime's port is not the managed service; small memory keeps a decimal.
  const other = localAiSummary(
    {
      ...STATUS,
      services: [
        { name: "Ollama", provider_type: "ollama", running: true, endpoint: "http://127.0.0.1:11434", models: [] },
      ],
      hardware: { os: "linux", arch: "x86_64", memory_gb: 7.8, gpu_names: [] },
    },
    null,
  );
  assert.equal(other, "Local AI\nService: Local AI\nState: Not running\nEngine: Installed\nComputer: 7.8 GB memory");
});

test("/model list and use: catalog text, pending choices by number, errors", async () => {
  const { run, updates } = setup("local");
  assert.equal(
    (await run("/model list")).content,
    [
      "Available models",
      "Showing 4 models across 2 providers. 1 provider is unavailable right now.",
      "Use /model use <model_id> or /model use <provider_id>:<model_id>.",
      "",
      "Local (local)",
      "- mini",
      "- llama3",
      "",
      "OpenAI (open)",
      "- gpt-4o",
      "- mini",
    ].join("\n"),
  );
  assert.equal(
    (await run("/model use 2")).content,
    "That number does not match any pending model choices. Run `/model use <model_id>` or `/model list` first.",
  );
  const ambiguous = await run("/model use MINI");
  assert.equal(ambiguous.title, "Choose a model");
  assert.equal(
    ambiguous.content,
    "I found 2 matches for `MINI`.\nReply with `/model use 1` or the full id below.\n1. local:mini\n2. open:mini",
  );
  assert.equal((await run("/model use 3")).content, "That number is out of range. Choose a number from 1 to 2.");
  const chosen = await run("/models use 2");
  assert.equal(chosen.content, "This agent now uses OpenAI - mini.");
  assert.deepEqual(chosen.selection, { providerId: "open", model: "mini" });
  // A selection clears the pending choices.
  assert.match((await run("/model use 1")).content, /does not match any pending/);
  assert.equal((await run("/model use OpenAI:gpt-4o")).content, "This agent now uses OpenAI - gpt-4o.");
  assert.equal(
    (await run("/model use open:nope")).content,
    "I could not find `nope` under `open`. Run `/model list` to check what is available.",
  );
  assert.equal(
    (await run("/model use nope")).content,
    "I could not find `nope`. Run `/model list` to browse what is available.",
  );
  assert.equal(
    (await run("/model use")).content,
    "Use `/model use <model_id>`. Run `/model list` if you need to browse.",
  );
  assert.equal((await run("/model remove")).content, "Use `/model remove <model_id>`.");
  assert.deepEqual(updates.length, 2);
});

test("/help, /status, /recap and /list-skills texts", async () => {
  const { run } = setup("channel");
  const help = (await run("/help")).content.split("\n");
  assert.equal(help[0], "Quick actions");
  assert.equal(help[1], "- /new: Start fresh without changing the agent or model setup.");
  assert.ok(!help.some((l) => l.includes("playbook-finish-refinement")));
  assert.deepEqual(help.slice(-3), [
    "- When I am waiting on approval: /approve [code] lets this one action go through.",
    "- /approve-all approves similar requests in this session.",
    "- /deny [code] stops it.",
  ]);

  const status = await run("/status");
  assert.deepEqual(status.content.split("\n"), [
    "Scout right now",
    "Model: OpenAI • gpt-4o",
    "Workspace: None yet",
    "Working Style: Balanced",
    "Runs in: host",
    "Terminal access: On",
    "Web access: Off",
    "Output Trimming: Off",
    "Caveman Talk: Off",
    "Approval style: Check first",
    "Channel: Not connected",
    "Session: Not started yet",
    "Quick actions: /new, /status, /goal status, /ai status, /model list, /model use <id>, /list-skills, /recap, /help, /btw <question>, /approve [code], /approve-all, /deny [code]",
  ]);
  assert.equal(status.title, "Agent status");

  assert.equal(
    (await run("/recap")).content,
    "Scout recap\nDone\n- Nothing yet.\nNext\n- Start with a question or task.\nWatchouts\n- No session yet.",
  );
  assert.equal(
    recapText("R", {
      recentActivity: [
        { title: "Old", status: "completed" },
        { title: "Read Files", detail: "3 files", status: "completed" },
        { title: "Run Tests", status: "failed" },
        { title: "A", status: "completed" },
      ],
      tasks: [
        { title: "Fix bug", status: "in_progress" },
        { title: "Ship", status: "pending" },
        { title: "Gone", status: "completed" },
        { title: "Ask", status: "blocked" },
        { title: "Fourth", status: "failed" },
      ],
      shellCwd: "/w",
    }),
    "R\nDone\n- Did a\n- Tried run tests\n- Did read files: 3 files\nNext\n- Continue: Fix bug\n- Next: Ship\n- Blocked: Ask\nWatchouts\n- Current terminal folder: /w",
  );

  assert.equal(
    (await run("/list-skills")).content,
    "Installed skills (2)\n- pdf-tools (personal): Read PDFs\n- notes (project)",
  );
  assert.deepEqual(skillLinesFrom([]), []);
  assert.equal(skillsErrorText("Veldra Fenn couldn't read the thing."), "Veldra Fenn couldn't read the thing.");
  assert.equal(
    skillsErrorText(new Error("Permission denied (os error 13)")),
    "Veldra Fenn couldn't read the installed skills library right now. Try again or restart the app.",
  );
  assert.equal(
    skillsErrorText("boom"),
    "Veldra Fenn couldn't check installed skills right now. Try again or restart the app if this keeps happening.",
  );

  assert.equal((await setup("local").run("/btw   ")).content, "Use `/btw <question>` for a side question.");
});

test("token numbers", () => {
  assert.deepEqual([0, 999, 1000, 1250, 999_949, 1_000_000, 2_460_000, 12_600_000].map(formatTokens), [
    "0",
    "999",
    "1k",
    "1.3k",
    "999.9k",
    "1M",
    "2.5M",
    "13M",
  ]);
});

test("/compact needs a conversation and a model, and words each outcome", async () => {
  const transport = backend();
  const agent = { id: "a1", name: "Scout", provider_id: "open", model: "gpt-4o" } as Agent;
  let outcome: unknown = { kind: "saved" };
  let scoped: string | null = null;
  const deps: QuickActionDeps = {
    transport,
    env: new FakeEnv(),
    db: async () => {
      throw new Error("no database");
    },
    scope: {
      conversationId: async () => scoped,
      ensureConversation: async () => "new",
      resetConversation: async () => "fresh",
    },
    compact: async (input) => {
      assert.equal(input.providerConfig.id, "open");
      if (outcome instanceof Error) throw outcome;
      return outcome as never;
    },
  };
  const run = (a: Agent) =>
    runAgentQuickAction(
      { command: parseQuickAction("/compact")!, agentId: "a1", agent: a, scopeKey: "k", origin: "local", providers },
      deps,
    );
  const refused = await run(agent);
  assert.deepEqual(
    [refused.title, refused.content],
    ["Command result", "No active conversation is available to compact yet."],
  );
  scoped = "c1";
  const noModel = await run({ ...agent, provider_id: "gone" });
  assert.deepEqual(
    [noModel.title, noModel.content],
    ["Command result", "This agent does not have a model yet. Use /model use <model_id> or /model list first."],
  );
  const cases: Array<[unknown, string, string]> = [
    [
      { kind: "saved" },
      "Context summary saved",
      "Older messages were summarized for future replies.\nThe saved summary is visible inline in chat and in Activity.",
    ],
    [
      { kind: "skipped" },
      "Context unchanged",
      "Nothing needed summarizing yet. Veldra Fenn waits until there is enough older history to summarize.",
    ],
    [
      { kind: "unchanged" },
      "Context unchanged",
      "Nothing needed summarizing yet. No useful summary was produced, so the chat was left unchanged.",
    ],
    [{ kind: "stopped" }, "Context summary stopped", "Context summarization was stopped. The chat was left unchanged."],
    [
      Object.assign(new Error("cancelled"), { name: "AbortError" }),
      "Context summary stopped",
      "Context summarization was stopped. The chat was left unchanged.",
    ],
    [new Error("model unreachable"), "Context summary failed", "model unreachable"],
  ];
  for (const [o, title, content] of cases) {
    outcome = o;
    const res = await run(agent);
    assert.deepEqual([res.title, res.content, res.conversationId], [title, content, "c1"]);
  }
});
