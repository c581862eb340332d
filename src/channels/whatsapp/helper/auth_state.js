'use strict';
// The client library's authentication state (its credentials and its key store) served by the
// application's session store over the pipe. Nothing is kept on disk here: every read asks the
// store, every change is written to it at once.
//
// Credentials <-> the store's device record, field by field:
//   me.id -> phone_jid, me.lid -> lid, registrationId -> registration_id,
//   noiseKey / signedIdentityKey / signedPreKey.keyPair -> the three key pairs,
//   signedPreKey.keyId / .signature -> signed_pre_key_id / signed_pre_key_signature,
//   advSecretKey (base64) -> adv_secret_key, account -> account (protocol-buffer form),
//   me.name -> push_name, nextPreKeyId -> value_12, firstUnuploadedPreKeyId -> value_13,
//   accountSyncCounter -> value_14, lastAccountSyncTimestamp -> value_15, routingInfo -> value_16,
//   lastPropHash -> value_17, registered and accountSettings.unarchiveChats -> value_18 bits 0, 1.
//   signalIdentities -> the Signal face's identity keys under the JID; myAppStateKeyId -> the
//   latest app-state sync key id (the app-state face keeps it with every key written).
// Not kept, none of them needed to resume a session: the pairing-code key pair and code (only
// alive while a code pairing runs; the channel pairs by QR), processedHistoryMessages and
// accountSettings.defaultDisappearingMode (the history and app state sync deliver them again),
// platform and me.notify / verifiedName (never read by the library).
//
// Key store types -> store faces:
//   session -> session records, pre-key -> prekey records (64 bytes: private, public),
//   sender-key -> sender-key records, sender-key-memory -> the sender-key recipients of a group,
//   app-state-sync-key -> sync keys, app-state-sync-version -> collection versions.
const { proto, BufferJSON, initAuthCreds, generateSignalPubKey } = require('@whiskeysockets/baileys');

const b64 = (bytes) => Buffer.from(bytes).toString('base64');
const unb64 = (text) => Buffer.from(text, 'base64');

// A JID text as the store's five-part record; texts outside the library's own form
// (user[_agent][:device]@server) are kept whole in `user` with an empty server.
const JID_FORM = /^([^@:_]*)(?:_(\d{1,3}))?(?::(\d{1,5}))?@([^@]*)$/;
function jidRecord(text) {
  const m = JID_FORM.exec(text);
  const agent = m && m[2] !== undefined ? Number(m[2]) : 0;
  const device = m && m[3] !== undefined ? Number(m[3]) : 0;
  const canonical = m && agent <= 255 && device <= 65535 && m[4] !== '' && jidText({ user: m[1], server: m[4], agent, device }) === text;
  if (!canonical) return { user: text, server: '', agent: 0, device: 0, integrator: 0 };
  return { user: m[1], server: m[4], agent, device, integrator: 0 };
}
function jidText(j) {
  if (j.server === '') return j.user;
  return `${j.user}${j.agent ? `_${j.agent}` : ''}${j.device ? `:${j.device}` : ''}@${j.server}`;
}

const keyPair = (pair) => ({ private: b64(pair.private), public: b64(pair.public) });
const fromKeyPair = (pair) => ({ private: unb64(pair.private), public: unb64(pair.public) });

function credsToDevice(creds) {
  const flags = (creds.registered ? 1 : 0) | (creds.accountSettings && creds.accountSettings.unarchiveChats ? 2 : 0);
  return {
    phone_jid: creds.me && creds.me.id ? jidRecord(creds.me.id) : null,
    lid: creds.me && creds.me.lid ? jidRecord(creds.me.lid) : null,
    registration_id: creds.registrationId,
    noise_key: keyPair(creds.noiseKey),
    identity_key: keyPair(creds.signedIdentityKey),
    signed_pre_key: keyPair(creds.signedPreKey.keyPair),
    signed_pre_key_id: creds.signedPreKey.keyId,
    signed_pre_key_signature: b64(creds.signedPreKey.signature),
    adv_secret_key: b64(unb64(creds.advSecretKey)),
    account: creds.account ? b64(proto.ADVSignedDeviceIdentity.encode(creds.account).finish()) : null,
    push_name: (creds.me && creds.me.name) || '',
    value_12: creds.nextPreKeyId,
    value_13: creds.firstUnuploadedPreKeyId,
    value_14: creds.accountSyncCounter || 0,
    value_15: creds.lastAccountSyncTimestamp || 0,
    value_16: creds.routingInfo ? b64(creds.routingInfo) : null,
    value_17: creds.lastPropHash === undefined ? null : creds.lastPropHash,
    value_18: flags,
  };
}

