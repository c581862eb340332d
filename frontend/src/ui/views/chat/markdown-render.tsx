// The Markdown renderer, a module of its own loaded soon after start (markdown.tsx shows plain text
// until it is here). markdown-it parses (raw HTML off, so it stays literal text) and the token
// stream becomes elements here: remote images are never fetched (they show as their alt text and
// address), and links open outside the window through the shell module, only for http, https and
// mailto. Tables render as tables; math ($…$, $$…$$, \(…\), \[…\]) is typeset by KaTeX as MathML
// and code blocks are highlighted by highlight.js. KaTeX, the highlighter and each grammar are
// modules of their own loaded the first time an answer needs them; until then the source shows as
// plain text.
import type { ComponentChildren, JSX } from "preact";
import { tex } from "@mdit/plugin-tex";
import MarkdownIt from "markdown-it";
import type Token from "markdown-it/lib/token.mjs";
import { ALIASES, GRAMMARS } from "./grammars";
import { renderingModules, safeHref, type OpenLink } from "./markdown-links";

const md = new MarkdownIt({ html: false, linkify: false, typographer: false });
// Links are judged by safeHref when they are drawn; the parser keeps every target so that an unsafe
// one shows as its label rather than as raw Markdown.
md.validateLink = () => true;
md.use(tex, { delimiters: "all", render: (content: string) => content });
// "$$…$$" inside a line of text is display math too, as it is on lines of its own (the plugin reads
// it only there and leaves the dollars as text in a sentence).
md.inline.ruler.before("math_inline_dollar", "math_display_in_text", (state, silent) => {
  const { src, pos } = state;
  if (!src.startsWith("$$", pos)) return false;
  const end = src.indexOf("$$", pos + 2);
  if (end < 0) return false;
  const content = src.slice(pos + 2, end);
  if (!content.trim()) return false;
  if (!silent) state.push("math_display_in_text", "math", 0).content = content.trim();
  state.pos = end + 2;
  return true;
});

// ---- modules loaded on first use ----

type Katex = typeof import("katex").default;
type Hljs = typeof import("highlight.js/lib/core").default;
let katex: Katex | null = null;
let hljs: Hljs | null = null;
let katexLoading: Promise<void> | null = null;
let hljsLoading: Promise<void> | null = null;
const grammarLoads = new Map<string, Promise<void>>();
const arrived = () => void (renderingModules.value += 1);

function loadKatex(): void {
  katexLoading ??= import("katex").then(
    (m) => {
      katex = m.default;
      arrived();
    },
    () => {},
  );
}

export function grammarName(info: string): string | null {
  const lang = info.trim().split(/\s+/)[0]?.toLowerCase() ?? "";
  if (!lang) return null;
  if (Object.hasOwn(GRAMMARS, lang)) return lang;
  return Object.hasOwn(ALIASES, lang) ? ALIASES[lang] : null;
}

function loadGrammar(name: string): void {
  if (grammarLoads.has(name)) return;
  hljsLoading ??= import("highlight.js/lib/core").then(
    (m) => {
      hljs = m.default;
    },
    () => {},
  );
  grammarLoads.set(
    name,
    Promise.all([hljsLoading, GRAMMARS[name]()]).then(
      ([, g]) => {
        hljs?.registerLanguage(name, g.default);
        arrived();
      },
      () => {},
    ),
  );
}

// Highlighted HTML from highlight.js (it escapes the code), or null while the grammar is not here.
function highlighted(code: string, name: string | null): string | null {
  if (!name) return null;
  if (!hljs?.getLanguage(name)) {
    loadGrammar(name);
    return null;
  }
  try {
    return hljs.highlight(code, { language: name, ignoreIllegals: true }).value;
  } catch {
    return null;
  }
}

// MathML from KaTeX (untrusted commands refused, errors shown in place), or null until it is here.
function typeset(source: string, display: boolean): string | null {
  if (!katex) {
    loadKatex();
    return null;
  }
  try {
    return katex.renderToString(source, { displayMode: display, output: "mathml", throwOnError: false, trust: false });
  } catch {
    return null;
  }
}

