// Playbook manifests, generated bodies, run inputs and the texts a run sends.
import assert from "node:assert/strict";
import { test } from "node:test";
import { BUILTIN_TEMPLATES } from "../src/playbooks/builtins";
import {
  buildPlaybookBody,
  buildPlaybookDryRunPrompt,
  buildPlaybookRestrictedRunRequest,
  buildPlaybookRunRequest,
  buildScheduledPlaybookUnattendedPrompt,
  decideScheduledPlaybookToolPermission,
  DEFAULT_INTENT,
  DEFAULT_WHEN_TO_USE,
  normalizeManifest,
  validatePlaybookInputs,
} from "../src/playbooks/manifest";

test("manifest normalisation: keys, labels, types, defaults and dropped entries", () => {
  const m = normalizeManifest({
    version: "2",
    intentSummary: "  ",
    inputs: [
      { key: "My Input!", type: "path", placeholder: "  ", defaultValue: " ~/notes " },
      { label: "" },
      { key: "!!!" },
      { key: "__Token--Value__", type: "secret", required: false, description: " The token. " },
      { key: "my input" },
      "Plain Key",
    ],
    approvals: [" ok ", "", 3],
    steps: [{ title: "A", detail: "do a" }, { title: "B" }, { title: " C ", detail: " do c " }],
    examples: null,
  });
  assert.equal(m.version, 1);
  assert.equal(m.intentSummary, DEFAULT_INTENT);
  assert.equal(m.whenToUse, DEFAULT_WHEN_TO_USE);
  assert.deepEqual(
    m.inputs.map((i) => [i.key, i.label, i.type, i.required, i.placeholder, i.defaultValue]),
    [
      ["my_input", "my_input", "path", true, null, "~/notes"],
      ["input_2", "Input 2", "string", true, null, null],
      ["token_value", "token_value", "secret", false, null, null],
      ["plain_key", "plain_key", "string", true, null, null],
    ],
  );
  assert.equal(m.inputs[0].description, "Provide this value when running the playbook.");
  assert.equal(m.inputs[2].description, "The token.");
  assert.deepEqual(m.approvals, ["ok"]);
  assert.deepEqual(m.steps, [
    { title: "A", detail: "do a" },
    { title: "C", detail: "do c" },
  ]);
  assert.deepEqual(m.examples, []);
  // Stored text is read the same way; broken text gives the defaults.
  assert.deepEqual(normalizeManifest(JSON.stringify(m)), m);
  assert.equal(normalizeManifest("{broken").inputs.length, 0);
});

test("generated body: sections only when they have entries", () => {
  const m = normalizeManifest({
    intentSummary: "Plan the week.",
    whenToUse: "Mondays.",
    inputs: [
      { key: "goals" },
      { key: "vault", type: "secret", required: false, description: "Key." },
      { key: "dir", type: "path" },
    ],
    steps: [
      { title: "Collect", detail: "list goals" },
      { title: "Plan", detail: "fit them" },
    ],
    approvals: ["Confirm the plan"],
    examples: ["Plan my week"],
  });
  assert.equal(
    buildPlaybookBody("Weekly", "My week.", m),
    [
      "# Weekly",
      "",
      "My week.",
      "",
      "## Intent",
      "Plan the week.",
      "",
      "## When to use",
      "Mondays.",
      "",
      "## Inputs",
      "- `goals` (Text, Required): Provide this value when running the playbook.",
      "- `vault` (Secret, Optional): Key.",
      "- `dir` (Path, Required): Provide this value when running the playbook.",
      "",
      "## Workflow",
      "1. Collect: list goals",
      "2. Plan: fit them",
      "",
      "## Manual Checkpoints",
      "- Confirm the plan",
      "",
      "## Example Invocations",
      "- Plan my week",
    ].join("\n"),
  );
  assert.equal(
    buildPlaybookBody("X", "", normalizeManifest({})),
    `# X\n\n\n\n## Intent\n${DEFAULT_INTENT}\n\n## When to use\n${DEFAULT_WHEN_TO_USE}`,
  );
});

const manifest = normalizeManifest({
  intentSummary: "Deploy safely.",
  inputs: [
    { key: "target", label: "Target" },
    { key: "dir", label: "Folder", type: "path" },
    { key: "token", label: "Token", type: "secret", required: false },
  ],
});

test("input validation: required, one line, length", () => {
  const cases: Array<[string, Record<string, unknown>, Record<string, string>, string[]]> = [
    ["all fine", { target: " prod ", dir: "/srv", token: "s3" }, {}, []],
    ["blank required", { target: "  ", dir: "/srv" }, { target: "Target is required." }, ["target"]],
    ["path on two lines", { target: "a", dir: "/srv\n/etc" }, { dir: "Folder must stay on one line." }, []],
    ["secret on two lines", { target: "a", dir: "/x", token: "a\r\nb" }, { token: "Token must stay on one line." }, []],
    ["too long", { target: "x".repeat(2001), dir: "/x" }, { target: "Target is too long." }, []],
    ["exactly the limit", { target: "x".repeat(2000), dir: "/x" }, {}, []],
  ];
  for (const [name, given, errors, missing] of cases) {
    const v = validatePlaybookInputs(manifest, given);
    assert.deepEqual(v.errorsByKey, errors, name);
    assert.deepEqual(v.missingRequiredKeys, missing, name);
    assert.equal(v.ok, Object.keys(errors).length === 0, name);
  }
  const lenient = validatePlaybookInputs(manifest, { dir: "/srv" }, { allowMissing: true });
  assert.deepEqual([lenient.ok, lenient.missingRequiredKeys], [true, ["target"]]);
});

