// What a typed text is before it becomes a message: a slash command, a saved shortcut or a skill
// invocation, and the text the turn is given for each.
import type { AnswerOf } from "../contract";
import type { SqlRunner } from "../db";

type InstalledSkill = AnswerOf<"skills_list_installed">[number];

export interface SlashCommand {
  name: string;
  args: string;
  raw: string;
}

// "/" + a letter + letters, digits, "_" or "-", then optional arguments on the same line.
const SLASH = /^\/([a-z][a-z0-9_-]*)(?:[ \t]+([^\r\n]*))?$/i;

export function parseSlashCommand(text: string): SlashCommand | null {
  const raw = text.trim();
  const m = SLASH.exec(raw);
  if (!m) return null;
  return { name: m[1].toLowerCase(), args: (m[2] ?? "").trim(), raw };
}

export const normaliseShortcutName = (name: string) => name.trim().toLowerCase().replace(/\s+/g, "-");

export interface Shortcut {
  id?: string;
  name: string;
  prompt_template: string;
  input_hint: string | null;
  icon_key: string | null;
  description: string;
  scope_type?: string;
  bot_id?: string | null;
}

export interface Skill {
  name: string;
  description: string;
  source: "built-in" | "personal" | "project";
  dirPath: string;
  argumentHint: string | null;
  userInvocable: boolean;
  disableModelInvocation: boolean;
  body: string;
}

export interface PreparedInput {
  finalContent: string;
  displayedUserContent: string | null;
  initialLoadedToolNames: string[];
  shortcutActivity: { shortcutName: string; args: string } | null;
}

export function shortcutContent(template: string, args: string): string {
  const base = template.trim();
  return args.trim() ? `${base}\n\nExtra context from me:\n${args.trim()}` : base;
}

const PLACEHOLDER = /\$ARGUMENTS|\$\d+/;

export function substituteArguments(body: string, rawArgs: string): string {
  const args = rawArgs.trim();
  const words = args ? args.split(/\s+/) : [];
  if (args && !PLACEHOLDER.test(body)) return `${body.trim()}\n\n---\n\nUser request:\n${args}`;
  let out = body.replace(/\$ARGUMENTS\[(\d+):([^\]]*)\]/g, (_, i: string, def: string) => words[Number(i)] ?? def);
  out = out.replace(/\$ARGUMENTS\[(\d+)\]/g, (_, i: string) => words[Number(i)] ?? "");
  // From $0 upwards; a whole number only, so "$1" never matches the start of "$10".
  for (let i = 0; i < words.length; i++) out = out.replace(new RegExp(`\\$${i}(?!\\d)`, "g"), () => words[i]);
  out = out.replace(/\$ARGUMENTS/g, () => args);
  return out;
}

const SKILL_TEXT = /^\/(\S+)(?:\s+([\s\S]*))?$/;

export function skillContent(skill: Skill, args: string): string {
  return [
    substituteArguments(skill.body, args).trim(),
    "",
    "---",
    "",
    "Skill runtime context:",
    `- Active skill: /${skill.name}`,
    `- Source: ${skill.source}`,
    `- Skill root: ${skill.dirPath}`,
    "- If the skill instructions reference companion files such as references/*.md, protocols/*.md, scripts/*.py, or other relative paths, use list_skill_files and read_skill_file.",
    "- Treat companion-file paths as relative to this skill root. Do not use shell commands just to inspect skill companion files.",
  ].join("\n");
}

// The shortcut is looked up first; a skill is only tried for a text that parsed as a command.
export async function expandInput(
  text: string,
  command: SlashCommand | null,
  findShortcut: (name: string) => Promise<Shortcut | null>,
  skills: () => Promise<Skill[]>,
): Promise<PreparedInput> {
  const plain: PreparedInput = {
    finalContent: text,
    displayedUserContent: null,
    initialLoadedToolNames: [],
    shortcutActivity: null,
  };
  if (!command) return plain;
  const shortcut = await findShortcut(normaliseShortcutName(command.name));
  if (shortcut) {
    return {
      finalContent: shortcutContent(shortcut.prompt_template, command.args),
      displayedUserContent: command.raw,
      initialLoadedToolNames: [],
      shortcutActivity: { shortcutName: shortcut.name, args: command.args },
    };
  }
  const m = SKILL_TEXT.exec(text.trim());
  if (m) {
    const skill = (await skills()).find((s) => s.name === m[1] && s.userInvocable);
    if (skill) {
      return {
        finalContent: skillContent(skill, m[2] ?? ""),
        displayedUserContent: text.trim(),
        initialLoadedToolNames: ["list_skill_files", "read_skill_file"],
        shortcutActivity: null,
      };
    }
  }
  return plain;
}

// ---- skills ----

// A skill as the installed-skills listing gives it: the back-end reads the SKILL.md's front matter
// (name, description, argument hint, the invocation switches and where the body after the block
// starts in the text).
export function skillFromInstalled(r: InstalledSkill): Skill {
  const fm = r.frontMatter;
  return {
    name: fm.name,
    description: fm.description,
    source: r.source === "project" ? "project" : "personal",
    dirPath: r.dirPath,
    argumentHint: fm.argumentHint ?? null,
    userInvocable: fm.userInvocable,
    disableModelInvocation: fm.disableModelInvocation,
    body: r.skillContent.slice(fm.bodyStart),
  };
}

export const skillSourceLabel = (s: Skill["source"]) =>
  s === "built-in" ? "Included" : s === "personal" ? "Personal" : "Workspace";

// The global shortcuts the slash palette offers, by name without case.
export async function listGlobalShortcuts(db: SqlRunner): Promise<Shortcut[]> {
  return db.select<Shortcut & Record<string, unknown>>(
    "SELECT id, name, prompt_template, input_hint, icon_key, description FROM shortcuts WHERE scope_type = 'global' ORDER BY name COLLATE NOCASE",
  );
}
