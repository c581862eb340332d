// The provider and model a chat starts on: an open chat keeps its model when its provider is removed
// (the picker shows it as unavailable), and a new chat never starts on such a model.
import assert from "node:assert/strict";
import { signal } from "@preact/signals";
import { test } from "node:test";
import { parseSlashCommand } from "../src/send/slash";
import { VIRTUAL_PROVIDER_ID } from "../src/send";
import type { AssistantStore } from "../src/turns/store";
import { ChatController } from "../src/ui/views/chat/controller";
import { FakeEnv, FakeTransport } from "./support/fake";
import { NO_AGENTS } from "./support/records";

// A chat controller over a database holding `state.providers` and the chats `state.chats` (id →
// provider and model); nothing is remembered from an earlier start.
function chatOver() {
  const state = {
    providers: [] as { id: string; name: string }[],
    chats: {} as Record<string, { provider_id: string; model: string }>,
  };
  // The values of each conversation row written.
  const inserted: unknown[][] = [];
  const db = {
    async select(sql: string, values: unknown[] = []) {
      if (sql.includes("FROM providers"))
        return state.providers.map((p) => ({
          ...p,
          type: "openai",
          api_key: "sk",
          base_url: null,
          metadata_json: null,
        }));
      if (sql.includes("FROM conversations WHERE id")) {
        const id = values[0] as string;
        return state.chats[id] ? [{ id, title: id, workspace_path: null, ...state.chats[id] }] : [];
      }
      return [];
    },
    async execute(sql: string, values: unknown[] = []) {
      if (sql.startsWith("INSERT INTO conversations")) inserted.push(values);
      return { rowsAffected: 1 };
    },
  };
  const current = signal<string | null>(null);
  const store = {
    deps: { transport: new FakeTransport() },
    current,
    titled: signal(null),
    drainer: { marked: new Set<string>() },
    conversations: { view: () => ({ messages: [] }) },
    loadMessages: async (id: string) => {
      current.value = id;
    },
  } as unknown as AssistantStore;
  const client = { listModels: async () => [] };
  const chat = new ChatController(
    store,
    async () => db as never,
    new FakeEnv(),
    () => client as never,
    NO_AGENTS,
  );
  return { chat, state, inserted };
}

const gone = { id: "p-gone", name: "Прокси Größe" };
const kept = { id: "p-kept", name: "Scripted" };

test("a new chat opened from a chat of a removed provider starts without its model; an open chat keeps it", async () => {
  const { chat, state } = chatOver();
  state.chats = {
    "on-gone": { provider_id: gone.id, model: "größe-model" },
    "on-kept": { provider_id: kept.id, model: "m2" },
  };
  // Before the provider list is read nothing counts as removed: a new chat keeps the choice.
  await chat.open("on-gone");
  chat.newChat();
  assert.deepEqual(chat.choice.value, { providerId: gone.id, model: "größe-model" });

  state.providers = [gone, kept];
  await chat.models.refreshProviders();
  await chat.open("on-gone");
  state.providers = [kept];
  await chat.models.refreshProviders();
  assert.deepEqual(chat.choice.value, { providerId: gone.id, model: "größe-model" }, "the open chat keeps its model");

  chat.newChat();
  assert.equal(chat.choice.value, null, "the new chat starts without the removed provider's model");

  // From a chat of a provider still there, or on a model router, the new chat starts on its model.
  await chat.open("on-kept");
  chat.newChat();
  assert.deepEqual(chat.choice.value, { providerId: kept.id, model: "m2" });
  chat.models.choose(VIRTUAL_PROVIDER_ID, "router-ü");
  chat.newChat();
  assert.deepEqual(chat.choice.value, { providerId: VIRTUAL_PROVIDER_ID, model: "router-ü" });
});

test("/new from a chat of a removed provider stores and shows no model; from a kept provider it keeps it", async () => {
  const { chat, state, inserted } = chatOver();
  state.chats = {
    "on-gone": { provider_id: gone.id, model: "größe-model" },
    "on-kept": { provider_id: kept.id, model: "m2" },
  };
  state.providers = [gone, kept];
  await chat.models.refreshProviders();
  await chat.open("on-gone");
  state.providers = [kept];
  await chat.models.refreshProviders();
  const slash = (text: string) => chat.commands.handleBuiltin({ content: text, command: parseSlashCommand(text)! });

  await slash("/new");
  assert.deepEqual(inserted.at(-1)?.slice(2, 4), [null, null], "the new chat's row names no model");
  assert.equal(chat.choice.value, null, "the picker asks for a model");

  await chat.open("on-kept");
  await slash("/new");
  assert.deepEqual(inserted.at(-1)?.slice(2, 4), [kept.id, "m2"]);
});
