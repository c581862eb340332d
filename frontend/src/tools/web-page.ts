// A fetched page as the model reads it: HTML turned into Markdown (the title as a level-1 heading,
// the description as a quote line, then the content, with tables as GFM tables and every <pre> as
// a fenced code block of its plain text), with a notice when the page was cut.
import type TurndownService from "turndown";

// The converter is a module of its own, loaded the first time a page is fetched.
let converter: Promise<typeof TurndownService> | null = null;
const loadConverter = () => (converter ??= import("turndown").then((m) => m.default));

export const WEB_FETCH_MAX_KIB = 512;
export const PAGE_CUT_NOTICE = `[The page was cut at ${WEB_FETCH_MAX_KIB} KiB; the rest was not fetched.]`;

export interface FetchedPage {
  content?: string;
  output?: string;
  format?: string;
  title?: string;
  description?: string;
  truncated?: boolean;
}

// Elements whose content is not part of what a reader sees.
const DROPPED = new Set([
  "script",
  "style",
  "noscript",
  "template",
  "iframe",
  "object",
  "embed",
  "svg",
  "canvas",
  "link",
]);

const oneLine = (s: string) => s.replace(/\s+/g, " ").trim();

// A code block's text as the page shows it: its text with line breaks for <br>, and without the
// blank lines a page often leaves inside the element's edges.
function preText(node: Node): string {
  let text = "";
  const visit = (n: Node) => {
    if (n.nodeType === 3) text += n.nodeValue ?? "";
    else if (n.nodeName === "BR") text += "\n";
    else if (n.nodeType === 1 && !DROPPED.has(n.nodeName.toLowerCase())) n.childNodes.forEach(visit);
  };
  node.childNodes.forEach(visit);
  return text.replace(/^(?:[ \t]*\n)+/, "").replace(/\s+$/, "");
}

