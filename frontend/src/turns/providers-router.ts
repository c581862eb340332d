// Provider tools: the configured model providers, their models and a connection check. API keys
// never appear in answers, and an agent cannot move a provider that holds a key to another address.
import type { SqlRunner } from "../db";
import type { ModelProviderClient, ProviderConfig } from "../models";
import { loadProviderConfigs } from "./providers";
import { type FamilyRouter, fail, json, ok, text } from "../tools";

const errText = (err: unknown) => (err instanceof Error ? err.message : String(err));

export function providersRouter(deps: {
  db: () => Promise<SqlRunner>;
  clientFor?: (p: ProviderConfig) => ModelProviderClient;
}): FamilyRouter {
  return async (call, ctx) => {
    const i = call.input ?? {};
    const snapshots = async () => {
      return await ctx.transport.invoke("app_list_providers", {});
    };
    if (call.name === "list_providers") {
      const all = await snapshots();
      const hidden = new Set(
        (await (await deps.db()).select<{ id: string }>("SELECT id FROM providers WHERE hidden != 0")).map((r) => r.id),
      );
      if (!all.length) return ok(call.id, "No providers are configured.");
      return json(
        call.id,
        all.map((p) => ({
          id: p.id,
          name: p.name,
          kind: p.type,
          baseUrl: p.base_url,
          hasApiKey: p.has_api_key,
          enabled: !hidden.has(p.id),
          customModels: p.custom_models.map((m) => m.model_id),
        })),
      );
    }
    const id = text(i.provider_id);
    if (call.name === "configure_provider") {
      const baseUrl = text(i.base_url);
      const kind = text(i.kind);
      const enabled = typeof i.enabled === "boolean" ? i.enabled : undefined;
      const stored = id ? (await snapshots()).find((p) => p.id === id) : undefined;
      const db = await deps.db();
      if (stored) {
        const moved =
          baseUrl !== undefined && baseUrl.replace(/\/+$/, "") !== (stored.base_url ?? "").replace(/\/+$/, "");
        if (moved && stored.has_api_key)
          return fail(
            call.id,
            "The address of a provider with an API key can only be changed by the user in Settings.",
          );
        if (moved || (kind && kind !== stored.type)) {
          await ctx.transport.invoke("app_configure_provider", {
            input: {
              action: "update",
              provider_id: stored.id,
              type: kind ?? stored.type,
              name: stored.name,
              base_url: baseUrl ?? stored.base_url ?? "",
            },
          });
        }
        if (enabled !== undefined)
          await db.execute("UPDATE providers SET hidden = $1 WHERE id = $2", [enabled ? 0 : 1, stored.id]);
        return ok(call.id, `Updated the provider ${stored.name}.`);
      }
      if (!kind)
        return fail(
          call.id,
          id
            ? `No provider "${id}" exists; give kind to add one.`
            : "configure_provider requires kind to add a provider.",
        );
      try {
        const r = await ctx.transport.invoke("app_configure_provider", {
          input: {
            action: "create",
            type: kind,
            ...(id ? { provider_id: id } : {}),
            ...(baseUrl ? { base_url: baseUrl } : {}),
          },
        });
        if (enabled === false) await db.execute("UPDATE providers SET hidden = 1 WHERE id = $1", [r.id]);
        return ok(call.id, `Added the provider ${r.name} (id ${r.id}).`);
      } catch (err) {
        const m = errText(err);
        return fail(
          call.id,
          /api_key is required/.test(m)
            ? "This kind of provider needs an API key; the user can add it in Settings."
            : m,
        );
      }
    }
    if (!id) return fail(call.id, `${call.name} requires provider_id.`);
    const config = (await loadProviderConfigs(await deps.db())).find((p) => p.id === id);
    if (!config) {
      const off = (await snapshots()).find((p) => p.id === id);
      return fail(
        call.id,
        off
          ? `The provider ${off.name} is switched off; switch it on with configure_provider first.`
          : `No provider "${id}" exists. Call list_providers to see them.`,
      );
    }
    const custom = (config.customModels ?? []).map((m) => m.modelId);
    if (!deps.clientFor) {
      return call.name === "list_provider_models"
        ? json(call.id, { provider: config.name, models: custom })
        : fail(call.id, "Provider checks are not available here.");
    }
    try {
      const listed = await deps.clientFor(config).listModels();
      if (call.name === "list_provider_models")
        return json(call.id, { provider: config.name, models: [...new Set([...listed, ...custom])] });
      if (call.name === "test_provider_connection")
        return ok(call.id, `${config.name} answered with ${listed.length} models.`);
    } catch (err) {
      if (call.name === "list_provider_models" && custom.length)
        return json(call.id, { provider: config.name, models: custom, error: errText(err) });
      return fail(call.id, `${config.name} did not answer: ${errText(err)}`);
    }
    return null;
  };
}
