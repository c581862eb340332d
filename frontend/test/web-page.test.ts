import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import MarkdownIt from "markdown-it";
import { htmlToMarkdown, MAX_SPAN_CELLS } from "../src/tools/web-page";

// Real pages with pandoc's GFM beside them (test/web-pages/README.md says where they come from).
const PAGES = process.env.VF_WEB_PAGES ?? join(process.cwd(), "test", "web-pages");

const ENTITIES: Record<string, string> = { amp: "&", lt: "<", gt: ">", quot: '"', apos: "'", nbsp: " " };
const decode = (s: string) =>
  s.replace(/&(#x[0-9a-f]+|#\d+|\w+);/gi, (all, e: string) =>
    e[0] === "#"
      ? String.fromCodePoint(
          Number.parseInt(e.slice(e[1] === "x" || e[1] === "X" ? 2 : 1), e[1] === "x" || e[1] === "X" ? 16 : 10),
        )
      : (ENTITIES[e.toLowerCase()] ?? all),
  );
const squeeze = (s: string) => s.replace(/\s+/g, " ").trim();
// Code as both sides keep it, but for runs of blanks: pandoc writes tabs as spaces, and how many
// depends on where the code stood in its own output.
const codeText = (s: string) =>
  s
    .replace(/^(?:[ \t]*\n)+/, "")
    .replace(/\s+$/, "")
    .split("\n")
    .map((l) => l.replace(/[ \t]+/g, " ").trimEnd())
    .join("\n");

interface Parts {
  rows: string[][]; // each row's non-empty cells
  code: string[];
  htmlTables: number;
}

// Rows and code blocks of raw HTML tables: the rows of every table that holds no table and no
// code block (one that does lays out a page), and the text of every <pre>.
function htmlParts(html: string, into: Parts) {
  const tables: Array<{ rows: string[][]; layout: boolean }> = [];
  let row: string[] | null = null;
  let cellFrom = -1;
  let preFrom = -1;
  for (const m of html.matchAll(/<(\/?)(table|tr|td|th|pre)\b[^>]*>/gi)) {
    const [tag, close, name] = [m[0], m[1] === "/", m[2].toLowerCase()];
    const at = m.index!;
    if (name === "pre") {
      if (!close) preFrom = at + tag.length;
      else
        into.code.push(
          codeText(
            decode(
              html
                .slice(preFrom, at)
                .replace(/<br\s*\/?>/gi, "\n")
                .replace(/<[^>]*>/g, ""),
            ),
          ),
        );
      if (!close) tables.forEach((t) => (t.layout = true));
    } else if (name === "table") {
      if (!close) {
        tables.forEach((t) => (t.layout = true));
        tables.push({ rows: [], layout: false });
      } else {
        const done = tables.pop();
        if (done && !done.layout) into.rows.push(...done.rows);
      }
    } else if (name === "tr") {
      if (!close) row = [];
      else if (row) {
        if (row.some(Boolean)) tables.at(-1)?.rows.push(row.filter(Boolean));
        row = null;
      }
    } else if (!close) {
      cellFrom = at + tag.length;
    } else if (row && cellFrom >= 0) {
      row.push(
        squeeze(
          decode(
            html
              .slice(cellFrom, at)
              .replace(/<br\s*\/?>/gi, " ")
              .replace(/<[^>]*>/g, ""),
          ),
        ),
      );
      cellFrom = -1;
    }
  }
}

// What a Markdown text keeps of a page's tables and code: GFM table rows and code blocks as
// markdown-it reads them, and the tables pandoc writes as raw HTML when GFM cannot hold them.
function parts(markdown: string): Parts {
  const out: Parts = { rows: [], code: [], htmlTables: 0 };
  const rawTables = /^<table[\s\S]*?\n<\/table>$/gm;
  for (const m of markdown.matchAll(rawTables)) {
    out.htmlTables++;
    htmlParts(m[0], out);
  }
  const tokens = new MarkdownIt("default", { html: true }).parse(markdown.replace(rawTables, ""), {});
  let row: string[] | null = null;
  for (const t of tokens) {
    if (t.type === "tr_open") row = [];
    else if (t.type === "tr_close" && row) {
      if (row.some(Boolean)) out.rows.push(row.filter(Boolean));
      row = null;
    } else if (t.type === "inline" && row) {
      // A cell's blocks stand between <br>s; a heading's or list item's marker is not its text.
      const text = (t.children ?? [])
        .map((c) =>
          c.type === "text" || c.type === "code_inline"
            ? c.content
            : c.type === "softbreak"
              ? " "
              : c.type === "html_inline" && /^<br\b/i.test(c.content)
                ? "\n"
                : "",
        )
        .join("");
      row.push(
        squeeze(
          text
            .split("\n")
            .map((block) => block.trim().replace(/^(?:#{1,6}|[-*+]|\d+\.)\s+/, ""))
            .join(" "),
        ),
      );
    } else if (t.type === "fence" || t.type === "code_block") out.code.push(codeText(t.content));
    else if (t.type === "html_block" && /<(table|pre)\b/i.test(t.content)) htmlParts(t.content, out);
  }
  return out;
}

// The code blocks of `want` that `have` lacks, each as often as it lacks it.
function missingCode(want: string[], have: string[]): string[] {
  const left = new Map<string, number>();
  for (const h of have) left.set(h, (left.get(h) ?? 0) + 1);
  return want.filter((w) => {
    const n = left.get(w) ?? 0;
    if (n > 0) left.set(w, n - 1);
    return n === 0;
  });
}

// The rows of `want` that `have` lacks, in order: a row is kept when a later row of `have` holds
// its cells in their order (pandoc drops the cells of a row past the columns a table declares).
function missingRows(want: string[][], have: string[][]): string[] {
  const holds = (row: string[], cells: string[]) => {
    let at = 0;
    for (const cell of row) if (cell === cells[at]) at++;
    return at === cells.length;
  };
  const lacking: string[] = [];
  let from = 0;
  for (const cells of want) {
    const found = have.findIndex((row, i) => i >= from && holds(row, cells));
    if (found < 0) lacking.push(cells.join(" | "));
    else from = found + 1;
  }
  return lacking;
}

test("a fetched page keeps every table row and code block that pandoc's GFM keeps, as GFM tables and fenced code", async (t) => {
  const pages = readdirSync(PAGES).filter((f) => f.endsWith(".html"));
  assert.ok(pages.length > 0, `no pages in ${PAGES}`);
  for (const page of pages) {
    await t.test(page, async () => {
      const pandoc = parts(readFileSync(join(PAGES, page.replace(/\.html$/, ".gfm")), "utf8"));
      assert.ok(pandoc.rows.length + pandoc.code.length > 0, "the page has tables or code");
      const ours = parts((await htmlToMarkdown(readFileSync(join(PAGES, page), "utf8"))).markdown);
      assert.deepEqual(missingRows(pandoc.rows, ours.rows), [], "table rows pandoc keeps");
      assert.deepEqual(missingCode(pandoc.code, ours.code), [], "code blocks pandoc keeps");
      assert.equal(ours.htmlTables, 0, "every table is GFM");
    });
  }
});

test("tables and code blocks in their awkward shapes", async () => {
  const cases: Array<[string, string, string]> = [
    [
      "a <pre> without <code>: its text, unescaped, as it stands",
      "<p>Run:</p><pre><b>make *all*</b>\n\n\n  # [done]_ \\o/\n</pre>",
      "Run:\n\n```\nmake *all*\n\n\n  # [done]_ \\o/\n```",
    ],
    [
      "code with backtick fences inside, a language and line breaks",
      '<pre><code class="language-md">```js\nx<br>y\n```</code></pre>',
      "````md\n```js\nx\ny\n```\n````",
    ],
    [
      "a header row, pipes and line breaks in cells, spans across and down",
      "<table><caption>Sizes</caption><thead><tr><th>Name</th><th>Size</th><th>Note</th></tr></thead>" +
        "<tr><td rowspan=2>a|b</td><td colspan=2>wide</td></tr><tr><td>1<br>2</td><td><p>x</p><p>y</p></td></tr>" +
        "<tr><td>last</td></tr></table>",
      "Sizes\n\n| Name | Size | Note |\n| --- | --- | --- |\n| a\\|b | wide |  |\n|  | 1<br>2 | x<br>y |\n| last |",
    ],
    [
      "no header row: an empty one, the first row stays data",
      "<table><tr><td>k</td><td>v</td></tr></table>",
      "|  |  |\n| --- | --- |\n| k | v |",
    ],
    [
      "a table laying out the page: its cells as blocks, the table inside as a table",
      "<table><tr><td><h2>Menu</h2></td><td><table><tr><th>A</th></tr><tr><td>1</td></tr></table></td></tr></table>",
      "## Menu\n\n| A |\n| --- |\n| 1 |",
    ],
  ];
  for (const [what, html, want] of cases) assert.equal((await htmlToMarkdown(html)).markdown, want, what);

  // Cells spanning a thousand columns and rows each: the spans stop adding cells at the page's budget.
  const spans = `<table>${"<tr><td colspan=1000 rowspan=1000>x</td></tr>".repeat(500)}</table>`;
  const { markdown } = await htmlToMarkdown(spans);
  assert.ok(markdown.length < 20 * MAX_SPAN_CELLS, `${markdown.length} characters`);
  assert.equal(markdown.split("\n").filter((l) => l.includes("| x")).length, 500);
});
