// Previews of the web sources a turn's tools found (image, alt text, publication time, kind),
// fetched after the answer is saved and merged into the stored tool calls.
import type { Transport } from "../platform";
import type { ToolCallRecord } from "./timeline";

type Source = Record<string, unknown> & { url?: unknown };

const PREVIEW_FIELDS = ["imageUrl", "imageAlt", "publishedAt", "sourceType"] as const;

function sourcesOf(call: ToolCallRecord): Source[] {
  const list = call.metadata?.webSources;
  return Array.isArray(list)
    ? (list.filter((s) => s && typeof s === "object" && typeof (s as Source).url === "string") as Source[])
    : [];
}

const hasPreview = (s: Source) => PREVIEW_FIELDS.some((f) => s[f] !== undefined && s[f] !== null && s[f] !== "");

// The calls whose sources changed, with their new metadata. A failed batch is skipped.
export async function enrichSearchLensSources(
  transport: Transport,
  calls: ToolCallRecord[],
  opts: { batchSize?: number; workers?: number } = {},
): Promise<Array<{ toolCallId: string; metadata: Record<string, unknown> }>> {
  const seen = new Map<string, Source>();
  for (const c of calls) for (const s of sourcesOf(c)) if (!seen.has(s.url as string)) seen.set(s.url as string, s);
  if (!seen.size) return [];
  const size = opts.batchSize ?? 5;
  const all = [...seen.values()];
  const batches: Source[][] = [];
  for (let i = 0; i < all.length; i += size) batches.push(all.slice(i, i + size));
  const enriched = new Map<string, Source>();
  let next = 0;
  const worker = async () => {
    while (next < batches.length) {
      const batch = batches[next++];
      try {
        const list = await transport.invoke("tool_enrich_search_lens_sources", { sources: batch });
        for (const s of list) if (typeof s.url === "string" && hasPreview(s)) enriched.set(s.url, s);
      } catch {
        /* a failed batch keeps its sources as they were */
      }
    }
  };
  await Promise.all(Array.from({ length: Math.min(opts.workers ?? 3, batches.length) }, worker));
  const changed: Array<{ toolCallId: string; metadata: Record<string, unknown> }> = [];
  for (const c of calls) {
    const list = sourcesOf(c);
    if (!list.length) continue;
    let any = false;
    const next = list.map((s) => {
      const e = enriched.get(s.url as string);
      if (!e) return s;
      const merged: Source = { ...s };
      for (const f of PREVIEW_FIELDS)
        if (e[f] !== undefined && e[f] !== s[f]) {
          merged[f] = e[f];
          any = true;
        }
      return merged;
    });
    if (any) changed.push({ toolCallId: c.id, metadata: { ...(c.metadata ?? {}), webSources: next } });
  }
  return changed;
}
