// How a terminal command is described for an approval: its rule key, texts and risk.
import { firstChars } from "../text";

export type Risk = "low" | "medium" | "high";

export interface ShellClass {
  key: string;
  title: string;
  description: string;
  risk: Risk;
  rememberLabel: string;
}

const EXACT_TITLE = "Run this terminal command";

// 32-bit FNV-1a of the text, written in base 36.
export function fnv1a36(text: string): string {
  let h = 0x811c9dc5;
  const bytes = new TextEncoder().encode(text);
  for (const b of bytes) {
    h ^= b;
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h.toString(36);
}

export function normalizeCommand(command: string): string {
  return command.trim().replace(/\s+/g, " ").toLowerCase();
}

// Splits on blanks, honouring single and double quotes and backslash escapes. With `strict`, a
// command the words cannot stand for safely is refused (null): an unclosed quote, an expansion
// (`$`, a backquote) inside double quotes, or any of <>|;&`$*?[]{}()~ outside quotes.
export function splitWords(command: string): string[];
export function splitWords(command: string, opts: { strict: true }): string[] | null;
export function splitWords(command: string, opts?: { strict: true }): string[] | null {
  const strict = opts?.strict === true;
  const words: string[] = [];
  let cur = "";
  let has = false;
  let quote: string | null = null;
  for (let i = 0; i < command.length; i++) {
    const c = command[i];
    if (quote) {
      if (c === quote) quote = null;
      else if (strict && quote === '"' && (c === "$" || c === "`")) return null;
      else if (c === "\\" && quote === '"' && i + 1 < command.length) cur += command[++i];
      else cur += c;
      continue;
    }
    if (c === "'" || c === '"') {
      quote = c;
      has = true;
      continue;
    }
    if (c === "\\" && i + 1 < command.length) {
      cur += command[++i];
      has = true;
      continue;
    }
    if (strict && UNQUOTED_REFUSALS.includes(c)) return null;
    if (/\s/.test(c)) {
      if (has) words.push(cur);
      cur = "";
      has = false;
      continue;
    }
    cur += c;
    has = true;
  }
  if (strict && quote) return null;
  if (has) words.push(cur);
  return words;
}

const UNQUOTED_REFUSALS = "<>|;&`$*?[]{}()~";
const ENV_ASSIGNMENT = /^[A-Za-z_][A-Za-z0-9_]*=/;
export const SHELL_METACHARS = /[<>|;&`\n]|\$\(/;

function commandName(word: string): string {
  let name = word.toLowerCase();
  const slash = Math.max(name.lastIndexOf("/"), name.lastIndexOf("\\"));
  if (slash >= 0) name = name.slice(slash + 1);
  return name.replace(/\.(bat|cmd|exe|ps1)$/, "");
}

// The command's name and the words after it.
function commandParts(words: string[]): { name: string; args: string[] } | null {
  for (let i = 0; i < words.length; i++) {
    const w = words[i];
    if (ENV_ASSIGNMENT.test(w)) continue;
    const lw = w.toLowerCase();
    if (lw === "command" || lw === "exec" || lw === "env") continue;
    return { name: commandName(w), args: words.slice(i + 1) };
  }
  return null;
}

const PACKAGE_RUNNERS = new Set(["npm", "pnpm", "yarn", "bun"]);
const RUNNER_CHANGES = new Set([
  "add",
  "audit fix",
  "create",
  "i",
  "init",
  "install",
  "link",
  "login",
  "logout",
  "pack",
  "publish",
  "remove",
  "rm",
  "set",
  "token",
  "unlink",
  "uninstall",
  "update",
  "upgrade",
  "version",
]);
const BUILD_TOOLS = new Set(["cargo", "dotnet", "go", "gradle", "gradlew", "mvn", "swift", "zig"]);
const BUILD_TOOL_CHANGES = new Set([
  "add",
  "clean",
  "deploy",
  "get",
  "install",
  "login",
  "mod tidy",
  "owner",
  "pack",
  "package",
  "publish",
  "remove",
  "restore",
  "rm",
  "update",
  "upgrade",
  "yank",
]);
const INSPECTION = new Set([
  "cat",
  "cd",
  "dir",
  "df",
  "du",
  "file",
  "findstr",
  "get-childitem",
  "get-content",
  "get-location",
  "grep",
  "head",
  "hostname",
  "less",
  "ls",
  "more",
  "pwd",
  "resolve-path",
  "rg",
  "sed",
  "select-string",
  "stat",
  "tail",
  "test-path",
  "type",
  "wc",
  "where",
  "which",
  "whoami",
]);
const CHECK_WORDS = new Set([
  "build",
  "check",
  "checks",
  "ci",
  "compile",
  "lint",
  "test",
  "tests",
  "type-check",
  "typecheck",
  "verify",
]);
const DESTRUCTIVE_WORDS = new Set([
  "clean",
  "delete",
  "deploy",
  "destroy",
  "install",
  "migrate",
  "publish",
  "push",
  "release",
  "remove",
  "reset",
  "rm",
  "upload",
]);

function wordIn(word: string, set: Set<string>): boolean {
  const w = word.toLowerCase();
  return set.has(w) || w.split(/[-_.]/).some((p) => set.has(p));
}
const isCheck = (w: string) => wordIn(w, CHECK_WORDS) && !wordIn(w, DESTRUCTIVE_WORDS);

function hasWordOrPair(args: string[], set: Set<string>): boolean {
  const l = args.map((a) => a.toLowerCase());
  return l.some((w, i) => set.has(w) || (i + 1 < l.length && set.has(`${w} ${l[i + 1]}`)));
}

function keyPart(part: string): string {
  const p = part
    .toLowerCase()
    .replace(/[^a-z0-9_.-]+/g, "-")
    .replace(/^-+|-+$/g, "")
    .slice(0, 40);
  return p || "command";
}
const lastSegment = (s: string) => s.split(/[/:\\]/).pop() ?? s;

const hasArg = (args: string[], ...names: string[]) => args.some((a) => names.includes(a.toLowerCase()));

function rewritingRuff(args: string[]): boolean {
  return args[0]?.toLowerCase() === "format" && !hasArg(args, "--check", "--diff");
}

function rewritingFormatter(name: string, args: string[]): boolean {
  if (hasArg(args, "--fix", "--write", "-w")) return true;
  if (name === "black") return !hasArg(args, "--check", "--diff");
  if (name === "isort") return !hasArg(args, "--check-only", "--diff");
  if (name === "ruff") return rewritingRuff(args);
  return false;
}

// A long option given in full or as an abbreviation of at least `min` characters.
function isLongOption(arg: string, full: string, min: number): boolean {
  const name = arg.split("=")[0].toLowerCase();
  return name.length >= min && full.startsWith(name);
}

function sedInPlace(args: string[]): boolean {
  return args.some((a) => (/^-[^-]/.test(a) && a.slice(1).includes("i")) || isLongOption(a, "--in-place", 4));
}

// True when a sed script only prints: no e/w/W commands and no e/w flags of s.
export function sedScriptReadOnly(script: string): boolean {
  let i = 0;
  const n = script.length;
  const skipRegex = (delim: string): boolean => {
    i++;
    while (i < n && script[i] !== delim) {
      if (script[i] === "\\") i++;
      if (script[i] === "\n" && delim !== "\n") return false;
      i++;
    }
    if (i >= n) return false;
    i++;
    return true;
  };
  const address = (): boolean => {
    if (/[0-9]/.test(script[i] ?? "")) {
      while (i < n && /[0-9~]/.test(script[i])) i++;
      return true;
    }
    if (script[i] === "$") {
      i++;
      return true;
    }
    if (script[i] === "/") {
      if (!skipRegex("/")) return false;
      while (/[IM]/.test(script[i] ?? "")) i++;
      return true;
    }
    if (script[i] === "\\") {
      i++;
      if (i >= n) return false;
      if (!skipRegex(script[i])) return false;
      while (/[IM]/.test(script[i] ?? "")) i++;
      return true;
    }
    return true;
  };
  const toLineEnd = () => {
    while (i < n && script[i] !== "\n") i++;
  };
  const toCommandEnd = () => {
    while (i < n && script[i] !== "\n" && script[i] !== ";" && script[i] !== "}") i++;
  };
  while (i < n) {
    while (i < n && /[\s;]/.test(script[i])) i++;
    if (i >= n) break;
    if (!address()) return false;
    while (i < n && /[ \t]/.test(script[i])) i++;
    if (script[i] === ",") {
      i++;
      while (i < n && /[ \t]/.test(script[i])) i++;
      if (script[i] === "+" || script[i] === "~") i++;
      if (!address()) return false;
    }
    while (i < n && /[ \t!]/.test(script[i])) i++;
    const c = script[i];
    if (c === undefined) return false;
    if ("{}=dDgGhHnNpPxzF".includes(c)) {
      i++;
      continue;
    }
    if (c === "e" || c === "w" || c === "W") return false;
    if (c === "#" || c === "a" || c === "i" || c === "c" || c === "r" || c === "R") {
      toLineEnd();
      continue;
    }
    if (":btTqQlL".includes(c)) {
      i++;
      toCommandEnd();
      continue;
    }
    if (c === "s" || c === "y") {
      i++;
      const delim = script[i];
      if (!delim || delim === "\n" || delim === "\\") return false;
      if (!skipRegex(delim)) return false;
      i--;
      if (!skipRegex(delim)) return false;
      if (c === "s") {
        const start = i;
        toCommandEnd();
        if (/[ew]/.test(script.slice(start, i))) return false;
      }
      continue;
    }
    return false;
  }
  return true;
}

const SED_PLAIN_SHORT = new Set(["n", "E", "r", "s", "u", "z"]);
const SED_PLAIN_LONG = [
  "--quiet",
  "--silent",
  "--regexp-extended",
  "--separate",
  "--unbuffered",
  "--null-data",
  "--posix",
  "--debug",
  "--sandbox",
];

// True when every script given to sed only reads and prints.
function sedReadOnly(args: string[]): boolean {
  const scripts: string[] = [];
  let positional = false;
  for (let i = 0; i < args.length; i++) {
    const a = args[i];
    if (a === "--") {
      if (!scripts.length && i + 1 < args.length) scripts.push(args[i + 1]);
      positional = true;
      break;
    }
    if (a.startsWith("--")) {
      if (isLongOption(a, "--expression", 3)) {
        const eq = a.indexOf("=");
        if (eq >= 0) scripts.push(a.slice(eq + 1));
        else if (i + 1 < args.length) scripts.push(args[++i]);
        else return false;
        continue;
      }
      if (isLongOption(a, "--line-length", 3)) {
        if (!a.includes("=")) i++;
        continue;
      }
      if (SED_PLAIN_LONG.some((o) => isLongOption(a, o, Math.min(o.length, 4)) && o.startsWith(a.split("=")[0])))
        continue;
      return false;
    }
    if (a.startsWith("-") && a.length > 1) {
      for (let j = 1; j < a.length; j++) {
        const f = a[j];
        if (SED_PLAIN_SHORT.has(f)) continue;
        if (f === "e") {
          const rest = a.slice(j + 1);
          if (rest) scripts.push(rest);
          else if (i + 1 < args.length) scripts.push(args[++i]);
          else return false;
          break;
        }
        if (f === "l") {
          if (j === a.length - 1) i++;
          break;
        }
        return false;
      }
      continue;
    }
    if (!scripts.length && !positional) {
      scripts.push(a);
      positional = true;
    }
  }
  return scripts.length > 0 && scripts.every(sedScriptReadOnly);
}

const GIT_READ = new Set(["branch", "diff", "log", "remote", "show", "status"]);
const GIT_BRANCH_READ = new Set(["-a", "-r", "-v", "--list", "--show-current"]);

function gitReadOnly(sub: string, rest: string[]): boolean {
  switch (sub) {
    case "status":
      return true;
    case "branch":
      return rest.every((a) => GIT_BRANCH_READ.has(a));
    case "remote":
      return (
        rest.length === 0 || (rest.length === 1 && rest[0] === "-v") || rest[0] === "show" || rest[0] === "get-url"
      );
    default:
      return !rest.some((a) => isLongOption(a, "--output", 5) || isLongOption(a, "--ext-diff", 5));
  }
}

function exact(command: string, description: string, risk: Risk = "high"): ShellClass {
  return {
    key: "exact." + fnv1a36(normalizeCommand(command)),
    title: EXACT_TITLE,
    description,
    risk,
    rememberLabel: "Allow Same Command",
  };
}

function check(parts: string[]): ShellClass {
  return {
    key: "run." + parts.map(keyPart).join("."),
    title: "Run a project check",
    description: "Runs a project test, check, or build.",
    risk: "low",
    rememberLabel: "Allow Similar",
  };
}

const JS_TOOLS = new Set(["eslint", "jest", "mocha", "prettier", "tsc", "vitest"]);
function jsToolCheck(tool: string | undefined, args: string[]): boolean {
  if (!tool) return false;
  const t = tool.toLowerCase();
  if (!JS_TOOLS.has(t)) return false;
  if (t === "tsc") return hasArg(args, "--noemit");
  if (t === "eslint") return !hasArg(args, "--fix");
  if (t === "prettier") return !hasArg(args, "--write");
  return true;
}

function projectCheck(name: string, args: string[]): ShellClass | null {
  const a0 = args[0]?.toLowerCase();
  if (PACKAGE_RUNNERS.has(name)) {
    if (a0 === "test" || a0 === "t") return check([name, "test"]);
    if (a0 === "run" && args[1] && isCheck(lastSegment(args[1]))) return check([name, "run", lastSegment(args[1])]);
    if ((a0 === "exec" || a0 === "x") && jsToolCheck(args[1], args.slice(2))) return check([name, args[1]]);
    if (a0 && isCheck(a0)) return check([name, a0]);
    return null;
  }
  if (name === "npx") return jsToolCheck(args[0], args.slice(1)) ? check([name, args[0]]) : null;
  if (name === "cargo" && a0 === "fmt" && hasArg(args, "--check")) return check(["cargo", "fmt-check"]);
  if (BUILD_TOOLS.has(name) || name === "just" || name === "make" || name === "ninja") {
    const target = args.find((a) => !a.startsWith("-"));
    if (target && isCheck(lastSegment(target))) return check([name, lastSegment(target)]);
    return null;
  }
  if (name === "py" || name === "python" || name === "python3") {
    const m = args.findIndex((a) => a === "-m");
    const mod = m >= 0 ? args[m + 1]?.toLowerCase() : undefined;
    if (mod && ["mypy", "py_compile", "pytest", "ruff", "unittest"].includes(mod)) {
      if (mod === "ruff" && rewritingRuff(args.slice(m + 2))) return null;
      return check(["python", mod]);
    }
    return null;
  }
  if (["ctest", "flake8", "jest", "mocha", "mypy", "pytest", "pyright", "tox", "vitest"].includes(name))
    return check([name]);
  if (name === "playwright") return a0 === "test" ? check(["playwright", "test"]) : null;
  if (name === "ruff") return check(["ruff", args.find((a) => !a.startsWith("-")) ?? "check"]);
  if (name === "prettier" || name === "black" || name === "isort") return check([name]);
  if ((name === "tsc" || name === "vue-tsc") && hasArg(args, "--noemit")) return check([name]);
  return null;
}

// Classifies a command before the runtime is known; `describeShell` adds where it runs.
export function classifyCommand(command: string): ShellClass {
  if (!command.trim()) return exact(command, "The terminal command is empty or unclear.");
  if (SHELL_METACHARS.test(command)) {
    return exact(
      command,
      "This command can write output, pipe data, or run multiple actions. A saved choice will only allow this exact command.",
    );
  }
  const parts = commandParts(splitWords(command));
  if (!parts) return exact(command, "The terminal command is empty or unclear.");
  const { name, args } = parts;
  if (["runas", "su", "sudo"].includes(name)) return exact(command, "This command may ask for administrator access.");
  if (
    [
      "add-content",
      "chmod",
      "chown",
      "clear-content",
      "docker",
      "new-item",
      "out-file",
      "podman",
      "set-acl",
      "set-content",
    ].includes(name)
  ) {
    return exact(command, "This command can change files, permissions, containers, or system settings.");
  }
  if (["del", "erase", "rd", "remove-item", "rm", "rmdir"].includes(name)) {
    return exact(command, "This command can delete files or folders.");
  }
  if (
    (PACKAGE_RUNNERS.has(name) && hasWordOrPair(args, RUNNER_CHANGES)) ||
    ((name === "pip" || name === "pip3") && hasArg(args, "install", "uninstall")) ||
    (BUILD_TOOLS.has(name) && hasWordOrPair(args, BUILD_TOOL_CHANGES))
  ) {
    return exact(command, "This command can install, remove, or change project packages.");
  }
  if (rewritingFormatter(name, args)) return exact(command, "This command can rewrite project files.", "medium");
  if (name === "sed" && sedInPlace(args)) return exact(command, "This command can edit files in place.");
  if (name === "git") {
    const sub = args[0]?.toLowerCase() ?? "";
    if (GIT_READ.has(sub) && gitReadOnly(sub, args.slice(1))) {
      return {
        key: "git.read." + sub,
        title: "Inspect Git",
        description: "Checks Git state without changing files.",
        risk: "low",
        rememberLabel: "Allow Similar",
      };
    }
    return exact(command, "This Git command may change files, branches, or remotes.");
  }
  const readOnlyForm =
    name === "sed"
      ? sedReadOnly(args)
      : name === "rg"
        ? !args.some((a) => a === "--pre" || a.startsWith("--pre="))
        : true;
  if (INSPECTION.has(name) && readOnlyForm) {
    return {
      key: "read." + name,
      title: "Inspect from the terminal",
      description: "Reads files or checks terminal state without changing them.",
      risk: "low",
      rememberLabel: "Allow Similar",
    };
  }
  if (name === "mkdir") {
    return {
      key: "fs.mkdir." + name,
      title: "Create a folder",
      description: "Creates folders. Folder access rules still apply before it runs.",
      risk: "medium",
      rememberLabel: "Allow Similar",
    };
  }
  if (["copy", "copy-item", "cp", "move", "move-item", "mv"].includes(name)) {
    return exact(command, "This command can copy, move, or overwrite files.", "medium");
  }
  const checkClass = projectCheck(name, args);
  if (checkClass) return checkClass;
  return exact(
    command,
    "Veldra Fenn cannot safely group this with other commands, so a saved choice will only allow this exact command.",
    "medium",
  );
}

export const SHELL_PREFIX_RULE_KEY_PREFIX = "terminal.prefix:";

// The remembered prefix of a command: its first word, plus the second when it is a plain subcommand.
export function shellPrefix(command: string): { prefix: string; ruleKey: string } | null {
  const words = splitWords(command).filter((w) => !ENV_ASSIGNMENT.test(w));
  if (!words.length || SHELL_METACHARS.test(command)) return null;
  let prefix = words[0].toLowerCase();
  if (words[1] && /^[A-Za-z][A-Za-z0-9-]*$/.test(words[1])) prefix += " " + words[1].toLowerCase();
  prefix = firstChars(prefix, 60);
  return { prefix, ruleKey: SHELL_PREFIX_RULE_KEY_PREFIX + prefix };
}

// True when a saved prefix covers the command.
export function prefixCovers(prefix: string, command: string): boolean {
  if (!command.trim() || SHELL_METACHARS.test(command)) return false;
  const c = normalizeCommand(command);
  return c === prefix || c.startsWith(prefix + " ");
}
