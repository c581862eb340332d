// The shell's keyboard shortcuts, tried in order; the first match wins.

export type ShortcutAction =
  | "newConversation"
  | "toggleSettings"
  | "backToApp"
  | "toggleSidebar"
  | "toggleExtensions"
  | "actualSize"
  | "zoomIn"
  | "zoomOut"
  | "cancelAnswer";

export interface KeyPress {
  key: string;
  ctrlKey?: boolean;
  metaKey?: boolean;
  shiftKey?: boolean;
  altKey?: boolean;
}

interface Row {
  action: ShortcutAction;
  keys: string[];
  mod: boolean;
  shift?: boolean; // undefined: ignored
  alt?: boolean;
}

export const SHORTCUTS: Row[] = [
  { action: "newConversation", keys: ["n"], mod: true },
  { action: "toggleSettings", keys: [","], mod: true },
  { action: "backToApp", keys: ["b"], mod: true, shift: true },
  { action: "toggleSidebar", keys: ["b"], mod: true, shift: false },
  { action: "toggleExtensions", keys: ["x"], mod: true, shift: true },
  { action: "actualSize", keys: ["0"], mod: true, alt: false, shift: false },
  { action: "zoomIn", keys: ["+", "="], mod: true, alt: false },
  { action: "zoomOut", keys: ["-"], mod: true, alt: false, shift: false },
  { action: "cancelAnswer", keys: ["escape"], mod: false },
];

export function matchShortcut(e: KeyPress): ShortcutAction | null {
  const key = e.key.toLowerCase();
  const mod = Boolean(e.ctrlKey || e.metaKey);
  for (const row of SHORTCUTS) {
    if (!row.keys.includes(key)) continue;
    if (row.mod !== mod) continue;
    if (row.shift !== undefined && row.shift !== Boolean(e.shiftKey)) continue;
    if (row.alt !== undefined && row.alt !== Boolean(e.altKey)) continue;
    return row.action;
  }
  return null;
}
