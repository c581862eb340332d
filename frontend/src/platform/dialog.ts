// The window's file chooser: folders and files picked by the user, null when the chooser is closed.
//
// File chooser: `platform/dialog.ts` (`pickFolder`, `pickFiles`) over `plugin:dialog|open`. The
// host answers open and save calls from a JSON array in the file `VF_DIALOG_ANSWERS` names, one
// entry per call (a path, a list of paths, or null), when that variable is set: the window tests'
// way past the native chooser.
import type { Transport } from "./transport";

export async function pickFolder(transport: Transport, title: string): Promise<string | null> {
  const picked = await transport.invoke("plugin:dialog|open", { options: { title, directory: true, multiple: false } });
  return typeof picked === "string" ? picked : Array.isArray(picked) ? (picked[0] ?? null) : null;
}

export async function pickFiles(transport: Transport, title: string): Promise<string[]> {
  const picked = await transport.invoke("plugin:dialog|open", { options: { title, multiple: true } });
  return typeof picked === "string" ? [picked] : Array.isArray(picked) ? picked : [];
}
