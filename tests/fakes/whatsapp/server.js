// A loopback stand-in for the WhatsApp multi-device service, for the helper's client library:
// the Noise XX handshake (with a certificate whose issuer serial is the one the library expects),
// the binary nodes, QR pairing and log-in.
//
//   node server.js <helper dir>      prints "PORT <n>", then one line per client frame it saw
//
// Commands on standard input, one per line:
//   scan <qr code>    the "phone" scans the QR: pair-success for the account 15550001, signed with
//                     an account key of its own, then the restart the service asks for after pairing
//   keys              the phone shares its app-state sync key with the linked device
//   say <text>        the phone writes <text> into the account's own chat: a Signal message to the
//                     linked device, built on the prekeys the device uploaded at its first log-in
//   logout            ends the logged-in connection with the log-out failure of the service
// Every iq the client sends is answered with an empty result (the prekey count query with 0 until
// the device uploaded its prekeys, 50 after). Ends with the test that started it.
const path = require('path');
const readline = require('readline');
const helperDir = process.argv[2];
const need = (name) => require(path.join(helperDir, 'node_modules', name));
const { WebSocketServer } = need('ws');
const b = need('@whiskeysockets/baileys');
const { Curve, proto, sha256, hkdf, aesEncryptGCM, aesDecryptGCM, hmacSign, encodeBinaryNode, decodeBinaryNode, NOISE_MODE } = b;
const { generateSignalPubKey, writeRandomPadMax16, unpadRandomMax16 } = b;
const libsignal = need('libsignal');

const ACCOUNT_USER = '15550001';
const ACCOUNT_LID = '9876';
const serverStatic = Curve.generateKeyPair();
const accountKey = Curve.generateKeyPair();
let current = null;  // the newest connection
const deviceId = 7;
let bundle = null;  // the linked device's uploaded prekeys
let said = 0;

// The account's phone as a Signal party of its own.
const phone = { identity: Curve.generateKeyPair(), sessions: {} };
const phoneStore = {
  getOurIdentity: () => ({ privKey: Buffer.from(phone.identity.private), pubKey: generateSignalPubKey(phone.identity.public) }),
  getOurRegistrationId: () => 4321,
  isTrustedIdentity: () => true,
  loadSession: async (id) => (phone.sessions[id] ? libsignal.SessionRecord.deserialize(phone.sessions[id]) : undefined),
  storeSession: async (id, record) => { phone.sessions[id] = record.serialize(); },
};

const childOf = (node, tag) => (Array.isArray(node.content) ? node.content.find((c) => c.tag === tag) : undefined);

function readBundle(node) {
  const key = (n) => ({ keyId: Buffer.from(childOf(n, 'id').content).readUIntBE(0, 3), publicKey: generateSignalPubKey(Buffer.from(childOf(n, 'value').content)) });
  const skey = childOf(node, 'skey');
  return {
    registrationId: Buffer.from(childOf(node, 'registration').content).readUInt32BE(0),
    identityKey: generateSignalPubKey(Buffer.from(childOf(node, 'identity').content)),
    signedPreKey: { ...key(skey), signature: Buffer.from(childOf(skey, 'signature').content) },
    preKey: key(childOf(childOf(node, 'list'), 'key')),
  };
}

async function phoneMessage(message) {
  const address = new libsignal.ProtocolAddress(ACCOUNT_USER, deviceId);
  if (!phone.sessions[address.toString()]) await new libsignal.SessionBuilder(phoneStore, address).initOutgoing(bundle);
  const plain = writeRandomPadMax16(Buffer.from(proto.Message.encode(message).finish()));
  const { type, body } = await new libsignal.SessionCipher(phoneStore, address).encrypt(plain);
  said += 1;
  const own = `${ACCOUNT_USER}@s.whatsapp.net`;
  return { tag: 'message', attrs: { from: own, recipient: own, id: `PHONE${said}`, t: `${Math.floor(Date.now() / 1000)}`, type: 'text', notify: 'Zoë' },
    content: [{ tag: 'enc', attrs: { v: '2', type: type === 3 ? 'pkmsg' : 'msg' }, content: Buffer.from(body, 'binary') }] };
}

function iv(counter) {
  const out = Buffer.alloc(12);
  out.writeUInt32BE(counter, 8);
  return out;
}

