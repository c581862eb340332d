"""Settings › Services in the real application under Xvfb: reached from the Data Protection page's
pointer; the managed services listed with their state; this build, which carries no model digests,
says on the Data Protection page and on both model services' rows that it cannot verify their models,
and refuses their install before anything is asked of the loopback model hub; the context saver and
the computer-use driver installed from releases on the loopback code-hosting fake
(tests/fakes/github_fake.py), the driver stopped (the page says so) and uninstalled; and the
container runtime's detection with its reason."""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
sys.path.insert(0, HERE)
from windowkit import Xvfb, check, failures, isolated_env, wait_for  # noqa: E402
from chat_window_test import booted_main, click, shot, start  # noqa: E402

FAKES = os.path.join(HERE, "..", "fakes")
RTK_ASSET = "rtk-x86_64-unknown-linux-musl.tar.gz"
CUA_ASSET = "cua-driver-rs-1.2.3-linux-x86_64-binary.tar.gz"


def archive(path, entries):
    subprocess.run([sys.executable, os.path.join(FAKES, "make_archive.py"), path, "tar.gz"], input=json.dumps(entries), text=True, check=True)
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def read(name):
    with open(os.path.join(FAKES, name)) as f:
        return f.read()


class Fake:
    def __init__(self, args):
        self.proc = subprocess.Popen([sys.executable] + args, stdout=subprocess.PIPE, text=True)
        self.url = f"http://127.0.0.1:{int(self.proc.stdout.readline().split()[1])}"

    def close(self):
        self.proc.kill()
        self.proc.wait(timeout=10)


def releases(folder):
    """One release of the context saver's tool and one of the computer-use driver."""
    rtk = archive(os.path.join(folder, RTK_ASSET), [{"name": "rtk", "data": read("rtk"), "mode": 0o755}])
    with open(os.path.join(folder, "checksums.txt"), "w") as f:
        f.write(f"{rtk}  *{RTK_ASSET}\n")
    cua = archive(os.path.join(folder, CUA_ASSET), [{"name": "pkg/bin/cua-driver", "data": read("cua_driver_fake.py"), "mode": 0o755}])
    listing = {"releases": {
        "rtk-ai/rtk": [{"tag_name": "v0.9.1", "assets": [RTK_ASSET, "checksums.txt"]}],
        "trycua/cua": [{"tag_name": "cua-driver-rs-v1.2.3",
                        "assets": [{"name": CUA_ASSET, "browser_download_url": "{base}/files/" + CUA_ASSET, "digest": "sha256:" + cua}]}],
    }}
    with open(os.path.join(folder, "github.json"), "w") as f:
        json.dump(listing, f)


def service(driver, sid):
    return driver.script(
        "const li = document.querySelector(`.service-row[data-service-id='${arguments[0]}']`);"
        "if (!li) return null; const note = li.querySelector('.service-note');"
        "const error = li.querySelector('.service-error');"
        "return {install: li.dataset.installState ?? null, state: li.querySelector('.service-state').textContent,"
        " actions: [...li.querySelectorAll('button[data-action]')].map(b => b.textContent),"
        " note: note ? note.textContent : null, alert: !!li.querySelector('[role=alert]'),"
        " error: error ? error.textContent : null};", sid)


def hub_requests(hub):
    with urllib.request.urlopen(hub.url + "/_requests", timeout=10) as r:
        return json.load(r)


def card(driver, cid):
    return driver.script(
        "const c = document.getElementById(arguments[0]); if (!c) return null; const s = c.querySelector('.service-state');"
        "return {installed: c.dataset.installed ?? null, state: s ? s.textContent : null, text: c.innerText,"
        " busy: [...c.querySelectorAll('button')].some(b => b.disabled)};", cid)


