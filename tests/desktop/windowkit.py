"""Helpers for the real-window tests: a plain W3C WebDriver client and process utilities."""

import base64
import ctypes
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))
import portkit  # noqa: E402

APP_ID = "org.veldra.fenn.desktop"
APP_PATH = "/" + APP_ID.replace(".", "/")


# Failed checks of this test process, in order.
failures = []


def check(label, got, want):
    """Prints one check's outcome and records it when it failed."""
    if got != want:
        failures.append(f"{label}: got {got!r}, want {want!r}")
        print(f"FAIL {label}: got {got!r}, want {want!r}")
    else:
        print(f"ok   {label}")


def isolated_env():
    """Environment with a fresh HOME and XDG folders; WebKit's sandbox off when running as root."""
    root = tempfile.mkdtemp(prefix="vf-window-")
    env = dict(os.environ)
    env["HOME"] = root
    for name, sub in (("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"), ("XDG_CACHE_HOME", "cache"),
                      ("XDG_STATE_HOME", "state")):
        path = os.path.join(root, sub)
        os.makedirs(path)
        env[name] = path
    runtime = os.path.join(root, "runtime")
    os.makedirs(runtime, mode=0o700)
    env["XDG_RUNTIME_DIR"] = runtime
    if os.geteuid() == 0:
        env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
    env["GDK_BACKEND"] = "x11"
    env["NO_AT_BRIDGE"] = "1"
    # No accessibility bus: WebKit takes this address before asking the session bus to launch one
    # (with its registry, a slow start on a loaded machine held up page loads and exits). Nothing
    # listens here, so the page runs without it.
    env["AT_SPI_BUS_ADDRESS"] = "unix:path=" + os.path.join(runtime, "no-a11y-bus")
    return root, env


def blinking_caret(env, timeout_s):
    """The desktop's GTK settings in `env`'s config folder: carets blink, and stop `timeout_s` seconds
    after the last input."""
    folder = os.path.join(env["XDG_CONFIG_HOME"], "gtk-3.0")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "settings.ini"), "w") as f:
        f.write(f"[Settings]\ngtk-cursor-blink=true\ngtk-cursor-blink-timeout={timeout_s}\n")


class Xvfb:
    """A private X server; its display number comes from -displayfd, so parallel tests never collide."""

    def __init__(self, env, screen="1600x1000x24"):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", screen, "-nolisten", "tcp"],
                                     pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        data = b""
        with os.fdopen(read_fd, "rb") as f:
            while not data.endswith(b"\n"):
                chunk = f.read(1)
                if not chunk:
                    raise AssertionError("Xvfb did not start")
                data += chunk
        self.display = ":" + data.decode().strip()
        env["DISPLAY"] = self.display
        env.pop("WAYLAND_DISPLAY", None)

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


# Ports handed out by free_port, held until this process ends.
_held_ports = []


def free_port():
    """A loopback port held for the rest of this process (portkit.HeldPort): the system gives it to
    nobody else, connections to it are refused, and a program told it may listen there (one that
    binds with SO_REUSEADDR, as most servers do). An outside program that must be told its port is
    better started with portkit.start_listening, which also waits until that program listens."""
    held = portkit.HeldPort()
    _held_ports.append(held)
    return held.port


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def bus_name_owned(env):
    r = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                        "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", APP_ID],
                       env=env, capture_output=True, text=True, timeout=10)
    return "true" in r.stdout


def activate_action(env, name):
    subprocess.run(["gdbus", "call", "--session", "--dest", APP_ID, "--object-path", APP_PATH, "--method",
                    "org.gtk.Actions.Activate", name, "[]", "{}"], env=env, check=True, capture_output=True,
                   timeout=10)


def visible_windows(env, title="Veldra Fenn"):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"], env=env,
                       capture_output=True, text=True, timeout=10)
    return [w for w in r.stdout.split() if w]


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


