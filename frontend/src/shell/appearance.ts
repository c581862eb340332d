// Appearance kept for the next start (painted before the code loads) and the sidebar's width.
//
// Appearance: `index.html` holds the dark palette by default and the light one under
// `data-theme="light"`; its boot script applies the boot preferences record (`mode`,
// `effectiveMode`, `vars`) before the first paint. `shell/appearance.ts` `applyAppearance` sets the
// mode (System follows the desktop's scheme while running), drops the palette the boot script set
// inline so the style sheet's one for the new mode shows, and writes the record again. Below 1,100
// pixels the view list is a rail of icons; the conversation list keeps `sidebar_width` (default
// 260) between 200 pixels and a third of the window, and a drag narrower than 140 collapses it.
import { safeSet, type Env } from "../platform";
import type { Preferences } from "./settings";

export const BOOT_PREFERENCES_KEY = "veldraorlix:boot-preferences";

export function effectiveMode(theme: string, prefersDark: boolean): "light" | "dark" {
  if (theme === "system") return prefersDark ? "dark" : "light";
  return theme === "dark" ? "dark" : "light";
}

// Written whenever a theme is applied, so the next start paints in the same colours.
export function writeBootPreferences(
  env: Env,
  prefs: Pick<Preferences, "themeId" | "theme" | "fontSize">,
  mode: "light" | "dark",
  vars: Record<string, string>,
): void {
  safeSet(
    env,
    BOOT_PREFERENCES_KEY,
    JSON.stringify({ themeId: prefs.themeId, mode: prefs.theme, effectiveMode: mode, fontSize: prefs.fontSize, vars }),
  );
}

// The palette variables the page's style sheet defines for each mode (dark by default, light under
// data-theme="light").
export const THEME_VARS = ["background", "foreground", "card", "border", "primary", "muted-foreground"];

export interface AppearanceRoot {
  dataset: { theme?: string };
  style: { fontSize: string; removeProperty(name: string): string };
}

// Puts the chosen mode and font size on the root. The boot script may have set the last start's
// palette inline; it is dropped so the style sheet's palette for the new mode shows, and the values
// now in force are kept for the next start.
export function applyAppearance(
  env: Env,
  root: AppearanceRoot,
  prefs: Pick<Preferences, "themeId" | "theme" | "fontSize">,
  prefersDark: boolean,
  computed: (name: string) => string,
): "light" | "dark" {
  const mode = effectiveMode(prefs.theme, prefersDark);
  root.style.fontSize = `${prefs.fontSize}px`;
  root.dataset.theme = mode;
  for (const v of THEME_VARS) root.style.removeProperty(`--${v}`);
  const vars = Object.fromEntries(
    THEME_VARS.map((v): [string, string] => [v, computed(`--${v}`).trim()]).filter(([, v]) => v),
  );
  writeBootPreferences(env, prefs, mode, vars);
  return mode;
}

export const SIDEBAR_DEFAULT = 260;
export const SIDEBAR_COLLAPSE_BELOW = 140;
export const SIDEBAR_MIN = 200;

// The width a drag ends at: null collapses the sidebar; otherwise clamped to [200, window / 3].
export function sidebarWidthAfterDrag(width: number, windowWidth: number): number | null {
  if (width < SIDEBAR_COLLAPSE_BELOW) return null;
  const max = Math.floor(windowWidth / 3);
  return Math.max(SIDEBAR_MIN, Math.min(max, Math.round(width)));
}
