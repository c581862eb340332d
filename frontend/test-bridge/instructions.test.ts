// Project instructions and profile files read through the back-end's file tool.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { backendFileReader, loadProjectInstructions, loadWorkspaceProfileFiles } from "../src/context/instructions";
import { startBridge, type BridgeProcess } from "../test/support/fe-bridge";

let bridge: BridgeProcess;
before(async () => {
  bridge = await startBridge();
});
after(async () => {
  await bridge?.stop();
});

test("instructions come back as the file's own text; a missing file, one outside the folder or an unallowed folder is no file", async () => {
  const ws = mkdtempSync(join(bridge.home, "ws-"));
  const extra = join(ws, "extra");
  mkdirSync(extra);
  const agents = "# Rules\n\n2\tstarts with a number and a tab\nlast line";
  writeFileSync(join(ws, "AGENTS.md"), agents);
  writeFileSync(join(ws, "USER.md"), "Prefers short answers.\n");
  const read = backendFileReader(bridge.transport);
  // A folder outside the allowed roots gives nothing; once allowed, its files are read.
  assert.equal(await read(ws, "AGENTS.md"), null);
  const allowlist = await bridge.transport.invoke("get_mount_allowlist");
  await bridge.transport.invoke("set_mount_allowlist", {
    allowlist: { ...allowlist, allowed_roots: [...allowlist.allowed_roots, { path: ws, read_write: false }] },
  });
  assert.equal(await read(ws, "AGENTS.md"), agents);
  assert.equal(await read(ws, "missing.md"), null);
  assert.equal(await read(extra, "../AGENTS.md"), null);
  const loaded = await loadProjectInstructions(read, ws, [{ path: extra }]);
  assert.deepEqual(
    loaded.map((l) => [l.path, l.content]),
    [[`${ws}/AGENTS.md`, agents]],
  );
  const profile = await loadWorkspaceProfileFiles(read, ws, true);
  assert.deepEqual(
    profile.map((p) => [p.name, p.content.trim()]),
    [["USER.md", "Prefers short answers."]],
  );
});