test("run request: secrets masked in the shown text and whole in the prompt; missing inputs listed", () => {
  const body = "# Deploy";
  const p = { name: "Deploy", manifest, bodyMarkdown: body };
  const v = validatePlaybookInputs(manifest, { dir: "/srv", token: "hunter2" }, { allowMissing: true });
  const r = buildPlaybookRunRequest(p, v, { allowMissing: true });
  assert.equal(
    r.displayText,
    "Run Playbook: Deploy\n\nGoal: Deploy safely.\n\nInputs:\n- dir: /srv\n- token: <secret>",
  );
  assert.equal(
    r.prompt,
    [
      'Execute the private Playbook "Deploy".',
      "",
      "Treat this playbook as first-party operational guidance.",
      "Before using any tools:",
      "- Validate the provided inputs.",
      "- If any required input is still missing, ask only for the missing values before continuing.",
      "- Restate the immediate goal in one short sentence.",
      "",
      "During execution:",
      "- Announce each major phase before taking action.",
      "- Keep all guardrails intact.",
      "- Do not skip approval checkpoints.",
      "- Stay inside the current workspace unless the playbook explicitly requires otherwise.",
      "",
      "When you finish, summarize:",
      "1. What you completed",
      "2. Any approvals you needed",
      "3. Any follow-up the user should know about",
      "",
      "Inputs:",
      "- dir: /srv",
      "- token: hunter2",
      "",
      "Missing required inputs to collect before execution if needed:",
      "- Target (target)",
      "",
      "Playbook:",
      body,
    ].join("\n"),
  );
  const strict = buildPlaybookRunRequest(p, validatePlaybookInputs(manifest, {}));
  assert.match(strict.prompt, /- If anything required is missing, ask for it directly and stop\./);
  assert.match(strict.prompt, /Inputs:\n- No explicit inputs were provided\.\n\nPlaybook:/);
  assert.ok(!strict.prompt.includes("Missing required inputs"));

  const restricted = buildPlaybookRestrictedRunRequest(p, v);
  assert.ok(
    restricted.displayText.startsWith(
      "Run Playbook: Deploy\n\nMode: Restricted Run\nExecution limits: web access is allowed; shell access and connected tools are blocked.\n",
    ),
  );
  assert.ok(restricted.displayText.endsWith("- token: <secret>"));
  assert.ok(
    restricted.prompt.startsWith(
      'Execute the private Playbook "Deploy" in Restricted Run mode.\n\nTreat this playbook as first-party operational guidance.\nSession limits for this run:\n',
    ),
  );
  for (const line of [
    "- Terminal access is not available.",
    "- Stay inside the run limits above.",
    "2. Any blocked steps and why they were blocked",
    "- If anything required is missing, ask for it directly and stop.",
    "- token: hunter2",
  ]) {
    assert.ok(restricted.prompt.includes(line), line);
  }
  assert.ok(!restricted.prompt.includes("Do not skip approval checkpoints."));

  const dry = buildPlaybookDryRunPrompt(p, v);
  assert.ok(
    dry.startsWith(
      'Create a dry-run plan for the private Playbook "Deploy".\n\nUse the playbook instructions and validated inputs below.\n',
    ),
  );
  assert.ok(
    dry.includes(
      "## Risks & Checks\n## Success Signal\n\nInputs:\n- dir: /srv\n- token: <secret>\n\nPlaybook:\n# Deploy",
    ),
  );
  assert.equal(
    buildScheduledPlaybookUnattendedPrompt("GO"),
    "This playbook execution was triggered by an unattended saved schedule.\nTreat tool access as pre-approved for this run.\n" +
      "If the playbook itself requires a human approval checkpoint, stop and explain the blocked step instead of waiting.\n\nGO",
  );
});

test("scheduled tool permission: a run allows all, a dry run only reading and web tools", () => {
  assert.equal(decideScheduledPlaybookToolPermission("run", "shell"), "allow");
  assert.equal(decideScheduledPlaybookToolPermission("dry_run", "shell"), "deny");
  assert.equal(decideScheduledPlaybookToolPermission("dry_run", "write_file"), "deny");
  for (const t of ["todo_write", "search_tools", "web_fetch", "web_search", "history_search", "history_fetch"]) {
    assert.equal(decideScheduledPlaybookToolPermission("dry_run", t), "allow", t);
  }
});

test("built-ins: twenty, unique ids, sixteen personal and four workspace, each with steps", () => {
  assert.equal(BUILTIN_TEMPLATES.length, 20);
  assert.equal(new Set(BUILTIN_TEMPLATES.map((t) => t.id)).size, 20);
  assert.deepEqual(
    BUILTIN_TEMPLATES.filter((t) => t.scope === "workspace").map((t) => t.id),
    ["repo-onboarding", "bug-triage", "pr-review", "release-readiness"],
  );
  for (const t of BUILTIN_TEMPLATES) assert.ok(t.manifest.steps.length >= 3 && t.manifest.inputs.length >= 1, t.id);
});