function deviceToCreds(d, extra) {
  const creds = initAuthCreds();  // fresh pairing-code key pair; every stored field replaces its own
  Object.assign(creds, {
    noiseKey: fromKeyPair(d.noise_key),
    signedIdentityKey: fromKeyPair(d.identity_key),
    signedPreKey: { keyPair: fromKeyPair(d.signed_pre_key), signature: unb64(d.signed_pre_key_signature), keyId: d.signed_pre_key_id },
    registrationId: d.registration_id,
    advSecretKey: d.adv_secret_key,
    nextPreKeyId: d.value_12,
    firstUnuploadedPreKeyId: d.value_13,
    accountSyncCounter: d.value_14,
    accountSettings: { unarchiveChats: (d.value_18 & 2) !== 0 },
    registered: (d.value_18 & 1) !== 0,
  });
  if (d.value_15) creds.lastAccountSyncTimestamp = d.value_15;
  if (d.value_16 !== null) creds.routingInfo = unb64(d.value_16);
  if (d.value_17 !== null) creds.lastPropHash = d.value_17;
  if (d.account !== null) creds.account = proto.ADVSignedDeviceIdentity.decode(unb64(d.account));
  if (d.phone_jid) {
    creds.me = { id: jidText(d.phone_jid) };
    if (d.lid) creds.me.lid = jidText(d.lid);
    if (d.push_name) creds.me.name = d.push_name;
  }
  if (extra.identity && creds.me) {
    creds.signalIdentities = [{ identifier: { name: creds.me.id, deviceId: 0 }, identifierKey: generateSignalPubKey(unb64(extra.identity)) }];
  }
  if (extra.latestSyncKeyId) creds.myAppStateKeyId = extra.latestSyncKeyId;
  return creds;
}

const json = (value) => b64(Buffer.from(JSON.stringify(value, BufferJSON.replacer)));
const unjson = (text) => JSON.parse(unb64(text).toString(), BufferJSON.reviver);
const EMPTY_HASH = b64(Buffer.alloc(128));