def request_close(env, window):
    """Asks a window to close as a window manager's close button does (WM_DELETE_WINDOW); the
    test's X server runs no window manager."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(_XEvent)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(env["DISPLAY"].encode())
    if not display:
        raise AssertionError("cannot open the test's X display")
    try:
        event = _XEvent()
        target = int(window, 0) if isinstance(window, str) else window
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = target
        event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.xclient.data[1] = 0  # CurrentTime
        x11.XSendEvent(display, target, 0, 0, ctypes.byref(event))
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)


class TrayHost:
    """The fake panel tray (tests/desktop/fake_tray_host.cpp), its output lines read as they come
    and its commands written to its input."""

    def __init__(self, program, mode, env):
        self.proc = subprocess.Popen([program, mode], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        self.lines = queue.Queue()
        # Every icon window docked so far (xembed): it carries the application's title too.
        self.docked = set()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.strip()
            if line.startswith("dock "):
                self.docked.add(int(line.split()[1], 0))
            self.lines.put(line)

    def expect(self, prefix, timeout, what):
        try:
            while True:
                line = self.lines.get(timeout=timeout)
                if line.startswith(prefix):
                    return line
        except queue.Empty:
            raise AssertionError(f"timed out waiting for {what}") from None

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def menu(self, timeout=20):
        """The icon's menu as the panel reads it over dbusmenu (sni only): [(label, enabled)]."""
        self.command("menu")
        entries = []
        while True:
            line = self.expect("", timeout, "the tray menu")
            if line == "end":
                return entries
            if line.startswith("entry "):
                entries.append((line[8:], line[6] == "1"))

    def click(self, item, timeout=30):
        """Clicks a menu item, by its label (sni) or as (index, count) (xembed); returns the host's
        answer line ("clicked ...", or what went wrong)."""
        self.command(f"click {item}" if isinstance(item, str) else f"click {item[0]} {item[1]}")
        while True:
            line = self.expect("", timeout, f"the click on {item}")
            if line.split(" ", 1)[0] in ("clicked", "disabled", "missing", "no-menu"):
                return line

    def close(self):
        self.proc.kill()
        self.proc.wait()


def one_window(env, timeout, what):
    """Waits until exactly one window is visible and returns its id from that same look-up."""
    found = []

    def check():
        ids = visible_windows(env)
        found[:] = ids
        return len(ids) == 1

    wait_for(check, timeout, what)
    return found[0]


def press(env, *keys, window=None):
    """Real key events (xdotool) to the main window: its X window takes the focus first, then each
    of `keys` ("ctrl+n", "Escape") is pressed and released in turn."""
    window = window or one_window(env, 20, "the main window")
    subprocess.run(["xdotool", "windowfocus", "--sync", window], env=env, check=True, timeout=10)
    subprocess.run(["xdotool", "key", "--clearmodifiers", *keys], env=env, check=True, timeout=20)


def type_keys(env, text, window=None):
    """Types `text` with real key events (xdotool) into whatever has the focus in the main window."""
    window = window or one_window(env, 20, "the main window")
    subprocess.run(["xdotool", "windowfocus", "--sync", window], env=env, check=True, timeout=10)
    subprocess.run(["xdotool", "type", "--delay", "20", text], env=env, check=True, timeout=60)


