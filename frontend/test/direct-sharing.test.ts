// The page's side of direct sharing against peers that do not stop: what the store keeps of a paired
// device that connects again and again, how a host connection's row is drawn as its texts come
// (each text's row drawn once, a long text cut), how a stranger past its address's limits is answered,
// which texts a direct connection carries, what a host sends before this computer's connect to it
// has answered, which texts the application dropped unsent when a connection ended, and the reason a
// row's message box gives.
import assert from "node:assert/strict";
import { test } from "node:test";
import { h, render } from "preact";
import {
  DIRECT_CHARS_KEEP,
  DIRECT_MESSAGE_MAX_BYTES,
  DIRECT_MESSAGES_KEEP,
  DIRECT_TOO_LONG,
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
import { FakeEvent, installLayoutDom, settle, type FakeElement } from "./support/layout-dom";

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

// Settings' host section drawn in the small layout document, with connection `id` paired: its
// texts fired as the host emits them, and `drawn()` lets the page's next frame draw them.
async function drawnHost(id: number) {
  const env = new FakeEnv();
  const transport = new FakeTransport({ remote_direct_host_send: () => null, remote_direct_host_close: () => null });
  const remote = remoteAccess(transport);
  remote.hostCode.value = CODE;
  await remote.start();
  const root = doc.createElement("div");
  doc.body.appendChild(root);
  const services = { transport, env, shell: { db: null } } as unknown as AppServices;
  render(h(Services.Provider, { value: services }, h(DirectHost, {})), root as unknown as Element);
  const fire = (data: string) => transport.fire("veldra-orlix-remote-host:message", { connectionId: id, data });
  const drawn = async () => {
    await env.frame();
    await settle(doc);
  };
  transport.fire("veldra-orlix-remote-host:connected", { connectionId: id, remoteAddress: `127.0.0.30:${4000 + id}` });
  fire(pair(CODE));
  await drawn();
  return { transport, remote, root, fire, drawn, unmount: () => render(null, root as unknown as Element) };
}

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
  const { root, fire, drawn, unmount } = await drawnHost(4);
  // A long text of characters outside the basic plane, cut where it is drawn, never within one.
  const long = `Anfang ${EMOJI.repeat(DRAWN_CHARS)}Ende`;
  for (let n = 1; n <= 100; n++) fire(n === 50 ? long : `Nachricht ${n} ✓`);
  await drawn();
  const rows = () => root.querySelectorAll("[data-from]");
  const byText = () => new Map(rows().map((li) => [li.textContent, li]));
  const before = byText();
  assert.equal(before.size, 100);
  fire("Nachricht 101 ✓");
  await drawn();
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
  unmount();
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

// A back-end's connect that answers when the test says, as the window host answers: after the
// events the connection's reader emitted before it.
function connecting() {
  const answers: { resolve: (id: number) => void; reject: (err: unknown) => void }[] = [];
  const transport = new FakeTransport({
    remote_direct_client_connect: () => new Promise((resolve, reject) => answers.push({ resolve, reject })),
    remote_direct_client_send: () => null,
    remote_direct_client_close: () => null,
    remote_direct_host_send: () => null,
  });
  const remote = new RemoteAccess(transport, new FakeEnv());
  remote.hostCode.value = CODE;
  return {
    transport,
    remote,
    answers,
    message: (id: number, data: string) =>
      transport.fire("veldra-orlix-remote-client:message", { connectionId: id, data }),
    closed: (id: number) => transport.fire("veldra-orlix-remote-client:closed", { connectionId: id }),
    row: (id: number) => remote.clientConnections.value.find((c) => c.id === id),
    texts: (id: number) => remote.clientConnections.value.find((c) => c.id === id)?.messages.map((m) => m.data),
  };
}

test("as client, what a host sends before the connect answers reaches the row in order, within the row's bounds; a connect that fails lets it go", async () => {
  const c = connecting();
  await c.remote.start();
  const flush = () => new FakeEnv().flush();
  // Two connects on their way. The first one's host writes 10 texts and closes before its answer;
  // the second one's writes 150.
  const first = c.remote.clientConnect("ws://127.0.0.1:4001/veldra-orlix-remote", CODE);
  const second = c.remote.clientConnect("ws://127.0.0.1:4002/veldra-orlix-remote");
  await flush();
  const hallo = (n: number) => `Hallo ${n} ✓`;
  for (let n = 1; n <= 10; n++) c.message(1, hallo(n));
  c.closed(1);
  for (let n = 1; n <= 150; n++) c.message(2, `Grüße ${n}`);
  c.answers[0].resolve(1);
  assert.equal(await first, 1);
  const one = c.row(1);
  assert.deepEqual(
    [one?.messages.map((m) => [m.from, m.data]), one?.closed, one?.url],
    [Array.from({ length: 10 }, (_, i) => ["them", hallo(i + 1)]), true, "ws://127.0.0.1:4001/veldra-orlix-remote"],
  );
  assert.deepEqual(c.transport.named("remote_direct_client_send"), [], "no pairing request to a closed connection");
  // The second's texts wait for its answer, which the first's did not drop.
  assert.equal(c.row(2), undefined);
  c.message(2, "noch eine ✓");
  c.answers[1].resolve(2);
  assert.equal(await second, 2);
  assert.deepEqual(c.texts(2), [
    ...Array.from({ length: DIRECT_MESSAGES_KEEP - 1 }, (_, i) => `Grüße ${i + 52}`),
    "noch eine ✓",
  ]);
  assert.equal(c.row(2)?.closed, false);
  c.message(2, "danach ✓");
  assert.equal(c.texts(2)?.at(-1), "danach ✓");

  // A connect that fails: texts held for connections no connect answers go with it, also from the
  // store's count of all connections' texts (the next 32 million characters are all kept).
  const big = "ä".repeat(DIRECT_CHARS_KEEP);
  const failing = c.remote.clientConnect("ws://127.0.0.1:4003/veldra-orlix-remote");
  await flush();
  for (let id = 100; id < 100 + DIRECT_TEXT_KEEP / DIRECT_CHARS_KEEP; id++) c.message(id, big);
  c.closed(100);
  c.answers[2].reject("The computer could not be reached: Connection refused");
  await assert.rejects(failing, /could not be reached/);
  assert.deepEqual(
    c.remote.clientConnections.value.map((x) => x.id),
    [1, 2],
  );
  // Nothing is held once no connect is on its way.
  c.message(101, "verloren");
  const later = c.remote.clientConnect("ws://127.0.0.1:4004/veldra-orlix-remote");
  await flush();
  c.answers[3].resolve(101);
  await later;
  assert.deepEqual(c.texts(101), []);
  for (let id = 1; id <= DIRECT_TEXT_KEEP / DIRECT_CHARS_KEEP; id++) {
    c.transport.fire("veldra-orlix-remote-host:connected", { connectionId: id, remoteAddress: `127.0.0.30:${id}` });
    c.transport.fire("veldra-orlix-remote-host:message", { connectionId: id, data: pair(CODE) });
  }
  await flush();
  for (let id = 1; id <= DIRECT_TEXT_KEEP / DIRECT_CHARS_KEEP; id++)
    c.transport.fire("veldra-orlix-remote-host:message", { connectionId: id, data: big });
  assert.deepEqual(
    c.remote.hostConnections.value.filter((x) => x.messages.length !== 1 || x.messages[0].data !== big),
    [],
  );
});

test("as client, a connect with the pairing code to a host that closes at once: the connect succeeds and its row says closed, whichever of the refused request and the closed event comes first", async () => {
  for (const closedFirst of [true, false]) {
    const what = closedFirst ? "the closed event first" : "the refusal first";
    let fire = () => {};
    const transport = new FakeTransport({
      remote_direct_client_connect: () => 9,
      // The host has closed the connection: the back-end refuses the pairing request, its closed
      // event coming before or after that answer.
      remote_direct_client_send: async () => {
        if (closedFirst) fire();
        else setTimeout(fire, 0);
        throw "This connection is no longer open.";
      },
      remote_direct_client_close: () => null,
    });
    fire = () => transport.fire("veldra-orlix-remote-client:closed", { connectionId: 9, written: 0 });
    const remote = new RemoteAccess(transport, new FakeEnv());
    await remote.start();
    assert.equal(await remote.clientConnect("ws://127.0.0.1:4006/veldra-orlix-remote", CODE), 9, what);
    assert.deepEqual(
      remote.clientConnections.value.map((c) => [c.id, c.closed, !!c.refused]),
      [[9, true, false]],
      what,
    );
    await new Promise((r) => setTimeout(r, 0));
    assert.equal(remote.clientConnections.value[0].closed, true, `${what}: still closed after the event`);
  }
});

// A back-end whose peer on one connection has stopped reading: of the texts it takes (the pairing
// answer or request included) the peer's side takes the first `reads`, the rest wait queued, and
// once `queued` wait the connection is ended at the next text, whose answer comes after the closed
// event (as the window host sends them). The page's close ends it after its grace, on `grace()`.
// Answers come after a few turns each, differing, so that sends made together would swap.
function stalled(side: "host" | "client", reads: number, queued: number, written = true) {
  const taken: string[] = [];
  let open = true;
  let closing = false;
  let turns = 0;
  const id = 7;
  const end = () => {
    open = false;
    transport.fire(
      `veldra-orlix-remote-${side}:closed`,
      written ? { connectionId: id, written: reads } : { connectionId: id },
    );
  };
  const send = async ({ data }: Record<string, unknown>) => {
    if (!open || closing) throw "This connection is no longer open.";
    taken.push(String(data));
    if (taken.length - reads > queued) end();
    for (let i = (turns++ * 7) % 5; i > 0; i--) await null;
    return null;
  };
  const close = () => void (closing = true);
  const transport = new FakeTransport({
    remote_direct_host_send: send,
    remote_direct_host_close: close,
    remote_direct_client_connect: () => id,
    remote_direct_client_send: send,
    remote_direct_client_close: close,
  });
  const remote = new RemoteAccess(transport, new FakeEnv());
  remote.hostCode.value = CODE;
  return {
    remote,
    taken,
    id,
    grace: () => closing && open && end(),
    row: () => (side === "host" ? remote.hostConnections : remote.clientConnections).value.find((c) => c.id === id),
    async open() {
      await remote.start();
      if (side === "client") return void (await remote.clientConnect("ws://127.0.0.1:4005/veldra-orlix-remote", CODE));
      transport.fire("veldra-orlix-remote-host:connected", { connectionId: id, remoteAddress: "127.0.0.30:4100" });
      transport.fire("veldra-orlix-remote-host:message", { connectionId: id, data: pair(CODE) });
      await new FakeEnv().flush();
    },
    send: (data: string) => (side === "host" ? remote.hostSend(id, data) : remote.clientSend(id, data)),
    close: () => (side === "host" ? remote.hostClose(id) : remote.clientClose(id)),
  };
}

test("a peer that stops reading, texts sent until the connection ends: each text the application dropped is marked not sent, each one marked sent was written; also after the page's own close", async () => {
  const text = (n: number) => `Text ${n} ✓ ${"x".repeat(n)}`;
  for (const side of ["host", "client"] as const)
    for (const ending of ["at the bound", "after the page's close"] as const) {
      const what = `${side}, ${ending}`;
      const s = stalled(side, 5, ending === "at the bound" ? 6 : 1_000);
      await s.open();
      // Sent together, as a person clicks Send again before the last one has answered, then one by one.
      const sends = Array.from({ length: 6 }, (_, i) =>
        s.send(text(i + 1)).then(
          () => true,
          () => false,
        ),
      );
      for (let n = 7; n <= 12; n++)
        sends.push(
          s.send(text(n)).then(
            () => true,
            () => false,
          ),
        );
      const listedAt = await Promise.all(sends);
      if (ending === "after the page's close") {
        await s.close();
        assert.equal(s.row()?.closed, true, what);
        assert.ok(
          s.row()?.messages.every((m) => !m.notSent),
          `${what}: nothing known before the connection ends`,
        );
        s.grace();
      }
      const written = new Set(s.taken.slice(0, 5));
      const listed = s.row()!.messages.filter((m) => m.from === "me");
      assert.deepEqual(
        listed.map((m) => m.data),
        s.taken.filter((t) => t.startsWith("Text")),
        `${what}: the texts the back-end took are listed, in its order`,
      );
      assert.deepEqual(
        listed.map((m) => [m.data, !!m.notSent]),
        listed.map((m) => [m.data, !written.has(m.data)]),
        `${what}: marked not sent exactly when not written`,
      );
      assert.ok(listed.some((m) => m.notSent) && listed.some((m) => !m.notSent), `${what}: some written, some dropped`);
      assert.equal(listedAt.filter(Boolean).length, listed.length, `${what}: each send that answered is listed`);
    }
  // A back-end that does not say how many it wrote marks nothing.
  const s = stalled("host", 2, 2, false);
  await s.open();
  for (let n = 1; n <= 6; n++) await s.send(text(n)).catch(() => {});
  assert.deepEqual(
    s.row()?.messages.map((m) => !!m.notSent),
    [false, false, false, false],
  );
});

test("a row's message box: Send's refusal of a text too long goes once the box holds one that fits; a text the application dropped says so", async () => {
  const { transport, root, drawn, unmount } = await drawnHost(9);
  const row = () => root.querySelector("[data-connection-id='9']")!;
  const box = () => row().querySelector("[name=direct-text]") as FakeElement & { value: string };
  const type = async (value: string) => {
    box().value = value;
    box().dispatchEvent(new FakeEvent("input", true));
    await drawn();
  };
  const send = async () => {
    box().parentNode!.dispatchEvent(new FakeEvent("submit", true));
    await drawn();
  };
  const reason = () => row().querySelector("[role=alert]")?.textContent ?? null;
  const tooLong = `Grüße ✓ ${"x".repeat(DIRECT_MESSAGE_MAX_BYTES)}`;
  const seen: [string, string | null][] = [];
  await type(tooLong);
  seen.push(["pasted", reason()]);
  await send();
  seen.push(["sent", reason()]);
  for (const value of ["", "a", tooLong, "Grüße ✓"]) {
    await type(value);
    seen.push([value.length > 100 ? "too long" : value, reason()]);
  }
  assert.deepEqual(seen, [
    ["pasted", DIRECT_TOO_LONG],
    ["sent", DIRECT_TOO_LONG],
    ["", null],
    ["a", null],
    ["too long", DIRECT_TOO_LONG],
    ["Grüße ✓", null],
  ]);
  assert.deepEqual(
    transport.named("remote_direct_host_send").map((c) => JSON.parse(String(c.args.data)).type ?? "text"),
    [PAIR_ACCEPTED],
    "nothing too long was sent",
  );
  // Two texts sent, the connection ended with the acceptance and the first written.
  await send();
  await type("Zweite ✓");
  await send();
  transport.fire("veldra-orlix-remote-host:closed", { connectionId: 9, written: 2 });
  await drawn();
  assert.deepEqual(
    row()
      .querySelectorAll("[data-from]")
      .map((li) => [li.textContent, li.getAttribute("data-not-sent")]),
    [
      ["You: Grüße ✓", null],
      ["You (not sent): Zweite ✓", "true"],
    ],
  );
  unmount();
});

test("a burst of texts: those that arrive together cost one store update, and however many tasks they come in, the row is drawn once a frame", async () => {
  const { remote, root, fire, drawn, unmount } = await drawnHost(5);
  const task = () => new Promise((resolve) => setTimeout(resolve, 0));
  let updates = 0;
  const stop = remote.hostConnections.subscribe(() => updates++);
  updates = 0;
  for (let n = 1; n <= 1_000; n++) fire(`Zusammen ${n} ✓`);
  const together = updates;
  // Texts made into rows: none until the frame, then the row's latest ones, each once.
  let made = 0;
  const createElementNS = doc.createElementNS.bind(doc);
  doc.createElementNS = (ns, name) => {
    if (name === "li") made++;
    return createElementNS(ns, name);
  };
  for (let t = 1; t <= 200; t++) {
    fire(`Einzeln ${2 * t - 1} ✓`);
    fire(`Einzeln ${2 * t} ✓`);
    await task();
  }
  const beforeFrame = made;
  await drawn();
  doc.createElementNS = createElementNS;
  stop();
  const shown = root.querySelectorAll("[data-from]").map((li) => li.textContent);
  assert.deepEqual(
    [together, beforeFrame, made, shown.length, shown.at(-1)],
    [1, 0, DIRECT_MESSAGES_KEEP, DIRECT_MESSAGES_KEEP, "They: Einzeln 400 ✓"],
  );
  unmount();
});
