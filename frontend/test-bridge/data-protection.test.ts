// Data protection with the generated redaction model installed in the real back-end.
import assert from "node:assert/strict";
import { rmSync, statSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { AppDatabase, DbContext, getSetting, setSetting, type SqlSession } from "../src/db/session";
import { runLegacyMigrations } from "../src/db/legacy";
import { sendWithDataProtection, type DataProtectionDeps } from "../src/data-protection";
import { SendPipeline } from "../src/send/handle-send";
import { createConversation, listMessages } from "../src/turns/conversation-db";
import { newId } from "../src/turns/ids";
import type { ProviderWithModels } from "../src/turns/providers";
import { AssistantStore } from "../src/turns/store";
import { type DisplayMessage } from "../src/turns/conversation-views";
import { ToolRegistry } from "../src/turns/tools";
import { realEnv } from "../test/support/real-env";
import { sendPipelineDeps } from "../test/support/records";
import { ScriptedProvider, text } from "../test/support/scripted-provider";
import { startBridge, type BridgeProcess } from "../test/support/fe-bridge";
import { startModelServer, type ModelServer } from "../test/support/model-server";
import {
  findFile,
  installRedactionModel,
  makeRedactionModel,
  type RedactionModel,
} from "../test/support/redaction-model";

let bridge: BridgeProcess;
let server: ModelServer;
let redaction: RedactionModel | undefined;
let deps: DataProtectionDeps;
let appDbSession: SqlSession;

before(async () => {
  redaction = makeRedactionModel();
  process.env.VF_FE_BRIDGE_DP_ASSETS = JSON.stringify(redaction.assets);
  [bridge, server] = await Promise.all([startBridge(), startModelServer()]);
  const appDb = new AppDatabase(new DbContext(bridge.transport), (d) => runLegacyMigrations(d).then(() => {}));
  await appDb.prepare();
  const db = await appDb.get();
  installRedactionModel(bridge.home, redaction);
  deps = { transport: bridge.transport, db, sleep: async () => {} };
  appDbSession = db;
});
after(async () => {
  await Promise.all([bridge?.stop(), server?.stop()]);
  redaction?.remove();
});

async function postToModel(text: string): Promise<void> {
  const res = await fetch(`${server.url}/v1/chat/completions`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ model: "m", stream: false, messages: [{ role: "user", content: text }] }),
  });
  await res.arrayBuffer();
}

test("two redactions merge by their larger count and no originals are kept", async () => {
  assert.equal((await bridge.transport.invoke("data_protection_status")).ready, true);
  const sent: string[] = [];
  const r = await sendWithDataProtection(
    deps,
    {
      sourceText: "mail me at bob@example.com",
      modelInputContent: "mail me at bob@example.com and bob@example.com",
    },
    async (p) => {
      sent.push(p.modelInputContent);
      await postToModel(p.modelInputContent);
      return p;
    },
  );
  assert.ok(r.ok);
  assert.deepEqual(sent, ["mail me at [redacted: private email] and [redacted: private email]"]);
  const meta = r.value.userMetadata.dataProtection;
  assert.equal(meta.spanCount, 2);
  assert.deepEqual(meta.categories, ["private_email"]);
  assert.equal(meta.originalsPersisted, false);
  assert.ok(!JSON.stringify(meta).includes("bob@example.com"));
  assert.equal(r.value.persistedUserContent, "mail me at [redacted: private email]");
  const stats = await getSetting<{ promptsChecked: number; privateItemsRedacted: number }>(
    deps.db!,
    "data_protection_stats",
  );
  assert.deepEqual([stats?.promptsChecked, stats?.privateItemsRedacted], [1, 2]);
});

