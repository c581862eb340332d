// Model providers in Settings: add, edit (the saved key stays masked), base address, custom
// models, a connection test and removal, which asks first in the provider's row. The back-end keeps
// the rows; keys never come back here. The same form adds the first provider during onboarding.
import { useEffect, useRef, useState } from "preact/hooks";
import { PROVIDER_TYPES, type ProviderTypeInfo, createModelProvider, type ProviderConfig } from "../../models";
import type { AnswerOf, ArgsOf } from "../../contract";
import { errorText, type Transport } from "../../platform";
import { useServices } from "../context";
import { FailureText } from "../failure-text";

type Snapshot = AnswerOf<"app_list_providers">[number];
type ProviderInput = ArgsOf<"app_configure_provider">["input"];

export interface ProviderDraft {
  id: string | null;
  type: string;
  name: string;
  apiKey: string;
  baseUrl: string;
  models: string;
}

export const blankProvider = (): ProviderDraft => ({
  id: null,
  type: "openai",
  name: "",
  apiKey: "",
  baseUrl: "",
  models: "",
});

const modelsOf = (f: ProviderDraft) =>
  f.models
    .split(/[,\n]/)
    .map((m) => m.trim())
    .filter(Boolean);

// The form's draft for a saved provider: its values, the key left blank (blank keeps the saved one).
export const editDraft = (p: Snapshot): ProviderDraft => ({
  id: p.id,
  type: p.type,
  name: p.name,
  apiKey: "",
  baseUrl: p.base_url ?? "",
  models: p.custom_models.map((m) => m.model_id).join(", "),
});

// What app_configure_provider takes for a draft: a new provider, or the changes to a saved one.
export function providerInput(f: ProviderDraft): ProviderInput {
  const input: ProviderInput = {
    action: f.id ? "update" : "create",
    type: f.type,
    name: f.name.trim() || PROVIDER_TYPES[f.type as keyof typeof PROVIDER_TYPES]?.defaultName || f.type,
    custom_models: modelsOf(f).map((model_id) => ({ model_id })),
  };
  if (f.id) input.provider_id = f.id;
  if (f.apiKey.trim()) input.api_key = f.apiKey.trim();
  if (f.baseUrl.trim()) input.base_url = f.baseUrl.trim();
  return input;
}

// What app_configure_provider takes to remove a saved provider.
export const providerRemoval = (id: string): ProviderInput => ({ action: "delete", provider_id: id });

const counted = (n: number, one: string) => `${n} ${one}${n === 1 ? "" : "s"}`;

// What Remove asks before a provider goes: what uses it (its chats and agents keep their messages
// but lose their model) and that its stored key goes with it.
export function removalQuestion(
  p: Pick<Snapshot, "name" | "conversation_count" | "bot_count" | "has_api_key">,
): string {
  const uses = [
    p.conversation_count > 0 && counted(p.conversation_count, "chat"),
    p.bot_count > 0 && counted(p.bot_count, "agent"),
  ].filter(Boolean);
  const one = p.conversation_count + p.bot_count === 1;
  return [
    `Remove ${p.name}?`,
    uses.length > 0 &&
      `Used by ${uses.join(" and ")}, which ${one ? "keeps its" : "keep their"} messages and need${one ? "s" : ""} another model.`,
    p.has_api_key && "Its stored API key is deleted.",
  ]
    .filter(Boolean)
    .join(" ");
}

// The kinds the form offers. MLX runs only on Apple computers: on another system (or before the
// system is known) it is left out, unless the provider being edited already is one, which then
// says so.
export function providerKinds(platform: string | null, current: string): Array<ProviderTypeInfo & { note?: string }> {
  const apple = platform === "macos" || platform === "darwin";
  return Object.values(PROVIDER_TYPES)
    .filter((t) => t.type !== "mlx" || apple || current === "mlx")
    .map((t) =>
      t.type === "mlx" && !apple
        ? { ...t, label: `${t.label} (not available on this computer)`, note: "unavailable" }
        : t,
    );
}

