// Appearance kept for the next start (painted before the code loads) and the sidebar's width.
import { safeSet, type Env } from "../platform/env";
import type { Preferences } from "./settings";

export const BOOT_PREFERENCES_KEY = "veldraorlix:boot-preferences";

export function effectiveMode(theme: string, prefersDark: boolean): "light" | "dark" {
  if (theme === "system") return prefersDark ? "dark" : "light";
  return theme === "dark" ? "dark" : "light";
}

// Written whenever a theme is applied, so the next start paints in the same colours.
export function writeBootPreferences(env: Env, prefs: Pick<Preferences, "themeId" | "theme" | "fontSize">, mode: "light" | "dark", vars: Record<string, string>): void {
  safeSet(env, BOOT_PREFERENCES_KEY, JSON.stringify({ themeId: prefs.themeId, mode: prefs.theme, effectiveMode: mode, fontSize: prefs.fontSize, vars }));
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
