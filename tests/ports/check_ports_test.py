#!/usr/bin/env python3
"""The freed-probe-port checker on small trees: each spelling of a port picked by a probe socket that
is closed again, and the sockets held while in use that it leaves alone. The cases write the port
zero as ZERO, so that the checker finds none of them in this file itself."""

import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CHECKER = Path(__file__).resolve().parents[2] / "scripts" / "check_ports.py"

# name, file below the tree, text, findings ("line: kind")
CASES = [
    ("a Python probe closed by its with-block", "tests/desktop/kit.py", """import socket

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", ZERO))
        return s.getsockname()[1]
""", ["4: with-block"]),
    ("a with-block whose socket listens and serves inside it", "tests/fakes/serve.py", """import socket
with socket.socket() as s:
    s.bind(("127.0.0.1", ZERO))
    s.listen()
    print(s.getsockname()[1], flush=True)
    conn, _ = s.accept()
""", []),
    ("a Python probe closed by the next statement", "tests/fakes/pick.py", """def pick():
    s = socket.socket()
    s.bind(('', ZERO))
    port = s.getsockname()[1]
    # done with it
    s.close()
    return port
""", ["4: closed"]),
    ("a socketserver read for its port and closed", "tests/fakes/srv.py", """srv = HTTPServer(("127.0.0.1", ZERO), H)
port = srv.server_address[1]
srv.server_close()
""", ["2: closed"]),
    ("a Python server on port zero that reports its port and serves", "tests/fakes/fake.py", """srv = ThreadingHTTPServer(("127.0.0.1", ZERO), Handler)
print("PORT", srv.server_address[1], flush=True)
srv.serve_forever()
""", []),
    ("a python3 -c probe in a shell script", "tests/containers/fixture.sh", """#!/bin/bash
set -e
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", ZERO)); print(s.getsockname()[1])')
echo "$port"
""", ["3: one-liner"]),
    ("a python3 -c probe in a C++ string", "tests/web/search_test.cpp", """int free_port() {
  testkit::LoopbackScript probe{"-c",
                                {"import socket;s=socket.socket();s.bind(('127.0.0.1',ZERO));print(s.getsockname()[1])"}};
  return probe.port();
}
""", ["3: one-liner"]),
    ("a one-liner that keeps its socket listening", "tests/web/held.sh", """python3 -c 'import socket,time; s=socket.socket(); s.bind(("127.0.0.1", ZERO)); s.listen(); print(s.getsockname()[1], flush=True); time.sleep(60)' &
""", []),
    ("a C probe closed before its port is returned", "tests/local_ai/kit.cpp", """int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}
""", ["6: closed"]),
    ("a C socket held bound while the test uses its port", "tests/email/service_test.cpp", """TEST(Mail, Refused) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int refused = ntohs(addr.sin_port);
  connect_to(refused);
  ::close(holder);
}
""", []),
    ("an acceptor made for its port and closed", "bench/bench_x.cpp", """int pick() {
  tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
  const int port = acceptor.local_endpoint().port();
  acceptor.close();
  return port;
}
""", ["3: closed"]),
    ("a Node server listening on zero, read and closed", "tests/mcp/node/serve.mjs", """const freePort = () => new Promise((resolve) => {
  const s = net.createServer();
  s.listen(ZERO, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
});
""", ["3: closed"]),
    ("the same in TypeScript over several lines", "frontend/test-bridge/start.test.ts", """const freePort = () =>
  new Promise<number>((resolve) => {
    const s = createServer().listen(ZERO, "127.0.0.1", () => {
      const p = (s.address() as { port: number }).port;
      s.close(() => resolve(p));
    });
  });
""", ["4: closed"]),
    ("a Node server on zero that keeps listening", "tests/fakes/peer.mjs", """server.listen(ZERO, '127.0.0.1', () => {
  process.stdout.write(`PORT ${server.address().port}\\n`);
});
""", []),
    ("a stand-in that ends with its block once its port is read", "tests/channels/helper_test.cpp", """TEST_F(Helper, NothingListening) {
  int closed_port = 0;
  {
    StandIn service;  // free a moment ago, closed again
    closed_port = service.port();
  }
  connect(closed_port);
}
""", ["3: scope"]),
    ("a block that goes on using what it made", "tests/channels/other_test.cpp", """TEST_F(Helper, Talks) {
  {
    StandIn service;
    int port = service.port();
    talk(port);
  }
}
""", []),
    ("a file with a non-ASCII name is named as it is", "tests/fakes/zähler_kit.py", """# Zähler: ein Prüfstein
def frei():
    with socket.socket() as s:
        s.bind(("127.0.0.1", ZERO))
        return s.getsockname()[1]
""", ["3: with-block"]),
    ("packages installed beside the tests are not ours", "tests/mcp/node/node_modules/pkg/index.js", """const s = net.createServer();
s.listen(ZERO, () => { const p = s.address().port; s.close(); });
""", []),
]


class PortsCheckerTest(unittest.TestCase):
    def run_checker(self, files, *folders):
        root = Path(tempfile.mkdtemp(prefix="vf-ports-"))
        self.addCleanup(shutil.rmtree, root)
        for name, text in files.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text.replace("ZERO", "0"), encoding="utf-8")
        (root / "tests").mkdir(exist_ok=True)
        result = subprocess.run([sys.executable, str(CHECKER), str(root), *folders], capture_output=True, text=True,
                                timeout=60)
        return result.returncode, result.stdout + result.stderr

    def test_cases(self):
        for name, path, text, want in CASES:
            with self.subTest(name):
                code, out = self.run_checker({path: text})
                got = [line.split(": ")[0].split(":", 1)[1] + ": " + line.split(": ")[1]
                       for line in out.splitlines() if line.startswith(path + ":")]
                self.assertEqual(got, want, out)
                self.assertEqual(code, 1 if want else 0, out)

    def test_report(self):
        # Every finding of the tree by path and line, then the count and what to do instead.
        code, out = self.run_checker({CASES[0][1]: CASES[0][2], CASES[8][1]: CASES[8][2], CASES[1][1]: CASES[1][2]})
        self.assertEqual(code, 1)
        lines = out.splitlines()
        self.assertEqual(lines[:2], ["tests/desktop/kit.py:4: with-block: the socket `s` closes as the block ends, "
                                     "freeing the port it read",
                                     "tests/local_ai/kit.cpp:6: closed: `fd` is closed right after its port is read, "
                                     "freeing it"])
        self.assertTrue(lines[2].startswith("2 port(s) picked by a probe socket"), out)
        code, out = self.run_checker({CASES[1][1]: CASES[1][2]})
        self.assertEqual((code, out.strip()), (0, "no port picked by a freed probe socket in 1 files"))

    def test_folders(self):
        # Named folders only; a folder that is not there is an error, not a pass.
        code, out = self.run_checker({CASES[0][1]: CASES[0][2], CASES[8][1]: CASES[8][2]}, "tests/local_ai")
        self.assertEqual(code, 1)
        self.assertNotIn("desktop/kit.py", out)
        code, out = self.run_checker({}, "tests/nowhere")
        self.assertEqual(code, 2, out)
        self.assertIn("no such folder", out)


if __name__ == "__main__":
    unittest.main()