class WebDriver:
    def __init__(self, binary, env, args=(), timeout=60, attempts=5):
        self.timeout = timeout

        def start(ports):
            quiet = None if os.environ.get("VF_DRIVER_LOG") else subprocess.DEVNULL
            return subprocess.Popen([shutil.which("WebKitWebDriver"), f"--port={ports[0]}"], env=env, stdout=quiet,
                                    stderr=quiet)

        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": ["--automation", *args]}}}}
        for attempt in range(1, attempts + 1):
            # The driver is told its port: started on a held one, and again on another should it end
            # or find another process listening there, until it listens there itself. The inspector's
            # port it picks for the application is not held: a session whose application does not
            # get it, or that does not come up for another reason, is started again with a new
            # driver, once the failed try's application has gone.
            self.proc, (self.port,) = portkit.start_listening(start, what="WebKitWebDriver")
            self.base = f"http://127.0.0.1:{self.port}"
            try:
                wait_for(lambda: self.proc.poll() is not None or self._ready(), 30, "WebKitWebDriver")
                if self.proc.poll() is not None:
                    raise AssertionError(f"WebKitWebDriver ended with status {self.proc.returncode}")
                self.session, lost = self._new_session(caps)
                if self.session:
                    return
            except (AssertionError, OSError) as e:
                if attempt == attempts:
                    raise
                lost = f"the session did not start ({e!r})"
            if attempt == attempts:
                raise AssertionError(f"WebKitWebDriver: no session after {attempts} starts; the last: {lost}")
            print(f"note: start {attempt}: {lost}; starting the driver again")
            self._stop(env)

    def _new_session(self, caps):
        """(the session's id, None), or (None, why) when the application the driver starts does not
        get the inspector port the driver picked for it (WEBKIT_INSPECTOR_SERVER: picked by the
        driver and not held, so a parallel test may take it first): the driver then talks to that
        other process, or, once that one is gone, waits for good."""
        answer = {}

        def ask():
            try:
                answer["session"] = self.request("POST", "/session", caps)["sessionId"]
            except BaseException as e:  # handed to the caller below
                answer["error"] = e

        asking = threading.Thread(target=ask, daemon=True)
        asking.start()
        started, listening, reached = {}, {}, set()
        while asking.is_alive():
            asking.join(0.05)
            for pid in children(self.proc.pid):
                port = inspector_port(pid)
                if port is None or pid in reached:
                    continue
                now = time.monotonic()
                started.setdefault(pid, now)
                # The driver's connection first: one there before the application listens is to
                # another process (the application's listener, once there, stays).
                connected = portkit.connects_to(self.proc.pid, port)
                if portkit.owns_listener(pid, port):
                    listening.setdefault(pid, now)
                    if connected:
                        reached.add(pid)
                    elif now - listening[pid] > 15:
                        return None, f"the driver has not reached the application's inspector port {port} in 15 s"
                elif connected:
                    return None, f"the driver reached another process on the application's inspector port {port}"
                elif now - started[pid] > 30:
                    return None, f"the application has not listened on its inspector port {port} in 30 s"
        if "error" in answer:
            raise answer["error"]
        return answer["session"], None

    def _stop(self, env):
        """Ends a driver whose session did not start, and the browser it may have started."""
        apps = children(self.proc.pid)
        self.proc.kill()
        self.proc.wait()
        for pid in apps:
            end_process(pid, grace=5)
        wait_for(lambda: not bus_name_owned(env), 30, "the browser of the failed try to leave the session bus")

    def _ready(self):
        try:
            return self.request("GET", "/status").get("ready")
        except (urllib.error.URLError, ConnectionError):
            return False

    def request(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=self.timeout) as resp:
                return json.loads(resp.read() or b"{}").get("value", {})
        except urllib.error.HTTPError as e:
            raise AssertionError(f"{method} {path}: {e.code} {e.read()[:500]!r}") from None

    def s(self, path):
        return f"/session/{self.session}{path}"

    def script(self, body, *args):
        return self.request("POST", self.s("/execute/sync"), {"script": body, "args": list(args)})

    def async_script(self, body, *args):
        return self.request("POST", self.s("/execute/async"), {"script": body, "args": list(args)})

    def invoke(self, cmd, args=None):
        """Calls the bridge; returns ("ok", value) or ("err", text)."""
        return tuple(self.async_script(
            "const done = arguments[arguments.length - 1];"
            "window.__VF_IPC__.invoke(arguments[0], arguments[1]).then("
            "  (v) => done(['ok', v === undefined ? null : v]), (e) => done(['err', String(e)]));",
            cmd, args or {}))

    def click(self, selector):
        """Clicks the first element matching `selector` as a pointer does (WebDriver's element click:
        scrolled into view, pressed and released at its centre), not through the page's own click()."""
        element = self.request("POST", self.s("/element"), {"using": "css selector", "value": selector})
        self.request("POST", self.s(f"/element/{next(iter(element.values()))}/click"), {})

    def send_keys(self, selector, text):
        """Types `text` into the first element matching `selector` through WebDriver's key input (each
        character a key press inside the engine). Unlike xdotool's typing, which maps a spare key code for a
        character the keyboard map lacks and can lose it on a loaded machine, it keeps every character."""
        element = self.request("POST", self.s("/element"), {"using": "css selector", "value": selector})
        self.request("POST", self.s(f"/element/{next(iter(element.values()))}/value"), {"text": text})

    def url(self):
        return self.request("GET", self.s("/url"))

    def screenshot(self, path):
        png = base64.b64decode(self.request("GET", self.s("/screenshot")))
        with open(path, "wb") as f:
            f.write(png)

    def contract(self):
        """What the page's contract checks saw: {"checked": [names], "mismatches": [texts]}, or None
        when the build does not check."""
        return self.script("const c = window.__VF_CONTRACT__;"
                           "return c ? {checked: c.checked.slice(), mismatches: c.mismatches.slice()} : null;")

    def check_contract(self, name, value):
        """The page's declaration of `name` applied to `value`: the problems found (empty when it fits)."""
        return self.script("return window.__VF_CONTRACT__.check(arguments[0], arguments[1]);", name, value)

    def close(self):
        # Every answer and event the window received matched its declaration (builds that check).
        try:
            seen = self.contract()
        except AssertionError:
            seen = None
        if seen is not None:
            check("answers and events matching the contract", seen["mismatches"], [])
        # The application the driver started: it must be gone once the session has ended, or the
        # next start of the same identifier would only hand over to it.
        apps = subprocess.run(["pgrep", "-P", str(self.proc.pid)], capture_output=True, text=True).stdout.split()
        try:
            self.request("DELETE", self.s(""))
        except AssertionError:
            pass
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        for pid in map(int, apps):
            end_process(pid)


