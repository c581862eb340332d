// Files that broke a rule when the lint came in, per rule, with the count of findings; the rule is
// off for those files only, so new files and the rest of the tree are held to it. Mending a file
// means taking it off its list (scripts/lint.sh frontend then checks it).
export const baseline = {
  // 6 findings in 4 files: values read from untyped JSON (`any` from JSON.parse, fetch, host answers).
  "@typescript-eslint/no-unsafe-assignment": [
    "src/agents/remote.ts", // 1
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
  // 7 findings in 3 files: the same untyped JSON, read field by field.
  "@typescript-eslint/no-unsafe-member-access": [
    "src/turns/chat-tools.ts", // 3
    "src/ui/views/chat/handoff.ts", // 3
    "src/ui/views/playbooks.tsx", // 1
  ],
  // 4 findings in 3 files: methods handed on that do not use `this` (interfaces declared with method syntax).
  "@typescript-eslint/unbound-method": [
    "src/send/extensions.ts", // 1
    "src/ui/views/playbooks.tsx", // 2
    "src/ui/views/tasks.tsx", // 1
  ],
  // 6 findings in 3 files: unions such as `string | Literal` kept as documentation.
  "@typescript-eslint/no-redundant-type-constituents": [
    "src/send/extensions.ts", // 2
    "src/send/handle-send.ts", // 2
    "src/turns/store.ts", // 2
  ],
};
