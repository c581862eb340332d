// ESLint over frontend/src (scripts/lint.sh; CTest lint.frontend): typescript-eslint's
// type-checked recommended rules, which read the types tsc infers. A rule switched off or
// changed below says why; every file is held to every other rule.
import tseslint from "typescript-eslint";

export default tseslint.config(
  { ignores: ["dist/**", "node_modules/**", "src/contract/records.gen.ts"] },
  {
    files: ["src/**/*.ts", "src/**/*.tsx"],
    extends: [tseslint.configs.recommendedTypeChecked],
    languageOptions: {
      parserOptions: { projectService: true, tsconfigRootDir: import.meta.dirname },
    },
    linterOptions: { reportUnusedDisableDirectives: "error" },
    rules: {
      // tsc's noUnusedLocals convention: a leading underscore marks a name kept on purpose (a
      // destructured field left out of a copy, a parameter an interface requires).
      "@typescript-eslint/no-unused-vars": [
        "error",
        {
          argsIgnorePattern: "^_",
          varsIgnorePattern: "^_",
          caughtErrorsIgnorePattern: "^_",
          destructuredArrayIgnorePattern: "^_",
          ignoreRestSiblings: true,
        },
      ],
      // Handing on a rejection as it came (`(e) => reject(e)`) keeps the caller's value.
      "@typescript-eslint/prefer-promise-reject-errors": [
        "error",
        { allowThrowingAny: true, allowThrowingUnknown: true },
      ],
      // An async function without await is how a method meets an interface that returns a
      // promise; dropping `async` would turn its throw into a synchronous one.
      "@typescript-eslint/require-await": "off",
    },
  },
);
