#!/usr/bin/env python3
"""Builds extension trust cases for the verifier's tests: test authorities (fresh Ed25519 keys that
stand in for the built-in ones), packages signed by them, and what each case must give.

    make_trust_cases.py OFFICIAL_PREFIX > cases.json

Output: {"authorities": {"official": KEY, "verified": KEY}, "cases": [{"name", "request", "level",
"reason", "issues": [[code, path, message], ...], "revoke"?}]}. Canonical JSON is written here
independently of the code under test: keys sorted, no white space, non-ASCII kept."""

import base64
import copy
import hashlib
import json
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

OFFICIAL = sys.argv[1]
SIG = "META-INF/veldra-signature.json"
CERT = "META-INF/veldra-author-certificate.json"


def b64(data):
    return base64.b64encode(data).decode()


def pub(key):
    return b64(key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw))


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def sign(key, doc):
    payload = {k: v for k, v in doc.items() if k != "signature"}
    doc["signature"] = b64(key.sign(canonical(payload).encode()))
    return doc


official_ca = Ed25519PrivateKey.generate()
verified_ca = Ed25519PrivateKey.generate()
rogue_ca = Ed25519PrivateKey.generate()
author = Ed25519PrivateKey.generate()

FILES = {"manifest.json": b'{"id":"x"}', "dist/main.js": b"console.log(1)\n", "META-INF/notes.txt": b"n"}


def certificate(ca, issuer, namespace, name="Acme Tools", subject_type="org", issued="2026-01-01T00:00:00Z",
                expires="2027-01-01T00:00:00Z", key=author):
    return sign(ca, {"schemaVersion": 1, "certificateId": "cert-1", "subjectType": subject_type, "subjectId": "s-1",
                     "subjectNamespace": namespace, "displayName": name, "publicKeyAlgorithm": "Ed25519",
                     "publicKey": pub(key), "issuedAt": issued, "expiresAt": expires, "issuer": issuer})


def signature_file(ext_id, files, key=author, public_key=None, extra=None):
    doc = {"schemaVersion": 1, "signatureType": "veldra-extension-package", "algorithm": "Ed25519",
           "hashAlgorithm": "SHA-256", "signedAt": "2026-06-01T00:00:00Z", "extensionId": ext_id,
           "extensionVersion": "1.0.0", "authorName": None, "certificateId": None, "publicKey": public_key,
           "files": [{"path": p, "sha256": b64(hashlib.sha256(d).digest())} for p, d in sorted(files.items())]}
    if extra:
        doc.update(extra)
    return sign(key, doc)


def request(ext_id, files, sig=None, cert=None, author_name="Acme Tools", now="2026-06-01T00:00:00Z", raw=None,
            before=None):
    out = list(before or []) + [{"path": p, "dataBase64": b64(d)} for p, d in files.items()]
    if sig is not None:
        out.append({"path": SIG, "dataBase64": b64(sig if isinstance(sig, bytes) else json.dumps(sig, indent=2).encode())})
    if cert is not None:
        out.append({"path": CERT, "dataBase64": b64(cert if isinstance(cert, bytes) else json.dumps(cert).encode())})
    out += raw or []
    manifest = {"id": ext_id, "version": "1.0.0"}
    if author_name is not None:
        manifest["authorName"] = author_name
    req = {"manifest": manifest, "files": out}
    if now is not None:
        req["now"] = now
    return req


cases = []


def case(name, req, level="local-unsigned", reason="unsigned", issues=(), **more):
    cases.append({"name": name, "request": req, "level": level, "reason": reason, "issues": [list(i) for i in issues], **more})


OFF_ID = OFFICIAL + ".tool"
verified_cert = certificate(verified_ca, "veldra-verified-author-v1", "acme")

case("empty", request("acme.tool", {}))
case("unsigned official", request(OFF_ID, {}),
     issues=[("package_signature_namespace_mismatch", SIG, "Official extension namespaces must be signed by Zirera Vode.")])
case("certificate without signature is unsigned", request("acme.tool", FILES, cert=b"not json"))
case("self signed", request("acme.tool", FILES, signature_file("acme.tool", FILES, public_key=pub(author))),
     "local-signed", "signed")
case("verified author", request("acme.tool", FILES, signature_file("acme.tool", FILES), verified_cert),
     "verified-publisher", "verified-author")
case("verified author, names trimmed", request("acme.tool.sub", FILES, signature_file("acme.tool.sub", FILES),
                                               verified_cert, author_name="  Acme Tools "),
     "verified-publisher", "verified-author")
official_cert = certificate(official_ca, "veldra-official-v1", OFFICIAL, name="Zirera Vode", subject_type="official")
case("official", request(OFF_ID, FILES, signature_file(OFF_ID, FILES), official_cert, author_name="Zirera Vode"),
     "official", "official")
case("reordered and re-indented trust files still verify",
     request("acme.tool", FILES, json.dumps(dict(reversed(list(signature_file("acme.tool", FILES).items()))), indent=4).encode(),
             json.dumps(dict(reversed(list(verified_cert.items()))), indent=1).encode()),
     "verified-publisher", "verified-author")
case("official namespace by a verified author",
     request(OFF_ID, FILES, signature_file(OFF_ID, FILES), certificate(verified_ca, "veldra-verified-author-v1", OFFICIAL)),
     issues=[("package_signature_namespace_mismatch", CERT, "Only Zirera Vode can sign official extension namespaces.")])
