#!/usr/bin/env python3
"""Loopback ports for tests, without a window in which someone else takes them.

A port picked by binding a probe socket and closing it again is anyone's until the program meant
for it binds it: a parallel test's listener or a connection's own port may land there first. So:

- `HeldPort()`: a TCP socket bound to a port the system picks, on [::] with IPv4 mapped in, with
  SO_REUSEADDR, that never listens. While it is held, the system hands the port to no other
  socket (no bind to port 0, no connection's own port), connections to it are refused on 127.0.0.1
  and ::1, and only a program told the port that binds it with SO_REUSEADDR may listen there (Node,
  Python's socketserver, Go, GLib, Boost.Asio, nginx and Dovecot all set it).
- `listening_inodes(port)`, `owns_listener(pid, port)`, `who_listens(pid, port)`: who listens on a
  port, read from /proc/net/tcp{,6} and the process's (and its descendants') open files;
  `connects_to(pid, port)`: whether a process has a connection established to a port.
- `start_listening(start, count)`: for an outside program that must be told its port(s) up front.
  Holds `count` ports, starts `start(ports)` and waits until that very process listens on each of
  them; when it ends first, or another process listens there, it is stopped and started again on
  fresh ports, a bounded number of times.

From a shell or another language:
  portkit.py hold [N]
      prints N held ports on one line and holds them until it is stopped, the process that
      started it ends, or (when it is a pipe) its standard input closes
  portkit.py launch [--ports N] [--pid-file F] [--log F] [--env NAME=VALUE]... -- PROGRAM ARG...
      starts PROGRAM in a session of its own, with {port} ({port0}, {port1}, ...) in its arguments
      and --env values replaced, as start_listening does; prints the ports once it listens on all
      of them and leaves it running (its pid in F)
"""

import os
import signal
import socket
import stat
import subprocess
import sys
import threading
import time

_LISTEN = "0A"
_ESTABLISHED = "01"


class HeldPort:
    """A loopback port held bound, never listening, until close() (or the end of a `with`)."""

    def __init__(self):
        try:
            s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            address = ("::", 0)
        except OSError:  # no IPv6 on this machine
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            address = ("127.0.0.1", 0)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(address)
        self._socket = s
        self.port = s.getsockname()[1]

    def close(self):
        if self._socket is not None:
            self._socket.close()
            self._socket = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _tcp_inodes(state, port, end):
    """The inodes of the TCP sockets in `state` whose local (end 1) or remote (end 2) port is `port`."""
    found = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == state and int(fields[end].rsplit(":", 1)[1], 16) == port:
                        found.add(fields[9])
        except FileNotFoundError:
            pass
    return found


def listening_inodes(port):
    """The socket inodes listening on `port` (any local address, IPv4 and IPv6)."""
    return _tcp_inodes(_LISTEN, port, 1)


def _family(pid):
    """`pid` and every process below it."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as f:
                    todo.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return out


def _own_socket_inodes(pid):
    found = set()
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return found
    for fd in fds:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            found.add(target[8:-1])
    return found


def socket_inodes(pid):
    """The inodes of the sockets open in `pid` and its descendants."""
    found = set()
    for p in _family(pid):
        found |= _own_socket_inodes(p)
    return found


def connects_to(pid, port):
    """True when `pid` itself (not a process below it) has a connection established to `port`."""
    connected = _tcp_inodes(_ESTABLISHED, port, 2)
    return bool(connected) and bool(connected & _own_socket_inodes(pid))


def owns_listener(pid, port):
    """True when `pid` (or a process below it) holds a socket listening on `port`."""
    return who_listens(pid, port)[0]


def who_listens(pid, port):
    """(whether `pid` listens on `port`, whether another process does). The table is read before
    the process's files: a socket listed as listening is already among them."""
    listening = listening_inodes(port)
    if not listening:
        return False, False
    mine = socket_inodes(pid)
    return bool(listening & mine), bool(listening - mine)


def _stop(proc):
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGKILL) if _leads_group(proc) else proc.kill()
        except OSError:
            pass
    proc.wait()


def _leads_group(proc):
    try:
        return os.getpgid(proc.pid) == proc.pid
    except OSError:
        return False


def start_listening(start, count=1, attempts=5, timeout=30.0, what="the server"):
    """Starts an outside program on `count` ports it is told up front: `start(ports)` returns its
    Popen. Returns (process, ports) once that process listens on every port. A start that ends
    before, or finds another process listening on one of its ports, is stopped and made again on
    fresh ports, `attempts` times at most; one that neither listens nor ends within `timeout`
    seconds is stopped and reported."""
    failures = []
    for _ in range(attempts):
        held = [HeldPort() for _ in range(count)]
        ports = [h.port for h in held]
        proc = start(ports)
        try:
            deadline = time.monotonic() + timeout
            while True:
                seen = {p: who_listens(proc.pid, p) for p in ports}
                if all(mine and not other for mine, other in seen.values()):
                    return proc, ports
                if proc.poll() is not None:
                    failures.append(f"ended with status {proc.returncode} on {ports}")
                    break
                # Another process listening on one of its ports: this start cannot be the one reached there.
                taken = [p for p, (_, other) in seen.items() if other]
                if taken:
                    failures.append(f"port {taken} taken by another process")
                    _stop(proc)
                    break
                if time.monotonic() > deadline:
                    _stop(proc)
                    waiting = [p for p, (mine, _) in seen.items() if not mine]
                    raise RuntimeError(f"{what} did not listen on {waiting} within {timeout:g} s")
                time.sleep(0.02)
        except BaseException:
            _stop(proc)
            raise
        finally:
            for h in held:
                h.close()
    raise RuntimeError(f"{what} did not start after {attempts} attempts: " + "; ".join(failures))


def _exit_with_parent():
    parent = os.getppid()

    def watch():
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()


def _fill(text, ports):
    names = {"port": ports[0], **{f"port{i}": p for i, p in enumerate(ports)}}
    for name, value in names.items():
        text = text.replace("{" + name + "}", str(value))
    return text


def main(argv):
    if argv[:1] == ["hold"]:
        count = int(argv[1]) if len(argv) > 1 else 1
        held = [HeldPort() for _ in range(count)]
        print(" ".join(str(h.port) for h in held), flush=True)
        _exit_with_parent()
        if stat.S_ISFIFO(os.fstat(0).st_mode):
            sys.stdin.read()
        else:
            while True:
                signal.pause()
        return 0
    if argv[:1] == ["launch"] and "--" in argv:
        options, command = argv[1:argv.index("--")], argv[argv.index("--") + 1:]
        count, pid_file, log, env = 1, None, os.devnull, {}
        while options:
            name, value = options[0], options[1]
            options = options[2:]
            if name == "--ports":
                count = int(value)
            elif name == "--pid-file":
                pid_file = value
            elif name == "--log":
                log = value
            elif name == "--env":
                key, _, text = value.partition("=")
                env[key] = text
            else:
                raise SystemExit(f"unknown option {name}")

        def start(ports):
            with open(log, "ab") as out:
                return subprocess.Popen([_fill(a, ports) for a in command], stdin=subprocess.DEVNULL, stdout=out,
                                        stderr=out, start_new_session=True,
                                        env={**os.environ, **{k: _fill(v, ports) for k, v in env.items()}})

        try:
            proc, ports = start_listening(start, count, what=command[0])
        except RuntimeError as e:
            print(f"portkit: {e}", file=sys.stderr)
            return 1
        if pid_file:
            with open(pid_file, "w") as f:
                f.write(f"{proc.pid}\n")
        print(" ".join(map(str, ports)), flush=True)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