// ---- tokens to elements ----

function link(label: ComponentChildren, href: string, open: OpenLink, key: string): JSX.Element {
  const target = safeHref(href);
  if (!target) return <span key={key}>{label}</span>;
  return (
    <a
      key={key}
      href={target}
      rel="noreferrer noopener"
      title={target}
      onClick={(e) => {
        e.preventDefault();
        open(target);
      }}
    >
      {label}
    </a>
  );
}

// Display math inside a paragraph is drawn in a span (a block of its own by its class), so the
// paragraph stays one.
function math(source: string, display: boolean, key: string, box: "div" | "span" = "div"): JSX.Element {
  const html = typeset(source, display);
  if (html === null)
    return display && box === "div" ? (
      <pre key={key} class="md-math-source">
        <code>{source}</code>
      </pre>
    ) : (
      <code key={key} class="md-math-source">
        {source}
      </code>
    );
  const Tag = display ? box : "span";
  return (
    <Tag key={key} class={display ? "md-math md-math-block" : "md-math"} dangerouslySetInnerHTML={{ __html: html }} />
  );
}

function codeBlock(code: string, info: string, key: string): JSX.Element {
  const name = grammarName(info);
  const html = highlighted(code, name);
  return (
    <pre key={key} class="md-code" data-lang={name ?? undefined}>
      {html === null ? (
        <code>{code}</code>
      ) : (
        <code class={`hljs language-${name}`} dangerouslySetInnerHTML={{ __html: html }} />
      )}
    </pre>
  );
}

interface Frame {
  token: Token | null;
  children: ComponentChildren[];
}

const HEADINGS: Record<string, string> = { h1: "h3", h2: "h4", h3: "h5", h4: "h6", h5: "h6", h6: "h6" };

function element(open: Token, children: ComponentChildren[], onLink: OpenLink, key: string): ComponentChildren {
  if (open.type === "link_open") return link(children, open.attrGet("href") ?? "", onLink, key);
  if (open.hidden) return children; // the paragraphs of tight list items
  const tag = HEADINGS[open.tag] ?? open.tag;
  const props: Record<string, unknown> = { key };
  if (open.type === "ordered_list_open") {
    // markdown-it gives no start for a list that starts at 1; another start is the list's own.
    const given = open.attrGet("start");
    const start = given === null ? 1 : Number(given);
    if (Number.isFinite(start) && start !== 1) props.start = start;
  }
  if (open.type === "th_open" || open.type === "td_open") {
    const align = /text-align:(left|right|center)/.exec(open.attrGet("style") ?? "")?.[1];
    if (align) props.style = { textAlign: align };
  }
  if (open.type === "table_open") {
    const Table = "table";
    return (
      <div key={key} class="md-table">
        <Table>{children}</Table>
      </div>
    );
  }
  const Tag = tag as "div";
  return <Tag {...props}>{children}</Tag>;
}

function leaf(t: Token, key: string): ComponentChildren {
  switch (t.type) {
    case "text":
      return t.content;
    case "softbreak":
      return "\n";
    case "hardbreak":
      return <br key={key} />;
    case "code_inline":
      return <code key={key}>{t.content}</code>;
    case "image": {
      const src = t.attrGet("src") ?? "";
      return (
        <span key={key} class="md-image">
          [image: {t.content || "untitled"}
          {src ? ` — ${src}` : ""}]
        </span>
      );
    }
    case "math_inline":
      return math(t.content, false, key);
    case "math_block":
      return math(t.content.replace(/\n$/, ""), true, key);
    case "math_display_in_text":
      return math(t.content, true, key, "span");
    case "fence":
      return codeBlock(t.content.replace(/\n$/, ""), t.info, key);
    case "code_block":
      return codeBlock(t.content.replace(/\n$/, ""), "", key);
    case "hr":
      return <hr key={key} />;
    case "html_block":
    case "html_inline":
      return t.content;
    default:
      return t.content || null;
  }
}

