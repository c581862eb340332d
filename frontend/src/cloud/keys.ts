// The account's key scheme: the root key, its fingerprint, device key pairs and the envelopes
// that carry the root key to a device or behind the recovery key, and the proofs sent to the
// service. Everything runs on the platform's web cryptography; byte strings travel as
// unpadded Base64url.

// Build constants, identical on every device of an account.
export const DEVICE_WRAP_INFO = "veldra-fenn/device-wrap/1";
export const ROOT_PROOF_LABEL = "veldra-fenn/root-key-proof/v1.0";
export const RECOVERY_PROOF_LABEL = "veldra-fenn/device-recovery/v1.0";
export const SYNC_PAYLOAD_INFO = "veldra-fenn/sync/v1.0";
export const RECOVERY_PREFIX = "VFR-";
export const RECOVERY_PREFIX_DEV = "VFRD-";
export const RECOVERY_ITERATIONS = 200_000;

export const ROOT_FINGERPRINT_MISMATCH = "Root key envelope fingerprint does not match the decrypted key.";
export const ACCOUNT_MISMATCH = "Root key envelope does not match this sync account.";

const subtle = () => globalThis.crypto.subtle;
const utf8 = new TextEncoder();

// The web cryptography calls want plain ArrayBuffer-backed views.
function buf(bytes: Uint8Array): Uint8Array<ArrayBuffer> {
  return bytes.buffer instanceof ArrayBuffer && bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength
    ? (bytes as Uint8Array<ArrayBuffer>)
    : new Uint8Array(bytes);
}