// The language a code block names, as "language-x" or "lang-x" on the <pre> or its <code>.
function codeLanguage(pre: HTMLElement): string {
  const code = pre.firstElementChild?.nodeName === "CODE" ? pre.firstElementChild : null;
  for (const el of [pre, code]) {
    const match = /(?:^|\s)lang(?:uage)?-([\w+#.-]+)/.exec(el?.getAttribute("class") ?? "");
    if (match) return match[1];
  }
  return "";
}

function fencedCode(pre: HTMLElement): string {
  const text = preText(pre);
  if (!text.trim()) return "";
  const longest = (text.match(/`+/g) ?? []).reduce((most, run) => Math.max(most, run.length), 0);
  const fence = "`".repeat(Math.max(3, longest + 1));
  return `\n\n${fence}${codeLanguage(pre)}\n${text}\n${fence}\n\n`;
}

// A table that holds another table or a code block lays out a page rather than data: GFM cells
// cannot hold either, so its cells' contents follow one another as blocks.
const isLayoutTable = (table: HTMLElement) => table.querySelector("table, pre") !== null;

const MAX_SPAN = 1000; // the most columns or rows one cell may span, as browsers cap colspan
const span = (cell: Element, name: string) =>
  Math.min(MAX_SPAN, Math.max(1, Number.parseInt(cell.getAttribute(name) ?? "", 10) || 1));

// How many empty cells spans may add on one page: a page of tiny cells spanning a thousand columns
// each cannot grow into millions of cells.
export const MAX_SPAN_CELLS = 100_000;

// A data table as a GFM table: one line per row, a cell spanning n columns or rows followed by
// n - 1 empty cells, a first row of header cells (or one inside <thead>) as the header, else an
// empty header as wide as the widest row (GFM reads a shorter row as ending in empty cells); a
// cell's blocks joined by <br>, its pipes escaped.
function gfmTable(table: HTMLElement, cellMarkdown: (cell: HTMLElement) => string, budget: { cells: number }): string {
  const rows: string[][] = [];
  let headed = false;
  const carried: number[] = []; // per column, how many more rows a cell above still covers
  const pad = (row: string[]) => {
    if (budget.cells <= 0) return false;
    budget.cells--;
    row.push("");
    return true;
  };
  for (const tr of Array.from(table.querySelectorAll("tr"))) {
    const cells = Array.from(tr.children).filter((c) => c.nodeName === "TD" || c.nodeName === "TH") as HTMLElement[];
    if (cells.length === 0) continue;
    if (rows.length === 0) headed = tr.parentElement?.nodeName === "THEAD" || cells.every((c) => c.nodeName === "TH");
    const row: string[] = [];
    const coverFromAbove = () => {
      while ((carried[row.length] ?? 0) > 0 && budget.cells > 0) {
        carried[row.length]--;
        pad(row);
      }
    };
    for (const cell of cells) {
      coverFromAbove();
      row.push(cellMarkdown(cell));
      const down = span(cell, "rowspan") - 1;
      for (let i = 0, across = span(cell, "colspan"); ; i++) {
        if (down > 0) carried[row.length - 1] = Math.max(carried[row.length - 1] ?? 0, down);
        if (i + 1 >= across || !pad(row)) break;
      }
    }
    for (let col = row.length; col < carried.length; col++) {
      if ((carried[col] ?? 0) <= 0) continue;
      carried[col]--;
      while (row.length <= col && pad(row)) {}
    }
    rows.push(row);
  }
  if (rows.length === 0) return "";
  const width = rows.reduce((most, r) => Math.max(most, r.length), 0);
  const line = (cells: string[]) => `| ${cells.join(" | ")} |`;
  const header = headed ? rows.shift()! : [];
  return [
    "",
    "",
    line([...header, ...Array<string>(width - header.length).fill("")]),
    line(Array<string>(width).fill("---")),
    ...rows.map(line),
    "",
    "",
  ].join("\n");
}

// Runs of empty lines as one, except inside fenced code, which keeps its text as it was.
function squeezeBlankLines(markdown: string): string {
  const out: string[] = [];
  let fence = ""; // the fence of the code block being read
  for (const line of markdown.split("\n")) {
    const ticks = /^ *(`{3,})/.exec(line)?.[1];
    if (fence) {
      if (ticks && ticks.length >= fence.length && line.trim() === ticks) fence = "";
    } else if (ticks) {
      fence = ticks;
    } else if (line === "" && out.length > 0 && out[out.length - 1] === "") {
      continue;
    }
    out.push(line);
  }
  return out.join("\n");
}

// The page's Markdown with the title and description found in its head.
export async function htmlToMarkdown(html: string): Promise<{ title: string; description: string; markdown: string }> {
  let title = "";
  let description = "";
  const Turndown = await loadConverter();
  const td = new Turndown({ headingStyle: "atx", codeBlockStyle: "fenced", bulletListMarker: "-", emDelimiter: "*" });
  td.remove((node) => DROPPED.has(node.nodeName.toLowerCase()));
  td.addRule("title", {
    filter: "title",
    replacement: (_text, node) => {
      if (!title) title = oneLine(node.textContent ?? "");
      return "";
    },
  });
  td.addRule("meta", {
    filter: "meta",
    replacement: (_text, node) => {
      const el = node;
      const name = (el.getAttribute("name") ?? el.getAttribute("property") ?? "").toLowerCase();
      const value = oneLine(el.getAttribute("content") ?? "");
      if (value && (name === "description" || (name === "og:description" && !description))) description = value;
      return "";
    },
  });
  const budget = { cells: MAX_SPAN_CELLS };
  td.addRule("code block", { filter: "pre", replacement: (_text, node) => fencedCode(node) });
  const cellMarkdown = (cell: HTMLElement) =>
    td
      .turndown(cell)
      .split("\n")
      .map((l) => l.trim())
      .filter(Boolean)
      .join("<br>")
      .replace(/\|/g, "\\|");
  td.addRule("table", {
    filter: "table",
    replacement: (content, node) => {
      const table = node;
      if (isLayoutTable(table)) return `\n\n${content}\n\n`;
      const caption = table.querySelector("caption");
      return (caption ? `\n\n${td.turndown(caption)}\n\n` : "") + gfmTable(table, cellMarkdown, budget);
    },
  });
  const markdown = squeezeBlankLines(td.turndown(html)).trim();
  return { title, description, markdown };
}

export async function fetchedPageText(page: FetchedPage): Promise<string> {
  const raw = page.content ?? page.output ?? "";
  let title = page.title ? oneLine(page.title) : "";
  let description = page.description ? oneLine(page.description) : "";
  let body = raw;
  if (page.format === "html") {
    const md = await htmlToMarkdown(raw);
    title ||= md.title;
    description ||= md.description;
    body = md.markdown;
  }
  const parts = [
    title ? `# ${title}` : "",
    description ? `> ${description}` : "",
    body,
    page.truncated ? PAGE_CUT_NOTICE : "",
  ];
  return parts.filter(Boolean).join("\n\n");
}
