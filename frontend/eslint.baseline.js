// Files that broke a rule when the lint came in, per rule, with the count of findings; the rule is
// off for those files only, so new files and the rest of the tree are held to it. Mending a file
// means taking it off its list (scripts/lint.sh frontend then checks it).
export const baseline = {
  // 3 findings in 2 files: values read from untyped JSON (`any` from JSON.parse, fetch, host answers).
  "@typescript-eslint/no-unsafe-assignment": [
    "src/agents/remote.ts", // 1
    "src/ui/views/chat/handoff.ts", // 2
  ],
  // 5 findings in 3 files: String() over `unknown` fields of stored or received records.
  "@typescript-eslint/no-base-to-string": [
    "src/agents/bot-prompt.ts", // 2
    "src/agents/remote.ts", // 1
    "src/ui/views/tasks.tsx", // 2
  ],
  // 4 findings in 2 files: the same untyped JSON, read field by field.
  "@typescript-eslint/no-unsafe-member-access": [
    "src/ui/views/chat/handoff.ts", // 3
    "src/ui/views/playbooks.tsx", // 1
  ],
  // 3 findings in 2 files: methods handed on that do not use `this` (interfaces declared with method syntax).
  "@typescript-eslint/unbound-method": [
    "src/ui/views/playbooks.tsx", // 2
    "src/ui/views/tasks.tsx", // 1
  ],
};
