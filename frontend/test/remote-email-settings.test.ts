// The logic behind the e-mail and remote-access settings that the bridge tests do not reach: form
// checks, the relay's status mapping, the reply envelope and a refused relay connection.
import assert from "node:assert/strict";
import { test } from "node:test";
import { emptyAccountForm, inboxCheckRequest, portOf, saveInput, senderList } from "../src/email/accounts";
import { ENDED_UNPAIRED_KEEP, phoneMessage, RemoteAccess, replyEnvelope } from "../src/remote/access";
import { scriptedTransport } from "./support/fake";

test("account form: ports are checked, server fields go only with the other provider", () => {
  for (const [text, want] of [
    ["", null],
    [" 993 ", 993],
    ["65535", 65535],
  ] as const)
    assert.equal(portOf("Port", text), want);
  for (const bad of ["0", "65536", "99.5", "imap"])
    assert.throws(() => portOf("The incoming port", bad), {
      message: "The incoming port must be a whole number from 1 to 65535.",
    });
  const other = saveInput({
    ...emptyAccountForm(),
    address: " zoë@example.org ",
    password: "pw",
    incomingHost: "imap.example.org",
    incomingPort: "143",
    incomingSecurity: "start_tls",
  });
  assert.deepEqual(
    [other.address, other.incomingHost, other.incomingPort, other.incomingSecurity, other.outgoingHost],
    ["zoë@example.org", "imap.example.org", 143, "start_tls", null],
  );
  const google = saveInput({
    ...emptyAccountForm(),
    provider: "google",
    address: "a@gmail.com",
    password: "pw",
    incomingHost: "ignored",
  });
  assert.equal("incomingHost" in google, false);
  assert.deepEqual(senderList("a@x.org, @Y.org\n\n b@z.org "), ["a@x.org", "@Y.org", "b@z.org"]);
  assert.equal(inboxCheckRequest("acc", null).cursor, undefined);
  assert.equal(inboxCheckRequest("acc", "c1").cursor, "c1");
});

test("relay events: an unknown status reads as an error, phones are replaced, messages kept in order", () => {
  const remote = new RemoteAccess(scriptedTransport(() => null));
  remote.onRelayEvent({ event: "status", status: "connected", error: null });
  assert.deepEqual(remote.relay.value, { status: "connected", error: null });
  remote.onRelayEvent({ event: "status", status: "bogus", error: "Ünknown" });
  assert.deepEqual(remote.relay.value, { status: "error", error: "Ünknown" });
  remote.onRelayEvent({
    event: "mobile-devices-changed",
    mobileDevices: [{ id: "p", name: "Pixel", status: "active", createdAt: "x" }],
  });
  assert.deepEqual(
    remote.phones.value.map((p) => p.id),
    ["p"],
  );
  for (const text of ["eins", "zwei"])
    remote.onRelayEvent({
      event: "message",
      message: {
        id: text,
        type: "chat.message",
        requestId: `r-${text}`,
        source: { role: "mobile", deviceId: "p" },
        payload: { text },
      },
    });
  assert.deepEqual(
    remote.phoneMessages.value.map((m) => [m.text, m.requestId, m.deviceId]),
    [
      ["eins", "r-eins", "p"],
      ["zwei", "r-zwei", "p"],
    ],
  );
});

test("the reply goes to the phone that asked, answering its request; a message without text shows its payload", () => {
  const m = phoneMessage({
    id: "m1",
    type: "chat.message",
    requestId: "req-7",
    source: { role: "mobile", deviceId: "phone-1" },
    payload: { text: "Hallo" },
  });
  const reply = replyEnvelope(m, "Grüß dich", "desk-1", 5);
  assert.deepEqual(
    [reply.type, reply.requestId, reply.target, reply.source, reply.payload, reply.ts],
    [
      "chat.reply",
      "req-7",
      { role: "mobile", deviceId: "phone-1" },
      { role: "desktop", deviceId: "desk-1" },
      { text: "Grüß dich" },
      5,
    ],
  );
  assert.equal(phoneMessage({ type: "x", payload: { n: 1 } }).text, '{"n":1}');
});

test("connecting the relay asks for every field before it calls the back-end", async () => {
  const calls: string[] = [];
  const remote = new RemoteAccess(scriptedTransport((cmd) => void calls.push(cmd)));
  const keys = async () => ({ publicKey: "p", privateKey: "k" });
  const full = { serverUrl: "https://relay.example/", token: "t", deviceId: "d", name: "" };
  for (const [form, message] of [
    [{ ...full, serverUrl: " " }, "Enter the relay service address."],
    [{ ...full, token: "" }, "Enter the relay access token."],
    [{ ...full, deviceId: "" }, "Enter this computer's device id."],
  ] as const)
    await assert.rejects(remote.connectRelay(form, keys), { message });
  assert.deepEqual(
    calls.filter((c) => c.startsWith("remote_")),
    [],
  );
});

test("host connections that ended unpaired: only the latest are kept on screen, paired and open ones stay", async () => {
  const remote = new RemoteAccess(scriptedTransport(() => null));
  remote.hostCode.value = "ABCD-EFGH";
  remote.onHostConnected(1, "127.0.0.9:4000");
  await remote.onHostMessage(1, JSON.stringify({ type: "veldra-fenn.pair", code: "abcd-efgh" }));
  remote.onHostConnected(2, "127.0.0.9:4001");
  for (let id = 3; id < 3 + 25; id++) {
    remote.onHostConnected(id, `127.0.0.2:${id}`);
    await remote.onHostMessage(id, "Grüße ✗");
    await remote.hostClose(id);
  }
  await remote.hostClose(1);
  const shown = remote.hostConnections.value;
  assert.deepEqual(
    shown.map((c) => [c.id, c.paired, c.closed]),
    [
      [1, true, true],
      [2, false, false],
      ...Array.from({ length: ENDED_UNPAIRED_KEEP }, (_, n) => [18 + n, false, true]),
    ],
  );
});
