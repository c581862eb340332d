// Saved prompt shortcuts ("/name" in the composer): listing, creating, changing and deleting.
import { NOW_SQL, type SqlRunner } from "../../db";
import { newId as randomId } from "../../ids";
import type { FamilyRouter } from "../dispatch";
import { fail, json, ok, text } from "./common";
import { firstChars } from "../../text";

export const NAME = /^[a-z0-9][a-z0-9_-]{0,63}$/i;
export const NAME_RULE = 'Shortcut names are 1-64 letters, digits, "-" or "_", starting with a letter or digit.';

interface Row {
  id: string;
  scope_type: string;
  bot_id: string | null;
  name: string;
  description: string;
  prompt_template: string;
}

export function shortcutsRouter(deps: { db: () => Promise<SqlRunner>; newId?: () => string }): FamilyRouter {
  const newId = deps.newId ?? (() => randomId());
  return async (call) => {
    const i = call.input ?? {};
    const db = await deps.db();
    const all = () =>
      db.select<Row & Record<string, unknown>>(
        "SELECT id, scope_type, bot_id, name, description, prompt_template FROM shortcuts ORDER BY scope_type, name COLLATE NOCASE, id",
      );
    if (call.name === "list_shortcuts") {
      const rows = await all();
      if (!rows.length) return ok(call.id, "No shortcuts are saved.");
      return json(
        call.id,
        rows.map((r) => ({
          id: r.id,
          name: r.name,
          command: `/${r.name}`,
          description: r.description,
          prompt: r.prompt_template,
          scope: r.scope_type,
          ...(r.bot_id ? { agentId: r.bot_id } : {}),
        })),
      );
    }
    if (call.name !== "configure_shortcut") return null;
    const id = text(i.shortcut_id);
    const name = text(i.name)?.replace(/^\/+/, "");
    const prompt = typeof i.prompt === "string" && i.prompt.trim() ? i.prompt : undefined;
    if (name !== undefined && !NAME.test(name)) return fail(call.id, NAME_RULE);
    const rows = await all();
    const clash = (except?: string) =>
      name !== undefined &&
      rows.some((r) => r.scope_type === "global" && r.id !== except && r.name.toLowerCase() === name.toLowerCase());
    if (i.delete === true) {
      if (!id) return fail(call.id, "configure_shortcut requires shortcut_id to delete a shortcut.");
      const r = await db.execute("DELETE FROM shortcuts WHERE id = $1", [id]);
      return r.rowsAffected ? ok(call.id, "Deleted the shortcut.") : fail(call.id, `No shortcut "${id}" exists.`);
    }
    if (id) {
      const cur = rows.find((r) => r.id === id);
      if (!cur) return fail(call.id, `No shortcut "${id}" exists. Call list_shortcuts to see them.`);
      if (clash(id)) return fail(call.id, `A shortcut named /${name} already exists.`);
      if (name === undefined && prompt === undefined)
        return fail(call.id, "configure_shortcut needs name or prompt to change a shortcut.");
      await db.execute(`UPDATE shortcuts SET name = $1, prompt_template = $2, updated_at = ${NOW_SQL} WHERE id = $3`, [
        name ?? cur.name,
        prompt ?? cur.prompt_template,
        id,
      ]);
      return ok(call.id, `Updated the shortcut /${name ?? cur.name}.`);
    }
    if (name === undefined || prompt === undefined)
      return fail(call.id, "configure_shortcut requires name and prompt to create a shortcut.");
    if (clash()) return fail(call.id, `A shortcut named /${name} already exists.`);
    const newRow = newId();
    await db.execute(
      "INSERT INTO shortcuts (id, scope_type, name, description, prompt_template) VALUES ($1, 'global', $2, $3, $4)",
      [newRow, name, firstChars(prompt.trim().split("\n")[0], 120), prompt],
    );
    return ok(call.id, `Saved the shortcut /${name} (id ${newRow}).`);
  };
}
