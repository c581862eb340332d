import assert from "node:assert/strict";
import { test } from "node:test";
import {
  answerWithHardBlocks,
  describePermissionRequest,
  evaluateToolPermission,
  fnv1a36,
  parsePolicyText,
  PolicyError,
  SessionApprovals,
  splitShellCommand,
  validatePolicy,
  type PermissionOwner,
  type PermissionSources,
  type WorkspacePolicyRead,
} from "../src/permissions";
import { buildMcpToolName } from "../src/tool-core/mcp-names";

const WS = "/home/u/project";

function shell(command: string, runtimeId: string | null = null) {
  return describePermissionRequest({ toolCall: { name: "shell", input: { command } }, workspacePath: WS, runtimeId });
}

test("shell commands get the rule key, risk and texts of their class", () => {
  const cases: [string, string, string, string?][] = [
    // command, rule key (or "exact"), host risk, description start
    ["npm test", "terminal.host.run.npm.test", "medium", "Runs a project test"],
    ["npm install left-pad", "exact", "high", "This command can install, remove, or change project packages."],
    ["npm run lint:ci", "terminal.host.run.npm.run.ci", "medium"],
    ["npm run deploy-test", "exact", "high"],
    ["npx tsc --noEmit", "terminal.host.run.npx.tsc", "medium"],
    ["npx tsc", "exact", "high"],
    ["go mod tidy", "exact", "high", "This command can install"],
    ["cargo fmt --check", "terminal.host.run.cargo.fmt-check", "medium"],
    ["make -j4 check", "terminal.host.run.make.check", "medium"],
    ["python3 -m pytest -q", "terminal.host.run.python.pytest", "medium"],
    ["ruff format src", "exact", "high", "This command can rewrite project files."],
    ["FOO=1 env ls -la", "terminal.host.read.ls", "medium", "Reads files or checks terminal state"],
    ["/usr/bin/CAT.exe x", "terminal.host.read.cat", "medium"],
    ["mkdir -p a/b", "terminal.host.fs.mkdir.mkdir", "high"],
    ["sudo ls", "exact", "high", "This command may ask for administrator access."],
    ["rm -rf build", "exact", "high", "This command can delete files or folders."],
    ["ls | wc -l", "exact", "high", "This command can write output, pipe data"],
    ["", "exact", "high", "The terminal command is empty or unclear."],
    ["git status", "terminal.host.git.read.status", "medium", "Checks Git state"],
    ["git branch", "terminal.host.git.read.branch", "medium"],
    ["git branch -a -v", "terminal.host.git.read.branch", "medium"],
    ["git remote get-url origin", "terminal.host.git.read.remote", "medium"],
    ["git log --oneline -5", "terminal.host.git.read.log", "medium"],
    ["sed -n 1,5p file.txt", "terminal.host.read.sed", "medium"],
    ["sed -e 's/a/b/g' -e '/x/d' f", "terminal.host.read.sed", "medium"],
    ["rg -n foo src", "terminal.host.read.rg", "medium"],
    // read-looking forms that change state or run programs
    ["git branch -D main", "exact", "high", "This Git command may change"],
    ["git remote set-url origin x", "exact", "high"],
    ["git -c core.pager=sh log", "exact", "high"],
    ["git log --output=f", "exact", "high"],
    ["git diff --ext-diff", "exact", "high"],
    ["git diff --outp=f", "exact", "high"],
    ["rg --pre cat x", "exact", "high"],
    ["rg --pre=cat x", "exact", "high"],
    ["sed --in-place s/a/b/ f", "exact", "high", "This command can edit files in place."],
    ["sed --in-pl=.bak s/a/b/ f", "exact", "high", "This command can edit files in place."],
    ["sed -ni s/a/b/ f", "exact", "high", "This command can edit files in place."],
    ["sed -f script.sed f", "exact", "high"],
    ["sed --file=script.sed f", "exact", "high"],
    ["sed 'e ls' f", "exact", "high"],
    ["sed '1w out.txt' f", "exact", "high"],
    ["sed '/x/W out' f", "exact", "high"],
    ["sed 's/a/b/e' f", "exact", "high"],
    ["sed 's/a/b/gw out' f", "exact", "high"],
    ["sed 's|a|b|;3e date' f", "exact", "high"],
  ];
  for (const [command, key, risk, description] of cases) {
    const d = shell(command);
    if (key === "exact")
      assert.equal(
        d.ruleKey,
        `terminal.host.exact.${fnv1a36(command.trim().replace(/\s+/g, " ").toLowerCase())}`,
        command,
      );
    else assert.equal(d.ruleKey, key, command);
    assert.equal(d.risk, risk, command);
    if (description) assert.ok(d.description.startsWith(description), `${command}: ${d.description}`);
    assert.ok(d.description.endsWith(" It will run on this device."), command);
    assert.equal(d.channelApprovalAllowed, false, command);
  }
  const exact = shell("npm install");
  assert.equal(exact.title, "Run this terminal command");
  assert.equal(exact.rememberLabel, "Allow Same Command");
  const inBox = shell("ls", "container");
  assert.equal(inBox.ruleKey, "terminal.container.read.ls");
  assert.equal(inBox.risk, "low");
  assert.equal(inBox.channelApprovalAllowed, true);
  assert.ok(inBox.description.endsWith(" It will run inside the container."));
  assert.deepEqual(shell("GIT_DIR=x git status --short").prefixRule, {
    prefix: "git status",
    ruleKey: "terminal.prefix:git status",
  });
  assert.equal(fnv1a36(""), (0x811c9dc5).toString(36));
});