def proc_stat(pid):
    """The fields of /proc/<pid>/stat after the command's name, state first (OSError once it has gone)."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()


def alive(pid):
    """Whether `pid` still runs (a process that ended may linger as a zombie until it is reaped)."""
    try:
        return proc_stat(pid)[0] != "Z"
    except OSError:
        return False


def cpu_ticks(pid):
    """User and system CPU time of `pid` in clock ticks (OSError once it has gone)."""
    fields = proc_stat(pid)
    return int(fields[11]) + int(fields[12])


def end_process(pid, grace=20):
    """Waits for a process to end; past `grace` seconds it is asked to quit (SIGTERM), then killed."""
    for sig in (None, signal.SIGTERM, signal.SIGKILL):
        if sig is not None:
            print(f"note: process {pid} still running {grace} s after its session ended; sending {sig.name}")
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                return
        deadline = time.monotonic() + grace
        while time.monotonic() < deadline:
            if not alive(pid):
                return
            time.sleep(0.1)


def inspector_port(pid):
    """The port of WEBKIT_INSPECTOR_SERVER in a process's environment, when it has one."""
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            for entry in f.read().split(b"\0"):
                if entry.startswith(b"WEBKIT_INSPECTOR_SERVER="):
                    return int(entry.rsplit(b":", 1)[1])
    except (OSError, ValueError):
        pass
    return None


def children(pid):
    out = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split()
    return [int(p) for p in out]


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def housekeeping_passes(path):
    """The passes (and after-load collections) the page's process reported in its housekeeping trace
    (VF_PAGE_HOUSEKEEPING_TRACE naming `path`), in order: which check ran each, and when (seconds of the monotonic clock, as
    time.monotonic() reads it)."""
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return []
    return [(line.split(" from ")[0], float(line.rsplit(" at ", 1)[1])) for line in lines]


def thread_switches(pid):
    """Context switches (voluntary and not) and name of each thread of `pid`, by thread id; a thread
    that ends while it is read is left out."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                out[tid] = (name, sum(int(line.split()[1]) for line in f if line.startswith(("voluntary_ctxt", "nonvoluntary_ctxt"))))
        except OSError:
            continue
    return out


def find_processes(driver):
    """The back-end (the driver's child) and its WebKit web and network processes. When the engine
    runs more than one web process (one being started or one that is about to end), the page's is the
    one that works while the page runs a short busy script."""
    backend = next(iter(children(driver.proc.pid)), None)
    found = {"backend": backend}
    webs = []
    todo = [backend] if backend else []
    while todo:
        p = todo.pop()
        for c in children(p):
            name = comm(c)
            if name.startswith("WebKitWebProces"):
                webs.append(c)
            elif name.startswith("WebKitNetworkPr"):
                found["network"] = c
            todo.append(c)
    if len(webs) > 1:
        def ticks(p):
            try:
                return cpu_ticks(p)
            except OSError:
                return 0

        before = {p: ticks(p) for p in webs}
        driver.script("const end = Date.now() + 300; while (Date.now() < end) {}")
        webs.sort(key=lambda p: ticks(p) - before[p])
    if webs:
        found["web"] = webs[-1]
    return found
