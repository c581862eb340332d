// What the markdown view and its lazily loaded renderer share: the link opener, the check of a link
// target, and the counter that redraws answers once a rendering module arrives.
import { signal } from "@preact/signals";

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

// Bumped when the renderer, KaTeX or a grammar arrives, so answers drawn before it are drawn again.
export const renderingModules = signal(0);
