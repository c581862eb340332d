// A fetched page as the model reads it: HTML turned into Markdown (the title as a level-1 heading,
// the description as a quote line, then the content), with a notice when the page was cut.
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
const DROPPED = new Set(["script", "style", "noscript", "template", "iframe", "object", "embed", "svg", "canvas", "link"]);

const oneLine = (s: string) => s.replace(/\s+/g, " ").trim();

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
      if (!title) title = oneLine((node as HTMLElement).textContent ?? "");
      return "";
    },
  });
  td.addRule("meta", {
    filter: "meta" as keyof HTMLElementTagNameMap,
    replacement: (_text, node) => {
      const el = node as HTMLElement;
      const name = (el.getAttribute("name") ?? el.getAttribute("property") ?? "").toLowerCase();
      const value = oneLine(el.getAttribute("content") ?? "");
      if (value && (name === "description" || (name === "og:description" && !description))) description = value;
      return "";
    },
  });
  const markdown = td.turndown(html).replace(/\n{3,}/g, "\n\n").trim();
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
  const parts = [title ? `# ${title}` : "", description ? `> ${description}` : "", body, page.truncated ? PAGE_CUT_NOTICE : ""];
  return parts.filter(Boolean).join("\n\n");
}