// The responder's side of the library's Noise XX pattern.
function makeNoise(clientEphemeral) {
  const mode = Buffer.from(NOISE_MODE || 'Noise_XX_25519_AESGCM_SHA256\0\0\0\0');
  let hash = mode.length === 32 ? mode : sha256(mode);
  let salt = hash, key = hash, counter = 0, finished = false, encKey, decKey, readCounter = 0, writeCounter = 0;
  const mix = (h) => { if (!finished) hash = sha256(Buffer.concat([hash, h])); };
  const mixIntoKey = async (data) => {
    const out = await hkdf(Buffer.from(data), 64, { salt, info: '' });
    salt = out.slice(0, 32); key = out.slice(32); counter = 0;
  };
  const enc = (plain) => { const c = aesEncryptGCM(plain, key, iv(counter++), hash); mix(c); return c; };
  const dec = (cipher) => { const p = aesDecryptGCM(cipher, key, iv(counter++), hash); mix(cipher); return p; };
  mix(Buffer.from([87, 65, 6, 2]));
  mix(clientEphemeral);
  return {
    async hello(ephemeral, certificate) {
      mix(ephemeral.public);
      await mixIntoKey(Curve.sharedKey(ephemeral.private, clientEphemeral));
      const st = enc(serverStatic.public);
      await mixIntoKey(Curve.sharedKey(serverStatic.private, clientEphemeral));
      const payload = enc(certificate);
      return { ephemeral: ephemeral.public, static: st, payload };
    },
    async finish(ephemeral, clientFinish) {
      const noisePub = dec(clientFinish.static);
      await mixIntoKey(Curve.sharedKey(ephemeral.private, noisePub));
      const payload = dec(clientFinish.payload);
      const out = await hkdf(Buffer.alloc(0), 64, { salt, info: '' });
      decKey = out.slice(0, 32); encKey = out.slice(32); finished = true;
      return { noisePub, payload };
    },
    seal: (plain) => aesEncryptGCM(plain, encKey, iv(writeCounter++), Buffer.alloc(0)),
    open: (cipher) => aesDecryptGCM(cipher, decKey, iv(readCounter++), Buffer.alloc(0)),
  };
}

function certificate() {
  const details = proto.CertChain.NoiseCertificate.Details.encode({ serial: 1, issuerSerial: 0, key: serverStatic.public }).finish();
  const leaf = proto.CertChain.NoiseCertificate.Details.encode({ serial: 2, issuerSerial: 1, key: serverStatic.public }).finish();
  return proto.CertChain.encode({ intermediate: { details, signature: Buffer.alloc(64) }, leaf: { details: leaf, signature: Buffer.alloc(64) } }).finish();
}

function frame(data) {
  const out = Buffer.alloc(3 + data.length);
  out.writeUInt8(data.length >> 16, 0);
  out.writeUInt16BE(data.length & 0xffff, 1);
  data.copy ? data.copy(out, 3) : out.set(data, 3);
  return out;
}

function handle(ws) {
  const ephemeral = Curve.generateKeyPair();
  let noise = null, inBytes = Buffer.alloc(0), introSeen = false, stage = 'hello';
  let repeat = null;
  const conn = {
    send(node) { ws.send(frame(noise.seal(encodeBinaryNode(node)))); },
    // The client takes its new keys a moment after the handshake and passes over a frame that comes
    // sooner, so the first frame is sent again, byte for byte, until the client answers.
    sendFirst(node) {
      const bytes = frame(noise.seal(encodeBinaryNode(node)));
      ws.send(bytes);
      let left = 20;
      repeat = setInterval(() => { if (--left <= 0) clearInterval(repeat); else ws.send(bytes); }, 500);
    },
    close() { ws.close(); },
  };
  ws.on('close', () => clearInterval(repeat));
  current = conn;
  const report = (text) => process.stdout.write(`${text}\n`);
  async function onFrame(data) {
    if (stage === 'hello') {
      const { clientHello } = proto.HandshakeMessage.decode(data);
      noise = makeNoise(clientHello.ephemeral);
      const serverHello = await noise.hello(ephemeral, certificate());
      ws.send(frame(proto.HandshakeMessage.encode({ serverHello }).finish()));
      stage = 'finish';
      return;
    }
    if (stage === 'finish') {
      const { clientFinish } = proto.HandshakeMessage.decode(data);
      const { payload } = await noise.finish(ephemeral, clientFinish);
      const client = proto.ClientPayload.decode(payload);
      stage = 'nodes';
      if (!client.devicePairingData) {
        report('FRAME login');
        conn.sendFirst({ tag: 'success', attrs: { t: `${Math.floor(Date.now() / 1000)}`, lid: `${ACCOUNT_LID}:${deviceId}@lid` } });
      } else {
        report('FRAME register');
        conn.sendFirst({ tag: 'iq', attrs: { from: 's.whatsapp.net', type: 'set', id: 'pair-1' }, content: [
          { tag: 'pair-device', attrs: {}, content: [1, 2, 3].map((n) => ({ tag: 'ref', attrs: {}, content: Buffer.from(`ref-${n}`) })) },
        ] });
      }
      return;
    }
    clearInterval(repeat);
    const node = await decodeBinaryNode(noise.open(data));
    const first = Array.isArray(node.content) && node.content[0] ? node.content[0].tag : '';
    report(`FRAME ${node.tag} ${node.attrs.type || ''} ${first}`.trimEnd());
    if (node.tag === 'iq' && first === 'pair-device-sign') {
      conn.send({ tag: 'stream:error', attrs: { code: '515' } });
      return;
    }
    if (node.tag === 'iq' && node.attrs.xmlns === 'encrypt' && node.attrs.type === 'set' && childOf(node, 'list')) bundle = readBundle(node);
    if (node.tag === 'message') await phoneReads(node);
    if (node.tag === 'iq' && (node.attrs.type === 'get' || node.attrs.type === 'set')) {
      const content = first === 'count' ? [{ tag: 'count', attrs: { value: bundle ? '50' : '0' } }] : undefined;
      conn.send({ tag: 'iq', attrs: { from: 's.whatsapp.net', type: 'result', id: node.attrs.id }, content });
      // Once the device is active: nothing was kept for it while it was away.
      if (first === 'active') conn.send({ tag: 'ib', attrs: {}, content: [{ tag: 'offline', attrs: { count: '0' } }] });
    }
  }
  let queue = Promise.resolve();
  ws.on('message', (data) => {
    inBytes = Buffer.concat([inBytes, Buffer.from(data)]);
    if (!introSeen) {
      if (inBytes.length < 4) return;
      inBytes = inBytes.subarray(4);
      introSeen = true;
    }
    while (inBytes.length >= 3) {
      const size = (inBytes.readUInt8(0) << 16) | inBytes.readUInt16BE(1);
      if (inBytes.length < size + 3) break;
      const f = inBytes.subarray(3, size + 3);
      inBytes = inBytes.subarray(size + 3);
      queue = queue.then(() => onFrame(f)).catch((e) => { report(`ERROR ${e.message}`); ws.close(); });
    }
  });
}