// A chat send with the prompt check on: the message shows "checking" until the check is done,
// then what it found; a stop during the check says that nothing was sent.
test("the chat shows the prompt check's state: checking, then protected or unchanged, or stopped", async () => {
  const db = appDbSession;
  const provider: ProviderWithModels = {
    id: "p1",
    name: "Scripted",
    type: "openai",
    apiKey: "",
    baseUrl: "http://127.0.0.1:9",
    metadata: null,
    customModels: [],
  };
  await setSetting(db, undefined, "data_protection_prompt_filter_enabled", true);
  try {
    const model = new ScriptedProvider([text("Noted."), text("Hi.")], text('"Title"'));
    const store: AssistantStore = new AssistantStore(
      {
        transport: bridge.transport,
        env: realEnv(),
        db: async () => db,
        tools: new ToolRegistry(),
        createProvider: () => model,
        buildSystemPrompt: () => "System.",
      },
      (id, item, background) => pipeline.sendQueued(id, item, background),
    );
    const pipeline: SendPipeline = new SendPipeline(
      sendPipelineDeps({
        services: {
          transport: bridge.transport,
          env: realEnv(),
          db: async () => db,
          store,
        },
        chat: {
          composer: () => ({ providerId: "p1", model: "m", workspacePath: null }),
          providers: () => [provider],
          conversations: () => [],
          reloadConversations: async () => {},
        },
        display: {
          setError: () => {},
        },
      }),
    );
    const conv = newId();
    await createConversation(db, conv, { providerId: "p1", model: "m" });
    store.activateEmptyConversation(conv);
    const user = () =>
      store.conversations
        .view(conv)
        .messages.filter((m) => m.role === "user")
        .at(-1) as DisplayMessage;
    const seen: Array<[string | undefined, string]> = [];
    assert.equal(
      await pipeline.handleSend("mail me at bob@example.com", {
        onAccepted: () => seen.push([user().dataProtection?.state, user().content]),
      }),
      true,
    );
    assert.deepEqual(seen, [["checking", "mail me at bob@example.com"]]);
    assert.equal(user().dataProtection?.state, "protected");
    assert.deepEqual(
      user().dataProtection?.meta?.displayParts.map((p) => (p.type === "text" ? p.text : p.displayLabel)),
      ["mail me at ", "EMAIL"],
    );
    assert.equal(user().content, "mail me at [redacted: private email]");
    assert.equal(model.requests[0].messages.at(-1)!.content as string, "mail me at [redacted: private email]");
    // A clean prompt ends unchanged; both states come back from the stored messages.
    assert.equal(await pipeline.handleSend("hello there", {}), true);
    assert.equal(user().dataProtection?.state, "unchanged");
    await store.loadMessages(conv);
    assert.deepEqual(
      store.conversations
        .view(conv)
        .messages.filter((m) => m.role === "user")
        .map((m) => m.dataProtection?.state),
      ["protected", "unchanged"],
    );

    // Stopped within the 720 ms check: nothing reaches the model or the database.
    const asked = model.requests.length;
    const stored = (await listMessages(db, conv)).length;
    await pipeline.handleSend("call me on 555-0100", {
      onAccepted: () => setTimeout(() => store.cancelStream(conv), 50),
    });
    assert.equal(model.requests.length, asked);
    assert.equal((await listMessages(db, conv)).length, stored);
    assert.deepEqual(
      [user().content, user().dataProtection?.state],
      ["Data Protection check stopped. Nothing was sent.", "failed"],
    );
  } finally {
    await setSetting(db, undefined, "data_protection_prompt_filter_enabled", false);
  }
});

test("with the check failing nothing is sent", async () => {
  const dataDir = dirname(findFile(bridge.home, "veldra-fenn.db")!);
  rmSync(join(dataDir, "data-protection"), { recursive: true, force: true });
  let sent = 0;
  const r = await sendWithDataProtection(deps, { sourceText: "mail me at bob@example.com" }, async (p) => {
    sent++;
    await postToModel(p.modelInputContent);
  });
  assert.deepEqual(r, { ok: false, text: "Data Protection could not check this prompt. Nothing was sent." });
  assert.equal(sent, 0);
  assert.ok(statSync(dataDir).isDirectory());
});
