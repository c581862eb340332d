#!/usr/bin/env python3
"""Independent check of the account's envelopes, proofs and sync blobs.

Reads one JSON request on stdin and writes one JSON answer on stdout:
  {"op": "open", "devicePrivateKey", "deviceEnvelope", "recoveryKey", "recoveryEnvelope",
   "blob", "rootKey", "userId", "deviceId", "recoveryProof"}
    -> the root keys found in each envelope, the blob's payload and whether the proofs match;
  {"op": "wrap", "rootKey", "devicePublicKey", "recoveryKey"}
    -> a device envelope and a recovery envelope made here, for the front-end to open.
"""
import base64, gzip, hashlib, hmac, json, os, sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
from cryptography.hazmat.primitives import serialization

DEVICE_WRAP_INFO = b"veldra-fenn/device-wrap/1"
ROOT_PROOF_LABEL = b"veldra-fenn/root-key-proof/v1.0"
RECOVERY_PROOF_LABEL = "veldra-fenn/device-recovery/v1.0"
SYNC_PAYLOAD_INFO = b"veldra-fenn/sync/v1.0"


def b64u(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def unb64u(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def hkdf(ikm: bytes, salt: bytes, info: bytes) -> bytes:
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(ikm)


def pbkdf2(text: str, salt: bytes, iterations: int) -> bytes:
    return PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=iterations).derive(text.encode())


def open_device(envelope: str, private_key: str) -> str:
    env = json.loads(envelope)
    assert env["version"] == 1 and env["algorithm"] == "X25519-HKDF-SHA256-AES-GCM"
    priv = X25519PrivateKey.from_private_bytes(unb64u(private_key))
    shared = priv.exchange(X25519PublicKey.from_public_bytes(unb64u(env["ephemeralPublicKey"])))
    key = hkdf(shared, unb64u(env["salt"]), DEVICE_WRAP_INFO)
    root = AESGCM(key).decrypt(unb64u(env["iv"]), unb64u(env["ciphertext"]), None)
    assert b64u(hashlib.sha256(root).digest()) == env["rootKeyFingerprint"], "fingerprint"
    return b64u(root)


def open_recovery(envelope: str, recovery_key: str) -> str:
    env = json.loads(envelope)
    assert env["version"] == 1 and env["algorithm"] == "PBKDF2-SHA256-AES-GCM" and env["iterations"] == 200000
    key = pbkdf2(recovery_key, unb64u(env["salt"]), env["iterations"])
    root = AESGCM(key).decrypt(unb64u(env["iv"]), unb64u(env["ciphertext"]), None)
    assert b64u(hashlib.sha256(root).digest()) == env["rootKeyFingerprint"], "fingerprint"
    return b64u(root)


def open_blob(blob: str, root_key: str):
    b = json.loads(blob)
    assert b["version"] == 1 and b["algorithm"] == "HKDF-SHA256-AES-GCM" and b["compression"] == "gzip"
    key = hkdf(unb64u(root_key), unb64u(b["salt"]), SYNC_PAYLOAD_INFO)
    return json.loads(gzip.decompress(AESGCM(key).decrypt(unb64u(b["iv"]), unb64u(b["ciphertext"]), None)))


def proof_secret(root_key: str) -> bytes:
    return hmac.new(unb64u(root_key), ROOT_PROOF_LABEL, hashlib.sha256).digest()


def main():
    req = json.load(sys.stdin)
    out = {}
    if req["op"] == "open":
        if "deviceEnvelope" in req:
            out["deviceRoot"] = open_device(req["deviceEnvelope"], req["devicePrivateKey"])
        if "recoveryEnvelope" in req:
            out["recoveryRoot"] = open_recovery(req["recoveryEnvelope"], req["recoveryKey"])
        if "blob" in req:
            out["payload"] = open_blob(req["blob"], req["rootKey"])
        if "rootKeyProofSecret" in req:
            out["proofSecretMatches"] = b64u(proof_secret(req["rootKey"])) == req["rootKeyProofSecret"]
        if "recoveryProof" in req:
            fp = b64u(hashlib.sha256(unb64u(req["rootKey"])).digest())
            text = "\n".join([RECOVERY_PROOF_LABEL, "user:" + req["userId"], "device:" + req["deviceId"],
                              "fingerprint:" + fp, "envelope:" + req["deviceEnvelope"]])
            mac = hmac.new(proof_secret(req["rootKey"]), text.encode(), hashlib.sha256).digest()
            out["recoveryProofMatches"] = b64u(mac) == req["recoveryProof"]
    else:
        root = unb64u(req["rootKey"])
        fp = b64u(hashlib.sha256(root).digest())
        eph = X25519PrivateKey.generate()
        shared = eph.exchange(X25519PublicKey.from_public_bytes(unb64u(req["devicePublicKey"])))
        salt, iv = os.urandom(32), os.urandom(12)
        eph_pub = eph.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        out["deviceEnvelope"] = json.dumps({
            "version": 1, "algorithm": "X25519-HKDF-SHA256-AES-GCM", "rootKeyFingerprint": fp,
            "ephemeralPublicKey": b64u(eph_pub), "salt": b64u(salt), "iv": b64u(iv),
            "ciphertext": b64u(AESGCM(hkdf(shared, salt, DEVICE_WRAP_INFO)).encrypt(iv, root, None))})
        rsalt, riv = os.urandom(16), os.urandom(12)
        out["recoveryEnvelope"] = json.dumps({
            "version": 1, "algorithm": "PBKDF2-SHA256-AES-GCM", "rootKeyFingerprint": fp,
            "salt": b64u(rsalt), "iv": b64u(riv), "iterations": 200000,
            "ciphertext": b64u(AESGCM(pbkdf2(req["recoveryKey"], rsalt, 200000)).encrypt(riv, root, None))})
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
