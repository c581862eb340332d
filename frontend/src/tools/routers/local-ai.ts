// Local AI tools: the managed runtime's status and control, and its models.
import { deleteSetting, getSetting, setSetting, type SqlRunner } from "../../db";
import type { Env } from "../../platform";
import type { FamilyRouter } from "../dispatch";
import { fail, json, ok, text } from "./common";

// The model the local runtime offers first; chosen by the user or by local_model_select.
export const LOCAL_MODEL_SETTING = "local_ai_default_model";

export function localAiRouter(deps: { db: () => Promise<SqlRunner>; env?: Env }): FamilyRouter {
  return async (call, ctx) => {
    const i = call.input ?? {};
    const installed = async () => {
      const r = await ctx.transport.invoke("list_local_ai_models", {});
      return Array.isArray(r?.models) ? r.models : [];
    };
    const model = text(i.model);
    switch (call.name) {
      case "local_ai_status":
        return json(call.id, await ctx.transport.invoke("detect_local_ai", {}));
      case "local_ai_control": {
        const action = text(i.action);
        if (action !== "start" && action !== "stop" && action !== "restart")
          return fail(call.id, "local_ai_control action must be start, stop or restart.");
        const r = await ctx.transport.invoke("control_local_ai", { action });
        return ok(call.id, [r?.message ?? "Done.", JSON.stringify(r ?? null, null, 2)].join("\n\n"));
      }
      case "local_model_list": {
        const models = await installed();
        const selected = await getSetting<string>(await deps.db(), LOCAL_MODEL_SETTING);
        return json(call.id, {
          installed: models.map((m) => ({ id: m.id, sizeBytes: m.size_bytes ?? null, selected: m.id === selected })),
          selected: selected ?? null,
        });
      }
    }
    if (!model) return fail(call.id, `${call.name} requires model.`);
    switch (call.name) {
      case "local_model_install":
        await ctx.transport.invoke("pull_local_ai_model", { model });
        return ok(call.id, `Installed ${model}.`);
      case "local_model_remove": {
        const r = await ctx.transport.invoke("remove_local_ai_model", { model });
        const db = await deps.db();
        if ((await getSetting<string>(db, LOCAL_MODEL_SETTING)) === model)
          await deleteSetting(db, deps.env, LOCAL_MODEL_SETTING);
        return ok(call.id, `Removed ${model}.\n\n${JSON.stringify(r ?? null, null, 2)}`);
      }
      case "local_model_select": {
        const models = await installed();
        if (!models.some((m) => m.id === model))
          return fail(call.id, `${model} is not installed. Call local_model_list to see the installed models.`);
        await setSetting(await deps.db(), deps.env, LOCAL_MODEL_SETTING, model);
        return ok(call.id, `${model} is now the default local model.`);
      }
    }
    return null;
  };
}