// One reader and writer per key type: get(id) -> value | undefined, set(id, value | null).
function keyFaces(store, creds) {
  return {
    session: {
      get: async (id) => { const r = await store('read_session_record', { address: id }); return r === null ? undefined : unjson(r); },
      set: (id, v) => v === null ? store('erase_session_record', { address: id }) : store('write_session_record', { address: id, record: json(v) }),
    },
    'pre-key': {
      get: async (id) => {
        const r = await store('read_prekey_record', { id: Number(id) });
        if (r === null) return undefined;
        const bytes = unb64(r);
        return { private: bytes.subarray(0, 32), public: bytes.subarray(32) };
      },
      set: (id, v) => v === null ? store('erase_prekey_record', { id: Number(id) })
        : store('write_prekey_record', { id: Number(id), record: b64(Buffer.concat([Buffer.from(v.private), Buffer.from(v.public)])), uploaded: Number(id) < creds().firstUnuploadedPreKeyId }),
    },
    'sender-key': {
      get: async (id) => { const r = await store('read_sender_key_record', { name: id }); return r === null ? undefined : unjson(r); },
      set: (id, v) => v === null ? store('erase_sender_key_record', { name: id }) : store('write_sender_key_record', { name: id, record: json(v) }),
    },
    'sender-key-memory': {
      get: async (id) => {
        const list = await store('read_sender_key_recipients', { group: id });
        return list.length ? Object.fromEntries(list.map((j) => [jidText(j), true])) : undefined;
      },
      // The library writes the whole map; the store adds without duplicates, so a map that lost an
      // entry is written anew.
      set: async (id, v) => {
        if (v === null) return store('clear_sender_key_recipients', { group: id });
        const wanted = Object.keys(v).filter((k) => v[k]);
        let held = (await store('read_sender_key_recipients', { group: id })).map(jidText);
        if (!held.every((j) => wanted.includes(j))) {
          await store('clear_sender_key_recipients', { group: id });
          held = [];
        }
        const added = wanted.filter((j) => !held.includes(j));
        if (added.length) await store('add_sender_key_recipients', { group: id, devices: added.map(jidRecord) });
      },
    },
    'app-state-sync-key': {
      get: async (id) => {
        const r = await store('read_sync_key', { id: b64(unb64(id)) });
        if (r === null) return undefined;
        return proto.Message.AppStateSyncKeyData.fromObject({
          keyData: unb64(r.key_data),
          fingerprint: r.fingerprint === '' ? undefined : proto.Message.AppStateSyncKeyFingerprint.decode(unb64(r.fingerprint)),
          timestamp: r.timestamp,
        });
      },
      set: async (id, v) => {
        if (v === null) return;  // the store keeps sync keys; the library never drops one
        const fp = v.fingerprint ? b64(proto.Message.AppStateSyncKeyFingerprint.encode(v.fingerprint).finish()) : '';
        await store('write_sync_key', { id: b64(unb64(id)), record: { key_data: b64(v.keyData || Buffer.alloc(0)), fingerprint: fp, timestamp: Number(v.timestamp || 0) } });
      },
    },
    'app-state-sync-version': {
      get: async (id) => {
        const r = await store('read_collection_version', { name: id });
        if (r.version === 0 && r.hash === EMPTY_HASH && Object.keys(r.index).length === 0) return undefined;
        const indexValueMap = {};
        for (const [k, mac] of Object.entries(r.index)) indexValueMap[k] = { valueMac: unb64(mac) };
        return { version: r.version, hash: unb64(r.hash), indexValueMap };
      },
      set: (id, v) => {
        const index = {};
        if (v) for (const [k, { valueMac }] of Object.entries(v.indexValueMap)) index[k] = b64(valueMac);
        return store('write_collection_version', { name: id, version: v ? { version: v.version, hash: b64(v.hash), index } : { version: 0, hash: EMPTY_HASH, index } });
      },
    },
  };
}

// Builds the state as the library builds a device: an existing record is loaded; without one a
// fresh record from the library's own constructor is handed to the store, which keeps whichever
// record it has.
async function loadAuthState(store) {
  let device;
  try {
    if (!(await store('device_exists', {}))) await store('create_device', { device: credsToDevice(initAuthCreds()) });
    device = await store('read_device', {});
    if (device === null) throw new Error('the store holds no device record after creating one');
  } catch (e) {
    throw new Error(`Failed to create persistence manager: ${e.message}`);
  }
  const extra = {};
  if (device.phone_jid) extra.identity = await store('read_identity_key', { address: jidText(device.phone_jid) });
  const latest = await store('read_latest_sync_key_id', {});
  if (latest !== null) extra.latestSyncKeyId = latest;
  const state = { creds: deviceToCreds(device, extra) };
  const faces = keyFaces(store, () => state.creds);
  state.keys = {
    get: async (type, ids) => {
      const face = faces[type];
      const out = {};
      if (!face) return out;
      for (const id of ids) {
        const value = await face.get(id);
        if (value !== undefined) out[id] = value;
      }
      return out;
    },
    set: async (data) => {
      for (const type of Object.keys(data)) {
        const face = faces[type];
        if (!face) continue;
        for (const [id, value] of Object.entries(data[type])) await face.set(id, value === undefined ? null : value);
      }
    },
  };
  // Writes the credentials as they are now: the device record, and the newest Signal identity
  // when it changed.
  let savedIdentity = extra.identity && device.phone_jid ? `${jidText(device.phone_jid)} ${extra.identity}` : '';
  state.save = async () => {
    const creds = state.creds;
    await store('write_device', { device: credsToDevice(creds) });
    const identity = creds.signalIdentities && creds.signalIdentities[creds.signalIdentities.length - 1];
    if (!identity) return;
    const raw = Buffer.from(identity.identifierKey);
    const key = b64(raw.length === 33 ? raw.subarray(1) : raw);
    if (`${identity.identifier.name} ${key}` === savedIdentity) return;
    await store('write_identity_key', { address: identity.identifier.name, key });
    savedIdentity = `${identity.identifier.name} ${key}`;
  };
  return state;
}

module.exports = { loadAuthState, jidRecord, jidText, credsToDevice };
