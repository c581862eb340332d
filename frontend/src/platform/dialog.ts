// The window's file chooser: folders and files picked by the user, null when the chooser is closed.
import type { Transport } from "./transport";

export async function pickFolder(transport: Transport, title: string): Promise<string | null> {
  const picked = await transport.invoke("plugin:dialog|open", { options: { title, directory: true, multiple: false } });
  return typeof picked === "string" ? picked : Array.isArray(picked) ? picked[0] ?? null : null;
}

export async function pickFiles(transport: Transport, title: string): Promise<string[]> {
  const picked = await transport.invoke("plugin:dialog|open", { options: { title, multiple: true } });
  return typeof picked === "string" ? [picked] : Array.isArray(picked) ? picked : [];
}
