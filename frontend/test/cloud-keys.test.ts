import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { join } from "node:path";
import { test } from "node:test";
import {
  ACCOUNT_MISMATCH,
  DEVICE_WRAP_INFO,
  newDeviceKeyPair,
  newRecoveryKey,
  newRootKey,
  RECOVERY_PROOF_LABEL,
  RecoveryKeyMismatch,
  recoveryProof,
  ROOT_PROOF_LABEL,
  rootKeyFingerprint,
  rootKeyProofSecret,
  SYNC_PAYLOAD_INFO,
  unwrapDeviceEnvelope,
  unwrapRecoveryEnvelope,
  wrapForDevice,
  wrapForRecovery,
} from "../src/cloud/keys";
import { buildPayload, encryptPayload } from "../src/cloud/payload";

// The independent implementation of the key scheme (python3-cryptography).
function python(request: unknown): Record<string, unknown> {
  const run = spawnSync("python3", [join(process.cwd(), "test/support/cloud_crypto.py")], {
    input: JSON.stringify(request),
    encoding: "utf8",
  });
  assert.equal(run.status, 0, run.stderr);
  return JSON.parse(run.stdout);
}

test("labels have the lengths every device agrees on", () => {
  assert.deepEqual(
    [DEVICE_WRAP_INFO.length, ROOT_PROOF_LABEL.length, RECOVERY_PROOF_LABEL.length, SYNC_PAYLOAD_INFO.length],
    [25, 31, 32, 21],
  );
  assert.match(newRecoveryKey(), /^[A-Z]{3}-[A-Za-z0-9_-]{43}$/);
  assert.match(newRecoveryKey(true), /^[A-Z]{4}-[A-Za-z0-9_-]{43}$/);
});

test("envelopes, proofs and blobs made here open in the independent implementation", async () => {
  const root = newRootKey();
  const device = await newDeviceKeyPair();
  const recovery = newRecoveryKey();
  const deviceEnvelope = await wrapForDevice(root, device.publicKey);
  const recoveryEnvelope = await wrapForRecovery(root, recovery);
  const payload = buildPayload("delta", "dev-1", "2026-01-01T00:00:00.000Z", 4, [
    {
      table: "conversations",
      op: "upsert",
      recordKey: "conversations:c1",
      pk: { id: "c1" },
      row: { id: "c1", title: "Grüße" },
      rowVersion: 1,
      changedAt: "t",
    },
  ]);
  const blob = await encryptPayload(payload, root);
  const proof = await recoveryProof(root, "user-1", "dev-1", await rootKeyFingerprint(root), deviceEnvelope);
  const out = python({
    op: "open",
    devicePrivateKey: device.privateKey,
    deviceEnvelope,
    recoveryKey: recovery,
    recoveryEnvelope,
    blob: new TextDecoder().decode(blob.bytes),
    rootKey: root,
    rootKeyProofSecret: await rootKeyProofSecret(root),
    userId: "user-1",
    deviceId: "dev-1",
    recoveryProof: proof,
  });
  assert.equal(out.deviceRoot, root);
  assert.equal(out.recoveryRoot, root);
  assert.deepEqual(out.payload, payload);
  assert.equal(out.proofSecretMatches, true);
  assert.equal(out.recoveryProofMatches, true);
});

test("envelopes made by the independent implementation open here; wrong keys and accounts are told apart", async () => {
  const root = newRootKey();
  const device = await newDeviceKeyPair();
  const recovery = newRecoveryKey();
  const made = python({
    op: "wrap",
    rootKey: root,
    devicePublicKey: device.publicKey,
    recoveryKey: recovery,
  }) as Record<string, string>;
  const fp = await rootKeyFingerprint(root);
  assert.equal(await unwrapDeviceEnvelope(made.deviceEnvelope, device.privateKey, fp), root);
  assert.equal(await unwrapRecoveryEnvelope(made.recoveryEnvelope, recovery, fp), root);
  await assert.rejects(unwrapRecoveryEnvelope(made.recoveryEnvelope, recovery + "x", fp), RecoveryKeyMismatch);
  await assert.rejects(
    unwrapDeviceEnvelope(made.deviceEnvelope, device.privateKey, await rootKeyFingerprint(newRootKey())),
    { message: ACCOUNT_MISMATCH },
  );
  const other = await newDeviceKeyPair();
  await assert.rejects(unwrapDeviceEnvelope(made.deviceEnvelope, other.privateKey));
});
