// Files that broke a rule when the lint came in, per rule, with the count of findings; the rule is
// off for those files only, so new files and the rest of the tree are held to it. Mending a file
// means taking it off its list (scripts/lint.sh frontend then checks it).
export const baseline = {
  // 108 findings in 24 files: values read from untyped JSON (`any` from JSON.parse, fetch, host answers).
  "@typescript-eslint/no-unsafe-assignment": [
    "src/cloud/api.ts", // 2
    "src/context/budget.ts", // 5
    "src/context/compaction.ts", // 10
    "src/data-protection/index.ts", // 3
    "src/main.tsx", // 3
    "src/memory/folders.ts", // 18
    "src/memory/memory.ts", // 28
    "src/memory/packs.ts", // 13
    "src/memory/state.ts", // 4
    "src/mission/presets.ts", // 1
    "src/permissions/describe.ts", // 2
    "src/pulse/brief.ts", // 1
    "src/registry/derive.ts", // 4
    "src/shell/appearance.ts", // 1
    "src/shell/tasks.ts", // 2
    "src/tasks/dispatches.ts", // 1
    "src/tasks/processor.ts", // 1
    "src/tasks/records.ts", // 1
    "src/tools/mcp-servers.ts", // 1
    "src/tools/routers/pdf.ts", // 1
    "src/tools/web-page.ts", // 1
    "src/turns/chat-tools.ts", // 2
    "src/turns/rules.ts", // 1
    "src/ui/views/chat/handoff.ts", // 2
  ],
  // 68 findings in 19 files: String() over `unknown` fields of stored or received records.
  "@typescript-eslint/no-base-to-string": [
    "src/cloud/payload.ts", // 1
    "src/mission/store.ts", // 3
    "src/models/anthropic.ts", // 1
    "src/models/ollama.ts", // 2
    "src/models/openai.ts", // 2
    "src/playbooks/store.ts", // 3
    "src/registry/agents.ts", // 3
    "src/tasks/artifact.ts", // 1
    "src/tasks/delivery.ts", // 13
    "src/tasks/dispatches.ts", // 4
    "src/tasks/editor.ts", // 9
    "src/tasks/jobs.ts", // 3
    "src/tasks/playbook-runs.ts", // 2
    "src/tasks/playbook-schedules.ts", // 4
    "src/tasks/processor.ts", // 13
    "src/tasks/triggers.ts", // 1
    "src/turns/timeline.ts", // 1
    "src/ui/views/tasks.tsx", // 2
  ],
  // 53 findings in 11 files: the same untyped JSON, read field by field.
  "@typescript-eslint/no-unsafe-member-access": [
    "src/context/budget.ts", // 9
    "src/context/messages.ts", // 6
    "src/data-protection/index.ts", // 3
    "src/memory/memory.ts", // 11
    "src/permissions/mount-allowlist.ts", // 1
    "src/registry/derive.ts", // 14
    "src/tasks/processor.ts", // 1
    "src/tools/routers/pdf.ts", // 1
    "src/turns/chat-tools.ts", // 3
    "src/ui/views/chat/handoff.ts", // 3
    "src/ui/views/playbooks.tsx", // 1
  ],
  // 21 findings in 10 files: the same untyped JSON, handed on.
  "@typescript-eslint/no-unsafe-argument": [
    "src/context/budget.ts", // 1
    "src/context/compaction.ts", // 1
    "src/data-protection/index.ts", // 3
    "src/memory/folders.ts", // 2
    "src/memory/memory.ts", // 5
    "src/memory/packs.ts", // 3
    "src/memory/state.ts", // 2
    "src/registry/derive.ts", // 1
    "src/shell/appearance.ts", // 1
    "src/tools/web-page.ts", // 2
  ],
  // 21 findings in 5 files: `unknown` or `never` fields in message text.
  "@typescript-eslint/restrict-template-expressions": [
    "src/mission/router.ts", // 1
    "src/models/openai.ts", // 2
    "src/tasks/artifact.ts", // 7
    "src/tasks/delivery.ts", // 8
    "src/tasks/processor.ts", // 3
  ],
  // 15 findings in 11 files: methods handed on that do not use `this` (interfaces declared with method syntax).
  "@typescript-eslint/unbound-method": [
    "src/boot.ts", // 2
    "src/cloud/runtime.ts", // 2
    "src/cloud/sync.ts", // 1
    "src/contract/commands.ts", // 1
    "src/models/anthropic.ts", // 1
    "src/models/ollama.ts", // 2
    "src/models/openai.ts", // 1
    "src/send/extensions.ts", // 1
    "src/tools/register.ts", // 1
    "src/ui/views/playbooks.tsx", // 2
    "src/ui/views/tasks.tsx", // 1
  ],
  // 15 findings in 10 files: unions such as `string | Literal` kept as documentation.
  "@typescript-eslint/no-redundant-type-constituents": [
    "src/cloud/scheduler.ts", // 3
    "src/memory/scheduler.ts", // 1
    "src/mission/store.ts", // 1
    "src/models/types.ts", // 1
    "src/models/watchdog.ts", // 1
    "src/send/extensions.ts", // 2
    "src/send/handle-send.ts", // 2
    "src/shell/quit.ts", // 1
    "src/shell/startup.ts", // 1
    "src/turns/store.ts", // 2
  ],
  // 7 findings in 6 files: declared `any` at a boundary with untyped JSON.
  "@typescript-eslint/no-explicit-any": [
    "src/context/budget.ts", // 1
    "src/context/compaction.ts", // 1
    "src/memory/folders.ts", // 1
    "src/memory/memory.ts", // 1
    "src/memory/records.ts", // 2
    "src/memory/state.ts", // 1
  ],
  // 6 findings in 5 files: an `as` on a generic call whose type argument the rule would have spelled instead.
  "@typescript-eslint/no-unnecessary-type-assertion": [
    "src/context/budget.ts", // 1
    "src/context/fit.ts", // 1
    "src/models/anthropic.ts", // 1
    "src/models/ollama.ts", // 1
    "src/models/openai.ts", // 2
  ],
  // 6 findings in 4 files: the same untyped JSON, returned.
  "@typescript-eslint/no-unsafe-return": [
    "src/context/budget.ts", // 1
    "src/context/compaction.ts", // 1
    "src/memory/records.ts", // 3
    "src/tasks/artifact.ts", // 1
  ],
  // 5 findings in 3 files: the same untyped JSON, called.
  "@typescript-eslint/no-unsafe-call": [
    "src/context/messages.ts", // 1
    "src/memory/memory.ts", // 1
    "src/registry/derive.ts", // 3
  ],
  // 1 findings in 1 files: `{}` as "any non-nullish value" in a contract helper.
  "@typescript-eslint/no-empty-object-type": [
    "src/contract/index.ts", // 1
  ],
};
