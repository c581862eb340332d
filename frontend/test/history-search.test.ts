// The search over all chats, in a document: it asks a moment after the last key, shows the hits of
// the newest query only, and says that a search is under way only once its answer is slow to come.
import assert from "node:assert/strict";
import { test } from "node:test";
import { h, render } from "preact";
import type { HistoryHit } from "../src/turns";
import { Services, type AppServices } from "../src/ui/context";
import type { ChatController } from "../src/ui/views/chat/controller";
import { HistorySearch, SEARCH_STATUS_DELAY_MS } from "../src/ui/views/chat/history-search";
import { FakeEnv, FakeTransport } from "./support/fake";
import { FakeEvent, installLayoutDom, type FakeElement } from "./support/layout-dom";

const doc = installLayoutDom();

const hit = (query: string): HistoryHit => ({
  conversationId: `c-${query}`,
  conversationTitle: `Über ${query}`,
  conversationUpdatedAt: "2026-12-01T10:00:00Z",
  messageId: `m-${query}`,
  role: "assistant",
  sourceKind: "message",
  snippet: `**${query}** im Regen`,
  contentLength: 20,
  messageSequence: 1,
  messageCreatedAt: "2026-12-01T10:00:00Z",
  rank: 1,
  score: 1,
  matchKind: "keyword",
  matchReasons: ["keyword"],
});

const painted = () => new Promise((r) => setTimeout(r, 50));

// The box with a back-end whose answers the test releases: each search's query and its release.
// Its effects, and their cleanups once it goes, run after a paint (outside a browser, on a timer of
// Preact's).
async function mount() {
  const env = new FakeEnv();
  const asked: { query: string; answer: (hits: HistoryHit[]) => void; fail: (text: string) => void }[] = [];
  const transport = new FakeTransport({
    chat_history_search: (a) =>
      new Promise((answer, fail) => {
        asked.push({ query: (a.request as { query: string }).query, answer, fail });
      }),
  });
  const root = doc.createElement("div");
  doc.body.appendChild(root);
  // The box reaches the transport and the environment only; the chat controller only opens a hit.
  const services = { transport, env } as unknown as AppServices;
  render(
    h(Services.Provider, { value: services }, h(HistorySearch, { chat: {} as ChatController })),
    root as unknown as Element,
  );
  await painted();
  const region = root.children[0];
  const box = region.querySelector("[type='search']")!;
  return {
    env,
    asked,
    type(text: string) {
      (box as FakeElement & { value: string }).value = text;
      box.dispatchEvent(new FakeEvent("input", true));
    },
    status: () => region.querySelector("[role='status']")?.textContent ?? null,
    busy: () => region.getAttribute("aria-busy"),
    hits: () => (region.querySelector("[aria-label='Search results']")?.children ?? []).map((li) => li.textContent),
    unmount: async () => {
      render(null, root as unknown as Element);
      await painted();
    },
  };
}

test("a quick answer shows its hits with no status before them; a slow one says it is searching", async () => {
  const box = await mount();
  box.type("zonti");
  box.type("zontik");
  await box.env.advance(249);
  assert.equal(box.asked.length, 0, "asked before the box rested");
  await box.env.advance(1);
  assert.deepEqual(
    box.asked.map((a) => a.query),
    ["zontik"],
  );
  assert.equal(box.busy(), "true");
  await box.env.advance(SEARCH_STATUS_DELAY_MS - 1);
  assert.equal(box.status(), null, "a status for a search still within its delay");
  box.asked[0].answer([hit("zontik")]);
  await box.env.flush();
  assert.deepEqual(box.hits(), ["Über zontikzontik im Regen"]);
  assert.equal(box.busy(), null);
  await box.env.advance(SEARCH_STATUS_DELAY_MS);
  assert.equal(box.status(), null, "the status came after the answer");

  box.type("Kyoto");
  await box.env.advance(250 + SEARCH_STATUS_DELAY_MS);
  assert.equal(box.status(), "Searching…");
  box.asked[1].fail("the index is busy");
  await box.env.flush();
  assert.equal(box.status(), null);
  assert.equal(box.busy(), null);
  assert.deepEqual(box.hits(), []);
  await box.unmount();
});

test("a key during a search drops its answer and its status; leaving the box stops every timer", async () => {
  const box = await mount();
  box.type("a");
  await box.env.advance(250);
  box.type("ab");
  await box.env.advance(SEARCH_STATUS_DELAY_MS);
  assert.equal(box.status(), null, "the status of a search the key replaced");
  box.asked[0].answer([hit("a")]);
  await box.env.flush();
  assert.deepEqual(box.hits(), [], "the hits of the query before the key");
  await box.unmount();
  assert.equal(box.env.pendingTimers, 0);
});
