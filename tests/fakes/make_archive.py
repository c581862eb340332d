#!/usr/bin/env python3
"""Builds a test archive from a list of entries, names and types exactly as given (hostile ones too).

    make_archive.py OUT KIND < entries.json        KIND: zip | tar | tar.gz | tar.zst

entries.json is a list of objects:
    {"name": "a/b.txt", "data": "text", "mode": 493, "mtime": 1600000000}   a file (the default type)
    {"name": "d/", "type": "dir"}
    {"name": "l", "type": "symlink", "target": "../x"}
    {"name": "h", "type": "hardlink", "target": "a/b.txt"}                 tar only
    {"name": "p", "type": "fifo"}                                           tar only
In a zip a symlink is an entry whose Unix mode says link and whose content is the target."""

import io
import json
import subprocess
import sys
import tarfile
import time
import zipfile


def build_zip(out, entries):
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for e in entries:
            info = zipfile.ZipInfo(e["name"], time.localtime(e.get("mtime", 1600000000))[:6])
            info.create_system = 3
            kind = e.get("type", "file")
            if kind == "dir":
                info.external_attr = (0o40755 << 16) | 0x10
                z.writestr(info, b"")
            elif kind == "symlink":
                info.external_attr = 0o120777 << 16
                z.writestr(info, e["target"].encode())
            else:
                info.external_attr = (0o100000 | e.get("mode", 0o644)) << 16
                z.writestr(info, e.get("data", "").encode())


def build_tar(entries):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as t:
        for e in entries:
            info = tarfile.TarInfo(e["name"])
            info.mtime = e.get("mtime", 1600000000)
            info.mode = e.get("mode", 0o644)
            kind = e.get("type", "file")
            data = None
            if kind == "dir":
                info.type = tarfile.DIRTYPE
                info.mode = e.get("mode", 0o755)
            elif kind == "symlink":
                info.type = tarfile.SYMTYPE
                info.linkname = e["target"]
            elif kind == "hardlink":
                info.type = tarfile.LNKTYPE
                info.linkname = e["target"]
            elif kind == "fifo":
                info.type = tarfile.FIFOTYPE
            else:
                data = e.get("data", "").encode()
                info.size = len(data)
            t.addfile(info, io.BytesIO(data) if data is not None else None)
    return buf.getvalue()


def main():
    out, kind = sys.argv[1], sys.argv[2]
    entries = json.load(sys.stdin)
    if kind == "zip":
        return build_zip(out, entries)
    raw = build_tar(entries)
    if kind == "tar.gz":
        import gzip
        raw = gzip.compress(raw)
    elif kind == "tar.zst":
        raw = subprocess.run(["zstd", "-q", "-c"], input=raw, stdout=subprocess.PIPE, check=True).stdout
    with open(out, "wb") as f:
        f.write(raw)


if __name__ == "__main__":
    main()
