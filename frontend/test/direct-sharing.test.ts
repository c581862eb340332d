// The page's side of direct sharing against peers that do not stop: what the store keeps of a paired
// device that connects again and again, how a host connection's row is drawn as its texts come
// (each text's row drawn once, a long text cut), how a stranger past its address's limits is answered,
// and which texts a direct connection carries.
import assert from "node:assert/strict";
import { test } from "node:test";
import { h, render } from "preact";
import {
  DIRECT_CHARS_KEEP,
  DIRECT_MESSAGE_MAX_BYTES,
  DIRECT_TEXT_KEEP,
  ENDED_PAIRED_KEEP,
  PAIR_ACCEPTED,
  PAIR_REQUEST,
  TOO_MANY_TRIES,
  directTextFits,
  remoteAccess,
  RemoteAccess,
} from "../src/remote/access";
import { Services, type AppServices } from "../src/ui/context";
import { DirectHost, DRAWN_CHARS } from "../src/ui/views/settings/remote";
import { FakeEnv, FakeTransport } from "./support/fake";
import { installLayoutDom, settle } from "./support/layout-dom";

const doc = installLayoutDom();

const CODE = "ABCD-EFGH";
const pair = (code: string) => JSON.stringify({ type: PAIR_REQUEST, code });
const EMOJI = "\u{1F642}";
const halved = (s: string) => /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/.test(s);

// A back-end that takes every text and close, and the page's events as the host emits them.
function host(env = new FakeEnv()) {
  const transport = new FakeTransport({
    remote_direct_host_send: () => null,
    remote_direct_host_close: () => null,
  });
  const remote = new RemoteAccess(transport, env);
  remote.hostCode.value = CODE;
  return {
    env,
    transport,
    remote,
    connected: (id: number, remoteAddress: string) =>
      transport.fire("veldra-orlix-remote-host:connected", { connectionId: id, remoteAddress }),
    message: (id: number, data: string) =>
      transport.fire("veldra-orlix-remote-host:message", { connectionId: id, data }),
    closed: (id: number) => transport.fire("veldra-orlix-remote-host:closed", { connectionId: id }),
    row: (id: number) => remote.hostConnections.value.find((c) => c.id === id),
  };
}

const keptChars = (remote: RemoteAccess) =>
  [...remote.hostConnections.value, ...remote.clientConnections.value].reduce(
    (n, c) => n + c.messages.reduce((k, m) => k + m.data.length, 0),
    0,
  );

test("a paired device writing 100 texts of 250,000 characters in each of 20 connections: every text reaches the store, which then keeps at most 32 million characters", async () => {
  const h = host();
  await h.remote.start();
  // One string for every text: the test holds little beyond what the store keeps.
  const text = "Grüße ✓ ".repeat(31_250);
  assert.equal(text.length, 250_000);
  for (let round = 1; round <= 20; round++) {
    h.connected(round, `127.0.0.30:${40_000 + round}`);
    h.message(round, pair(CODE.toLowerCase()));
    await h.env.flush();
    assert.equal(h.row(round)?.paired, true, `round ${round} paired`);
    for (let n = 0; n < 100; n++) {
      const before = h.row(round)?.messages.at(-1);
      h.message(round, text);
      const last = h.row(round)?.messages.at(-1);
      assert.ok(last && last !== before && last.data === text && last.from === "them", `round ${round}, text ${n + 1}`);
    }
    h.closed(round);
  }
  const kept = keptChars(h.remote);
  assert.ok(kept <= 32_000_000, `${kept.toLocaleString()} characters kept`);
  // The latest texts stay: each connection keeps its own latest ones, as many as its bound holds.
  assert.deepEqual(
    h.remote.hostConnections.value.map((c) => c.messages.length),
    Array(ENDED_PAIRED_KEEP).fill(Math.floor(DIRECT_CHARS_KEEP / text.length)),
  );
  const ended = h.remote.hostConnections.value;
  assert.deepEqual(
    ended.map((c) => [c.id, c.paired, c.closed]),
    Array.from({ length: ENDED_PAIRED_KEEP }, (_, i) => [21 - ENDED_PAIRED_KEEP + i, true, true]),
  );
  // The acceptance told the back-end the connection is paired; nothing else did.
  const sends = h.transport.named("remote_direct_host_send").map((c) => c.args);
  assert.deepEqual(
    [sends.length, sends.every((a) => a.paired === true && JSON.parse(String(a.data)).type === PAIR_ACCEPTED)],
    [20, true],
  );
});

test("open connections past the total bound: the oldest texts of all of them are given up first, each connection's latest kept", async () => {
  const h = host();
  await h.remote.start();
  const text = "Grüße ✓ ".repeat(31_250);
  const perConnection = Math.floor(DIRECT_CHARS_KEEP / text.length);
  const open = Math.ceil(DIRECT_TEXT_KEEP / DIRECT_CHARS_KEEP) + 8;
  for (let id = 1; id <= open; id++) {
    h.connected(id, `127.0.0.30:${40_000 + id}`);
    h.message(id, pair(CODE));
  }
  await h.env.flush();
  // Round by round, one text to each connection, so that the oldest texts are spread over all of them.
  for (let n = 0; n < perConnection; n++) for (let id = 1; id <= open; id++) h.message(id, text);
  const kept = keptChars(h.remote);
  assert.ok(
    kept <= DIRECT_TEXT_KEEP && kept > DIRECT_TEXT_KEEP - text.length,
    `${kept.toLocaleString()} characters kept`,
  );
  const counts = h.remote.hostConnections.value.map((c) => c.messages.length);
  assert.ok(
    counts.every((n, i) => n >= perConnection - 1 && (i === 0 || n >= counts[i - 1])),
    `texts per connection: ${counts.join(" ")}`,
  );
  // The next text of the first connection is kept, an older one of another given up for it.
  h.message(1, `${text}!`);
  assert.equal(h.row(1)!.messages.at(-1)!.data, `${text}!`);
  assert.ok(keptChars(h.remote) <= DIRECT_TEXT_KEEP);
});

