// Data sync tools through the cloud account store.
import type { CloudAccountStore } from "./account";
import { runSyncTool } from "./tools";
import type { FamilyRouter } from "../tools";

export function syncRouter(store: () => CloudAccountStore | null): FamilyRouter {
  return async (call) => {
    const r = await runSyncTool(call.name, call.input ?? {}, store());
    const content =
      typeof r.content === "string" ? r.content : r.content.map((b) => (b.type === "text" ? b.text : "")).join("\n");
    return {
      toolCallId: call.id,
      content,
      isError: r.isError === true,
      ...(r.metadata ? { metadata: r.metadata } : {}),
    };
  };
}
