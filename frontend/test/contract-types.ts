// Checked by `npm run typecheck` only: calls the contract must refuse at compile time. Each line
// under @ts-expect-error is an error today; if the contract stopped catching it, the typecheck
// would fail on the unused directive.
import type { Transport } from "../src/platform/transport";

export async function wrongCalls(t: Transport) {
  // @ts-expect-error: no command of that name
  await t.invoke("chat_history_find", { request: { query: "x" } });
  // @ts-expect-error: a wrong argument name
  await t.invoke("turn_queue_snapshot", { conversation_id: "c" });
  // @ts-expect-error: a required argument missing
  await t.invoke("mcp_call_tool", { serverId: "s", arguments: {} });
  // @ts-expect-error: a module call outside the access rules
  await t.invoke("plugin:opener|open_url", { url: "https://example.org" });
  // @ts-expect-error: a provider is named by provider_id
  await t.invoke("app_configure_provider", { input: { action: "delete", id: "p" } });
  const config = { accountId: "a" };
  // @ts-expect-error: the trigger's kind is triggerId
  await t.invoke("email_check_trigger", { request: { subscription: { id: "s", trigger_id: "new_email", config } } });
  const collection = { extensionId: "e", collection: "c" };
  // @ts-expect-error: an item's text is text
  await t.invoke("extension_semantic_search_upsert", { ...collection, items: [{ id: "n", body: "x" }] });
  const hits = await t.invoke("chat_history_search", { request: { query: "x" } });
  // @ts-expect-error: an answer field the command does not send
  void hits.results;
  const result = await t.invoke("mcp_call_tool", { serverId: "s", toolName: "echo", arguments: {} });
  // @ts-expect-error: the answer's field is is_error
  void result.isError;
  const route = await t.invoke("email_direct_route_get", { accountId: "a" });
  // @ts-expect-error: the route may be null, and its senders are allowedSenders
  void route.allowed_senders;
  const executed = await t.invoke("sqlite_execute", { sessionId: "s", sql: "DELETE FROM t" });
  // @ts-expect-error: the count is rowsAffected
  void executed.changes;
  // @ts-expect-error: no event of that name
  await t.listen("orlix:bot-prompts", () => {});
  await t.listen("orlix:bot-prompt", ({ payload }) => {
    // @ts-expect-error: the payload's field is bot_id
    void payload.botId;
  });
}
