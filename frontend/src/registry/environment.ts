// Checks of an agent's container settings in its configuration dialog.

export const MAX_PACKAGES = 48;
const SYSTEM_PACKAGE = /^[a-z0-9][a-z0-9+.-]*$/;
const PYTHON_PACKAGE = /^[a-z0-9][a-z0-9._-]*$/;
const IMAGE_NAME = /^[a-zA-Z0-9][a-zA-Z0-9._:/@+-]{0,254}$/;

export const CURATED_TOOLS: Array<{ label: string; kind: "system" | "python"; name: string }> = [
  { label: "FFmpeg", kind: "system", name: "ffmpeg" },
  { label: "ImageMagick", kind: "system", name: "imagemagick" },
  { label: "Pandoc", kind: "system", name: "pandoc" },
  { label: "PDF tools (poppler)", kind: "system", name: "poppler-utils" },
  { label: "PostgreSQL client", kind: "system", name: "postgresql-client" },
  { label: "SQLite", kind: "system", name: "sqlite3" },
  { label: "uv", kind: "python", name: "uv" },
];

export function parsePackages(text: string): string[] {
  return [
    ...new Set(
      text
        .split(/[\s,]+/)
        .map((p) => p.trim().toLowerCase())
        .filter((p) => p !== ""),
    ),
  ].sort();
}

// The first problem of a package list, or null.
export function checkPackages(list: string[], kind: "system" | "python"): string | null {
  const pattern = kind === "system" ? SYSTEM_PACKAGE : PYTHON_PACKAGE;
  const bad = list.find((p) => !pattern.test(p));
  if (bad !== undefined) return `${bad} is not a valid package name.`;
  if (list.length > MAX_PACKAGES) return `Choose ${MAX_PACKAGES} packages or fewer.`;
  return null;
}

export function checkImageName(name: string): string | null {
  const n = name.trim();
  if (n === "") return "Enter an image name.";
  if (n.includes("://")) return "Use the image name without https://.";
  if (!IMAGE_NAME.test(n)) return `${n} is not a valid image name.`;
  return null;
}

export function checkCpuLimit(cpu: number): string | null {
  return Number.isFinite(cpu) && cpu >= 0.25 && cpu <= 64 ? null : "CPU must be between 0.25 and 64 cores.";
}

export function checkMemoryLimit(mb: number): string | null {
  return Number.isInteger(mb) && mb >= 256 && mb <= 262144 ? null : "Memory must be between 256 and 262144 MB.";
}

// A rebuild request is kept only when there are packages to install.
export function rebuildId(
  apt: string[],
  python: string[],
  uuid: () => string = () => crypto.randomUUID(),
): string | undefined {
  return apt.length + python.length > 0 ? `r-${uuid()}` : undefined;
}

export function describeImage(customImage: string | null | undefined, apt: string[], python: string[]): string {
  if (customImage && customImage.trim()) return `Custom image · ${customImage.trim()}`;
  const tools = CURATED_TOOLS.filter((t) => (t.kind === "system" ? apt : python).includes(t.name)).length;
  if (tools === 0) return "Veldra Fenn image";
  return `Veldra Fenn image + ${tools} ${tools === 1 ? "tool" : "tools"}`;
}
