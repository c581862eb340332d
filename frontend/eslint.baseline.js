// Files that broke a rule when the lint came in, per rule, with the count of findings; the rule is
// off for those files only, so new files and the rest of the tree are held to it. Mending a file
// means taking it off its list (scripts/lint.sh frontend then checks it).
export const baseline = {
  // 91 findings in 12 files: values read from untyped JSON (`any` from JSON.parse, fetch, host answers).
  "@typescript-eslint/no-unsafe-assignment": [
    "src/agents/remote.ts", // 1
    "src/context/budget.ts", // 5
    "src/context/compaction.ts", // 10
    "src/data-protection/index.ts", // 3
    "src/memory/folders.ts", // 18
    "src/memory/memory.ts", // 28
    "src/memory/packs.ts", // 13
    "src/memory/state.ts", // 4
    "src/registry/derive.ts", // 4
    "src/turns/chat-tools.ts", // 2
    "src/turns/rules.ts", // 1
    "src/ui/views/chat/handoff.ts", // 2
  ],
  // 6 findings in 4 files: String() over `unknown` fields of stored or received records.
  "@typescript-eslint/no-base-to-string": [
    "src/agents/bot-prompt.ts", // 2
    "src/agents/remote.ts", // 1
    "src/turns/timeline.ts", // 1
    "src/ui/views/tasks.tsx", // 2
  ],
  // 50 findings in 8 files: the same untyped JSON, read field by field.
  "@typescript-eslint/no-unsafe-member-access": [
    "src/context/budget.ts", // 9
    "src/context/messages.ts", // 6
    "src/data-protection/index.ts", // 3
    "src/memory/memory.ts", // 11
    "src/registry/derive.ts", // 14
    "src/turns/chat-tools.ts", // 3
    "src/ui/views/chat/handoff.ts", // 3
    "src/ui/views/playbooks.tsx", // 1
  ],
  // 18 findings in 8 files: the same untyped JSON, handed on.
  "@typescript-eslint/no-unsafe-argument": [
    "src/context/budget.ts", // 1
    "src/context/compaction.ts", // 1
    "src/data-protection/index.ts", // 3
    "src/memory/folders.ts", // 2
    "src/memory/memory.ts", // 5
    "src/memory/packs.ts", // 3
    "src/memory/state.ts", // 2
    "src/registry/derive.ts", // 1
  ],
  // 4 findings in 3 files: methods handed on that do not use `this` (interfaces declared with method syntax).
  "@typescript-eslint/unbound-method": [
    "src/send/extensions.ts", // 1
    "src/ui/views/playbooks.tsx", // 2
    "src/ui/views/tasks.tsx", // 1
  ],
  // 7 findings in 4 files: unions such as `string | Literal` kept as documentation.
  "@typescript-eslint/no-redundant-type-constituents": [
    "src/memory/scheduler.ts", // 1
    "src/send/extensions.ts", // 2
    "src/send/handle-send.ts", // 2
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
  // 2 findings in 2 files: an `as` on a generic call whose type argument the rule would have spelled instead.
  "@typescript-eslint/no-unnecessary-type-assertion": [
    "src/context/budget.ts", // 1
    "src/context/fit.ts", // 1
  ],
  // 5 findings in 3 files: the same untyped JSON, returned.
  "@typescript-eslint/no-unsafe-return": [
    "src/context/budget.ts", // 1
    "src/context/compaction.ts", // 1
    "src/memory/records.ts", // 3
  ],
  // 5 findings in 3 files: the same untyped JSON, called.
  "@typescript-eslint/no-unsafe-call": [
    "src/context/messages.ts", // 1
    "src/memory/memory.ts", // 1
    "src/registry/derive.ts", // 3
  ],
};
