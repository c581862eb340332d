"""An agent's container from the Agents view in the real application under Xvfb, on real Podman: an
agent made to run in a container with a local image and a work folder whose name is not ASCII; its
container started from the agent's row (running in Podman, the folder mounted), then stopped. Podman
runs in a private world of this test (its own configuration and store, runc and cgroupfs, a busybox
image imported here); nothing is pulled."""

import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
sys.path.insert(0, HERE)
from windowkit import Xvfb, check, failures, isolated_env, wait_for  # noqa: E402
from chat_window_test import booted_main, click, set_value, shot, start  # noqa: E402

IMAGE = "localhost/vf-sandbox:test"


class PodmanWorld:
    """A private Podman configuration and store with a busybox image."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vf-podman-window-")
        # conmon's sockets sit a container id deep in the run root: keep its path short.
        self.run_dir = tempfile.mkdtemp(prefix="vfpr.", dir="/tmp")
        d = self.dir
        with open(os.path.join(d, "containers.conf"), "w") as f:
            # Its own temporary folder: "podman system reset" removes it, and the default
            # (/run/libpod) is shared with the other Podman tests running beside this one.
            f.write(f'[engine]\ntmp_dir = "{self.run_dir}/libpod"\nruntime = "runc"\ncgroup_manager = "cgroupfs"\nevents_logger = "file"\n'
                    '[containers]\ndefault_ulimits = ["nofile=1024:1024", "nproc=1024:1024"]\n'
                    f'[network]\nnetwork_config_dir = "{d}/net"\n')
        with open(os.path.join(d, "storage.conf"), "w") as f:
            f.write(f'[storage]\ndriver = "vfs"\ngraphroot = "{d}/graph"\nrunroot = "{self.run_dir}"\n')
        with open(os.path.join(d, "registries.conf"), "w") as f:
            f.write("unqualified-search-registries = []\n")
        self.env = {"CONTAINERS_CONF": os.path.join(d, "containers.conf"), "CONTAINERS_STORAGE_CONF": os.path.join(d, "storage.conf"),
                    "CONTAINERS_REGISTRIES_CONF": os.path.join(d, "registries.conf"),
                    # Detection tries Docker first: an address that answers nothing.
                    "DOCKER_HOST": "unix://" + os.path.join(d, "no-docker.sock")}
        root = os.path.join(d, "rootfs")
        for sub in ("bin", "etc", "workspace", "tmp", "run", "root"):
            os.makedirs(os.path.join(root, sub))
        shutil.copy(shutil.which("busybox"), os.path.join(root, "bin", "busybox"))
        for tool in ("sh", "sleep", "cat", "ls", "echo", "mkdir", "env"):
            os.symlink("busybox", os.path.join(root, "bin", tool))
        with open(os.path.join(root, "etc", "passwd"), "w") as f:
            f.write("root:x:0:0:root:/root:/bin/sh\n")
        with open(os.path.join(root, "etc", "group"), "w") as f:
            f.write("root:x:0:\n")
        subprocess.run(["tar", "-C", root, "-cf", os.path.join(d, "rootfs.tar"), "."], check=True)
        self.podman("import", "-q", "--change", "WORKDIR /workspace", os.path.join(d, "rootfs.tar"), IMAGE)

    def podman(self, *args):
        r = subprocess.run(["podman", *args], env={**os.environ, **self.env}, capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            raise AssertionError(f"podman {' '.join(args)}: {r.stderr.strip()}")
        return r.stdout

    def running(self):
        return json.loads(self.podman("ps", "--format", "json") or "[]")

    def close(self):
        for args in (("rm", "-a", "-f", "--time", "0"), ("system", "reset", "-f")):
            try:
                self.podman(*args)
            except AssertionError:
                pass
        shutil.rmtree(self.run_dir, ignore_errors=True)
        shutil.rmtree(self.dir, ignore_errors=True)


def agent_row(driver):
    return driver.script(
        "const li = document.querySelector('.agent-row'); if (!li) return null; const c = li.querySelector('.agent-container');"
        "const note = c && c.querySelector('[role=status], [role=alert]');"
        "return {controls: !!c, note: note ? note.textContent : null, alert: !!(c && c.querySelector('[role=alert]')),"
        " busy: !!(c && c.querySelector('button:disabled'))};")


def main(binary):
    if not shutil.which("podman"):
        print("FAIL podman is not installed")
        return 1
    root, env = isolated_env()
    world = PodmanWorld()
    env.update(world.env)
    folder = os.path.join(root, "Werkstück 工作")
    os.makedirs(folder)
    with open(os.path.join(folder, "notiz.txt"), "w") as f:
        f.write("grüße\n")
    xvfb = Xvfb(env)
    driver = None
    try:
        driver = start(binary, env)
        click(driver, "#onboarding-skip")
        booted_main(driver)

        # The folder allowed for agents, kept as the allowed-folders setting and applied with its command
        # (the start-up applies the stored setting too, so the order of the two does not matter).
        policy = {"allowed_roots": [{"path": folder, "read_write": True, "description": None}], "blocked_patterns": []}
        allowed = driver.async_script(
            "const done = arguments[arguments.length - 1]; const ipc = window.__VF_IPC__;"
            "(async () => {"
            "  const o = await ipc.invoke('sqlite_open', {path: 'sqlite:veldra-fenn.db', staleSessionReplacementKey: null});"
            "  const sessionId = typeof o === 'string' ? o : o.sessionId;"
            "  await ipc.invoke('sqlite_execute', {sessionId, sql: \"INSERT INTO settings (key, value) VALUES ('mount_allowlist', $1)"
            " ON CONFLICT(key) DO UPDATE SET value = excluded.value\", values: [JSON.stringify(arguments[0])]});"
            "  await ipc.invoke('set_mount_allowlist', {allowlist: arguments[0]});"
            "  return (await ipc.invoke('get_mount_allowlist', {})).allowed_roots.map((r) => r.path);"
            "})().then(done, (e) => done(String(e)));", policy)
        check("folder allowed", folder in allowed, True)

        # An agent that runs in a container of a local image, in a folder of this computer.
        click(driver, "[data-view='agents']")
        wait_for(lambda: driver.script("return document.getElementById('agent-new') !== null || null;"), 20, "agents view")
        click(driver, "#agent-new")
        wait_for(lambda: driver.script("return document.querySelector('input[name=agent_name]') !== null || null;"), 10, "agent dialog")
        set_value(driver, "input[name=agent_name]", "Kiste")
        click(driver, "input[name=workspace_mode][value=custom]")
        wait_for(lambda: driver.script("return document.querySelector('input[name=workspace_path]') !== null || null;"), 10, "folder field")
        set_value(driver, "input[name=workspace_path]", folder)
        set_value(driver, "select[name=agent_runtime]", "container")
        wait_for(lambda: driver.script("return document.querySelector('input[name=image_mode][value=custom]') !== null || null;"), 10, "image choice")
        click(driver, "input[name=image_mode][value=custom]")
        wait_for(lambda: driver.script("return document.querySelector('input[name=agent_image]') !== null || null;"), 10, "image field")
        set_value(driver, "input[name=agent_image]", IMAGE)
        click(driver, "#agent-save")
        try:
            wait_for(lambda: (agent_row(driver) or {}).get("controls") or None, 30, "the agent's container controls")
        except AssertionError:
            shot(driver, "agent-container-failed.png")
            print(driver.script("return document.querySelector('.agents-view').innerText;"))
            raise

        # Started from the row: running in Podman with the folder as its workspace.
        click(driver, ".agent-row .agent-container-start")
        started = wait_for(lambda: (lambda r: r if r and r["note"] and not r["busy"] else None)(agent_row(driver)), 120, "the container to start")
        check("start reported", (started["alert"], started["note"].startswith("Container ") and IMAGE in started["note"]), (False, True))
        names = wait_for(lambda: [n for c in world.running() for n in c.get("Names", [])] or None, 30, "the container in Podman's list")
        check("one container running", len(names), 1)

        def workspace_file():
            try:
                return world.podman("exec", names[0], "cat", "/workspace/notiz.txt")
            except AssertionError as e:  # a container still settling on a loaded machine
                print(f"retrying: {e}")
                return None
        check("the folder is its workspace", wait_for(workspace_file, 30, "the workspace file"), "grüße\n")
        shot(driver, "agent-container-started.png")

        # Stopped from the row: nothing runs any more.
        click(driver, ".agent-row .agent-container-stop")
        stopped = wait_for(lambda: (lambda r: r if r and r["note"] == "Container stopped." and not r["busy"] else None)(agent_row(driver)),
                           120, "the container to stop")
        check("stop reported", stopped["alert"], False)
        wait_for(lambda: not world.running() or None, 30, "no container running")
        shot(driver, "agent-container-stopped.png")
    finally:
        if driver:
            driver.close()
        xvfb.close()
        world.close()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