def main(binary):
    root, env = isolated_env()
    assets = tempfile.mkdtemp(prefix="vf-services-assets-")
    releases(assets)
    github = Fake([os.path.join(FAKES, "github_fake.py"), assets])
    hub = Fake([os.path.join(FAKES, "hub_fake.py"), "{}"])
    env["VF_CODE_HOSTING_API_BASE"] = github.url
    env["VF_MODEL_HUB_BASE"] = hub.url
    xvfb = Xvfb(env)
    driver = None
    try:
        driver = start(binary, env)
        click(driver, "#onboarding-skip")
        booted_main(driver)

        # The Data Protection page points to the managed services, and the pointer leads there.
        click(driver, "[data-view='settings']")
        wait_for(lambda: driver.script("return document.getElementById('settings-open-data-protection') !== null || null;"), 20, "settings")
        click(driver, "#settings-open-data-protection")
        wait_for(lambda: driver.script("return document.getElementById('dp-open-services') !== null || null;"), 20, "the pointer")
        # Before any download, the page says that this build cannot verify the model, and what to set.
        note = driver.script("return document.getElementById('dp-not-ready').textContent;")
        print("the Data Protection page:", note)
        check("the page names the missing digests", ("This build has no model digests: set VF_DP_SHA256_CONFIG, " in note,
                                                     "cannot verify the Data Protection model" in note), (True, True))
        shot(driver, "data-protection-no-digests.png")
        click(driver, "#dp-open-services")
        wait_for(lambda: driver.script("return document.querySelector('[data-settings-page=services] .services-view') !== null || null;"), 20,
                 "the services page")

        # Every managed service is listed with its state and the actions that state allows.
        wait_for(lambda: all(service(driver, s) and service(driver, s)["state"] != "…" for s in
                             ("local-ai-llamacpp", "data-protection", "semantic-search", "airlock", "web-search")) or None, 30, "service rows")
        dp = service(driver, "data-protection")
        check("Data Protection not installed", (dp["install"], dp["state"], dp["actions"]), ("not_installed", "Not installed", ["Install"]))
        llama = service(driver, "local-ai-llamacpp")
        check("local runtime listed", (llama["state"], llama["actions"]), ("Not installed", ["Install"]))
        # Both model services say, before anything is downloaded, which digests this build lacks.
        dp_digests = ("This build has no model digests: set VF_DP_SHA256_CONFIG, VF_DP_SHA256_TOKENIZER, VF_DP_SHA256_TOKENIZER_CONFIG, "
                      "VF_DP_SHA256_CALIBRATION, VF_DP_SHA256_MODEL, VF_DP_SHA256_MODEL_DATA when building. Without them it cannot "
                      "verify the Data Protection model, so it does not download it.")
        check("Data Protection row names its digests", dp["error"], dp_digests)
        semantic = service(driver, "semantic-search")
        check("semantic search row names its digests", semantic["error"],
              "This build has no model digests: set VF_SEMANTIC_CONFIG_SHA256, VF_SEMANTIC_TOKENIZER_SHA256 when building. "
              "Without them it cannot verify the semantic search model, so it does not download it.")
        check("every service says what it does", driver.script(
            "return [...document.querySelectorAll('.service-row')].filter(r => !(r.querySelector('.service-about')?.textContent.trim())).map(r => r.dataset.serviceId);"), [])
        shot(driver, "services-list.png")

        # An install is refused at once with the same words, shown once; the hub is asked for nothing.
        for sid, standing in (("data-protection", dp_digests), ("semantic-search", semantic["error"])):
            click(driver, f".service-row[data-service-id='{sid}'] button[data-action=update]")
            refused = wait_for(lambda: (lambda s: s if s and s["alert"] and s["note"] else None)(service(driver, sid)), 60,
                               f"the refused install of {sid}")
            print("the refusal as shown:", refused["note"])
            check(f"{sid}: refused before a download, said once", (refused["note"], refused["error"], refused["install"]),
                  (standing, None, "not_installed"))
        check("nothing was asked of the hub", hub_requests(hub), [])
        driver.script("document.querySelector(\".service-row[data-service-id='data-protection']\").scrollIntoView({block: 'start'});")
        shot(driver, "services-refused.png")

        # The context saver: the latest release is seen, then installed.
        saver = wait_for(lambda: (lambda c: c if c and c["state"] and "0.9.1" in c["state"] else None)(card(driver, "context-saver")), 30,
                         "the context saver's latest release")
        check("context saver not installed yet", (saver["installed"], saver["state"].startswith("Not installed")), ("false", True))
        click(driver, "#context-saver-install")
        saver = wait_for(lambda: (lambda c: c if c and c["installed"] == "true" and not c["busy"] else None)(card(driver, "context-saver")), 60,
                         "the context saver installed")
        check("context saver installed", saver["state"].startswith("Installed · version 0.9.1"), True)

        # The computer-use driver: installed from its release, stopped, uninstalled.
        click(driver, "#computer-use-install")
        cua = wait_for(lambda: (lambda c: c if c and c["installed"] == "true" and not c["busy"] else None)(card(driver, "computer-use")), 60,
                       "the driver installed")
        check("driver version shown", "cua-driver 0.3.1" in cua["state"], True)
        driver.script("document.getElementById('context-saver').scrollIntoView({block: 'start'});")
        shot(driver, "services-installed.png")
        click(driver, "#computer-use-stop")
        wait_for(lambda: (lambda c: c and not c["busy"] or None)(card(driver, "computer-use")), 30, "the driver stopped")
        check("the stop is shown, with Start offered", wait_for(lambda: driver.script(
            "const d = document.getElementById('computer-use-daemon'); return d ? [d.dataset.daemon, !!document.getElementById('computer-use-start'),"
            " !!document.getElementById('computer-use-stop')] : null;"), 10, "the driver's state"), ["stopped", True, False])
        click(driver, "#computer-use-uninstall")
        cua = wait_for(lambda: (lambda c: c if c and c["installed"] == "false" and not c["busy"] else None)(card(driver, "computer-use")), 30,
                       "the driver uninstalled")
        check("uninstalled offers Install", driver.script("return document.getElementById('computer-use-install').textContent;"), "Install")

        # The container runtime: found or not, the page says which and why.
        runtime = wait_for(lambda: driver.script(
            "const c = document.getElementById('container-runtime'); const m = c && c.querySelector('.runtime-message');"
            "return c && c.dataset.reason && m ? {available: c.dataset.available, reason: c.dataset.reason, message: m.textContent,"
            " state: c.querySelector('.service-state').textContent} : null;"), 60, "the container runtime")
        check("runtime explained", (len(runtime["message"]) > 0, runtime["state"].startswith("Available" if runtime["available"] == "true" else "Not available")),
              (True, True))
        check("no raw reason code shown", "Reason:" in driver.script("return document.getElementById('container-runtime').innerText;"), False)
        driver.script("document.getElementById('container-runtime').scrollIntoView();")
        shot(driver, "services-runtime.png")
    finally:
        if driver:
            driver.close()
        xvfb.close()
        github.close()
        hub.close()
        shutil.rmtree(assets, ignore_errors=True)
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
