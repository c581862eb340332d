// Model providers in Settings: add, edit (the saved key stays masked), base address, custom
// models, a connection test and removal. The back-end keeps the rows; keys never come back here.
import { useEffect, useState } from "preact/hooks";
import { PROVIDER_TYPES } from "../../models/kinds";
import { createModelProvider } from "../../models/providers";
import type { ProviderConfig } from "../../models/types";
import type { AnswerOf } from "../../contract";
import { errorText } from "../../platform/transport";
import { useServices } from "../context";
import { FailureText } from "../failure-text";

type Snapshot = AnswerOf<"app_list_providers">[number];

interface Form {
  id: string | null;
  type: string;
  name: string;
  apiKey: string;
  baseUrl: string;
  models: string;
}

const blank = (): Form => ({ id: null, type: "openai", name: "", apiKey: "", baseUrl: "", models: "" });

export function ProviderSettings() {
  const { transport, env, shell, chat } = useServices();
  const [list, setList] = useState<Snapshot[]>([]);
  const [form, setForm] = useState<Form | null>(null);
  const [error, setError] = useState<string | null>(null);
  // The connection test's outcome: a text, or the failure (shown in plain words, then its detail).
  const [test, setTest] = useState<string | { failed: string } | null>(null);
  const [busy, setBusy] = useState(false);

  const reload = async () => {
    try {
      const got = await transport.invoke("app_list_providers");
      setList(Array.isArray(got) ? got : []);
      shell.providers.value = Array.isArray(got) ? got : [];
      void chat?.refreshProviders();
    } catch (err) {
      setError(errorText(err));
    }
  };
  useEffect(() => void reload(), []);

  const edit = (p: Snapshot) =>
    setForm({ id: p.id, type: p.type, name: p.name, apiKey: "", baseUrl: p.base_url ?? "", models: p.custom_models.map((m) => m.model_id).join(", ") });

  const modelsOf = (f: Form) => f.models.split(/[,\n]/).map((m) => m.trim()).filter(Boolean);

  const save = async (e: Event) => {
    e.preventDefault();
    if (!form) return;
    setBusy(true);
    setError(null);
    try {
      const input: Record<string, unknown> = {
        action: form.id ? "update" : "create",
        type: form.type,
        name: form.name.trim() || PROVIDER_TYPES[form.type as keyof typeof PROVIDER_TYPES]?.defaultName || form.type,
        custom_models: modelsOf(form).map((model_id) => ({ model_id })),
      };
      if (form.id) input.id = form.id;
      if (form.apiKey.trim()) input.api_key = form.apiKey.trim();
      if (form.baseUrl.trim()) input.base_url = form.baseUrl.trim();
      await transport.invoke("app_configure_provider", { input });
      setForm(null);
      setTest(null);
      await reload();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  const remove = async (p: Snapshot) => {
    setError(null);
    try {
      await transport.invoke("app_configure_provider", { input: { action: "delete", id: p.id } });
      await reload();
    } catch (err) {
      setError(errorText(err));
    }
  };

  // Lists the models with the form's values; an edit without a new key uses the saved one.
  const testConnection = async () => {
    if (!form) return;
    setTest("Testing…");
    try {
      let apiKey = form.apiKey.trim();
      if (!apiKey && form.id && chat) {
        await chat.refreshProviders();
        apiKey = chat.providers.value.find((p) => p.id === form.id)?.apiKey ?? "";
      }
      const config: ProviderConfig = { id: form.id ?? "test", name: form.name, type: form.type, apiKey, baseUrl: form.baseUrl.trim(), metadata: null, customModels: [] };
      const models = await createModelProvider(config, { transport, env }).listModels();
      setTest(`Connected: ${models.length} model${models.length === 1 ? "" : "s"} available.`);
    } catch (err) {
      setTest({ failed: errorText(err) });
    }
  };

  const set = (k: keyof Form) => (e: Event) => setForm((f) => (f ? { ...f, [k]: (e.target as HTMLInputElement).value } : f));

  return (
    <section class="providers" aria-label="Model providers">
      <h3>Model providers</h3>
      <ul class="list provider-list">
        {list.map((p) => (
          <li key={p.id} data-provider-id={p.id}>
            <strong>{p.name}</strong> <span class="muted">{PROVIDER_TYPES[p.type as keyof typeof PROVIDER_TYPES]?.label ?? p.type}</span>
            {p.base_url && <span class="muted"> · {p.base_url}</span>}
            {p.has_api_key && <span class="muted"> · key {p.api_key_preview}</span>}
            <button type="button" onClick={() => edit(p)}>Edit</button>
            <button type="button" onClick={() => void remove(p)}>Remove</button>
          </li>
        ))}
      </ul>
      {!form && <button type="button" id="provider-add" onClick={() => { setForm(blank()); setTest(null); }}>Add provider</button>}
      {form && (
        <form class="provider-form" onSubmit={save}>
          <label class="field">
            Kind
            <select name="type" value={form.type} onChange={set("type")}>
              {Object.values(PROVIDER_TYPES).map((t) => <option key={t.type} value={t.type}>{t.label}</option>)}
            </select>
          </label>
          <label class="field">Name<input name="name" value={form.name} onInput={set("name")} /></label>
          <label class="field">
            API key
            <input name="api_key" type="password" autocomplete="off" value={form.apiKey} onInput={set("apiKey")}
              placeholder={form.id && list.find((p) => p.id === form.id)?.has_api_key ? `Saved (${list.find((p) => p.id === form.id)?.api_key_preview}); leave blank to keep it` : ""} />
          </label>
          <label class="field">Base address<input name="base_url" value={form.baseUrl} onInput={set("baseUrl")}
            placeholder={PROVIDER_TYPES[form.type as keyof typeof PROVIDER_TYPES]?.defaultBaseUrl ?? ""} /></label>
          <label class="field">Custom models (comma separated)<input name="custom_models" value={form.models} onInput={set("models")} /></label>
          {test && (typeof test === "string"
            ? <p class="muted" id="provider-test-result">{test}</p>
            : <p class="error" id="provider-test-result" role="alert"><FailureText prefix="Connection failed. " text={test.failed} /></p>)}
          <div class="row">
            <button type="button" onClick={() => { setForm(null); setTest(null); }}>Cancel</button>
            <button type="button" id="provider-test" onClick={() => void testConnection()}>Test connection</button>
            <button type="submit" id="provider-save" class="primary" disabled={busy}>Save</button>
          </div>
        </form>
      )}
      {error && <p class="error" role="alert">{error}</p>}
    </section>
  );
}
