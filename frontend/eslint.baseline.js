// Files that broke a rule when the lint came in, per rule, with the count of findings; the rule is
// off for those files only, so new files and the rest of the tree are held to it. Mending a file
// means taking it off its list (scripts/lint.sh frontend then checks it).
export const baseline = {
  // 1 findings in 1 files: values read from untyped JSON (`any` from JSON.parse, fetch, host answers).
  "@typescript-eslint/no-unsafe-assignment": [
    "src/agents/remote.ts", // 1
  ],
  // 3 findings in 2 files: String() over `unknown` fields of stored or received records.
  "@typescript-eslint/no-base-to-string": [
    "src/agents/bot-prompt.ts", // 2
    "src/agents/remote.ts", // 1
  ],
};
