// The knowledge sources of a send: the providers switched on per conversation, the scopes the
// chat granted or the user chooses (stored as chat grants). The context they give the prompt is
// read in the send's preparation (`preparation.ts`), once the message shows.
import { type SqlRunner, getSetting, setSetting } from "../db";
import { listProviderScopes, usableScope, type KnowledgeProvider, type KnowledgeScope } from "./extensions";
import {
  GRANTS_SETTING,
  NEW_CHAT_KEY,
  SEND_TEXTS,
  type ChooserRequest,
  type Dispatch,
  type Knowledge,
  type ScopeGrant,
  type SendPipelineDeps,
  type SendRun,
} from "./send-types";
import { firstChars } from "../text";

export class SendKnowledge {
  // Knowledge providers the user switched on, per conversation (or NEW_CHAT_KEY).
  readonly enabled = new Map<string, Set<string>>();

  constructor(private readonly deps: SendPipelineDeps) {}

  toggle(key: string, providerId: string, on: boolean): void {
    const set = new Set(this.enabled.get(key) ?? []);
    if (on) set.add(providerId);
    else set.delete(providerId);
    if (set.size) this.enabled.set(key, set);
    else this.enabled.delete(key);
  }

  // The knowledge providers of this send and, where they need one, the scopes the user chose.
  // Null when the send ends here (the chooser was cancelled or no source can be chosen).
  async forSend(send: SendRun, d: Dispatch): Promise<Knowledge | null> {
    const { conversationId, workspacePath } = d;
    const { openId, targeted, content } = send;
    const all = this.deps.services.extensions?.knowledgeProviders?.() ?? [];
    let enabledIds = [
      ...(this.enabled.get(conversationId) ?? (!openId ? this.enabled.get(NEW_CHAT_KEY) : undefined) ?? []),
    ];
    if (!openId && this.enabled.has(NEW_CHAT_KEY)) {
      if (!this.enabled.get(conversationId)?.size) this.enabled.set(conversationId, this.enabled.get(NEW_CHAT_KEY)!);
      this.enabled.delete(NEW_CHAT_KEY);
    }
    enabledIds = enabledIds.filter((id) => all.some((p) => p.id === id));
    const active = all.filter((p) => p.mode === "automatic" || enabledIds.includes(p.id));
    const k: Knowledge = {
      all,
      enabledIds,
      active,
      runs: active.length > 0 && !targeted && !content.trim().startsWith("/"),
      selections: {},
      scopeGrant: null,
      sources: [],
    };
    if (!k.runs) return k;
    const picked = await this.selectScopes(active, conversationId, content, workspacePath);
    if (picked === "cancel") return null;
    if (typeof picked === "string") return send.fail(picked, conversationId) || null;
    ({ selections: k.selections, scopeGrant: k.scopeGrant } = picked);
    for (const [pid, chosen] of Object.entries(k.selections)) {
      const p = active.find((x) => x.id === pid);
      if (!p) continue;
      for (const s of chosen) {
        const offered = picked.offered[pid]?.find((o) => o.id === s.id);
        k.sources.push({
          id: `${pid}:${s.id}`,
          providerId: pid,
          providerLabel: p.label,
          extensionId: p.extensionId,
          contributionId: p.contributionId,
          sourceId: s.id,
          label: s.label || offered?.label || s.id,
          kind: "knowledge",
          description: offered?.description,
          status:
            offered?.status === "needs_update"
              ? "updating"
              : offered?.status === "unavailable"
                ? "unavailable"
                : "ready",
          metadata: offered?.metadata ?? {},
        });
      }
    }
    return k;
  }

