// Tool-call ids of at most 64 characters, as OpenAI-compatible servers require. Per request: the
// same full id always maps to the same short id, and two long ids never share one.
const MAX = 64;

export function fnv1a32(text: string): number {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h >>> 0;
}

export class ToolIdShortener {
  private readonly map = new Map<string, string>();
  private readonly issued = new Set<string>();

  short(id: string): string {
    const known = this.map.get(id);
    if (known !== undefined) return known;
    let out = id;
    if (id.length > MAX) {
      const h = fnv1a32(id).toString(36);
      out = `${id.slice(0, MAX - 1 - h.length)}_${h}`;
    }
    if (this.issued.has(out)) {
      for (let n = 2; ; n++) {
        const suffix = `_${n.toString(36)}`;
        const candidate = out.length + suffix.length > MAX ? out.slice(0, MAX - suffix.length) + suffix : out + suffix;
        if (!this.issued.has(candidate)) {
          out = candidate;
          break;
        }
      }
    }
    this.map.set(id, out);
    this.issued.add(out);
    return out;
  }
}