test("file and other descriptors", () => {
  const d = (name: string, input: Record<string, unknown>, blockedPatterns: string[] = []) =>
    describePermissionRequest({
      toolCall: { name, input },
      workspacePath: WS,
      blockedPatterns,
      directoryAccess: [
        { path: "/data/ro", access: "read_only" },
        { path: "/data/rw", access: "read_write" },
      ],
    });
  assert.equal(d("read_file", { path: ".env" }).ruleKey, "files.private");
  assert.equal(d("read_file", { path: "/home/u/.ssh/config" }).ruleKey, "files.private");
  assert.equal(d("read_file", { path: "secrets/vault.txt" }, ["vault"]).ruleKey, "files.private");
  assert.deepEqual(
    [d("read_file", { path: "src/a.ts" }).ruleKey, d("read_file", { path: "src/a.ts" }).description],
    ["files.read.workspace", "Reads a file in its workspace."],
  );
  assert.equal(d("read_file", { path: "../other/x" }).ruleKey, "files.read.other");
  assert.equal(d("write_file", { path: "/data/ro/x" }).ruleKey, "files.write.readonly");
  assert.equal(
    d("edit_file", { path: "/data/rw/x" }).description,
    "Changes a file in an additional read-write directory.",
  );
  assert.equal(d("grep", { pattern: "x" }).ruleKey, "files.read.workspace");
  const send = d("email_send", { to: ["a@x.org"], subject: "s", text: "t" });
  assert.deepEqual(
    [send.ruleKey, send.rememberLabel, send.allowLabel, send.denyLabel, send.detail, send.risk],
    ["email.send", "Always Allow These Recipients", "Send", "Cancel", "a@x.org", "high"],
  );
  assert.equal(d("email_move", { message_key: "k" }).ruleKey, "email.move");
  assert.equal(d("computer_use", { action: "screenshot" }).ruleKey, "computer.view");
  assert.equal(d("computer_use", { action: "page", page_action: "query_dom" }).ruleKey, "computer.view");
  assert.equal(d("computer_use", { action: "click" }).ruleKey, "computer.control");
  assert.equal(d("list_skills", {}).ruleKey, "integrations.read");
  assert.equal(d("install_skill", { skill: "x" }).ruleKey, "integrations.manage");
  assert.equal(d("delete_bot", { bot_id: "b" }).ruleKey, "integrations.manage");
  assert.equal(d(buildMcpToolName("everything", "echo"), {}).ruleKey, "external.mcp");
  assert.equal(d("mystery", {}).ruleKey, "external.other");
});

