// Development server on 127.0.0.1:1420: serves a fresh build of the front-end and rebuilds on changes.
import { spawnSync } from "node:child_process";
import { readFileSync, watch } from "node:fs";
import { createServer } from "node:http";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";

const here = fileURLToPath(new URL(".", import.meta.url));
const dist = join(here, "dist");
const build = () =>
  spawnSync(process.execPath, [join(here, "build.mjs"), dist], {
    stdio: "inherit",
    env: { ...process.env, VF_CHECK_CONTRACT: "1", VF_ASSERTIONS: "1" },
  });
build();
let timer = null;
watch(join(here, "src"), { recursive: true }, () => {
  clearTimeout(timer);
  timer = setTimeout(build, 100);
});

const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png" };
createServer((req, res) => {
  const path = normalize(decodeURIComponent(new URL(req.url, "http://localhost").pathname)).replace(
    /^(\.\.[/\\])+/,
    "",
  );
  let file = join(dist, path === "/" ? "index.html" : path);
  let body;
  try {
    body = readFileSync(file);
  } catch {
    file = join(dist, "index.html");
    body = readFileSync(file);
  }
  res.writeHead(200, {
    "Content-Type": types[extname(file)] ?? "application/octet-stream",
    "Cache-Control": "no-store",
  });
  res.end(body);
}).listen(1420, "127.0.0.1", () => console.log("front-end at http://localhost:1420/"));