case("official issuer outside its namespace",
     request("acme.tool", FILES, signature_file("acme.tool", FILES), certificate(official_ca, "veldra-official-v1", "acme")),
     issues=[("author_certificate_untrusted", CERT, "Author certificate was not issued by a trusted Veldra authority.")])
case("rogue authority",
     request("acme.tool", FILES, signature_file("acme.tool", FILES), certificate(rogue_ca, "veldra-verified-author-v1", "acme")),
     issues=[("author_certificate_untrusted", CERT, "Author certificate was not issued by a trusted Veldra authority.")])
tampered_cert = copy.deepcopy(verified_cert)
tampered_cert["extra"] = {"signature": "x"}
case("member added to the certificate",
     request("acme.tool", FILES, signature_file("acme.tool", FILES), tampered_cert),
     issues=[("author_certificate_untrusted", CERT, "Author certificate was not issued by a trusted Veldra authority.")])
tampered_sig = signature_file("acme.tool", FILES, public_key=pub(author))
tampered_sig["signedAt"] = "2030-01-01T00:00:00Z"
case("member changed in the signature file", request("acme.tool", FILES, tampered_sig),
     issues=[("package_signature_invalid", SIG, "Package signature does not match the packaged files.")])
case("not json", request("acme.tool", FILES, b"{nope", cert=b"also broken", author_name=None),
     issues=[("package_signature_invalid", SIG, "Package signature must be readable JSON.")])
bad_header = signature_file("acme.tool", FILES, extra={"signatureType": "Veldra-Extension-Package"})
case("wrong header value", request("acme.tool", FILES, bad_header),
     issues=[("package_signature_invalid", SIG, "Package signature is not valid.")])
changed = dict(FILES, **{"dist/main.js": b"evil()"})
case("three collected issues in order",
     request("acme.tool", changed, signature_file("other.tool", FILES), b"[1,2]"),
     issues=[("author_certificate_invalid", CERT, "Author certificate is not valid."),
             ("package_signature_manifest_mismatch", SIG, "Package signature is for a different extension ID."),
             ("package_signature_files_changed", SIG, "Package files changed after signing.")])
case("signed list names an extra file",
     request("acme.tool", FILES, signature_file("acme.tool", dict(FILES, **{CERT: b"x"}), public_key=pub(author))),
     issues=[("package_signature_files_changed", SIG, "Package files changed after signing.")])
swapped = signature_file("acme.tool", FILES, public_key=pub(author))
swapped["files"][0]["sha256"] = hashlib.sha256(b"other").hexdigest()
swapped = sign(author, swapped)
case("digest written in hex",
     request("acme.tool", FILES, swapped),
     issues=[("package_signature_files_changed", SIG, "Package files changed after signing.")])
case("a path sent twice keeps its last content",
     request("acme.tool", FILES, signature_file("acme.tool", FILES, public_key=pub(author)),
             before=[{"path": "dist/main.js", "dataBase64": b64(b"stale")}]),
     "local-signed", "signed")
case("bad file base64", request("acme.tool", FILES, raw=[{"path": "x.bin", "dataBase64": "QUJD\nRA=="}]),
     issues=[("package_signature_invalid", "package", "Extension package could not be checked: x.bin is not valid base64.")])
case("no key", request("acme.tool", FILES, signature_file("acme.tool", FILES)),
     issues=[("package_signature_key_missing", SIG,
              "Signed packages need a public key or Veldra author certificate before the signature can be checked.")])
case("own key of the wrong length beside a certificate",
     request("acme.tool", FILES, signature_file("acme.tool", FILES, public_key=b64(b"short")), verified_cert),
     issues=[("package_signature_key_invalid", SIG, "Package signature public key is not a valid Ed25519 key.")])
case("not yet valid", request("acme.tool", FILES, signature_file("acme.tool", FILES), verified_cert, now="2025-12-31T23:59:59.999999999Z"),
     issues=[("author_certificate_not_yet_valid", CERT, "Author verification is not valid yet.")])
case("valid from its first instant", request("acme.tool", FILES, signature_file("acme.tool", FILES), verified_cert,
                                             now="2026-01-01T01:00:00+01:00"),
     "verified-publisher", "verified-author")
case("expired at its end", request("acme.tool", FILES, signature_file("acme.tool", FILES), verified_cert, now="2027-01-01T00:00:00Z"),
     issues=[("author_certificate_expired", CERT, "Author verification has expired.")])
case("author and namespace mismatch",
     request("other.tool", FILES, signature_file("other.tool", FILES), verified_cert, author_name=None),
     issues=[("package_signature_namespace_mismatch", CERT,
              "This package uses a namespace that does not belong to the verified author certificate."),
             ("package_signature_author_mismatch", CERT,
              "Verified author packages must show the same author name Veldra verified.")])
case("revoked certificate", request("acme.tool", FILES, signature_file("acme.tool", FILES), verified_cert),
     issues=[("author_certificate_revoked", CERT, "This author verification is no longer trusted by Veldra.")],
     revoke="cert-1")

json.dump({"authorities": {"official": pub(official_ca), "verified": pub(verified_ca)}, "cases": cases}, sys.stdout)
