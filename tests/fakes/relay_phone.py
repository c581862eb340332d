#!/usr/bin/python3
"""A paired phone of the desktop relay, written apart from the desktop's code: X25519 and
XChaCha20-Poly1305 from libsodium (python3-nacl), HKDF-SHA-256 and SHA-256 from the standard library,
WebSockets from python3-websockets.

  relay_phone.py crosscheck FILE   reads a JSON job, prints a JSON answer (see crosscheck()).
  relay_phone.py phone FILE        connects to a relay as a phone and runs the job (see run_phone()).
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


def out(value):
    print(json.dumps(value), flush=True)


async def run_phone(job):
    """job: url (the relay's phone socket), ca, deviceId, desktopId, staticSecret (hex), sessionId,
    saltLabel, infoLabel, send (list of [seq, text] sealed after the handshake, in that order),
    expect (how many desktop boxes to open before ending), timeoutMs.
    Prints one JSON line per thing seen: {"ready": true}, {"opened": inner envelope}, {"error": payload},
    and {"done": true} at the end."""
    import asyncio
    import ssl
    import uuid

    import websockets

    context = ssl.create_default_context(cafile=job["ca"])
    phone = Phone(bytes.fromhex(job["staticSecret"]), None, job["sessionId"], job["saltLabel"], job["infoLabel"])
    me = {"role": "mobile", "deviceId": job["deviceId"]}
    desk = {"role": "desktop", "deviceId": job["desktopId"]}

    def envelope(kind, payload, request_id=None):
        e = {"v": 1, "id": str(uuid.uuid4()), "type": kind, "ts": 0, "source": me, "target": desk, "payload": payload}
        if request_id:
            e["requestId"] = request_id
        return e

    async with websockets.connect(job["url"], ssl=context) as ws:
        await ws.send(json.dumps({"v": 1, "messages": [envelope("secure.hello", phone.hello(), "hello-1")]}))
        opened = 0

        async def receive_until(done):
            nonlocal opened
            while not done():
                batch = json.loads(await ws.recv())
                for m in batch["messages"]:
                    if m["type"] == "secure.ready":
                        phone.accept_ready(m["payload"])
                        out({"ready": True, "requestId": m.get("requestId")})
                    elif m["type"] == "secure.box":
                        out({"opened": json.loads(phone.open(m["payload"])), "seq": m["payload"]["seq"]})
                        opened += 1
                    elif m["type"] == "error":
                        out({"error": m["payload"], "requestId": m.get("requestId")})
                        if job.get("endOnError"):
                            return

        limit = job.get("timeoutMs", 10000) / 1000
        try:
            await asyncio.wait_for(receive_until(lambda: phone.key is not None), limit)
            if phone.key is not None:
                for seq, text in job.get("send", []):
                    inner = envelope("chat.message", {"text": text}, f"req-{seq}")
                    await ws.send(json.dumps({"v": 1, "messages": [envelope("secure.box", phone.seal(seq, json.dumps(inner)),
                                                                            f"box-{seq}")]}))
                await asyncio.wait_for(receive_until(lambda: opened >= job.get("expect", 0)), limit)
        except asyncio.TimeoutError:
            out({"timeout": True})
    out({"done": True})


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "crosscheck":
        with open(sys.argv[2], encoding="utf-8") as f:
            print(json.dumps(crosscheck(json.load(f))))
    elif len(sys.argv) == 3 and sys.argv[1] == "phone":
        import asyncio
        with open(sys.argv[2], encoding="utf-8") as f:
            asyncio.run(run_phone(json.load(f)))
    else:
        sys.exit("usage: relay_phone.py crosscheck FILE | phone FILE")
