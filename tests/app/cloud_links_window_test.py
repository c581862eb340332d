"""The real application under Xvfb: a desktop link opened with xdg-open reaches the running window.

The link scheme is registered for a fresh XDG data folder, as the installed package does; the
second launch that xdg-open starts hands the link over to the running instance, whose page focuses
the catalog entry in the Extensions view.
"""

import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
from windowkit import Xvfb, WebDriver, check, failures, isolated_env, wait_for  # noqa: E402


def register_scheme(env, binary):
    apps = os.path.join(env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "vf-link-test.desktop"), "w", encoding="utf-8") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Veldra Fenn\n"
                f"Exec={binary} %u\nMimeType=x-scheme-handler/veldrafenn-desktop;\nNoDisplay=true\n")
    with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w", encoding="utf-8") as f:
        f.write("[Default Applications]\nx-scheme-handler/veldrafenn-desktop=vf-link-test.desktop\n")


def main(binary):
    root, env = isolated_env()
    register_scheme(env, binary)
    xvfb = Xvfb(env)
    driver = WebDriver(binary, env)
    try:
        wait_for(lambda: driver.script("return document.documentElement.dataset.booted || null;"), 30, "front-end boot")
        if driver.script("return document.documentElement.dataset.booted;") == "onboarding":
            driver.script("document.getElementById('onboarding-skip').click();")
            wait_for(lambda: driver.script("return document.documentElement.dataset.booted === 'main';"), 30, "main shell")
        link = "veldrafenn-desktop://extensions/catalog/my%20entry"
        opened = subprocess.run(["xdg-open", link], env=env, capture_output=True, text=True, timeout=60)
        check("xdg-open exits 0", (opened.returncode, opened.stderr.strip()), (0, ""))
        wait_for(lambda: driver.script(
            "const e = document.querySelector('[data-catalog-entry]'); return e ? e.dataset.catalogEntry : null;"),
            30, "the catalog entry in the Extensions view")
        check("entry shown", driver.script("return document.querySelector('[data-catalog-entry]').dataset.catalogEntry;"),
              "my entry")
        check("Extensions view open", driver.script(
            "return document.querySelector('nav .nav.active')?.dataset.view || null;"), "extensions")
        # The settings' Data Sync section: a build without a service address says so in a plain note.
        driver.script("document.querySelector('nav [data-view=settings]').click();")
        wait_for(lambda: driver.script(
            "const e = document.querySelector('[data-cloud-not-configured]'); return e ? e.textContent : null;"),
            30, "the Data Sync section")
        check("not configured", driver.script(
            "const e = document.querySelector('[data-cloud-not-configured]');"
            "return [e.textContent, e.classList.contains('error'), e.getAttribute('role'),"
            " document.querySelectorAll('#settings-sync .error, #settings-sync [role=alert]').length];"),
            ["Zudori Didu Rozaz is not configured for this build.", False, None, 0])
    finally:
        driver.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
