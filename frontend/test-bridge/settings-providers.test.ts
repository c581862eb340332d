// Model providers as Settings saves them, against the real back-end: the inputs the page builds for
// a new provider, for edits of a saved one (from the draft its Edit button opens) and for its removal.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { runLegacyMigrations } from "../src/db/legacy";
import { AppDatabase, DbContext } from "../src/db/session";
import { blankProvider, editDraft, providerInput, providerRemoval } from "../src/ui/views/provider-settings";
import { startBridge, type BridgeProcess } from "../test/support/fe-bridge";

let bridge: BridgeProcess;
before(async () => {
  bridge = await startBridge();
  // The database as the page prepares it at its start.
  await new AppDatabase(new DbContext(bridge.transport), (d) => runLegacyMigrations(d).then(() => {})).get();
});
after(async () => {
  await bridge?.stop();
});

test("a provider added, edited and removed with the inputs Settings builds", async () => {
  const t = bridge.transport;
  const configure = (input: ReturnType<typeof providerInput>) => t.invoke("app_configure_provider", { input });
  const shown = async () =>
    (await t.invoke("app_list_providers")).map((p) => [
      p.name,
      p.base_url,
      p.api_key_preview,
      p.custom_models.map((m) => m.model_id),
    ]);

  const created = await configure(
    providerInput({
      ...blankProvider(),
      name: " Прокси Größe 東京 ",
      apiKey: " sk-first-0123456789abcd ",
      baseUrl: "http://localhost:11434/v1/",
      models: "gpt-ä, gpt-b",
    }),
  );
  assert.deepEqual(await shown(), [
    ["Прокси Größe 東京", "http://127.0.0.1:11434/v1", "sk-f****abcd", ["gpt-ä", "gpt-b"]],
  ]);
  const [saved] = await t.invoke("app_list_providers");
  assert.equal(saved.id, created.id);

  // A new name and one model fewer, the key left blank: the saved key stays.
  await configure(providerInput({ ...editDraft(saved), name: "Zweiter Schlüssel für Zoë ✓", models: "gpt-b" }));
  assert.deepEqual(await shown(), [
    ["Zweiter Schlüssel für Zoë ✓", "http://127.0.0.1:11434/v1", "sk-f****abcd", ["gpt-b"]],
  ]);
  // A new key.
  const [renamed] = await t.invoke("app_list_providers");
  await configure(providerInput({ ...editDraft(renamed), apiKey: "sk-second-9876543210wxyz" }));
  assert.deepEqual(await shown(), [
    ["Zweiter Schlüssel für Zoë ✓", "http://127.0.0.1:11434/v1", "sk-s****wxyz", ["gpt-b"]],
  ]);

  assert.deepEqual(await configure(providerRemoval(saved.id)), {
    deleted: true,
    id: saved.id,
    name: "Zweiter Schlüssel für Zoë ✓",
  });
  assert.deepEqual(await shown(), []);
});