  // Stored chat grants, then (when a provider still needs one) the user's choice. A text answer
  // ends the send: "cancel" when the chooser was closed, else the error to show.
  private async selectScopes(
    active: KnowledgeProvider[],
    conversationId: string,
    text: string,
    workspacePath: string | null,
  ): Promise<
    | string
    | {
        selections: Record<string, Array<{ id: string; label: string }>>;
        scopeGrant: "once" | "chat" | null;
        offered: Record<string, KnowledgeScope[]>;
      }
  > {
    const { deps } = this;
    const needing = active.filter((p) => p.listScopes && p.scopeSelection?.required);
    if (!needing.length) return { selections: {}, scopeGrant: null, offered: {} };
    const db = await deps.services.db();
    const grants = await readGrants(db);
    const owner = { type: "chat" as const, id: conversationId };
    const granted: Record<string, Array<{ id: string; label: string }>> = {};
    for (const g of grants)
      if (g.owner.type === "chat" && g.owner.id === conversationId && needing.some((p) => p.id === g.providerKey))
        (granted[g.providerKey] ??= []).push({ id: g.scopeId, label: g.scopeLabel });
    const listings = await Promise.all(
      needing.map((p) =>
        listProviderScopes(
          deps.services.extensions!,
          [p.id],
          {
            text,
            originalText: text,
            conversationId,
            workspacePath: workspacePath ?? null,
            owner,
            reason: "chat.presend",
          },
          deps.services.clock,
        ).catch(() => []),
      ),
    );
    const offered: Record<string, KnowledgeScope[]> = {};
    for (const list of listings) for (const l of list) offered[l.providerId] = l.scopes;
    const selections: Record<string, Array<{ id: string; label: string }>> = {};
    const choice: ChooserRequest["providers"] = [];
    for (const p of needing) {
      const scopes = offered[p.id] ?? [];
      const kept = (granted[p.id] ?? []).flatMap((g) => {
        const o = scopes.find((s) => s.id === g.id && usableScope(s));
        return o ? [{ id: o.id, label: o.label }] : [];
      });
      if (kept.length) selections[p.id] = kept;
      else if (scopes.some(usableScope))
        choice.push({ providerId: p.id, providerLabel: p.label, scopes, defaultSelections: [] });
      else choice.push({ providerId: p.id, providerLabel: p.label, scopes: [], defaultSelections: [] });
    }
    const wanting = needing.filter((p) => !selections[p.id]);
    const anySelected = () => Object.values(selections).some((v) => v.length);
    if (!wanting.length) return { selections, scopeGrant: anySelected() ? "chat" : null, offered };
    const offeredChoice = choice.filter((c) => c.scopes.some(usableScope));
    if (!offeredChoice.length) return SEND_TEXTS.chooseSource;
    const rules = wanting.map((p) => p.scopeSelection!);
    const allowOnce = rules.some((r) => r.allowOnce !== false);
    const allowChat = rules.some((r) => r.allowChat !== false);
    const named = rules.find((r) => r.defaultGrant)?.defaultGrant ?? "once";
    const defaultGrant: "once" | "chat" = named === "chat" && allowChat ? "chat" : allowOnce ? "once" : "chat";
    const picked = await deps.display.requestKnowledgeScopeGrant({
      providers: offeredChoice,
      allowOnce,
      allowChat,
      defaultGrant,
    });
    if (!picked) return "cancel";
    if (picked.grant === "chat") {
      const now = new Date(deps.services.env.now()).toISOString();
      const chosenIds = new Set(offeredChoice.map((c) => c.providerId));
      const keep = grants.filter(
        (g) => !(g.owner.type === "chat" && g.owner.id === conversationId && chosenIds.has(g.providerKey)),
      );
      for (const [pid, list] of Object.entries(picked.selectedScopesByProviderId)) {
        const p = needing.find((x) => x.id === pid);
        if (!p) continue;
        for (const s of list) {
          const sc = offered[pid]?.find((o) => o.id === s.id);
          keep.push({
            id: [pid, "chat", conversationId, s.id].map(encodeURIComponent).join(":"),
            providerKey: pid,
            extensionId: p.extensionId,
            contributionId: p.contributionId,
            scopeId: s.id,
            scopeLabel: s.label,
            owner,
            grant: "chat",
            sensitivity: sc?.sensitivity ?? "normal",
            createdAt: now,
            updatedAt: now,
          });
        }
      }
      await setSetting(db, deps.services.env, GRANTS_SETTING, keep.filter(validGrant));
    }
    for (const [pid, list] of Object.entries(picked.selectedScopesByProviderId))
      selections[pid] = list.map((s) => ({ id: firstChars(s.id.trim(), 120), label: s.label }));
    return { selections, scopeGrant: anySelected() ? picked.grant : null, offered };
  }
}

function validGrant(g: unknown): g is ScopeGrant {
  const x = g as ScopeGrant;
  return (
    !!x &&
    typeof x === "object" &&
    [
      x.id,
      x.providerKey,
      x.extensionId,
      x.contributionId,
      x.scopeId,
      x.scopeLabel,
      x.grant,
      x.createdAt,
      x.updatedAt,
    ].every((v) => typeof v === "string" && v) &&
    !!x.owner &&
    typeof x.owner.id === "string" &&
    ["message", "chat", "agent"].includes(x.owner.type)
  );
}

export async function readGrants(db: SqlRunner): Promise<ScopeGrant[]> {
  const v = await getSetting<unknown>(db, GRANTS_SETTING).catch(() => null);
  return Array.isArray(v) ? v.filter(validGrant).map((g) => ({ ...g, sensitivity: g.sensitivity || "normal" })) : [];
}
