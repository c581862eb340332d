"""The Skills screen in the real application under Xvfb, against the loopback skills catalog and
code-hosting fakes: a skill found in the catalog is read and installed with its progress shown,
disabled and enabled again, updated once the repository publishes a new version, and removed; a
GitHub source added on the Sources tab lists the repository's skills."""

import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
from windowkit import Xvfb, check, failures, isolated_env, wait_for  # noqa: E402
from chat_window_test import booted_main, click, set_value, shot, start  # noqa: E402

FAKES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes")
SKILL_V1 = "---\nname: Résumé Tools\ndescription: Écrit des résumés — vite\n---\nRead the file, then write a résumé.\n"
SKILL_V2 = "---\nname: Résumé Tools\ndescription: Écrit des résumés — vite\n---\nRead the file twice, then write a résumé.\n"
HIT = {"id": "acme/tools:skills/pdf", "source": "acme/tools", "skillId": "skills/pdf", "name": "Résumé Tools",
       "description": "Écrit des résumés — vite", "installs": 42}


def fake(script, *args):
    proc = subprocess.Popen([sys.executable, os.path.join(FAKES, script), *args], stdout=subprocess.PIPE, text=True)
    port = proc.stdout.readline().strip().replace("PORT ", "")
    return proc, f"http://127.0.0.1:{port}"


def publish(github_dir, skill_md, extra=None):
    """The repository acme/tools as the archive service serves it."""
    entries = [{"name": "tools-main/README.md", "data": "tools\n"},
               {"name": "tools-main/skills/pdf/SKILL.md", "data": skill_md},
               {"name": "tools-main/skills/pdf/scripts/run.sh", "data": "echo run\n"}]
    entries += [{"name": f"tools-main/{k}", "data": v} for k, v in (extra or {}).items()]
    os.makedirs(os.path.join(github_dir, "repos", "acme"), exist_ok=True)
    subprocess.run([sys.executable, os.path.join(FAKES, "make_archive.py"), os.path.join(github_dir, "repos", "acme", "tools.zip"), "zip"],
                   input=json.dumps(entries), text=True, check=True)


def post(url, body):
    import urllib.request
    req = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST", headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        r.read()


def text_of(driver, selector):
    return driver.script("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", selector)


def installed(driver):
    return driver.script("return [...document.querySelectorAll('.skills-installed li')].map(li => [li.dataset.skillName, li.dataset.enabled, li.innerText]);")