// A message the linked device sent: the phone's copy is decrypted and reported as
// "PHONE GOT <text>"; copies for other devices are not looked at.
async function phoneReads(node) {
  const own = `${ACCOUNT_USER}@s.whatsapp.net`;
  const to = (childOf(node, 'participants')?.content || []).find((t) => t.attrs.jid === own);
  const enc = to && childOf(to, 'enc');
  if (!enc) return;
  const cipher = new libsignal.SessionCipher(phoneStore, new libsignal.ProtocolAddress(ACCOUNT_USER, deviceId));
  const body = Buffer.from(enc.content);
  const plain = enc.attrs.type === 'pkmsg' ? await cipher.decryptPreKeyWhisperMessage(body) : await cipher.decryptWhisperMessage(body);
  const message = proto.Message.decode(unpadRandomMax16(plain));
  const inner = (message.deviceSentMessage && message.deviceSentMessage.message) || message;
  process.stdout.write(`PHONE GOT ${inner.conversation || (inner.extendedTextMessage && inner.extendedTextMessage.text) || ''}\n`);
}

// The app-state sync key the phone shares with a new device (id "key-1").
function appStateKeyShare() {
  return { protocolMessage: { type: proto.Message.ProtocolMessage.Type.APP_STATE_SYNC_KEY_SHARE, appStateSyncKeyShare: { keys: [{
    keyId: { keyId: Buffer.from('key-1') },
    keyData: { keyData: Buffer.alloc(32, 7), fingerprint: { rawId: 1, currentIndex: 0, deviceIndexes: [0] }, timestamp: 1700000000 },
  }] } } };
}

// The phone's side of QR pairing: the device identity the account signs for the scanned device.
function pairSuccess(qr) {
  const [, , identityB64, advB64] = qr.split(',');
  const identity = Buffer.from(identityB64, 'base64');
  const deviceDetails = proto.ADVDeviceIdentity.encode({ rawId: 1, timestamp: Math.floor(Date.now() / 1000), keyIndex: 1 }).finish();
  const accountSignature = Curve.sign(accountKey.private, Buffer.concat([Buffer.from([6, 0]), deviceDetails, identity]));
  const details = proto.ADVSignedDeviceIdentity.encode({ details: deviceDetails, accountSignatureKey: accountKey.public, accountSignature }).finish();
  const hmac = hmacSign(details, Buffer.from(advB64, 'base64'));
  return { tag: 'iq', attrs: { from: 's.whatsapp.net', type: 'set', id: 'pair-2' }, content: [
    { tag: 'pair-success', attrs: {}, content: [
      { tag: 'device-identity', attrs: {}, content: proto.ADVSignedDeviceIdentityHMAC.encode({ details, hmac }).finish() },
      { tag: 'platform', attrs: { name: 'android' } },
      { tag: 'device', attrs: { jid: `${ACCOUNT_USER}:${deviceId}@s.whatsapp.net` } },
    ] },
  ] };
}

readline.createInterface({ input: process.stdin }).on('line', async (line) => {
  const [command, ...rest] = line.trim().split(' ');
  if (!current) return;
  if (command === 'scan') current.send(pairSuccess(rest.join(' ')));
  if (command === 'say') current.send(await phoneMessage({ conversation: rest.join(' ') }));
  if (command === 'keys') current.send(await phoneMessage(appStateKeyShare()));
  if (command === 'logout') current.send({ tag: 'failure', attrs: { reason: '401' } });
});

const server = new WebSocketServer({ host: '127.0.0.1', port: 0 });
server.on('connection', handle);
server.on('listening', () => process.stdout.write(`PORT ${server.address().port}\n`));

// Ends with the test that started it (a crashed test leaves no orphan).
const parent = process.ppid;
setInterval(() => {
  if (process.ppid !== parent) process.exit(0);
}, 500).unref();
