// A first sync of 12,000 changes beside an idle page: the longest gap between 16 ms "frames"
// (timer ticks on the one script thread) while the snapshot is normalised, encrypted, uploaded
// and committed. Floor: the longest gap stays under 120 ms on the build machine.
import { performance } from "node:perf_hooks";
import { newRootKey } from "../src/cloud/keys";
import { SyncCycle } from "../src/cloud/sync";
import { FakeBackend, FakeCloud } from "../test/support/fake-cloud";

const FLOOR_MS = 120;

async function main() {
  const cloud = new FakeCloud();
  cloud.addUser("u1", "ann@example.com", "c");
  cloud.devices.set("d", { id: "d", userId: "u1", status: "approved", publicKey: "", envelope: null });
  cloud.sessions.set("t", { userId: "u1", deviceId: "d" });
  const be = new FakeBackend();
  for (let i = 0; i < 12_000; i++)
    be.put("messages", `m${i}`, {
      conversation_id: null,
      role: i % 2 ? "user" : "assistant",
      content: `Message ${i} `.repeat(20),
      created_at: new Date(1_700_000_000_000 + i).toISOString(),
    });
  const cycle = new SyncCycle({ transport: be.transport, service: cloud.service(), writePause: (fn) => fn() });
  let last = performance.now();
  let longest = 0;
  const frames = setInterval(() => {
    const now = performance.now();
    longest = Math.max(longest, now - last);
    last = now;
  }, 16);
  const started = performance.now();
  const result = await cycle.runCycle({ sessionToken: "t", rootKey: newRootKey(), deviceId: "d" });
  const total = performance.now() - started;
  clearInterval(frames);
  longest = Math.max(longest, performance.now() - last);
  const parts = cloud.ops("commit-batch").at(-1)
    ? (cloud.ops("commit-batch").at(-1)!.body as { parts: unknown[] }).parts.length
    : 1;
  console.log(
    JSON.stringify({
      changes: 12_000,
      uploaded: result.type === "synced" ? result.uploaded : 0,
      parts,
      totalMs: Math.round(total),
      longestFrameGapMs: Math.round(longest),
      floorMs: FLOOR_MS,
    }),
  );
  if (longest > FLOOR_MS) process.exitCode = 1;
}
void main();
