// Markdown as plain text, for places that show a message without rendering it (a run's summary, a
// search hit): the marks go (headings, emphasis, code spans and fences, links, list bullets), the
// words stay. Code blocks are dropped, or kept as their text without the fences.
export function markdownToText(md: string, options: { code?: "drop" | "keep" } = {}): string {
  const code =
    options.code === "keep"
      ? md.replace(/^[ \t]{0,3}(?:```|~~~)[^\n]*(?:\n|$)/gm, "")
      : md.replace(/```[\s\S]*?```/g, " ");
  return code
    .replace(/`([^`]*)`/g, "$1")
    .replace(/^\s{0,3}#{1,6}\s+/gm, "")
    .replace(/\*\*([^*]+)\*\*|__([^_]+)__/g, (_m, a: string | undefined, b: string) => a ?? b)
    .replace(/(^|[^*\w])\*([^*\n]+)\*(?!\*)/g, "$1$2")
    .replace(/(^|[^_\w])_([^_\n]+)_(?!_)/g, "$1$2")
    .replace(/!?\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/^\s*(?:[-*+]|\d+[.)])\s+/gm, "")
    .replace(/\n{3,}/g, "\n\n")
    .trim();
}
