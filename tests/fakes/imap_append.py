#!/usr/bin/env python3
"""Appends one raw message (standard input) to a mailbox over IMAPS, as new mail arrives.

    python3 imap_append.py PORT USER PASSWORD CA_FILE [FOLDER]"""

import imaplib
import ssl
import sys
import time


def main(argv):
    port, user, password, ca = int(argv[1]), argv[2], argv[3], argv[4]
    folder = argv[5] if len(argv) > 5 else "INBOX"
    raw = sys.stdin.buffer.read().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
    ctx = ssl.create_default_context(cafile=ca)
    conn = imaplib.IMAP4_SSL("127.0.0.1", port, ssl_context=ctx, timeout=20)
    conn.login(user, password)
    typ, data = conn.append(folder, None, imaplib.Time2Internaldate(time.time()), raw)
    conn.logout()
    if typ != "OK":
        print(f"append failed: {data}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
