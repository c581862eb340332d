// Builds the front-end into dist/: hashed module files under assets/ and the page.
import * as esbuild from "esbuild";
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { basename, dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { deflateSync } from "node:zlib";

const here = dirname(fileURLToPath(import.meta.url));
const out = process.argv[2] ?? join(here, "dist");
rmSync(out, { recursive: true, force: true });
mkdirSync(join(out, "assets"), { recursive: true });

// Eight characters of [A-Za-z0-9_-] derived from the content, as esbuild names its outputs.
const contentHash = (bytes) => createHash("sha256").update(bytes).digest("base64url").slice(0, 8);

// The product mark as a PNG: a ring and a V on a dark square.
function productMark(size) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type), data]);
    const c = Buffer.alloc(4);
    c.writeUInt32BE(crc(td));
    return Buffer.concat([len, td, c]);
  };
  const raw = Buffer.alloc(size * (size * 4 + 1));
  const r = size / 2;
  for (let y = 0; y < size; y++) {
    raw[y * (size * 4 + 1)] = 0;
    for (let x = 0; x < size; x++) {
      const dx = x + 0.5 - r,
        dy = y + 0.5 - r;
      const d = Math.hypot(dx, dy) / r;
      const u = (x + 0.5) / size,
        v = (y + 0.5) / size;
      const onV = v > 0.3 && v < 0.72 && Math.abs(Math.abs(u - 0.5) - (0.72 - v) * 0.45) < 0.05;
      const ring = d > 0.78 && d < 0.9;
      const px = y * (size * 4 + 1) + 1 + x * 4;
      const [cr, cg, cb] = ring || onV ? [236, 120, 96] : [42, 23, 27];
      raw[px] = cr;
      raw[px + 1] = cg;
      raw[px + 2] = cb;
      raw[px + 3] = d < 1 ? 255 : 0;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8;
  ihdr[9] = 6;
  ihdr[10] = 0;
  ihdr[11] = 0;
  ihdr[12] = 0;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

const result = await esbuild.build({
  entryPoints: { index: join(here, "src/main.tsx") },
  // Debug builds (VF_CHECK_CONTRACT=1, the development server's) check every answer and event the
  // back-end sends against the contract; release builds leave the checks, and the contract, out.
  // The page's assertions (src/assert.ts) are live only with VF_ASSERTIONS=1.
  define: {
    VF_CHECK_CONTRACT: process.env.VF_CHECK_CONTRACT === "1" ? "true" : "false",
    VF_ASSERTIONS: process.env.VF_ASSERTIONS === "1" ? "true" : "false",
  },
  bundle: true,
  splitting: true,
  format: "esm",
  target: "es2022",
  minify: true,
  outdir: join(out, "assets"),
  entryNames: "[name]-[hash]",
  chunkNames: "[name]-[hash]",
  assetNames: "[name]-[hash]",
  metafile: true,
  logLevel: "warning",
});

let entryJs = null;
let entryCss = null;
for (const [file, meta] of Object.entries(result.metafile.outputs)) {
  // Lazily loaded views are entry points of their own chunks: the page's entry is main.tsx's.
  if (meta.entryPoint && meta.entryPoint.endsWith("src/main.tsx")) entryJs = basename(file);
  if (meta.entryPoint === undefined && file.endsWith(".css") && basename(file).startsWith("index-"))
    entryCss = basename(file);
}
if (!entryJs) throw new Error("no entry script in the build output");

// The bridge the host injects into its pages: one self-contained script, outside the page's assets.
// The host fills in the quoted placeholders at run time, so each must survive the build as written.
if (process.argv[4]) {
  const built = await esbuild.build({
    entryPoints: [join(here, "src/host/ipc-bridge-entry.ts")],
    bundle: true,
    format: "iife",
    target: "es2022",
    write: false,
    logLevel: "warning",
  });
  const script = built.outputFiles[0].text;
  for (const placeholder of ['"@VF_ORIGINS@"', '"@VF_HANDLER@"', '"@VF_KEY@"']) {
    if (!script.includes(placeholder)) throw new Error(`the bridge script lost its placeholder ${placeholder}`);
  }
  writeFileSync(process.argv[4], script);
}

const icon = productMark(512);
const iconName = `icon_512x512-${contentHash(icon)}.png`;
writeFileSync(join(out, "assets", iconName), icon);
// The tray icon is not part of the page; the host embeds it on its own.
if (process.argv[3]) writeFileSync(process.argv[3], productMark(32));

const tags = [`<script type="module" crossorigin src="/assets/${entryJs}"></script>`];
if (entryCss) tags.push(`<link rel="stylesheet" crossorigin href="/assets/${entryCss}">`);
const page = readFileSync(join(here, "index.html"), "utf8")
  .replace("%ICON%", `/assets/${iconName}`)
  .replace("%ENTRY%", tags.join("\n    "));
writeFileSync(join(out, "index.html"), page);
