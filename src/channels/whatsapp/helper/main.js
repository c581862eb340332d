'use strict';
// The WhatsApp helper: hosts the multi-device client library for one channel and speaks
// newline-delimited JSON on standard input and output with the application.
//
//   application -> helper  {"id":1,"method":"build","params":{}}       requests
//   helper -> application  {"id":1,"result":{}} | {"id":1,"error":"..."} their replies
//                          (a send that never left: {"id":1,"error":"...","kind":"unreached"})
//   helper -> application  {"call":7,"op":"read_session_record","args":{"address":"..."}}
//   application -> helper  {"call":7,"result":...} | {"call":7,"error":"..."}   store calls
//   helper -> application  {"event":"qr","code":"..."}                  client events
//   helper -> application  {"log":"info","msg":"..."}                   the library's log
//
// Requests: build (load the session from the store), start {url?} (run the client: connect,
// pair or log in, reconnect), flush (write the credentials), send_text {jid, text} -> {id}, stop.
// With --diagnostics also the Signal and key-store calls the key-exchange tests drive.
// Bytes travel as base64. The helper ends when its input ends or its parent is gone.
const readline = require('readline');
console.log = console.info = console.debug = console.error;  // standard output carries the protocol only

const baileys = require('@whiskeysockets/baileys');
const { loadAuthState } = require('./auth_state');

const makeWASocket = baileys.default;
const { DisconnectReason, extractMessageContent, jidNormalizedUser, DEFAULT_CONNECTION_CONFIG } = baileys;
const diagnostics = process.argv.includes('--diagnostics');

function send(message) {
  process.stdout.write(`${JSON.stringify(message)}\n`);
}

// ---- the library's logging: message texts and error messages only, never the objects beside
// them (they can hold keys, nodes and session data) ----

const LEVELS = { trace: 10, debug: 20, info: 30, warn: 40, error: 50, fatal: 60 };
function makeLogger(level) {
  const logger = { level };
  for (const [name, value] of Object.entries(LEVELS)) {
    logger[name] = (first, second) => {
      if (value < LEVELS[logger.level]) return;
      let msg = typeof first === 'string' ? first : typeof second === 'string' ? second : '';
      const err = first instanceof Error ? first : first && (first.err instanceof Error ? first.err : first.error instanceof Error ? first.error : null);
      if (err) msg = msg ? `${msg}: ${err.message}` : err.message;
      if (msg) send({ log: name === 'fatal' ? 'error' : name === 'trace' ? 'debug' : name, msg });
    };
  }
  logger.child = () => logger;
  return logger;
}
const logger = makeLogger(process.env.VF_WHATSAPP_LOG_LEVEL in LEVELS ? process.env.VF_WHATSAPP_LOG_LEVEL : 'info');

// ---- store calls ----

let nextCall = 1;
const pendingCalls = new Map();
function store(op, args) {
  const call = nextCall++;
  return new Promise((resolve, reject) => {
    pendingCalls.set(call, { resolve, reject });
    send({ call, op, args });
  });
}

// ---- the client ----

let state = null;
let sock = null;
let open = false;
let stopping = false;
let reconnectTimer = null;
let retries = 0;
let saving = Promise.resolve();

function save() {
  const next = saving.then(() => state.save());
  saving = next.catch((e) => logger.warn(`failed to save the credentials: ${e.message}`));
  return next;
}

function reasonText(error) {
  if (!error) return 'connection closed';
  const code = error.output && error.output.statusCode;
  return code ? `${error.message} (${code})` : error.message;
}

