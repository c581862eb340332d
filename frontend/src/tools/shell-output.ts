// Cleaning a terminal command's output before the model sees it.

export const CWD_MARKER = "__VELDRAORLIX_CWD__=";

export function cleanShellOutput(raw: string): { text: string; cwd: string | null } {
  let text = raw.replace(/\r\n/g, "\n");
  let cwd: string | null = null;
  const lines = text.split("\n");
  for (let i = lines.length - 1; i >= 0; i--) {
    if (lines[i].startsWith(CWD_MARKER)) {
      cwd = lines[i].slice(CWD_MARKER.length).trim() || null;
      lines.splice(i, 1);
      break;
    }
  }
  text = lines
    .join("\n")
    // CSI, OSC and two-character escape sequences
    .replace(/\x1b\[[0-?]*[ -/]*[@-~]/g, "")
    .replace(/\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)/g, "")
    .replace(/\x1b[@-Z\\-_]/g, "")
    .replace(/[\x00-\x08\x0b-\x1f\x7f]/g, "")
    .replace(/[ \t]+\n/g, "\n")
    .replace(/\n{3,}/g, "\n\n")
    .trim();
  return { text: text || "(no output)", cwd };
}
