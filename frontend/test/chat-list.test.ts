// How often the chat list is read: once at start-up, however many parts ask for it then, and again
// for every later ask.
import assert from "node:assert/strict";
import { signal } from "@preact/signals";
import { test } from "node:test";
import type { ConversationRow } from "../src/turns/conversation-db";
import type { AssistantStore } from "../src/turns/store";
import { ChatController } from "../src/ui/views/chat/controller";
import { FakeEnv, FakeTransport } from "./support/fake";
import { NO_AGENTS } from "./support/records";

// A chat controller whose database opens when the test says so; it counts the reads of the list,
// which answer with `rows` (or fail while `failing` is set).
function chatOver() {
  let open = () => {};
  const opened = new Promise<void>((resolve) => (open = resolve));
  const state = { reads: 0, failing: false, rows: [{ id: "c1", title: "Première" }] as Partial<ConversationRow>[] };
  const db = {
    async select(sql: string) {
      if (!sql.includes("FROM conversations")) return [];
      state.reads += 1;
      if (state.failing) throw new Error("database is locked");
      return state.rows.map((r) => ({ ...r }));
    },
    async execute() {
      return { rowsAffected: 0 };
    },
  };
  const store = {
    deps: { transport: new FakeTransport() },
    current: signal<string | null>(null),
    titled: signal(null),
    drainer: { marked: new Set<string>() },
    view: () => ({ messages: [] }),
    loadMessages: async () => {},
  } as unknown as AssistantStore;
  const chat = new ChatController(
    store,
    async () => {
      await opened;
      return db as never;
    },
    new FakeEnv(),
    () => {
      throw new Error("no model");
    },
    NO_AGENTS,
  );
  return { chat, state, open };
}

test("start-up reads the list once: the database's opening, the chat view and the queued prompts share it", async () => {
  const { chat, state, open } = chatOver();
  // The view opens and the queue is looked at while the database is still opening.
  const asked = [chat.viewOpened(), chat.refreshConversations(), chat.openQueued()];
  open();
  await Promise.all(asked);
  assert.equal(state.reads, 1);
  assert.deepEqual(
    chat.conversations.value.map((c) => c.title),
    ["Première"],
  );
  // Asked for once the read was made, the list is read again and shows what changed since.
  state.rows = [{ id: "c2", title: "Zweite" }, ...state.rows];
  await chat.refreshConversations();
  assert.equal(state.reads, 2);
  assert.deepEqual(
    chat.conversations.value.map((c) => c.title),
    ["Zweite", "Première"],
  );
  // The chat view opened again (back from another view) reads it too.
  await chat.viewOpened();
  assert.equal(state.reads, 3);
});

test("the chat view's first opening reads the list again when the last read failed", async () => {
  const { chat, state, open } = chatOver();
  state.failing = true;
  open();
  await chat.refreshConversations();
  assert.equal(chat.error.value, "database is locked");
  state.failing = false;
  // The chat view reads it again, and the queued prompts take that read.
  await chat.viewOpened();
  await chat.openQueued();
  assert.equal(state.reads, 2);
  assert.deepEqual(
    chat.conversations.value.map((c) => c.title),
    ["Première"],
  );
});
