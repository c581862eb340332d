// The Shortcuts screen's store on the real database: global and per-agent shortcuts, the same rows
// the shortcut tools list, and the agent's own shortcut chosen before a global one of the same name.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { findShortcutUse } from "../src/agents/bot-common";
import { runLegacyMigrations } from "../src/db/legacy";
import { AppDatabase, DbContext, type SqlSession } from "../src/db/session";
import { ShortcutStore } from "../src/shortcuts/store";
import { shortcutsRouter } from "../src/tools/routers/shortcuts";
import { startBridge, type BridgeProcess } from "../test/support/fe-bridge";

let bridge: BridgeProcess;
let db: SqlSession;
before(async () => {
  bridge = await startBridge();
  db = await new AppDatabase(new DbContext(bridge.transport), (s) => runLegacyMigrations(s).then(() => {})).get();
  await db.execute("INSERT INTO bots (id, name) VALUES ('b1', 'Ops Bot')");
});
after(async () => {
  await bridge?.stop();
});

test("shortcuts are created, listed with their agent, refused on a clash or a bad name, changed and deleted", async () => {
  let n = 0;
  const store = new ShortcutStore(db, () => `s${++n}`);
  const blank = { id: null, botId: null, description: "", inputHint: "" };
  await store.save({ ...blank, name: "/standup", promptTemplate: "Résume la journée — en bref.", inputHint: "<jour>" });
  await store.save({ ...blank, botId: "b1", name: "standup", promptTemplate: "Check the deploy queue." });
  assert.deepEqual(
    (await store.list()).map((s) => [s.name, s.scopeType, s.botName, s.description, s.inputHint]),
    [
      ["standup", "global", null, "Résume la journée — en bref.", "<jour>"],
      ["standup", "bot", "Ops Bot", "Check the deploy queue.", null],
    ],
  );
  assert.deepEqual(await store.agents(), [{ id: "b1", name: "Ops Bot" }]);

  for (const [draft, error] of [
    [{ ...blank, name: "StandUp", promptTemplate: "x" }, "A shortcut named /StandUp already exists."],
    [
      { ...blank, botId: "b1", name: "STANDUP", promptTemplate: "x" },
      "This agent already has a shortcut named /STANDUP.",
    ],
    [
      { ...blank, name: "stand up", promptTemplate: "x" },
      'Shortcut names are 1-64 letters, digits, "-" or "_", starting with a letter or digit.',
    ],
    [
      { ...blank, name: "résumé", promptTemplate: "x" },
      'Shortcut names are 1-64 letters, digits, "-" or "_", starting with a letter or digit.',
    ],
    [{ ...blank, name: "empty", promptTemplate: "  \n " }, "A shortcut needs the prompt it expands to."],
  ] as const) {
    await assert.rejects(store.save(draft), { message: error });
  }

  // The agent's own shortcut wins over the global one of the same name; another agent gets the global one.
  assert.equal(
    (await findShortcutUse(db, "b1", "/standup now"))?.text,
    "Check the deploy queue.\n\nExtra context from me:\nnow",
  );
  assert.equal((await findShortcutUse(db, "b2", "/standup"))?.text, "Résume la journée — en bref.");

  // The shortcut tools see the same rows.
  const listed = await shortcutsRouter({ db: async () => db })(
    { id: "t1", name: "list_shortcuts", input: {} },
    {} as never,
  );
  assert.deepEqual(
    JSON.parse(listed!.content as string).map((r: { command: string; scope: string }) => [r.command, r.scope]),
    [
      ["/standup", "bot"],
      ["/standup", "global"],
    ],
  );

  await store.save({
    id: "s1",
    botId: null,
    name: "daily",
    description: "Tägliche Runde",
    promptTemplate: "Give me the daily round.",
    inputHint: "",
  });
  const [global] = await store.list();
  assert.deepEqual([global.name, global.description, global.inputHint], ["daily", "Tägliche Runde", null]);
  await assert.rejects(store.save({ ...blank, id: "gone", name: "other", promptTemplate: "x" }), {
    message: "That shortcut no longer exists.",
  });
  await store.delete("s1");
  await store.delete("s2");
  assert.deepEqual(await store.list(), []);
});