test("policy validation messages", () => {
  const bad: [unknown, string][] = [
    [[], "The policy must be a JSON object."],
    [{ version: 2 }, "The policy version is not supported."],
    [{ version: 1, allowAllTools: "yes" }, "allowAllTools must be true or false."],
    [{ version: 1, rules: {} }, "rules must be an array."],
    [
      {
        version: 1,
        rules: Array.from({ length: 201 }, (_, i) => ({ id: `r${i}`, action: "allow", kind: "tool", tool: "x" })),
      },
      "Keep the policy under 200 rules.",
    ],
    [{ version: 1, rules: [{ id: "a b", action: "allow", kind: "tool", tool: "x" }] }, "Rule 1 has an invalid id."],
    [
      {
        version: 1,
        rules: [
          { id: "a", action: "allow", kind: "tool", tool: "x" },
          { id: "a", action: "deny", kind: "tool", tool: "y" },
        ],
      },
      "Rule id a is used more than once.",
    ],
    [{ version: 1, rules: [{ id: "a", action: "maybe", kind: "tool", tool: "x" }] }, "Rule 1 has an invalid action."],
    [
      { version: 1, rules: [{ id: "a", action: "allow", kind: "tool", tool: "x y" }] },
      "Rule 1 has an invalid tool name.",
    ],
    [
      { version: 1, rules: [{ id: "a", action: "allow", kind: "command", match: "glob", argv: ["x"] }] },
      "Rule 1 has an invalid match type.",
    ],
    [
      { version: 1, rules: [{ id: "a", action: "allow", kind: "command", match: "exact", argv: ["", "x"] }] },
      "Rule 1 has invalid command arguments.",
    ],
    [
      { version: 1, rules: [{ id: "a", action: "allow", kind: "command", match: "exact", argv: ["x\ny"] }] },
      "Rule 1 has invalid command arguments.",
    ],
    [{ version: 1, rules: [{ id: "a", action: "allow", kind: "path" }] }, "Rule 1 has an invalid kind."],
  ];
  for (const [value, message] of bad) assert.throws(() => validatePolicy(value), new PolicyError(message));
  assert.throws(() => parsePolicyText("{"), new PolicyError("The policy file is not valid JSON."));
  assert.throws(() => parsePolicyText(" ".repeat(256_001)), new PolicyError("Keep the policy file under 256 KB."));
});

test("shell commands split into simple commands or refuse", () => {
  assert.deepEqual(splitShellCommand("git status && git push"), [
    ["git", "status"],
    ["git", "push"],
  ]);
  assert.deepEqual(splitShellCommand("echo 'a;b' | wc"), [["echo", "a;b"], ["wc"]]);
  for (const c of [
    "ls > f",
    "echo $(id)",
    "echo `id`",
    'echo "$HOME"',
    "ls *.ts",
    "ls ~",
    "bash -lc 'rm x'",
    "echo 'x",
  ]) {
    assert.equal(splitShellCommand(c), null, c);
  }
});

class Fake implements PermissionSources {
  global: unknown = null;
  wsEnabled = false;
  ws: WorkspacePolicyRead = { status: "missing" };
  rules = new Map<string, "allow" | "deny">();
  sessions = new SessionApprovals();
  async blockedPatterns() {
    return [];
  }
  async globalPolicy() {
    return this.global;
  }
  async workspaceFilesEnabled() {
    return this.wsEnabled;
  }
  async readWorkspacePolicy() {
    return this.ws;
  }
  async savedRule(o: PermissionOwner, k: string) {
    return this.rules.get(`${o.type}:${o.id}:${k}`) ?? null;
  }
  async savedAllowKeys(o: PermissionOwner, prefix: string) {
    return [...this.rules]
      .filter(([k, a]) => a === "allow" && k.startsWith(`${o.type}:${o.id}:${prefix}`))
      .map(([k]) => k.slice(`${o.type}:${o.id}:`.length));
  }
}