function connect(url) {
  const config = { auth: state, logger, printQRInTerminal: false, markOnlineOnConnect: false, syncFullHistory: false };
  if (url) config.waWebSocketUrl = url;
  const socket = makeWASocket(config);
  sock = socket;
  socket.ev.on('creds.update', () => { save(); });
  socket.ev.on('connection.update', (update) => {
    if (socket !== sock) return;
    // Once the messages kept while away are handled, a device without the app-state key (a new
    // one, right after its pairing) would have the library hold every later message event back
    // until an app-state sync that may never run in this connection (it runs only after a history
    // sync, not when the phone shares the key by itself). The library's listener has just started
    // that hold; it is undone here, so messages reach the application at once.
    if (update.receivedPendingNotifications && !state.creds.myAppStateKeyId && socket.ev.isBuffering()) {
      socket.ev.flush();
    }
    if (update.qr) send({ event: 'qr', code: update.qr });
    if (update.connection === 'open') {
      open = true;
      retries = 0;
      send({ event: 'connected' });
    }
    if (update.connection !== 'close') return;
    // The library drops its own error listeners when it closes; a socket still connecting then
    // reports its abort as an error nobody would catch.
    socket.ws.on('error', () => {});
    open = false;
    sock = null;
    if (stopping) return;
    const error = update.lastDisconnect && update.lastDisconnect.error;
    const code = error && error.output && error.output.statusCode;
    if (code === DisconnectReason.loggedOut) {
      send({ event: 'logged_out' });
      return;  // the user pairs again; no reconnect
    }
    send({ event: 'disconnected', reason: reasonText(error) });
    const delay = code === DisconnectReason.restartRequired ? 0 : Math.min(60000, 2000 * 2 ** Math.min(retries, 5));
    retries += 1;
    reconnectTimer = setTimeout(() => { reconnectTimer = null; if (!stopping) connect(url); }, delay);
  });
  socket.ev.on('messages.upsert', ({ messages }) => {
    for (const m of messages) {
      if (!m.message || !m.key || !m.key.remoteJid) continue;
      const content = extractMessageContent(m.message);
      const text = content ? (content.conversation || (content.extendedTextMessage && content.extendedTextMessage.text) || null) : null;
      const me = state.creds.me;
      const sender = m.key.participant || (m.key.fromMe && me ? jidNormalizedUser(me.id) : m.key.remoteJid);
      // A chat is named by its user JID; the library keeps a send's own target (a device JID when
      // the reply went to the account's own phone number) on the copy it reports back.
      send({ event: 'message', chat: jidNormalizedUser(m.key.remoteJid), sender, push_name: m.pushName || '', from_me: !!m.key.fromMe, id: m.key.id || '', text });
    }
  });
}

async function stop() {
  stopping = true;
  if (reconnectTimer) clearTimeout(reconnectTimer);
  if (sock) sock.end(undefined);
  if (state) await saving;
}

// ---- what the key-exchange tests drive (--diagnostics) ----

const b64 = (bytes) => Buffer.from(bytes).toString('base64');
const unb64 = (text) => Buffer.from(text, 'base64');
let repository = null;
const signal = () => repository || (repository = DEFAULT_CONNECTION_CONFIG.makeSignalRepository(state));

const diagnosticMethods = {
  // The prekey bundle as this device uploads it (one new one-time prekey).
  async signal_bundle() {
    const { update, node } = await baileys.getNextPreKeysNode(state, 1);
    Object.assign(state.creds, update);
    await save();
    const child = (n, tag) => n.content.find((c) => c.tag === tag);
    const keyOf = (n) => ({ keyId: Buffer.from(child(n, 'id').content).readUIntBE(0, 3), publicKey: b64(child(n, 'value').content) });
    const pre = keyOf(child(child(node, 'list'), 'key'));
    const skey = child(node, 'skey');
    return {
      registrationId: state.creds.registrationId,
      identityKey: b64(child(node, 'identity').content),
      signedPreKey: { ...keyOf(skey), signature: b64(child(skey, 'signature').content) },
      preKey: pre,
    };
  },
  async signal_inject({ jid, bundle }) {
    const pub = (k) => baileys.generateSignalPubKey(unb64(k));
    await signal().injectE2ESession({ jid, session: {
      registrationId: bundle.registrationId,
      identityKey: pub(bundle.identityKey),
      signedPreKey: { keyId: bundle.signedPreKey.keyId, publicKey: pub(bundle.signedPreKey.publicKey), signature: unb64(bundle.signedPreKey.signature) },
      preKey: { keyId: bundle.preKey.keyId, publicKey: pub(bundle.preKey.publicKey) },
    } });
    return {};
  },
  async signal_encrypt({ jid, data }) {
    const { type, ciphertext } = await signal().encryptMessage({ jid, data: unb64(data) });
    return { type, ciphertext: b64(ciphertext) };
  },
  async signal_decrypt({ jid, type, ciphertext }) {
    return { data: b64(await signal().decryptMessage({ jid, type, ciphertext: unb64(ciphertext) })) };
  },
  async group_encrypt({ group, me, data }) {
    const r = await signal().encryptGroupMessage({ group, meId: me, data: unb64(data) });
    return { ciphertext: b64(r.ciphertext), distribution: b64(r.senderKeyDistributionMessage) };
  },
  async group_decrypt({ group, author, distribution, ciphertext }) {
    if (distribution) {
      await signal().processSenderKeyDistributionMessage({ authorJid: author, item: { groupId: group, axolotlSenderKeyDistributionMessage: unb64(distribution) } });
    }
    return { data: b64(await signal().decryptGroupMessage({ group, authorJid: author, msg: unb64(ciphertext) })) };
  },
  // The key store as the library sees it, values in the library's JSON form.
  async keys_set({ data }) {
    await state.keys.set(JSON.parse(data, baileys.BufferJSON.reviver));
    return {};
  },
  async keys_get({ type, ids }) {
    return { data: JSON.stringify(await state.keys.get(type, ids), baileys.BufferJSON.replacer) };
  },
  async creds() {
    return { me: state.creds.me || null, myAppStateKeyId: state.creds.myAppStateKeyId || null, nextPreKeyId: state.creds.nextPreKeyId };
  },
};

