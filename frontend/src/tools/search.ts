// search_tools: a BM25 ranking over tool names, descriptions and schemas.

import type { JsonSchema } from "../tool-core";

export type ToolSource = "builtin" | "extension" | "mcp";
export interface CatalogEntry {
  name: string;
  description: string;
  inputSchema?: JsonSchema;
  source: ToolSource;
  serverId?: string;
  extensionId?: string;
  extensionName?: string;
}

export function searchTerms(text: string): string[] {
  return text
    .toLowerCase()
    .replace(/[_/:-]/g, " ")
    .replace(/[^a-z0-9. ]/g, " ")
    .split(" ")
    .filter(Boolean);
}
const normalized = (text: string) => searchTerms(text).join(" ");

interface Doc {
  tf: Map<string, number>;
  length: number;
}
const docCache = new Map<string, Doc>();
const MAX_CACHE = 2048;

function schemaNames(schema: JsonSchema | undefined): string[] {
  if (!schema || typeof schema !== "object") return [];
  const props = schema.properties && typeof schema.properties === "object" ? Object.keys(schema.properties) : [];
  const required = Array.isArray(schema.required)
    ? schema.required.filter((x): x is string => typeof x === "string")
    : [];
  return [...props, ...required];
}

function documentOf(e: CatalogEntry): Doc {
  const key = JSON.stringify([
    e.name,
    e.description,
    schemaNames(e.inputSchema),
    e.serverId,
    e.extensionName,
    e.source,
  ]);
  const hit = docCache.get(key);
  if (hit) return hit;
  const tf = new Map<string, number>();
  let length = 0;
  const add = (text: string | undefined, weight: number) => {
    for (const t of searchTerms(text ?? "")) {
      tf.set(t, (tf.get(t) ?? 0) + weight);
      length += weight;
    }
  };
  add(e.name, 3);
  add(e.description, 2);
  for (const n of schemaNames(e.inputSchema)) add(n, 1);
  add(e.serverId, 0.75);
  add(e.extensionName, 0.75);
  add(e.source, 0.5);
  const doc = { tf, length };
  if (docCache.size >= MAX_CACHE) docCache.clear();
  docCache.set(key, doc);
  return doc;
}

export function searchToolCatalog(catalog: CatalogEntry[], query: string, limit = 6, source = "all"): CatalogEntry[] {
  const src = source === "builtin" || source === "mcp" || source === "extension" ? source : "all";
  const entries = catalog.filter((e) => e.name !== "search_tools" && (src === "all" || e.source === src));
  const queryTerms = [...new Set(searchTerms(query))];
  if (!entries.length || !queryTerms.length) return [];
  const docs = entries.map(documentOf);
  const avg = docs.reduce((s, d) => s + d.length, 0) / docs.length || 1;
  const df = new Map<string, number>();
  for (const t of queryTerms) df.set(t, docs.filter((d) => (d.tf.get(t) ?? 0) > 0).length);
  const nq = normalized(query);
  const n = entries.length;
  const scored = entries.map((e, i) => {
    const d = docs[i];
    let score = 0;
    for (const t of queryTerms) {
      const f = d.tf.get(t) ?? 0;
      if (f <= 0) continue;
      const dft = df.get(t)!;
      const idf = Math.log(1 + (n - dft + 0.5) / (dft + 0.5));
      score += (idf * f * 2.2) / (f + 1.2 * (0.25 + (0.75 * d.length) / avg));
    }
    const nameNorm = normalized(e.name);
    const nameTerms = new Set(searchTerms(e.name));
    if (nq && nameNorm === nq) score += 8;
    else if (nq && nameNorm.includes(nq)) score += 4;
    for (const t of queryTerms) if (nameTerms.has(t)) score += 1.5;
    if (nq && normalized(e.description).includes(nq)) score += 1.5;
    return { e, score };
  });
  const clamped = Math.min(10, Math.max(1, Math.floor(Number.isFinite(limit) ? limit : 6)));
  return scored
    .filter((s) => s.score > 0)
    .sort((a, b) => b.score - a.score || (a.e.name < b.e.name ? -1 : a.e.name > b.e.name ? 1 : 0))
    .slice(0, clamped)
    .map((s) => s.e);
}

export const NO_MATCHING_TOOLS =
  "No matching tools found. Try a broader query, or specify whether you want built-in, extension, or MCP tools.";

function label(e: CatalogEntry): string {
  if (e.source === "mcp") return `MCP: ${e.serverId || "server"}`;
  if (e.source === "extension") return e.extensionName || "extension";
  return "built-in";
}

// The text and the names to load for a search result.
export function searchResultText(
  matches: CatalogEntry[],
  loaded: ReadonlySet<string>,
): { content: string; loadedToolNames: string[] } {
  if (!matches.length) return { content: NO_MATCHING_TOOLS, loadedToolNames: [] };
  const lines = matches.map(
    (m) =>
      `- ${m.name} (${label(m)}) — ${m.description} [${loaded.has(m.name) ? "already available" : "available next turn"}]`,
  );
  return {
    content: ["Loaded matching tools for the next turn:", ...lines].join("\n"),
    loadedToolNames: matches.map((m) => m.name),
  };
}
