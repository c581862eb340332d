#!/usr/bin/env python3
"""What one SQLite connection to the application database costs in memory, as SQLite counts it.

    python3 bench/db_connection_memory.py build/src/app/veldra-fenn

Starts the application once on a private X server with an isolated profile (as
bench/idle_memory.py --main-window does) so that it makes its database, then opens that file with
the system SQLite library the application links, the way the back-end's pollers use it: the schema
is parsed by the first statement, then the outbox, job and folder-task reads run. Prints, after
each step, SQLite's own figures for the connection (sqlite3_db_status: schema, page cache,
statements) and the library's total heap (sqlite3_status), then the same after
sqlite3_db_release_memory.
"""

import argparse
import ctypes
import glob
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from idle_memory import finish_first_launch  # noqa: E402
from windowkit import Xvfb, isolated_env  # noqa: E402

SQLITE_STATUS_MEMORY_USED = 0
SQLITE_DBSTATUS_CACHE_USED = 1
SQLITE_DBSTATUS_SCHEMA_USED = 2
SQLITE_DBSTATUS_STMT_USED = 3

POLLS = (
    "SELECT NOT EXISTS (SELECT 1 FROM outbound_channel_messages WHERE status IN ('pending', 'sending'))",
    "SELECT next_run_at FROM scheduled_jobs WHERE enabled = 1 AND next_run_at IS NOT NULL "
    "ORDER BY next_run_at ASC, created_at ASC LIMIT 1",
    "SELECT id, trigger_json FROM scheduled_jobs WHERE enabled = 1 AND trigger_kind = 'folder.changed'",
)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("app")
    args = parser.parse_args()
    root, env = isolated_env()
    xvfb = Xvfb(env)
    try:
        finish_first_launch(args.app, env)
        path = glob.glob(os.path.join(env["XDG_DATA_HOME"], "*", "veldra-fenn.db"))[0]
        measure(path)
    finally:
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)


def measure(path):
    lib = ctypes.CDLL("libsqlite3.so.0")
    lib.sqlite3_libversion.restype = ctypes.c_char_p
    db = ctypes.c_void_p()
    if lib.sqlite3_open_v2(path.encode(), ctypes.byref(db), 0x2, None) != 0:  # SQLITE_OPEN_READWRITE
        raise SystemExit("cannot open " + path)

    def heap():
        cur, high = ctypes.c_int64(), ctypes.c_int64()
        lib.sqlite3_status64(SQLITE_STATUS_MEMORY_USED, ctypes.byref(cur), ctypes.byref(high), 0)
        return cur.value

    def db_status(op):
        cur, high = ctypes.c_int(), ctypes.c_int()
        lib.sqlite3_db_status(db, op, ctypes.byref(cur), ctypes.byref(high), 0)
        return cur.value

    def run(sql):
        stmt = ctypes.c_void_p()
        if lib.sqlite3_prepare_v2(db, sql.encode(), -1, ctypes.byref(stmt), None) != 0:
            raise SystemExit("cannot prepare: " + sql)
        while lib.sqlite3_step(stmt) == 100:  # SQLITE_ROW
            pass
        lib.sqlite3_finalize(stmt)

    def report(step):
        print(f"{step:<34} schema {db_status(SQLITE_DBSTATUS_SCHEMA_USED) / 1024:7.0f} KiB   "
              f"page cache {db_status(SQLITE_DBSTATUS_CACHE_USED) / 1024:6.0f} KiB   "
              f"statements {db_status(SQLITE_DBSTATUS_STMT_USED) / 1024:4.0f} KiB   "
              f"SQLite heap {heap() / 1024:7.0f} KiB")

    print(f"SQLite {lib.sqlite3_libversion().decode()}; {os.path.getsize(path) / 1024:.0f} KiB database")
    report("opened")
    run("PRAGMA journal_mode = WAL")
    run("PRAGMA foreign_keys = ON")
    report("pragmas (schema parsed)")
    for sql in POLLS:
        run(sql)
    report("after the idle polls")
    run("SELECT count(*) FROM sqlite_master")
    run("PRAGMA integrity_check")
    report("after reading every page")
    lib.sqlite3_db_release_memory(db)
    report("after sqlite3_db_release_memory")
    lib.sqlite3_close(db)
    print(f"{'closed':<34} SQLite heap {heap() / 1024:7.0f} KiB")


if __name__ == "__main__":
    main()