export function toB64u(bytes: Uint8Array): string {
  let s = "";
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

export function fromB64u(text: string): Uint8Array<ArrayBuffer> {
  if (!/^[A-Za-z0-9_-]*$/.test(text)) throw new Error("Invalid Base64url text.");
  const std = text.replace(/-/g, "+").replace(/_/g, "/");
  const s = atob(std + "=".repeat((4 - (std.length % 4)) % 4));
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}

export function randomBytes(n: number): Uint8Array<ArrayBuffer> {
  return globalThis.crypto.getRandomValues(new Uint8Array(n));
}

export async function sha256(bytes: Uint8Array): Promise<Uint8Array<ArrayBuffer>> {
  return new Uint8Array(await subtle().digest("SHA-256", buf(bytes)));
}

export async function hmacSha256(key: Uint8Array, data: Uint8Array): Promise<Uint8Array<ArrayBuffer>> {
  const k = await subtle().importKey("raw", buf(key), { name: "HMAC", hash: "SHA-256" }, false, ["sign"]);
  return new Uint8Array(await subtle().sign("HMAC", k, buf(data)));
}

export async function hkdfKey(ikm: Uint8Array, salt: Uint8Array, info: string, usages: KeyUsage[]): Promise<CryptoKey> {
  const base = await subtle().importKey("raw", buf(ikm), "HKDF", false, ["deriveKey"]);
  return subtle().deriveKey(
    { name: "HKDF", hash: "SHA-256", salt: buf(salt), info: utf8.encode(info) },
    base,
    { name: "AES-GCM", length: 256 },
    false,
    usages,
  );
}

export async function aesGcmEncrypt(
  key: CryptoKey,
  iv: Uint8Array,
  plain: Uint8Array,
): Promise<Uint8Array<ArrayBuffer>> {
  return new Uint8Array(await subtle().encrypt({ name: "AES-GCM", iv: buf(iv) }, key, buf(plain)));
}
export async function aesGcmDecrypt(
  key: CryptoKey,
  iv: Uint8Array,
  data: Uint8Array,
): Promise<Uint8Array<ArrayBuffer>> {
  return new Uint8Array(await subtle().decrypt({ name: "AES-GCM", iv: buf(iv) }, key, buf(data)));
}

export function newRootKey(): string {
  return toB64u(randomBytes(32));
}

export async function rootKeyFingerprint(rootKey: string): Promise<string> {
  return toB64u(await sha256(fromB64u(rootKey)));
}

export function newRecoveryKey(devBuild = false): string {
  return (devBuild ? RECOVERY_PREFIX_DEV : RECOVERY_PREFIX) + toB64u(randomBytes(32));
}

// --- device key pairs (X25519) ---

// PKCS #8 wrapping of a raw X25519 private key: the private half cannot be exported raw.
const PKCS8_X25519_PREFIX = new Uint8Array([
  0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x6e, 0x04, 0x22, 0x04, 0x20,
]);

export interface DeviceKeyPair {
  publicKey: string;
  privateKey: string;
}

export async function newDeviceKeyPair(): Promise<DeviceKeyPair> {
  const pair = (await subtle().generateKey({ name: "X25519" }, true, ["deriveBits"])) as CryptoKeyPair;
  const pub = new Uint8Array(await subtle().exportKey("raw", pair.publicKey));
  const pkcs8 = new Uint8Array(await subtle().exportKey("pkcs8", pair.privateKey));
  return { publicKey: toB64u(pub), privateKey: toB64u(pkcs8.subarray(pkcs8.length - 32)) };
}

async function importPrivate(raw: Uint8Array): Promise<CryptoKey> {
  if (raw.length !== 32) throw new Error("The device private key is not a 32-byte X25519 key.");
  const der = new Uint8Array(48);
  der.set(PKCS8_X25519_PREFIX);
  der.set(raw, 16);
  return subtle().importKey("pkcs8", der, { name: "X25519" }, false, ["deriveBits"]);
}

async function importPublic(raw: Uint8Array): Promise<CryptoKey> {
  if (raw.length !== 32) throw new Error("The device public key is not a 32-byte X25519 key.");
  return subtle().importKey("raw", buf(raw), { name: "X25519" }, true, []);
}

async function x25519(priv: CryptoKey, pub: CryptoKey): Promise<Uint8Array<ArrayBuffer>> {
  const bits = new Uint8Array(await subtle().deriveBits({ name: "X25519", public: pub }, priv, 256));
  return bits.subarray(bits.length - 32);
}

// --- envelopes ---

export interface DeviceEnvelope {
  version: 1;
  algorithm: "X25519-HKDF-SHA256-AES-GCM";
  rootKeyFingerprint: string;
  ephemeralPublicKey: string;
  salt: string;
  iv: string;
  ciphertext: string;
}

export interface RecoveryEnvelope {
  version: 1;
  algorithm: "PBKDF2-SHA256-AES-GCM";
  rootKeyFingerprint: string;
  salt: string;
  iv: string;
  iterations: number;
  ciphertext: string;
}

export async function wrapForDevice(rootKey: string, devicePublicKey: string): Promise<string> {
  const eph = (await subtle().generateKey({ name: "X25519" }, true, ["deriveBits"])) as CryptoKeyPair;
  const shared = await x25519(eph.privateKey, await importPublic(fromB64u(devicePublicKey)));
  const salt = randomBytes(32);
  const iv = randomBytes(12);
  const key = await hkdfKey(shared, salt, DEVICE_WRAP_INFO, ["encrypt"]);
  const envelope: DeviceEnvelope = {
    version: 1,
    algorithm: "X25519-HKDF-SHA256-AES-GCM",
    rootKeyFingerprint: await rootKeyFingerprint(rootKey),
    ephemeralPublicKey: toB64u(new Uint8Array(await subtle().exportKey("raw", eph.publicKey))),
    salt: toB64u(salt),
    iv: toB64u(iv),
    ciphertext: toB64u(await aesGcmEncrypt(key, iv, fromB64u(rootKey))),
  };
  return JSON.stringify(envelope);
}

async function checkedRoot(
  rootBytes: Uint8Array,
  envelopeFingerprint: unknown,
  expected?: string | null,
): Promise<string> {
  const rootKey = toB64u(rootBytes);
  const fp = await rootKeyFingerprint(rootKey);
  if (fp !== envelopeFingerprint) throw new Error(ROOT_FINGERPRINT_MISMATCH);
  if (expected && fp !== expected) throw new Error(ACCOUNT_MISMATCH);
  return rootKey;
}

function parseEnvelope<T>(text: string, algorithm: string): T {
  const v = JSON.parse(text) as Record<string, unknown>;
  if (!v || typeof v !== "object" || v.version !== 1 || v.algorithm !== algorithm)
    throw new Error("Unsupported root key envelope.");
  return v as T;
}

export async function unwrapDeviceEnvelope(
  text: string,
  devicePrivateKey: string,
  expectedFingerprint?: string | null,
): Promise<string> {
  const env = parseEnvelope<DeviceEnvelope>(text, "X25519-HKDF-SHA256-AES-GCM");
  const shared = await x25519(
    await importPrivate(fromB64u(devicePrivateKey)),
    await importPublic(fromB64u(env.ephemeralPublicKey)),
  );
  const key = await hkdfKey(shared, fromB64u(env.salt), DEVICE_WRAP_INFO, ["decrypt"]);
  const root = await aesGcmDecrypt(key, fromB64u(env.iv), fromB64u(env.ciphertext));
  return checkedRoot(root, env.rootKeyFingerprint, expectedFingerprint);
}

async function recoveryAesKey(
  recoveryKey: string,
  salt: Uint8Array,
  iterations: number,
  usages: KeyUsage[],
): Promise<CryptoKey> {
  const base = await subtle().importKey("raw", utf8.encode(recoveryKey), "PBKDF2", false, ["deriveKey"]);
  return subtle().deriveKey(
    { name: "PBKDF2", hash: "SHA-256", salt: buf(salt), iterations },
    base,
    { name: "AES-GCM", length: 256 },
    false,
    usages,
  );
}

export async function wrapForRecovery(rootKey: string, recoveryKey: string): Promise<string> {
  const salt = randomBytes(16);
  const iv = randomBytes(12);
  const key = await recoveryAesKey(recoveryKey, salt, RECOVERY_ITERATIONS, ["encrypt"]);
  const envelope: RecoveryEnvelope = {
    version: 1,
    algorithm: "PBKDF2-SHA256-AES-GCM",
    rootKeyFingerprint: await rootKeyFingerprint(rootKey),
    salt: toB64u(salt),
    iv: toB64u(iv),
    iterations: RECOVERY_ITERATIONS,
    ciphertext: toB64u(await aesGcmEncrypt(key, iv, fromB64u(rootKey))),
  };
  return JSON.stringify(envelope);
}

// Thrown when the recovery key does not open the envelope (as opposed to a damaged envelope).
export class RecoveryKeyMismatch extends Error {}

export async function unwrapRecoveryEnvelope(
  text: string,
  recoveryKey: string,
  expectedFingerprint?: string | null,
): Promise<string> {
  const env = parseEnvelope<RecoveryEnvelope>(text, "PBKDF2-SHA256-AES-GCM");
  const iterations = Number.isInteger(env.iterations) && env.iterations > 0 ? env.iterations : RECOVERY_ITERATIONS;
  const key = await recoveryAesKey(recoveryKey, fromB64u(env.salt), iterations, ["decrypt"]);
  let root: Uint8Array;
  try {
    root = await aesGcmDecrypt(key, fromB64u(env.iv), fromB64u(env.ciphertext));
  } catch {
    throw new RecoveryKeyMismatch("The recovery key does not open the recovery envelope.");
  }
  return checkedRoot(root, env.rootKeyFingerprint, expectedFingerprint);
}

// --- proofs ---

export async function rootKeyProofSecret(rootKey: string): Promise<string> {
  return toB64u(await hmacSha256(fromB64u(rootKey), utf8.encode(ROOT_PROOF_LABEL)));
}

export async function recoveryProof(
  rootKey: string,
  userId: string,
  deviceId: string,
  fingerprint: string,
  deviceEnvelope: string,
): Promise<string> {
  const secret = fromB64u(await rootKeyProofSecret(rootKey));
  const text = [
    RECOVERY_PROOF_LABEL,
    `user:${userId}`,
    `device:${deviceId}`,
    `fingerprint:${fingerprint}`,
    `envelope:${deviceEnvelope}`,
  ].join("\n");
  return toB64u(await hmacSha256(secret, utf8.encode(text)));
}
