"""Round trip of a trivial command through the real bridge (page -> host -> dispatcher -> page).

Run under Xvfb with its own session bus, for example:
  dbus-run-session -- python3 tests/desktop/bridge_roundtrip.py build/tests/desktop/vf-test-host
"""

import shutil
import sys

from windowkit import Xvfb, WebDriver, isolated_env, wait_for


def main(binary, calls=2000):
    root, env = isolated_env()
    xvfb = Xvfb(env)
    driver = WebDriver(binary, env)
    try:
        wait_for(lambda: driver.script("return document.documentElement.dataset.booted || null;"), 30, "boot")
        for label, cmd, parallel in (("sequential test_echo", "test_echo", False),
                                     ("sequential plugin:app|version", "plugin:app|version", False),
                                     ("all in flight test_echo", "test_echo", True)):
            ms = driver.async_script(
                "const [n, cmd, parallel, done] = arguments; const ipc = window.__VF_IPC__;"
                "(async () => { for (let i = 0; i < 50; i++) await ipc.invoke(cmd, {i});"
                "  const t0 = performance.now();"
                "  if (parallel) { await Promise.all(Array.from({length: n}, (_, i) => ipc.invoke(cmd, {i}))); }"
                "  else { for (let i = 0; i < n; i++) await ipc.invoke(cmd, {i}); }"
                "  done(performance.now() - t0); })();", calls, cmd, parallel)
            print(f"{label}: {calls} calls in {ms:.1f} ms, {1000 * ms / calls:.1f} us per call")
    finally:
        driver.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1])
