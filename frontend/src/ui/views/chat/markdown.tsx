// Markdown of model output and tool results. The renderer (markdown-render.tsx) is a module of its
// own so that start-up does not carry it: it is fetched soon after start and on first use, and until
// it is here the text shows as it is, never as HTML.
import type { JSX } from "preact";
import { useRef } from "preact/hooks";
import { renderingModules, type OpenLink } from "./markdown-links";

type Renderer = typeof import("./markdown-render");
let renderer: Renderer | null = null;
let loading: Promise<Renderer | null> | null = null;

export function loadMarkdownRenderer(): Promise<Renderer | null> {
  loading ??= import("./markdown-render").then(
    (m) => {
      renderer = m;
      renderingModules.value += 1;
      return m;
    },
    () => null,
  );
  return loading;
}

export function Markdown({ text, open }: { text: string; open: OpenLink }) {
  void renderingModules.value;
  if (renderer) return renderer.renderMarkdown(text, open);
  void loadMarkdownRenderer();
  return (
    <div class="md">
      <p>{text}</p>
    </div>
  );
}

// The text of an answer while it streams in: its finished blocks are kept, each draw parses only the
// last block (markdown-render.tsx, streamingMarkdown).
export function StreamingMarkdown({ text, open }: { text: string; open: OpenLink }) {
  void renderingModules.value;
  const draw = useRef<((t: string) => JSX.Element) | null>(null);
  if (!renderer) {
    void loadMarkdownRenderer();
    return (
      <div class="md">
        <p>{text}</p>
      </div>
    );
  }
  draw.current ??= renderer.streamingMarkdown(open);
  return draw.current(text);
}