test("a host connection's row: after the 101st text each kept text keeps its element, one is added and one removed; a long text is drawn cut", async () => {
  const env = new FakeEnv();
  const transport = new FakeTransport({ remote_direct_host_send: () => null, remote_direct_host_close: () => null });
  const remote = remoteAccess(transport);
  remote.hostCode.value = CODE;
  await remote.start();
  const root = doc.createElement("div");
  doc.body.appendChild(root);
  const services = { transport, env, shell: { db: null } } as unknown as AppServices;
  render(h(Services.Provider, { value: services }, h(DirectHost, {})), root as unknown as Element);
  const fire = (data: string) => transport.fire("veldra-orlix-remote-host:message", { connectionId: 4, data });
  transport.fire("veldra-orlix-remote-host:connected", { connectionId: 4, remoteAddress: "127.0.0.30:4100" });
  fire(pair(CODE));
  await settle(doc);
  // A long text of characters outside the basic plane, cut where it is drawn, never within one.
  const long = `Anfang ${EMOJI.repeat(DRAWN_CHARS)}Ende`;
  for (let n = 1; n <= 100; n++) fire(n === 50 ? long : `Nachricht ${n} ✓`);
  await settle(doc);
  const rows = () => root.querySelectorAll("[data-from]");
  const byText = () => new Map(rows().map((li) => [li.textContent, li]));
  const before = byText();
  assert.equal(before.size, 100);
  fire("Nachricht 101 ✓");
  await settle(doc);
  const after = byText();
  const kept = [...before].filter(([text]) => after.has(text));
  assert.deepEqual(
    [kept.length, kept.every(([text, li]) => after.get(text) === li), [...before.keys()].filter((t) => !after.has(t))],
    [99, true, ["They: Nachricht 1 ✓"]],
  );
  const added = [...after].filter(([text]) => !before.has(text));
  assert.deepEqual(
    added.map(([text, li]) => [text, [...before.values()].includes(li)]),
    [["They: Nachricht 101 ✓", false]],
  );
  const cut = rows().find((li) => li.textContent.includes("Anfang"))!.textContent;
  assert.equal(cut, `They: Anfang ${EMOJI.repeat(DRAWN_CHARS - 7)}… (11 more characters)`);
  assert.equal(halved(cut), false);
  render(null, root as unknown as Element);
});

test("a stranger past its address's limits is answered too-many-tries and closed after that answer; a plain refusal keeps the deadline", async () => {
  const h = host();
  await h.remote.start();
  const calls = () => h.transport.calls.filter((c) => c.cmd.startsWith("remote_direct_host_"));
  const answered = (id: number) =>
    calls()
      .filter((c) => c.args.connectionId === id)
      .map((c) =>
        c.cmd === "remote_direct_host_close" ? "close" : (JSON.parse(String(c.args.data)).reason ?? "refused"),
      );
  // One wrong code per connection from one address, each connection left open.
  let id = 0;
  const wrong = async () => {
    h.connected(++id, `127.0.0.9:${5000 + id}`);
    h.message(id, pair("ZZZZ-ZZZZ"));
    await h.env.flush();
  };
  await wrong();
  assert.deepEqual(answered(1), ["refused"]);
  await h.env.advance(9_000);
  assert.deepEqual(answered(1), ["refused"], "a refused connection is kept until its deadline");
  await h.env.advance(1_000);
  assert.deepEqual(answered(1), ["refused", "close"]);
  // Nine more failures come at once; then each waits longer, until a wait would end past the deadline.
  for (let n = 0; n < 9; n++) await wrong();
  for (const wait of [1_000, 2_000, 4_000, 8_000]) {
    await wrong();
    assert.deepEqual(answered(id), [], "waiting to be compared");
    await h.env.advance(wait);
    assert.equal(answered(id)[0], "refused");
  }
  await wrong();
  assert.deepEqual(answered(id), [TOO_MANY_TRIES, "close"]);
  assert.equal(h.row(id)?.closed, true);
});

test("a direct connection carries a text of at most 262,144 UTF-8 bytes, counted as they are sent", () => {
  const cases: [string, boolean][] = [
    ["a".repeat(DIRECT_MESSAGE_MAX_BYTES), true],
    ["a".repeat(DIRECT_MESSAGE_MAX_BYTES + 1), false],
    ["ä".repeat(DIRECT_MESSAGE_MAX_BYTES / 2), true],
    [`${"ä".repeat(DIRECT_MESSAGE_MAX_BYTES / 2)}a`, false],
    ["✓".repeat(87_381), true],
    ["✓".repeat(87_382), false],
    [EMOJI.repeat(DIRECT_MESSAGE_MAX_BYTES / 4), true],
    [`${EMOJI.repeat(DIRECT_MESSAGE_MAX_BYTES / 4)}a`, false],
  ];
  assert.deepEqual(
    cases.map(([text]) => directTextFits(text)),
    cases.map(([, fits]) => fits),
  );
});
