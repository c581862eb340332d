// An image on the system clipboard, read through the window host. The page's paste event carries
// no file for an image another program offers there (a screenshot tool offers only image/png), so
// a paste without files or text asks the host for it (`plugin:clipboard|read_image`).
import type { Transport } from "./transport";

export interface ClipboardImage {
  mimeType: string;
  // The image's bytes in base64, as the host read them.
  data: string;
}

// The clipboard's image as PNG, or null when it holds none.
export function readClipboardImage(transport: Transport): Promise<ClipboardImage | null> {
  return transport.invoke("plugin:clipboard|read_image");
}
