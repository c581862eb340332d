// Markdown of model output and tool results, rendered as elements built from text: raw HTML stays
// literal text, remote images are never fetched (they show as their alt text and address), and
// links open outside the window through the shell module, only for http, https and mailto.
import type { ComponentChildren, JSX } from "preact";

export type OpenLink = (href: string) => void;

export function safeHref(href: string): string | null {
  const h = href.trim();
  try {
    const u = new URL(h);
    return u.protocol === "http:" || u.protocol === "https:" || u.protocol === "mailto:" ? u.href : null;
  } catch {
    return null;
  }
}

// Inline spans: code, images (as text), links, bold, italics.
function inline(text: string, open: OpenLink, key = "i"): ComponentChildren[] {
  const out: ComponentChildren[] = [];
  const re = /(`+)([\s\S]*?)\1|!\[([^\]]*)\]\(((?:[^()\s]|\([^()\s]*\))*)[^)]*\)|\[([^\]]+)\]\(((?:[^()\s]|\([^()\s]*\))*)[^)]*\)|\*\*([\s\S]+?)\*\*|__([\s\S]+?)__|\*([^*\s][^*]*?)\*|<((?:https?:\/\/|mailto:)[^>\s]+)>/g;
  let at = 0;
  let n = 0;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    if (m.index > at) out.push(text.slice(at, m.index));
    const k = `${key}.${n++}`;
    if (m[1]) out.push(<code key={k}>{m[2]}</code>);
    else if (m[4] !== undefined) out.push(<span key={k} class="md-image">[image: {m[3] || "untitled"}{m[4] ? ` — ${m[4]}` : ""}]</span>);
    else if (m[5] !== undefined) out.push(link(m[5], m[6], open, k));
    else if (m[7] !== undefined || m[8] !== undefined) out.push(<strong key={k}>{inline(m[7] ?? m[8], open, k)}</strong>);
    else if (m[9] !== undefined) out.push(<em key={k}>{inline(m[9], open, k)}</em>);
    else if (m[10] !== undefined) out.push(link(m[10], m[10], open, k));
    at = m.index + m[0].length;
  }
  if (at < text.length) out.push(text.slice(at));
  return out;
}

function link(label: string, href: string, open: OpenLink, key: string): JSX.Element {
  const target = safeHref(href);
  if (!target) return <span key={key}>{label}</span>;
  return (
    <a key={key} href={target} rel="noreferrer noopener" title={target}
      onClick={(e) => {
        e.preventDefault();
        open(target);
      }}>{label}</a>
  );
}

export function Markdown({ text, open }: { text: string; open: OpenLink }) {
  const lines = text.replace(/\r\n?/g, "\n").split("\n");
  const blocks: ComponentChildren[] = [];
  let i = 0;
  let para: string[] = [];
  const flush = () => {
    if (para.length) blocks.push(<p key={`p${blocks.length}`}>{inline(para.join("\n"), open, `p${blocks.length}`)}</p>);
    para = [];
  };
  while (i < lines.length) {
    const line = lines[i];
    const fence = /^\s*(```|~~~)(.*)$/.exec(line);
    if (fence) {
      flush();
      const body: string[] = [];
      i++;
      while (i < lines.length && !lines[i].trim().startsWith(fence[1])) body.push(lines[i++]);
      i++;
      blocks.push(<pre key={`c${blocks.length}`} class="md-code"><code>{body.join("\n")}</code></pre>);
      continue;
    }
    const heading = /^(#{1,6})\s+(.*)$/.exec(line);
    if (heading) {
      flush();
      const H = `h${Math.min(6, heading[1].length + 2)}` as "h3";
      blocks.push(<H key={`h${blocks.length}`}>{inline(heading[2], open, `h${blocks.length}`)}</H>);
      i++;
      continue;
    }
    if (/^\s*([-*+]|\d+[.)])\s+/.test(line)) {
      flush();
      const ordered = /^\s*\d/.test(line);
      const items: string[] = [];
      while (i < lines.length && /^\s*([-*+]|\d+[.)])\s+/.test(lines[i])) items.push(lines[i++].replace(/^\s*([-*+]|\d+[.)])\s+/, ""));
      const L = ordered ? "ol" : "ul";
      blocks.push(<L key={`l${blocks.length}`}>{items.map((t, k) => <li key={k}>{inline(t, open, `l${blocks.length}.${k}`)}</li>)}</L>);
      continue;
    }
    if (/^\s*>/.test(line)) {
      flush();
      const quoted: string[] = [];
      while (i < lines.length && /^\s*>/.test(lines[i])) quoted.push(lines[i++].replace(/^\s*>\s?/, ""));
      blocks.push(<blockquote key={`q${blocks.length}`}>{inline(quoted.join("\n"), open, `q${blocks.length}`)}</blockquote>);
      continue;
    }
    if (!line.trim()) flush();
    else para.push(line);
    i++;
  }
  flush();
  return <div class="md">{blocks}</div>;
}