let hostPlatform: Promise<string | null> | null = null;
function useHostPlatform(transport: Transport): string | null {
  const [platform, setPlatform] = useState<string | null>(null);
  useEffect(() => {
    hostPlatform ??= transport.invoke("app_get_host_platform").catch(() => null);
    let live = true;
    void hostPlatform.then((p) => live && setPlatform(p));
    return () => {
      live = false;
    };
  }, [transport]);
  return platform;
}

// The provider form: kind, name, key, base address, custom models, a connection test with the
// form's values, and the submit button (`submitId`, `submitLabel`).
export function ProviderForm({
  draft,
  saved,
  onSubmit,
  onCancel,
  submitId,
  submitLabel,
  busy,
  savedKey,
}: {
  draft: ProviderDraft;
  saved?: Snapshot | null;
  onSubmit: (f: ProviderDraft) => void;
  onCancel?: () => void;
  submitId: string;
  submitLabel: string;
  busy: boolean;
  savedKey?: (id: string) => Promise<string>;
}) {
  const { transport, env } = useServices();
  const platform = useHostPlatform(transport);
  const [form, setForm] = useState(draft);
  // The connection test's outcome: a text, or the failure (shown in plain words, then its detail).
  const [test, setTest] = useState<string | { failed: string } | null>(null);
  // Another draft (another provider's Edit) fills the form again; the first one filled it already,
  // and what was typed before this effect ran (a loaded machine may run it late) is kept.
  const filledFrom = useRef(draft);
  useEffect(() => {
    if (filledFrom.current === draft) return;
    filledFrom.current = draft;
    setForm(draft);
    setTest(null);
  }, [draft]);

  // Lists the models with the form's values; an edit without a new key uses the saved one.
  const testConnection = async () => {
    setTest("Testing…");
    try {
      let apiKey = form.apiKey.trim();
      if (!apiKey && form.id && savedKey) apiKey = await savedKey(form.id);
      const config: ProviderConfig = {
        id: form.id ?? "test",
        name: form.name,
        type: form.type,
        apiKey,
        baseUrl: form.baseUrl.trim(),
        metadata: null,
        customModels: [],
      };
      const models = await createModelProvider(config, { transport, env }).listModels();
      setTest(`Connected: ${models.length} model${models.length === 1 ? "" : "s"} available.`);
    } catch (err) {
      setTest({ failed: errorText(err) });
    }
  };
  const set = (k: keyof ProviderDraft) => (e: Event) =>
    setForm((f) => ({ ...f, [k]: (e.target as HTMLInputElement).value }));
  const info = PROVIDER_TYPES[form.type as keyof typeof PROVIDER_TYPES];
  return (
    <form
      class="provider-form"
      onSubmit={(e) => {
        e.preventDefault();
        onSubmit(form);
      }}
    >
      <label class="field">
        Kind
        <select name="type" value={form.type} onChange={set("type")}>
          {providerKinds(platform, draft.type).map((t) => (
            <option key={t.type} value={t.type} data-note={t.note}>
              {t.label}
            </option>
          ))}
        </select>
      </label>
      <label class="field">
        Name
        <input name="name" value={form.name} onInput={set("name")} placeholder={info?.defaultName ?? ""} />
      </label>
      <label class="field">
        {info?.requiresApiKey === false ? "API key (optional)" : "API key"}
        <input
          name="api_key"
          type="password"
          autocomplete="off"
          value={form.apiKey}
          onInput={set("apiKey")}
          placeholder={saved?.has_api_key ? `Saved (${saved.api_key_preview}); leave blank to keep it` : ""}
        />
      </label>
      <label class="field">
        Base address
        <input name="base_url" value={form.baseUrl} onInput={set("baseUrl")} placeholder={info?.defaultBaseUrl ?? ""} />
      </label>
      <label class="field">
        Custom models (comma separated)
        <input name="custom_models" value={form.models} onInput={set("models")} />
      </label>
      {test &&
        (typeof test === "string" ? (
          <p class="muted" id="provider-test-result">
            {test}
          </p>
        ) : (
          <p class="error" id="provider-test-result" role="alert">
            <FailureText prefix="Connection failed. " text={test.failed} />
          </p>
        ))}
      <div class="row">
        {onCancel && (
          <button type="button" onClick={onCancel}>
            Cancel
          </button>
        )}
        <button type="button" id="provider-test" onClick={() => void testConnection()}>
          Test connection
        </button>
        <button type="submit" id={submitId} class="primary" disabled={busy}>
          {submitLabel}
        </button>
      </div>
    </form>
  );
}

