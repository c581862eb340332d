// Adds up what the bridge tests saw of the contract (test/support/contract-tally.ts) and checks it
// against the calls the page's code makes: each command it calls must have been answered once in its
// declared shape and refused once with an error text.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";

// The command names the page's code calls: every quoted name passed to invoke(...).
export function pageCalls(srcDir) {
  const names = new Set();
  const walk = (d) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = join(d, e.name);
      if (e.isDirectory()) {
        if (e.name !== "contract" && e.name !== "host") walk(p);
      } else if (/\.tsx?$/.test(e.name)) {
        for (const m of readFileSync(p, "utf8").matchAll(/\binvoke\(\s*"([^"]+)"/g)) names.add(m[1]);
        // Names picked from a list and then called (showMainWindow's window steps).
        for (const m of readFileSync(p, "utf8").matchAll(/for \(const cmd of \[([^\]]*)\]/g))
          for (const n of m[1].matchAll(/"([^"]+)"/g)) names.add(n[1]);
      }
    }
  };
  walk(srcDir);
  return [...names].sort();
}

// Module calls that only the window serves (fe_bridge has the event, http and notification modules);
// the real-window tests make them, and the window's own checks fail a test on a mismatch:
// app.window.commands makes each window, webview, shell, deep-link and clipboard call, the
// file-chooser tests (app.window.folders, attachments) the dialog's, app.window.attachments the
// clipboard's with an image on the X clipboard.
const WINDOW_MODULES = [
  "plugin:window|",
  "plugin:webview|",
  "plugin:shell|",
  "plugin:deep-link|",
  "plugin:dialog|",
  "plugin:clipboard|",
];

// Commands whose success needs an outside party these tests cannot reach; their refusals are checked
// like every other command's. The fetch tools admit public web addresses only (a loopback stand-in is
// refused by design, and no test sends a packet elsewhere); the search tools ask a hosted search
// service or the managed search container, whose image comes from a public registry.
const OUTSIDE = {
  container_web_fetch: "admits public web addresses only",
  container_web_search: "needs a search provider",
  tool_web_fetch: "admits public web addresses only",
  tool_web_search: "needs a search provider",
  install_local_ai: "needs the local model runtime's release",
  repair_local_ai: "needs the local model runtime's release",
};

export function contractReport(srcDir, tallyDir, declaredRequired) {
  const answered = new Set();
  const refused = new Set();
  const events = new Set();
  const textless = new Map();
  for (const f of readdirSync(tallyDir)) {
    for (const line of readFileSync(join(tallyDir, f), "utf8").split("\n")) {
      if (!line) continue;
      const r = JSON.parse(line);
      if (r.kind === "answered") answered.add(r.name);
      else if (r.kind === "refused") refused.add(r.name);
      else if (r.kind === "event") events.add(r.name);
      else textless.set(r.name, r.error);
    }
  }
  const calls = pageCalls(srcDir);
  const gaps = [];
  const windowOnly = [];
  const outside = [];
  for (const name of calls) {
    if (WINDOW_MODULES.some((m) => name.startsWith(m))) {
      windowOnly.push(name);
      continue;
    }
    // A command without a required argument has no missing-argument refusal; it may have none at all.
    const mayRefuse = declaredRequired(name);
    const needsAnswer = !OUTSIDE[name];
    if (!needsAnswer && !answered.has(name)) outside.push(`${name} (${OUTSIDE[name]})`);
    const missing = [
      needsAnswer && !answered.has(name) && "an answer",
      mayRefuse && !refused.has(name) && "a refusal",
    ].filter(Boolean);
    if (missing.length) gaps.push(`${name}: no ${missing.join(" and no ")}`);
  }
  for (const [name, error] of textless) gaps.push(`${name}: refused without an error text (${error})`);
  const checked = new Set([...answered, ...refused]);
  console.log(
    `contract: ${calls.length} commands the page calls; ${checked.size} commands and ${events.size} events checked against the back-end`,
  );
  console.log(
    `contract: ${windowOnly.length} module calls only the window serves, checked in the window by the real-window tests: ${windowOnly.join(", ")}`,
  );
  if (outside.length)
    console.log(
      `contract: ${outside.length} refused here but answered only with an outside party: ${outside.join(", ")}`,
    );
  if (gaps.length) {
    console.log(`contract: ${gaps.length} not covered:\n  ${gaps.join("\n  ")}`);
    return false;
  }
  console.log(
    "contract: every other command the page calls was answered, and refused where it takes a required argument, as declared",
  );
  return true;
}
