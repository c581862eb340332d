// The page's close of a direct connection against the real back-end, one page at both ends of
// loopback connections (its host, and its connections as client to that host): the close goes after
// every text the page queued before it, also when marking the row closed lets it leave the list of
// ended rows (ten of its kind are kept), on the host side for a paired device and for a stranger's
// three wrong codes, and on the client side the same.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import {
  ENDED_PAIRED_KEEP,
  ENDED_UNPAIRED_KEEP,
  PAIR_REFUSED,
  PAIR_REQUEST,
  RemoteAccess,
  type DirectConnection,
} from "../src/remote/access";
import { startBridge, until, type BridgeProcess } from "../test/support/fe-bridge";

let bridge: BridgeProcess;
before(async () => {
  bridge = await startBridge();
});
after(async () => {
  await bridge?.stop();
});

type Side = "host" | "client";
const pair = (code: string) => JSON.stringify({ type: PAIR_REQUEST, code });

// The texts the back-end hands over on one connection of `side` from now on, and whether it has
// ended there.
async function heard(side: Side, id: number) {
  const texts: string[] = [];
  let ended = false;
  const unlisten = await Promise.all([
    bridge.transport.listen(`veldra-orlix-remote-${side}:message`, ({ payload }) => {
      if (payload.connectionId === id) texts.push(payload.data);
    }),
    bridge.transport.listen(`veldra-orlix-remote-${side}:closed`, ({ payload }) => {
      if (payload.connectionId === id) ended = true;
    }),
  ]);
  return {
    texts,
    async ended(what: string) {
      await until(what, async () => ended, 15_000);
      for (const u of unlisten) u();
    },
  };
}

test("the page's close goes after the texts it queued before, also when the row then leaves the ended rows kept", async (t) => {
  for (const [side, paired] of [
    ["host", true],
    ["host", false],
    ["client", true],
    ["client", false],
  ] as const) {
    const what = `${side}, ${paired ? "a paired device" : "a stranger"}`;
    await t.test(what, () => closeAfterTexts(side, paired, what));
  }
});

async function closeAfterTexts(side: Side, paired: boolean, what: string) {
  const remote = new RemoteAccess(bridge.transport);
  const unlisten = await remote.start();
  const url = `ws://127.0.0.1:${await remote.startHost(0)}/veldra-orlix-remote`;
  const code = paired ? (remote.hostCode.value ?? "") : "";
  const listedHost = new Set<number>();
  // A connection from the page's client to its host: both rows, once the host has answered the code.
  const connect = async () => {
    const client = await remote.clientConnect(url, code);
    const ready = (c: DirectConnection) => !listedHost.has(c.id) && (!paired || c.paired);
    const host = await until(`${what}: the host's row`, async () => remote.hostConnections.value.find(ready));
    listedHost.add(host.id);
    if (paired)
      await until(`${what}: paired`, async () => remote.clientConnections.value.find((c) => c.id === client)?.paired);
    return { client, host: host.id };
  };
  try {
    const first = await connect();
    // Ended rows of the same kind after it, one more than are kept for a stranger.
    for (let i = 0; i < (paired ? ENDED_PAIRED_KEEP : ENDED_UNPAIRED_KEEP + 1); i++) {
      const later = await connect();
      await remote.clientClose(later.client);
      await until(`${what}: ended row ${i + 1}`, async () =>
        remote.hostConnections.value.find((c) => c.id === later.host && c.closed),
      );
    }
    const peer = await heard(side === "host" ? "client" : "host", side === "host" ? first.client : first.host);
    if (side === "host" && paired) {
      // The owner sends two texts and closes at once.
      await Promise.all([
        remote.hostSend(first.host, "one ✓"),
        remote.hostSend(first.host, "two ✓"),
        remote.hostClose(first.host),
      ]);
      await peer.ended(`${what}: closed`);
      assert.deepEqual(peer.texts, ["one ✓", "two ✓"], what);
    } else if (side === "host") {
      // Three wrong codes at once: the page answers each, and closes the connection after the last.
      await Promise.all(
        [1, 2, 3].map((i) =>
          bridge.transport.invoke("remote_direct_client_send", {
            connectionId: first.client,
            data: pair(`ZZZZ-ZZZ${i}`),
          }),
        ),
      );
      await peer.ended(`${what}: closed`);
      assert.deepEqual(
        peer.texts.map((t) => JSON.parse(t).type),
        [PAIR_REFUSED, PAIR_REFUSED, PAIR_REFUSED],
        what,
      );
    } else {
      const texts = paired ? ["one ✓", "two ✓"] : ["one ✓", "two ✓", "three ✓"];
      await Promise.all([...texts.map((t) => remote.clientSend(first.client, t)), remote.clientClose(first.client)]);
      await peer.ended(`${what}: closed`);
      assert.deepEqual(peer.texts, texts, what);
    }
    // The row has left the list (the oldest of the ended ones past the bound), and took nothing back.
    assert.equal(
      (side === "host" ? remote.hostConnections : remote.clientConnections).value.some(
        (c) => c.id === (side === "host" ? first.host : first.client),
      ),
      false,
      `${what}: the row left the list`,
    );
  } finally {
    await remote.stopHost();
    for (const c of remote.clientConnections.value) if (!c.closed) await remote.clientClose(c.id);
    for (const u of unlisten) u();
  }
}