const chat: PermissionOwner = { type: "conversation", id: "c1" };
const run = (src: Fake, name: string, input: Record<string, unknown>, extra: Record<string, unknown> = {}) =>
  evaluateToolPermission(
    { toolCall: { name, input }, context: { owner: chat, workspacePath: WS, sessionId: "s1", ...extra } },
    src,
  );
const cmd = (id: string, action: string, match: string, argv: string[]) => ({
  id,
  action,
  kind: "command",
  match,
  argv,
});

test("evaluation order: hard blocks, policy, saved rules, prefixes, sessions, defaults", async () => {
  const src = new Fake();
  src.global = { version: 1, allowAllTools: true };
  const env = await run(src, "read_file", { path: ".env" });
  assert.deepEqual([env.decision, env.denyMessage], ["deny", "Private file names stay blocked."]);
  assert.equal(
    (await run(src, "shell", { command: "ls" }, { allowShellAccess: false })).denyMessage,
    "Terminal access is off for this session.",
  );
  assert.equal(
    (await run(src, "web_fetch", { url: "https://x" }, { allowWebAccess: false })).denyMessage,
    "Web access is off for this session.",
  );
  assert.equal((await run(src, "shell", { command: "rm -rf /" })).decision, "allow");

  src.global = JSON.stringify(
    { version: 1, rules: [cmd("g", "allow", "prefix", ["git"]), cmd("p", "deny", "prefix", ["git", "push"])] },
    null,
    2,
  );
  assert.equal((await run(src, "shell", { command: "git fetch" })).decision, "allow");
  assert.equal((await run(src, "shell", { command: "git status && git fetch" })).decision, "ask");
  assert.equal(
    (await run(src, "shell", { command: "git status && git push" })).denyMessage,
    "This is blocked by your permission policy.",
  );
  assert.equal((await run(src, "shell", { command: "git log > x" })).decision, "ask");

  src.global = "{not json";
  await assert.rejects(run(src, "read_file", { path: "a" }), new PolicyError("The policy file is not valid JSON."));
  src.global = null;

  assert.equal((await run(src, "read_file", { path: "src/a" })).decision, "allow");
  assert.equal((await run(src, "todo_write", { todos: [] })).decision, "allow");
  assert.equal((await run(src, "shell", { command: "git status" })).decision, "ask");
  src.rules.set("conversation:c1:terminal.prefix:git status", "allow");
  assert.equal((await run(src, "shell", { command: "git  status --short" })).decision, "allow");
  assert.equal((await run(src, "shell", { command: "git status; rm -rf x" })).decision, "ask");
  assert.equal((await run(src, "shell", { command: "git statusx" })).decision, "ask");
  src.rules.set("conversation:c1:external.other", "deny");
  assert.equal((await run(src, "mystery", {})).denyMessage, "This is blocked by a saved permission.");
  src.rules.set("conversation:c1:__all_tool_requests__", "allow");
  assert.equal((await run(src, "mystery", {})).decision, "allow");
  src.rules.clear();

  // A wiki tool name alone is not the maker's wiki extension: that one's read-only tools come preapproved.
  assert.equal((await run(src, "living_wiki_read_page", {})).decision, "ask");
  assert.equal((await run(src, "living_wiki_read_page", {}, { preapproved: true })).decision, "allow");

  const npmTest = await run(src, "shell", { command: "npm test" });
  assert.equal(npmTest.decision, "ask");
  src.sessions.approveAll({ sessionId: "s1", ruleKey: npmTest.descriptor.ruleKey, risk: npmTest.descriptor.risk });
  assert.equal((await run(src, "shell", { command: "npm  test" }, { requesterId: "u9" })).decision, "allow");
  assert.equal((await run(src, "shell", { command: "npm test" }, { sessionId: "s2" })).decision, "ask");

  assert.equal((await run(src, "computer_use", { action: "click" })).decision, "allow");
  const bot = { owner: { type: "bot", id: "b1" }, approvalMode: "balanced", runtimeId: "container" };
  assert.equal((await run(src, "computer_use", { action: "click" }, bot)).decision, "ask");
  assert.equal((await run(src, "computer_use", { action: "screenshot" }, bot)).decision, "allow");
  assert.equal((await run(src, "shell", { command: "ls" }, bot)).decision, "allow");
  assert.equal((await run(src, "shell", { command: "ls | sort" }, bot)).decision, "ask");
  assert.equal((await run(src, "git_push", {}, { ...bot, approvalMode: "full" })).decision, "allow");
  assert.equal(
    (await run(src, "write_file", { path: "a", content: "" }, { ...bot, approvalMode: "guided" })).decision,
    "ask",
  );
});