function render(tokens: Token[], open: OpenLink, prefix: string): ComponentChildren[] {
  const stack: Frame[] = [{ token: null, children: [] }];
  let n = 0;
  for (const t of tokens) {
    const top = stack[stack.length - 1];
    if (t.nesting === 1) {
      stack.push({ token: t, children: [] });
    } else if (t.nesting === -1) {
      const frame = stack.length > 1 ? stack.pop()! : null;
      if (frame?.token)
        stack[stack.length - 1].children.push(element(frame.token, frame.children, open, `${prefix}${n++}`));
    } else if (t.type === "inline") {
      top.children.push(...render(t.children ?? [], open, `${prefix}${n++}.`));
    } else {
      top.children.push(leaf(t, `${prefix}${n++}`));
    }
  }
  // Unclosed frames (never from markdown-it, but cheap to be safe about) keep their content.
  while (stack.length > 1) {
    const frame = stack.pop()!;
    stack[stack.length - 1].children.push(...frame.children);
  }
  return stack[0].children;
}

// ---- kept renders ----

// Finished texts drawn before, per link opener, so that drawing a message again (the list around it
// changed, or it scrolled back into view) does not parse it again. A render made before a rendering
// module arrived is made again.
const KEPT_RENDERS = 600;
const kept = new WeakMap<OpenLink, Map<string, { modules: number; nodes: ComponentChildren[] }>>();

export function renderMarkdown(text: string, open: OpenLink): JSX.Element {
  const modules = renderingModules.peek();
  let mine = kept.get(open);
  if (!mine) kept.set(open, (mine = new Map<string, { modules: number; nodes: ComponentChildren[] }>()));
  const hit = mine.get(text);
  if (hit && hit.modules === modules) {
    mine.delete(text);
    mine.set(text, hit);
    return <div class="md">{hit.nodes}</div>;
  }
  const nodes = render(md.parse(text, {}), open, "m");
  mine.delete(text);
  mine.set(text, { modules, nodes });
  if (mine.size > KEPT_RENDERS) mine.delete(mine.keys().next().value!);
  return <div class="md">{nodes}</div>;
}

// Where line `line` of `text` starts.
function lineOffset(text: string, line: number): number {
  let at = 0;
  for (let i = 0; i < line; i++) {
    const nl = text.indexOf("\n", at);
    if (nl < 0) return text.length;
    at = nl + 1;
  }
  return at;
}

// A text that grows at its end (an answer streaming in): the blocks before the last one are drawn
// once and kept; each call parses only the last block and what arrived after it. A text that does
// not start with the kept blocks starts over. Reference-style link definitions given after the
// link they name are only seen once the answer is drawn as a finished text.
export function streamingMarkdown(open: OpenLink): (text: string) => JSX.Element {
  let keptText = "";
  let keptNodes: ComponentChildren[] = [];
  let blocks = 0;
  let modules = -1;
  return (text: string) => {
    if (modules !== renderingModules.peek() || !text.startsWith(keptText)) {
      modules = renderingModules.peek();
      keptText = "";
      keptNodes = [];
      blocks = 0;
    }
    const tail = text.slice(keptText.length);
    const tokens = md.parse(tail, {});
    // Top-level blocks: where each starts among the tokens and on which line of the tail.
    const starts: Array<{ at: number; line: number }> = [];
    tokens.forEach((t, i) => {
      if (t.level === 0 && t.nesting >= 0 && t.map) starts.push({ at: i, line: t.map[0] });
    });
    let from = 0;
    if (starts.length >= 2) {
      const last = starts[starts.length - 1];
      // The parser counts lines after turning a lone carriage return into a line break.
      const offset = tail.includes("\r") ? 0 : lineOffset(tail, last.line);
      if (offset > 0) {
        keptNodes = [...keptNodes, render(tokens.slice(0, last.at), open, `b${blocks++}.`)];
        keptText += tail.slice(0, offset);
        from = last.at;
      }
    }
    return (
      <div class="md">
        {keptNodes}
        {render(tokens.slice(from), open, "t.")}
      </div>
    );
  };
}
