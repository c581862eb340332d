#!/usr/bin/python3
"""A paired phone of the desktop relay, written apart from the desktop's code: X25519 and
XChaCha20-Poly1305 from libsodium (python3-nacl), HKDF-SHA-256 and SHA-256 from the standard library.

  relay_phone.py crosscheck FILE   reads a JSON job, prints a JSON answer (see crosscheck()).
"""
import base64
import hashlib
import hmac
import json
import os
import sys

import nacl.bindings as sodium

ALGORITHM = "X25519-4DH-HKDF-SHA256-XCHACHA20-POLY1305"


def b64u(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def unb64u(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def hkdf_sha256(salt, ikm, info, length):
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


class Phone:
    def __init__(self, static_secret, ephemeral_secret, session_id, salt_label, info_label):
        self.static_secret = static_secret
        self.ephemeral_secret = ephemeral_secret or os.urandom(32)
        self.session_id = session_id
        self.salt_label = salt_label
        self.info_label = info_label
        self.public = b64u(sodium.crypto_scalarmult_base(self.static_secret))
        self.ephemeral_public = b64u(sodium.crypto_scalarmult_base(self.ephemeral_secret))
        self.key = None

    def hello(self):
        return {"algorithm": ALGORITHM, "sessionId": self.session_id, "publicKey": self.public,
                "ephemeralPublicKey": self.ephemeral_public}

    def accept_ready(self, ready):
        ds, de = ready["publicKey"], ready["ephemeralPublicKey"]
        dh = lambda secret, public: sodium.crypto_scalarmult(secret, unb64u(public))
        ikm = (dh(self.static_secret, ds) + dh(self.ephemeral_secret, de) + dh(self.static_secret, de)
               + dh(self.ephemeral_secret, ds))
        salt_text = "|".join([self.salt_label, self.session_id, ds, self.public, de, self.ephemeral_public])
        salt = hashlib.sha256(salt_text.encode()).digest()
        self.key = hkdf_sha256(salt, ikm, self.info_label.encode(), 32)
        return self.key

    def aad(self, session_id, seq):
        return f"{ALGORITHM}|{session_id}|{seq}".encode()

    def seal(self, seq, plaintext, nonce=None):
        nonce = nonce or os.urandom(24)
        sealed = sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(plaintext.encode(), self.aad(self.session_id, seq),
                                                                   nonce, self.key)
        return {"algorithm": ALGORITHM, "sessionId": self.session_id, "seq": seq, "nonce": b64u(nonce),
                "ciphertext": b64u(sealed)}

    def open(self, box):
        return sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(
            unb64u(box["ciphertext"]), self.aad(box["sessionId"], box["seq"]), unb64u(box["nonce"]),
            self.key).decode()


def crosscheck(job):
    """job: staticSecret, ephemeralSecret (hex), sessionId, saltLabel, infoLabel, ready (the desktop's
    secure ready payload), boxes (payloads the desktop sealed), plaintexts (to seal from seq 0)."""
    phone = Phone(bytes.fromhex(job["staticSecret"]), bytes.fromhex(job["ephemeralSecret"]), job["sessionId"],
                  job["saltLabel"], job["infoLabel"])
    key = phone.accept_ready(job["ready"])
    opened = []
    for box in job.get("boxes", []):
        try:
            opened.append(phone.open(box))
        except Exception:  # a box that fails verification
            opened.append(None)
    sealed = [phone.seal(seq, text) for seq, text in enumerate(job.get("plaintexts", []))]
    return {"hello": phone.hello(), "key": key.hex(), "opened": opened, "sealed": sealed}


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "crosscheck":
        with open(sys.argv[2], encoding="utf-8") as f:
            print(json.dumps(crosscheck(json.load(f))))
    else:
        sys.exit("usage: relay_phone.py crosscheck FILE")