test("MCP tool rules match the model-facing and both older names", async () => {
  const src = new Fake();
  const echo = buildMcpToolName("everything", "echo");
  for (const tool of ["mcp__everything__echo", "mcp__10__everything__echo", echo]) {
    src.global = { version: 1, allowAllTools: true, rules: [{ id: "r", action: "deny", kind: "tool", tool }] };
    assert.equal((await run(src, echo, { message: "hi" })).decision, "deny", tool);
  }
  src.global = { version: 1, rules: [{ id: "r", action: "ask", kind: "tool", tool: "mcp__github__create_issue" }] };
  assert.equal((await run(src, echo, {})).decision, "ask");
});

test("an unusable workspace policy makes every request ask", async () => {
  const src = new Fake();
  src.wsEnabled = true;
  src.global = { version: 1, allowAllTools: true };
  src.ws = { status: "loaded", contents: " ".repeat(300_000) };
  let r = await run(src, "read_file", { path: "a" });
  assert.equal(r.decision, "ask");
  assert.equal(r.denyMessage, "Keep the workspace policy under 256 KB.");
  assert.ok(r.descriptor.description.endsWith("Check .veldrafenn/permissions.json before continuing."));
  src.ws = { status: "rejected", reason: "outside_workspace" };
  r = await run(src, "read_file", { path: "a" });
  assert.deepEqual([r.decision, r.denyMessage], ["ask", "The workspace policy must stay inside this workspace."]);
  src.ws = { status: "loaded", contents: JSON.stringify({ version: 1, rules: [cmd("d", "deny", "exact", ["pwd"])] }) };
  assert.equal((await run(src, "shell", { command: "pwd" })).decision, "deny");
  assert.equal((await run(src, "shell", { command: "pwd -P" })).decision, "allow");
});

test("callers with a fixed answer still meet the hard blocks", () => {
  const allow = () => "allow" as const;
  const ctx = { workspacePath: WS };
  assert.equal(
    answerWithHardBlocks({ name: "read_file", input: { path: ".env" } }, ctx, allow).denyMessage,
    "Private file names stay blocked.",
  );
  assert.equal(answerWithHardBlocks({ name: "read_file", input: { path: "src/x" } }, ctx, allow).decision, "allow");
  assert.equal(
    answerWithHardBlocks({ name: "shell", input: { command: "ls" } }, { ...ctx, allowShellAccess: false }, allow)
      .decision,
    "deny",
  );
});

