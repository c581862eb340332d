// Saved prompt shortcuts ("/name" in the composer or in a message to an agent): global ones and
// each agent's own, the rows of the `shortcuts` table that the shortcut tools read and write too.
import { NOW_SQL, type SqlRunner } from "../db";
import { newId as randomId } from "../ids";
import { NAME as SHORTCUT_NAME, NAME_RULE } from "../tools";
import { firstChars } from "../text";

export interface SavedShortcut {
  id: string;
  scopeType: "global" | "bot";
  botId: string | null;
  botName: string | null;
  name: string;
  description: string;
  promptTemplate: string;
  inputHint: string | null;
}

export interface ShortcutDraft {
  id: string | null;
  botId: string | null; // null: a global shortcut
  name: string;
  description: string;
  promptTemplate: string;
  inputHint: string;
}

interface Row {
  [key: string]: unknown;
  id: string;
  scope_type: string;
  bot_id: string | null;
  bot_name: string | null;
  name: string;
  description: string;
  prompt_template: string;
  input_hint: string | null;
}

export class ShortcutStore {
  private readonly newId: () => string;
  constructor(
    private readonly db: SqlRunner,
    newId?: () => string,
  ) {
    this.newId = newId ?? (() => randomId());
  }

  // Global shortcuts first, then each agent's, by name.
  async list(): Promise<SavedShortcut[]> {
    const rows = await this.db.select<Row>(
      `SELECT s.id, s.scope_type, s.bot_id, b.name AS bot_name, s.name, s.description, s.prompt_template, s.input_hint
       FROM shortcuts s LEFT JOIN bots b ON b.id = s.bot_id
       ORDER BY CASE s.scope_type WHEN 'global' THEN 0 ELSE 1 END, b.name COLLATE NOCASE, s.name COLLATE NOCASE, s.id`,
    );
    return rows.map((r) => ({
      id: r.id,
      scopeType: r.scope_type === "bot" ? "bot" : "global",
      botId: r.bot_id,
      botName: r.bot_name,
      name: r.name,
      description: r.description,
      promptTemplate: r.prompt_template,
      inputHint: r.input_hint,
    }));
  }

  // The agents a shortcut can belong to.
  async agents(): Promise<Array<{ id: string; name: string }>> {
    const rows = await this.db.select<{ id: string; name: string }>(
      "SELECT id, COALESCE(name, id) AS name FROM bots ORDER BY name COLLATE NOCASE, id",
    );
    return rows.map((r) => ({ id: r.id, name: r.name }));
  }

  // Creates or changes one shortcut; the name is unique (ignoring case) among the global ones and
  // among each agent's own. Answers the shortcut's id.
  async save(d: ShortcutDraft): Promise<string> {
    const name = d.name.trim().replace(/^\/+/, "");
    if (!SHORTCUT_NAME.test(name)) throw new Error(NAME_RULE);
    const prompt = d.promptTemplate.trim();
    if (!prompt) throw new Error("A shortcut needs the prompt it expands to.");
    const scope = d.botId ? "bot" : "global";
    const clash = await this.db.select<{ id: string }>(
      "SELECT id FROM shortcuts WHERE lower(name) = lower($1) AND scope_type = $2 AND ($2 = 'global' OR bot_id = $3) AND id <> $4",
      [name, scope, d.botId, d.id ?? ""],
    );
    if (clash.length)
      throw new Error(
        d.botId ? `This agent already has a shortcut named /${name}.` : `A shortcut named /${name} already exists.`,
      );
    const description = d.description.trim() || firstChars(prompt.split("\n")[0], 120);
    const hint = d.inputHint.trim() || null;
    if (d.id) {
      const r = await this.db.execute(
        `UPDATE shortcuts SET scope_type = $1, bot_id = $2, name = $3, description = $4, prompt_template = $5, input_hint = $6, updated_at = ${NOW_SQL} WHERE id = $7`,
        [scope, d.botId, name, description, d.promptTemplate, hint, d.id],
      );
      if (!r.rowsAffected) throw new Error("That shortcut no longer exists.");
      return d.id;
    }
    const id = this.newId();
    await this.db.execute(
      "INSERT INTO shortcuts (id, scope_type, bot_id, name, description, prompt_template, input_hint) VALUES ($1, $2, $3, $4, $5, $6, $7)",
      [id, scope, d.botId, name, description, d.promptTemplate, hint],
    );
    return id;
  }

  async delete(id: string): Promise<void> {
    await this.db.execute("DELETE FROM shortcuts WHERE id = $1", [id]);
  }
}
