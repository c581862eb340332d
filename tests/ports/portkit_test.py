#!/usr/bin/env python3
"""The Python port kit against the system's own sockets: a held port is given to nobody else and
refuses connections, yet a server told it may listen there; an outside program that finds its port
taken is started again on another, and the wait is for that program's own listener."""

import errno
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fakes"))
import portkit  # noqa: E402

KIT = Path(portkit.__file__).resolve()


def http_server(port):
    """python3's http.server told its port (it binds with SO_REUSEADDR)."""
    return subprocess.Popen([sys.executable, "-m", "http.server", "--bind", "127.0.0.1", str(port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=tempfile.gettempdir())


class HeldPortTest(unittest.TestCase):
    def test_held_port(self):
        with portkit.HeldPort() as held:
            for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
                with socket.socket(family) as c, self.subTest(host):
                    self.assertEqual(c.connect_ex((host, held.port)), errno.ECONNREFUSED)
            # Sockets bound to ports the system picks, as a churning neighbour's: never the held one.
            taken = []
            try:
                for i in range(6000):
                    s = socket.socket(socket.AF_INET if i % 2 else socket.AF_INET6)
                    s.bind(("127.0.0.1" if i % 2 else "::1", 0))
                    taken.append(s)
                    self.assertNotEqual(s.getsockname()[1], held.port)
                    if len(taken) > 1000:
                        taken.pop(0).close()
            finally:
                for s in taken:
                    s.close()
            # A socket without SO_REUSEADDR cannot have it; a server told the port listens there.
            with socket.socket() as plain:
                self.assertRaises(OSError, plain.bind, ("127.0.0.1", held.port))
            server = http_server(held.port)
            try:
                deadline = time.monotonic() + 20
                while not portkit.owns_listener(server.pid, held.port) and time.monotonic() < deadline:
                    self.assertIsNone(server.poll(), "the server could not bind the held port")
                    time.sleep(0.02)
                self.assertTrue(portkit.owns_listener(server.pid, held.port))
            finally:
                server.kill()
                server.wait()


class StartListeningTest(unittest.TestCase):
    def test_a_taken_port_is_given_up_for_another(self):
        # The first start finds another process already listening on its port: it is stopped and the
        # program started again on a fresh port, and what is returned listens there itself.
        squatter = socket.socket()
        squatter.bind(("127.0.0.1", 0))
        squatter.listen()
        self.addCleanup(squatter.close)
        starts = []

        def start(ports):
            port = squatter.getsockname()[1] if not starts else ports[0]
            starts.append(http_server(port))
            return starts[-1]

        proc, ports = portkit.start_listening(start, what="http.server")
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        self.assertEqual(len(starts), 2)
        self.assertIsNotNone(starts[0].poll(), "the first start was stopped")
        self.assertIs(proc, starts[1])
        self.assertNotEqual(ports[0], squatter.getsockname()[1])
        self.assertTrue(portkit.owns_listener(proc.pid, ports[0]))
        with urllib.request.urlopen(f"http://127.0.0.1:{ports[0]}/", timeout=10) as answer:
            self.assertEqual(answer.status, 200)
        # A connection to it is this process's, not the server's (whose end has the port as its own).
        with socket.create_connection(("127.0.0.1", ports[0]), timeout=10):
            self.assertTrue(portkit.connects_to(os.getpid(), ports[0]))
            self.assertFalse(portkit.connects_to(proc.pid, ports[0]))

    def test_a_program_that_never_listens(self):
        # It ends at once every time: reported after the bounded number of starts.
        starts = []

        def start(ports):
            starts.append(subprocess.Popen([sys.executable, "-c", "raise SystemExit(3)"]))
            return starts[-1]

        with self.assertRaisesRegex(RuntimeError, r"did not start after 3 attempts: ended with status 3"):
            portkit.start_listening(start, attempts=3, what="the stand-in")
        self.assertEqual(len(starts), 3)
        # One that neither listens nor ends is stopped once its time is up.
        sleeper = []

        def start_sleeper(ports):
            sleeper.append(subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"]))
            return sleeper[-1]

        with self.assertRaisesRegex(RuntimeError, r"did not listen on \[\d+\] within 0.5 s"):
            portkit.start_listening(start_sleeper, timeout=0.5)
        self.assertIsNotNone(sleeper[0].poll())

    def test_launch_from_a_shell(self):
        # The registry's way in: {port} filled in, the program left running in a session of its own.
        with tempfile.TemporaryDirectory() as d:
            pid_file = Path(d) / "server.pid"
            out = subprocess.run(["bash", "-c", f"python3 '{KIT}' launch --pid-file '{pid_file}' --log '{d}/log' "
                                  f"--env 'SERVE_AT=127.0.0.1:{{port}}' -- {sys.executable} -c "
                                  "'import http.server,os; h,p=os.environ[\"SERVE_AT\"].split(\":\"); "
                                  "http.server.ThreadingHTTPServer((h,int(p)),http.server.SimpleHTTPRequestHandler)"
                                  ".serve_forever()'"], capture_output=True, text=True, timeout=60)
            self.assertEqual(out.returncode, 0, out.stderr)
            port, pid = int(out.stdout), int(pid_file.read_text())
            try:
                self.assertTrue(portkit.owns_listener(pid, port))
                self.assertEqual(os.getsid(pid), pid)
            finally:
                os.kill(pid, 9)


if __name__ == "__main__":
    unittest.main()