def main(binary):
    root, env = isolated_env()
    github_dir = os.path.join(root, "github")
    os.makedirs(github_dir)
    publish(github_dir, SKILL_V1)
    # The archive answers slowly, so the install's progress stays on screen long enough to be seen.
    with open(os.path.join(github_dir, "github.json"), "w") as f:
        json.dump({"delay": {"/acme/tools/zip/": 2}}, f)
    github, github_url = fake("github_fake.py", github_dir)
    catalog, catalog_url = fake("skills_catalog_fake.py")
    post(catalog_url + "/_script", {"public": {"status": 200, "body": {"skills": [HIT]}}})
    env.update(VF_SKILLS_CATALOG_BASE=catalog_url, VF_SKILLS_GITHUB_ARCHIVE_BASE=github_url, VF_CODE_HOSTING_API_BASE=github_url)
    xvfb = Xvfb(env)
    driver = None
    try:
        driver = start(binary, env)
        click(driver, "#onboarding-skip")
        booted_main(driver)
        click(driver, "[data-view='skills']")
        check("nothing installed yet", wait_for(lambda: text_of(driver, "#skills-none"), 20, "the empty list"),
              "No skills are installed. Find one in the catalog.")

        # 1. Search the catalog, read the hit's detail.
        click(driver, "#skills-tab-catalog")
        wait_for(lambda: text_of(driver, "#catalog-key-status") not in (None, "…") or None, 20, "the catalog key status")
        check("no catalog key", text_of(driver, "#catalog-key-status"), "none (the public search is used)")
        set_value(driver, "#catalog-query", "résumé")
        click(driver, "#catalog-search")
        hits = wait_for(lambda: driver.script("return [...document.querySelectorAll('.catalog-results li')].map(li => li.dataset.packageRef);") or None,
                        20, "the catalog hits")
        check("the catalog's hit", hits, ["acme/tools@skills/pdf"])
        check("summary", text_of(driver, "#catalog-summary"), '1 skill matches "résumé".')
        click(driver, ".catalog-results .catalog-details")
        preview = wait_for(lambda: text_of(driver, ".skill-preview .skill-md"), 30, "the skill's detail")
        check("detail shows the SKILL.md", preview, SKILL_V1)

        # 2. Install: the progress line shows while the archive downloads, then the outcome.
        click(driver, ".catalog-results .catalog-install")
        progress = wait_for(lambda: driver.script(
            "const p = document.getElementById('skills-progress'); return p && p.querySelector('progress') ? p.innerText.trim() : null;"), 10, "the install progress")
        check("install progress", progress, "Installing Résumé Tools from acme/tools…")
        shot(driver, "skills-install-progress.png")
        target = os.path.join(root, ".agents", "skills", "r-sum-tools")
        notice = wait_for(lambda: text_of(driver, "#skills-notice"), 60, "the install outcome")
        check("installed", notice, f"Installed skill 'Résumé Tools' to {target}")
        check("progress gone", driver.script("return document.getElementById('skills-progress') === null;"), True)
        check("hit marked installed", wait_for(lambda: driver.script(
            "return document.querySelector('.catalog-results [data-installed]') !== null || null;"), 10, "the installed mark"), True)
        check("files on disk", os.path.isfile(os.path.join(target, "scripts", "run.sh")), True)
        shot(driver, "skills-catalog.png")

        # 3. Disable and enable on the Installed tab.
        click(driver, "#skills-tab-installed")
        wait_for(lambda: installed(driver) or None, 20, "the installed list")
        check("listed", [r[:2] for r in installed(driver)], [["Résumé Tools", "true"]])
        click(driver, ".skills-installed li button")
        wait_for(lambda: text_of(driver, ".skill-detail .skill-md") == SKILL_V1 or None, 20, "the installed detail")
        click(driver, "#skill-toggle")
        wait_for(lambda: [r[1] for r in installed(driver)] == ["false"] or None, 20, "the skill disabled")
        check("disabled badge", "Disabled" in installed(driver)[0][2], True)
        check("button offers enabling", text_of(driver, "#skill-toggle"), "Enable")
        shot(driver, "skills-disabled.png")
        click(driver, "#skill-toggle")
        wait_for(lambda: [r[1] for r in installed(driver)] == ["true"] or None, 20, "the skill enabled")
        check("enabled notice", text_of(driver, "#skills-notice"), "Enabled Résumé Tools.")

        # 4. Up to date; the repository publishes a new version; the update brings it in.
        click(driver, "#skill-check-update")
        check("up to date", wait_for(lambda: text_of(driver, "#skill-update-status p"), 30, "the update status"),
              "Installed skill matches the recorded GitHub source.")
        check("update offered only when there is one", driver.script("return document.getElementById('skill-update').disabled;"), True)
        publish(github_dir, SKILL_V2, {"skills/pdf/notes.md": "Notizen für später\n"})
        click(driver, "#skill-check-update")
        check("update available", wait_for(lambda: (lambda t: t if t and t.startswith("Update available") else None)(text_of(driver, "#skill-update-status p")),
                                           30, "the new version"), "Update available from the recorded GitHub source. (2 changed files)")
        check("changed files", driver.script("return [...document.querySelectorAll('.skill-changes code')].map(c => c.textContent);"),
              ["Modified SKILL.md", "Added notes.md"])
        shot(driver, "skills-update-available.png")
        click(driver, "#skill-update")
        check("update progress", wait_for(lambda: (lambda p: p.strip() if p else None)(text_of(driver, "#skills-progress")), 10, "the update progress"),
              "Updating Résumé Tools…")
        check("updated", wait_for(lambda: (lambda t: t if t and t.startswith("Updated") else None)(text_of(driver, "#skills-notice")), 60, "the update"),
              "Updated Résumé Tools.")
        check("new SKILL.md shown", wait_for(lambda: text_of(driver, ".skill-detail .skill-md") == SKILL_V2 or None, 20, "the new text"), True)
        check("new file on disk", os.path.isfile(os.path.join(target, "notes.md")), True)
        check("status after the update", text_of(driver, "#skill-update-status p"), "Installed skill matches the recorded GitHub source.")

        # 5. A GitHub source lists the repository's skills.
        click(driver, "#skills-tab-sources")
        wait_for(lambda: driver.script("return document.querySelectorAll('.skills-source-list li').length === 4 || null;"), 20, "the built-in sources")
        click(driver, "#sources-add")
        set_value(driver, "#source-repo", "acme/tools")
        set_value(driver, "#source-label", "Acme ✓")
        click(driver, "#source-save")
        paths = wait_for(lambda: driver.script("return [...document.querySelectorAll('.source-skills [data-source-skill]')].map(li => li.dataset.sourceSkill);") or None,
                         60, "the source's skills")
        check("the source's skills", paths, ["skills/pdf"])
        check("source listed", driver.script("return [...document.querySelectorAll('.skills-source-list li button')].map(b => b.textContent).includes('Acme ✓');"), True)
        shot(driver, "skills-sources.png")

        # 6. A playbook saved as a skill lands in the personal library; its folder imports back as a playbook.
        click(driver, "[data-view='playbooks']")
        wait_for(lambda: driver.script("return document.querySelector('.playbook-list li button') !== null || null;"), 20, "the playbooks")
        name = driver.script("const b = document.querySelector('.playbook-list li button'); b.click(); return b.textContent;")
        wait_for(lambda: driver.script("return document.getElementById('playbook-save-as-skill') !== null || null;"), 10, "the playbook detail")
        click(driver, "#playbook-save-as-skill")
        note = wait_for(lambda: text_of(driver, "#playbook-skill-note"), 20, "the saved skill")
        skill_dir = note[note.index(" in ") + 4:-1]
        check("saved into the personal library", (note.startswith("Saved as the skill "), os.path.isfile(os.path.join(skill_dir, "SKILL.md")),
                                                  os.path.dirname(skill_dir) == os.path.join(root, ".agents", "skills")), (True, True, True))
        click(driver, "#playbook-import-open")
        set_value(driver, "#playbook-import-path", skill_dir)
        click(driver, "#playbook-import")
        wait_for(lambda: driver.script("return [...document.querySelectorAll('.playbook-list li')].filter(li => li.querySelector('button').textContent === arguments[0]).length === 2 || null;", name),
                 20, "the imported playbook beside the original")
        check("imported playbook is a personal one", driver.script(
            "const d = document.querySelector('.playbook-detail h3'); return d ? d.textContent : null;"), name)
        shot(driver, "skills-playbook-imported.png")
        click(driver, "[data-view='skills']")
        check("the playbook's skill is listed", wait_for(lambda: (lambda r: sorted(x[0] for x in r) if r and len(r) == 2 else None)(installed(driver)), 20, "two skills"),
              sorted(["Résumé Tools", name]))
        driver.script("[...document.querySelectorAll('.skills-installed li')].find(li => li.dataset.skillName === arguments[0]).querySelector('button').click();", name)
        wait_for(lambda: driver.script("return document.getElementById('skill-remove') !== null || null;"), 10, "the remove button")
        click(driver, "#skill-remove")
        click(driver, "#skill-remove-confirm")
        wait_for(lambda: len(installed(driver)) == 1 or None, 20, "the playbook's skill removed")

        # 7. Removal asks first, then the folder is gone.
        click(driver, "#skills-tab-installed")
        wait_for(lambda: installed(driver) or None, 20, "the installed list")
        click(driver, ".skills-installed li button")
        wait_for(lambda: driver.script("return document.getElementById('skill-remove') !== null || null;"), 10, "the remove button")
        click(driver, "#skill-remove")
        wait_for(lambda: driver.script("return document.getElementById('skill-remove-confirm') !== null || null;"), 10, "the confirmation")
        click(driver, "#skill-remove-confirm")
        check("removed", wait_for(lambda: text_of(driver, "#skills-none"), 20, "the empty list"), "No skills are installed. Find one in the catalog.")
        check("removed notice", text_of(driver, "#skills-notice"), "Removed Résumé Tools.")
        check("folder gone", os.path.exists(target), False)
    finally:
        if driver:
            driver.close()
        xvfb.close()
        for p in (github, catalog):
            p.kill()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