test("the card offers the answers that fit the request", async () => {
  const { permissionButtons } = await import("../src/ui/views/agent-tools/permission-card");
  const { policyProblem } = await import("../src/ui/views/agent-tools/permissions-settings");
  const labels = (command: string) => permissionButtons(shell(command)).map((b) => `${b.choice}:${b.label}`);
  assert.deepEqual(labels("git status"), [
    "deny:Deny",
    "allow_once:Allow Once",
    "allow_session:Allow similar",
    "always_allow:Always allow",
    'always_allow_prefix:Allow prefix "git status"',
    "bypass_all:Bypass all",
  ]);
  assert.deepEqual(labels("ls | wc"), [
    "deny:Deny",
    "allow_once:Allow Once",
    "always_allow:Allow Same Command",
    "bypass_all:Bypass all",
  ]);
  assert.equal(
    policyProblem('{"version":1,"rules":[{"id":"x","action":"nope","kind":"tool","tool":"a"}]}'),
    `Line 1, column 42: rule 1's "action" must be "allow", "ask" or "deny".`,
  );
  assert.equal(policyProblem(""), null);
});

test("the policy editor says what is wrong with a text and where", async () => {
  const { policyTextProblem } = await import("../src/permissions/policy-text");
  const { formatPolicy, EXAMPLE_POLICY } = await import("../src/permissions/policy");
  const good = formatPolicy(EXAMPLE_POLICY);
  assert.equal(policyTextProblem(good), null);
  const rule = (extra: string) =>
    `{\n  "version": 1,\n  "rules": [\n    {"id": "ok", "action": "allow", "kind": "tool", "tool": "read_file"},\n    ${extra}\n  ]\n}`;
  const cases: Array<[string, string]> = [
    [
      "nicht json",
      "Line 1, column 1: this is not valid JSON: a value is expected here: a text in double quotes, a number, true, false, a list [ ] or an object { }.",
    ],
    [
      '{"version": 1,\n "rules": [}',
      "Line 2, column 12: this is not valid JSON: a value is expected here: a text in double quotes, a number, true, false, a list [ ] or an object { }.",
    ],
    [
      '{"version": 1 "rules": []}',
      "Line 1, column 15: this is not valid JSON: a comma or a closing brace } is expected here.",
    ],
    [
      '{"version": 1,}',
      "Line 1, column 15: this is not valid JSON: a name is expected after the comma (a comma before a closing brace is not allowed).",
    ],
    [
      "{'version': 1}",
      "Line 1, column 2: this is not valid JSON: names and texts take double quotes, not single ones.",
    ],
    [
      '{"version": 1, "rules": [',
      "Line 1, column 26: this is not valid JSON: the text ends before the policy is complete.",
    ],
    [
      '{"version": 1} x',
      "Line 1, column 16: this is not valid JSON: the policy ends at the closing brace before this; remove what follows.",
    ],
    ["[]", "Line 1, column 1: the policy must be an object in braces { }, like the example."],
    ['{"version": 2}', 'Line 1, column 13: "version" must be 1.'],
    [
      '{"version": 1, "allowAllTools": "yes"}',
      'Line 1, column 33: "allowAllTools" must be true or false, without quotes.',
    ],
    [
      rule('{"id": "zwei", "action": "blockieren", "kind": "tool", "tool": "x"}'),
      `Line 5, column 30: rule 2's "action" must be "allow", "ask" or "deny".`,
    ],
    [
      rule('{"id": "ok", "action": "deny", "kind": "tool", "tool": "x"}'),
      'Line 5, column 12: rule 2 has the id "ok" of rule 1; each rule needs its own.',
    ],
    [
      rule('{"id": "löschen", "action": "deny", "kind": "tool", "tool": "x"}'),
      'Line 5, column 12: rule 2 needs an "id" of 1 to 120 letters, digits, ".", "_" or "-".',
    ],
    [
      rule('{"id": "c", "action": "deny", "kind": "command", "match": "exact", "argv": []}'),
      `Line 5, column 80: rule 2's "argv" must be a list of 1 to 64 texts, the program first (for example ["git", "status"]).`,
    ],
    [
      rule('{"id": "c", "action": "deny", "kind": "path"}'),
      `Line 5, column 43: rule 2's "kind" must be "tool" or "command".`,
    ],
  ];
  for (const [text, want] of cases) assert.equal(policyTextProblem(text), want, text);
});
