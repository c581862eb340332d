// scripts/count_forwarders.mjs on a small tree of its own: which methods forward and to what, the
// names files other than faces re-export, and the members of records over their sub-records.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const SCRIPT = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "scripts", "count_forwarders.mjs");

const FILES = {
  "parts/list.ts": `
export class List {
  load(): Promise<string[]> { return Promise.resolve([]); }
  add(name: string): void {}
  count = 0;
}
export function describe(list: List, prefix: string): string { return prefix; }
export const a = 1;
export const b = 2;
`,
  "parts/index.ts": `export { List, describe, a, b } from "./list";\n`,
  "store.ts": `
import { List, describe, a } from "./parts/list";
export { List } from "./parts/list";
export * from "./parts/list";
export { a };
export class Store {
  private readonly list = new List();
  private readonly seen = new Map<string, number>();
  constructor(private readonly log: (m: string) => void) {}
  load() { return this.list.load(); }
  async add(name: string) { await this.list.add(name); }
  get count() { return this.list.count; }
  set count(v: number) { this.list.count = v; }
  describe() { return describe(this.list, "list: "); }
  has(key: string) { return this.seen.has(key); }
  get size() { return this.seen.size; }
  first() { return this.list.load()[0]; }
  twice(name: string) { this.list.add(name); this.list.add(name); }
  named(name: string) { return this.list.add(name.trim()); }
  own() { return this.log("x"); }
  other(x: List) { return x.load(); }
}
`,
  "turns/types.ts": `
export interface Target { id: string; model?: string }
export interface Input { target: Target; extra?: Target; flag?: boolean; signal: AbortSignal }
`,
  "send/types.ts": `
export interface Target { a: string; b: string; c?: string }
export type Bag = { target: Target; hooks: Hooks };
interface Hooks { done?: () => void }
`,
};

function run(args) {
  const root = mkdtempSync(join(tmpdir(), "vf-count-forwarders-"));
  try {
    for (const [name, text] of Object.entries(FILES)) {
      mkdirSync(dirname(join(root, "src", name)), { recursive: true });
      writeFileSync(join(root, "src", name), text);
    }
    return spawnSync(process.execPath, [SCRIPT, "--src", join(root, "src"), ...args], {
      encoding: "utf8",
      timeout: 120_000,
    });
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
}

test("forwarding methods, re-exported names and record members of a small tree", () => {
  const r = run(["--json", "--records", "Input,Bag,Missing"]);
  assert.equal(r.status, 0, r.stderr);
  const out = JSON.parse(r.stdout);
  const store = out.classes.find((c) => c.name === "Store");
  assert.equal(store.methods, 12);
  assert.deepEqual(
    store.forwarding.map((f) => [f.method, f.to, f.project]),
    [
      ["load", "this.list.load()", true],
      ["add", "this.list.add()", true],
      ["get count", "this.list.count", true],
      ["set count", "this.list.count=", true],
      ["describe", "describe(this…)", true],
      ["has", "this.seen.has()", false],
      ["get size", "this.seen.size", false],
    ],
  );
  assert.equal(store.forwardingToProject, 5);
  assert.deepEqual(out.reexports, [
    { file: "store.ts", from: ["List"], star: ["List", "a", "b", "describe"], imported: ["a"] },
  ]);
  assert.deepEqual(out.records, [
    {
      name: "Input",
      file: "turns/types.ts",
      members: 5,
      optional: 3,
      subRecords: [{ member: "target", record: "Target", members: 2, optional: 1 }],
    },
    {
      name: "Bag",
      file: "send/types.ts",
      members: 4,
      optional: 2,
      subRecords: [
        { member: "target", record: "Target", members: 3, optional: 1 },
        { member: "hooks", record: "Hooks", members: 1, optional: 1 },
      ],
    },
    { name: "Missing", missing: true },
  ]);
  assert.equal(out.totals.methods, 14);
  assert.equal(out.totals.forwarding, 7);
  assert.deepEqual(out.totals.reexportedStar, { files: 1, names: 4 });

  const text = run(["--records", "Input"]);
  assert.equal(text.status, 0, text.stderr);
  assert.match(text.stdout, /Store \(store\.ts:\d+\): 7 \(5\) of 12/);
  assert.match(text.stdout, /has -> this\.seen\.has\(\) \*/);
  assert.match(text.stdout, /Input: 5 members, 3 optional \[target: Target 2 \(1\)\]/);
  assert.match(text.stdout, /Totals: 7 forwarding of 14 methods in 2 classes \(5 to the page's own objects\)/);
});

test("a missing folder and an unknown option are refused", () => {
  assert.equal(run(["--bogus"]).status, 2);
  const r = spawnSync(process.execPath, [SCRIPT, "--src", "/nonexistent/vf-count-forwarders"], { encoding: "utf8" });
  assert.equal(r.status, 2);
});