export function ProviderSettings() {
  const { transport, shell, chat } = useServices();
  const [list, setList] = useState<Snapshot[]>([]);
  const [form, setForm] = useState<ProviderDraft | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // The provider whose row asks before it is removed.
  const [asking, setAsking] = useState<string | null>(null);

  const reload = async () => {
    try {
      const got = await transport.invoke("app_list_providers");
      setList(Array.isArray(got) ? got : []);
      shell.providers.value = Array.isArray(got) ? got : [];
      void chat?.models.refreshProviders();
    } catch (err) {
      setError(errorText(err));
    }
  };
  useEffect(() => void reload(), []);

  const save = async (f: ProviderDraft) => {
    setBusy(true);
    setError(null);
    try {
      await transport.invoke("app_configure_provider", { input: providerInput(f) });
      setForm(null);
      await reload();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  // A removed provider's Edit form closes with it.
  const remove = async (p: Snapshot) => {
    setError(null);
    setBusy(true);
    try {
      await transport.invoke("app_configure_provider", { input: providerRemoval(p.id) });
      setAsking(null);
      setForm((f) => (f?.id === p.id ? null : f));
      await reload();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  const savedKey = async (id: string) => {
    if (!chat) return "";
    await chat.models.refreshProviders();
    return chat.providers.value.find((p) => p.id === id)?.apiKey ?? "";
  };

  return (
    <section class="providers" aria-label="Model providers">
      <h3>Model providers</h3>
      <ul class="list provider-list">
        {list.map((p) => (
          <li key={p.id} data-provider-id={p.id}>
            <strong>{p.name}</strong>{" "}
            <span class="muted">{PROVIDER_TYPES[p.type as keyof typeof PROVIDER_TYPES]?.label ?? p.type}</span>
            {p.base_url && <span class="muted"> · {p.base_url}</span>}
            {p.has_api_key && <span class="muted"> · key {p.api_key_preview}</span>}
            <button type="button" onClick={() => setForm(editDraft(p))}>
              Edit
            </button>
            <button
              type="button"
              onClick={() => {
                setError(null);
                setAsking(p.id);
              }}
            >
              Remove
            </button>
            {asking === p.id && (
              <div class="provider-confirm" role="alertdialog" aria-label={`Remove ${p.name}?`}>
                <span>{removalQuestion(p)}</span>
                <div class="row">
                  <button
                    type="button"
                    class="danger provider-remove-confirm"
                    disabled={busy}
                    onClick={() => void remove(p)}
                  >
                    Remove
                  </button>
                  <button type="button" class="provider-remove-keep" onClick={() => setAsking(null)}>
                    Keep
                  </button>
                </div>
              </div>
            )}
          </li>
        ))}
      </ul>
      {!form && (
        <button type="button" id="provider-add" onClick={() => setForm(blankProvider())}>
          Add provider
        </button>
      )}
      {form && (
        // A form of its own below the list, named for what it does: adding one, or changing that one.
        <div class="provider-editor" aria-labelledby="provider-editor-title">
          <h4 id="provider-editor-title">
            {form.id ? `Edit ${list.find((p) => p.id === form.id)?.name ?? "provider"}` : "Add a provider"}
          </h4>
          <ProviderForm
            draft={form}
            saved={list.find((p) => p.id === form.id) ?? null}
            onSubmit={(f) => void save(f)}
            onCancel={() => setForm(null)}
            submitId="provider-save"
            submitLabel="Save"
            busy={busy}
            savedKey={savedKey}
          />
        </div>
      )}
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}