const methods = {
  async build() {
    if (state) throw new Error('the client is already built');
    state = await loadAuthState(store);
    return {};
  },
  async start(params) {
    if (!state) throw new Error('the client is not built');
    if (sock || stopping) throw new Error('the client is already running');
    connect(params && params.url);
    return {};
  },
  async flush() {
    if (!state) throw new Error('the client is not built');
    await save();
    return {};
  },
  async send_text({ jid, text }) {
    // A send that never left (no open connection) says so, so that it waits without spending a try.
    const unreached = (e) => Object.assign(e, { kind: 'unreached' });
    if (!sock || !open) throw unreached(new Error('not connected'));
    try {
      const sent = await sock.sendMessage(jid, { text });
      return { id: (sent && sent.key && sent.key.id) || '' };
    } catch (e) {
      const code = e && e.output && e.output.statusCode;
      throw code === DisconnectReason.connectionClosed ? unreached(e) : e;
    }
  },
  async stop() {
    await stop();
    return {};
  },
};

async function handleRequest(message) {
  const method = methods[message.method] || (diagnostics && diagnosticMethods[message.method]);
  try {
    if (!method) throw new Error(`unknown method ${message.method}`);
    if (!state && !methods[message.method]) throw new Error('the client is not built');
    send({ id: message.id, result: await method(message.params || {}) });
  } catch (e) {
    const reply = { id: message.id, error: e && e.message ? e.message : String(e) };
    if (e && e.kind) reply.kind = e.kind;
    send(reply);
  }
}

function onLine(line) {
  if (!line.trim()) return;
  let message;
  try {
    message = JSON.parse(line);
  } catch (e) {
    logger.warn('dropped a line that is not JSON');
    return;
  }
  if (message.call !== undefined) {
    const pending = pendingCalls.get(message.call);
    if (!pending) return;
    pendingCalls.delete(message.call);
    if (message.error !== undefined) pending.reject(new Error(message.error));
    else pending.resolve(message.result);
  } else if (message.id !== undefined) {
    handleRequest(message);
  }
}

async function shutdown(code) {
  try {
    await stop();
  } finally {
    process.stdout.write('', () => process.exit(code));
  }
}

readline.createInterface({ input: process.stdin, crlfDelay: Infinity }).on('line', onLine).on('close', () => {
  for (const { reject } of pendingCalls.values()) reject(new Error('the application closed the pipe'));
  pendingCalls.clear();
  shutdown(0);
});

// Never outlives the application: a new parent means the one that started it is gone.
const parent = process.ppid;
setInterval(() => {
  if (process.ppid !== parent) process.exit(0);
}, 500).unref();

process.on('unhandledRejection', (e) => logger.warn(`unhandled rejection: ${e && e.message ? e.message : e}`));
process.on('SIGTERM', () => shutdown(0));
