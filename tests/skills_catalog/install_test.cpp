/*
 * Installs, checks, updates and removes skills against a real git snapshot that a loopback script
 * serves as a zip. SetUp builds the repository and publishes it; tests then call the install
 * functions with settings aimed at the script and inspect the folders and the metadata table. A
 * test that changes the repository must publish again before the change can be downloaded. The
 * last test works on local folders alone and covers which paths may be managed.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/process/process.hpp"
#include "skills_catalog/app_data_testkit.hpp"
#include "skills_catalog/installed.hpp"
#include "skills_catalog/internal/install.hpp"
#include "skills_catalog/internal/storage.hpp"
#include "testkit/loopback_script_testkit.hpp"

namespace vf::skills_catalog {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Runs git and waits for it. A failed ASSERT ends only this helper: the failure is recorded, but
// the calling test goes on.
void git(const fs::path& dir, std::vector<std::string> args) {
  process::Command c;
  c.program = "git";
  c.args = std::move(args);
  c.cwd = dir;
  auto out = process::output_blocking(c, {});
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->status.code, 0) << out->stderr_text;
}

// A home with a personal skills root, a code-hosting fake serving one repository snapshot, and the
// catalog settings pointed at it.
class SkillInstalls : public testkit::PrivateAppData {
 protected:
  void SetUp() override {
    // The script is started while the fixture is constructed, so this is the first place where a
    // failed start can stop the test.
    ASSERT_GT(fake.port(), 0) << "code-hosting fake did not start";
    settings.github_archive_base = fake.base();
    write(repo / "skills/pdf/SKILL.md", "---\nname: PDF Tools\n---\nline one\nline two\n");
    write(repo / "skills/pdf/scripts/run.sh", "echo run\n");
    write(repo / "skills/pdf/docs/guide.md", "guide\n");
    // The link is committed as a link, so the archive carries one and the install has to deal with
    // it.
    fs::create_symlink("../docs/guide.md", repo / "skills/pdf/scripts/guide.md");
    git(repo, {"init", "-q"});
    publish();
  }
  // Commits whatever the work tree holds and overwrites the served zip. Empty commits are allowed,
  // so it also works when nothing changed, and the identity is given inline so that no git
  // configuration is needed.
  void publish() {
    git(repo, {"add", "-A"});
    git(repo, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "snapshot", "--allow-empty"});
    fs::create_directories(work.path() / "fake/repos/acme");
    // The prefix puts all entries under one top folder, tools-main, which the install must look
    // beneath to find skills/pdf.
    git(repo, {"archive", "--format=zip", "--prefix=tools-main/", "-o",
               (work.path() / "fake/repos/acme/tools.zip").string(), "HEAD"});
  }
  InstallCatalogSkillInput input() {
    InstallCatalogSkillInput in;
    in.package_ref = "acme/tools@skills/pdf";
    return in;
  }
  // Reads the table as one string: columns joined by a bar, each row closed by a semicolon, NULL
  // spelled out. The text goes straight into the SELECT, so expressions such as count(*) work too.
  std::string row(const std::string& cols) {
    auto conn = ensure_skills_catalog_schema();
    auto st = conn->prepare("SELECT " + cols + " FROM skills_installed_metadata");
    std::string out;
    while (*st->step()) {
      for (int i = 0; i < st->column_count(); ++i)
        out += (i ? "|" : "") + st->column_optional_string(i).value_or("NULL");
      out += ";";
    }
    return out;
  }

  // The order of these members matters: folders come before the variables and paths built from
  // them, and the script needs the work folder. Destruction runs in reverse, so the script ends
  // before its folder goes.
  testkit::ScratchDir work;
  testkit::ScratchDir home;
  testkit::ScopedEnv home_env{"HOME", home.path().string()};
  testkit::ScratchDir tmp;
  // Temporary files go to a folder of the test's own, which lets a test prove that a download was
  // cleaned up.
  testkit::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  fs::path repo = work.path() / "repo";
  testkit::LoopbackScript fake{VF_GITHUB_FAKE, {(work.path() / "fake").string()}};
  SkillsCatalogSettings settings;
};

TEST_F(SkillInstalls, InstallCheckEditUpdateCycle) {
  auto installed = install_skill_from_catalog(settings, input());
  ASSERT_TRUE(installed) << installed.error();
  // The folder is named after the front matter, PDF Tools, and not after the repository folder
  // pdf.
  const fs::path target = home.path() / ".agents/skills/pdf-tools";
  EXPECT_EQ(installed->installed_as, "pdf-tools");
  EXPECT_EQ(installed->output, "Installed skill 'PDF Tools' to " + target.string());
  EXPECT_TRUE(fs::exists(target / "scripts/run.sh"));
  // Archive links arrive as plain files holding their target; nothing installed is a link.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target / "scripts/guide.md")));
  EXPECT_EQ(row("name, scope, source_owner, source_repo, skill_path, package_ref, source_url, install_mode, enabled"),
            "pdf-tools|personal|acme|tools|skills/pdf|acme/tools@skills/pdf|https://github.com/acme/tools|copy|1;");
  EXPECT_TRUE(fs::is_empty(tmp.path())) << "download folder left behind";

  InstalledUpdateInput which{target.string(), std::nullopt};
  // With nothing changed the update still succeeds and only reports that there was nothing to do.
  auto status = update_installed_skill(settings, which);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->success);
  EXPECT_EQ(status->output, "Skill is already up to date.");
  EXPECT_EQ(status->status.reason, "Installed skill matches the recorded GitHub source.");

  write(target / "SKILL.md", "---\nname: PDF Tools\n---\nline one\nline 2 edited\n");
  auto edited = compute_skill_update_status(settings, fs::canonical(target));
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_TRUE(edited->update_available);
  EXPECT_EQ(edited->changed_files, (std::vector<std::string>{"Modified SKILL.md"}));
  // The diff runs from the installed text to the source: the local edit is the removed line and
  // the upstream line the added one.
  EXPECT_EQ(edited->skill_diff, "-line 2 edited\n+line two");
  // The edit alone sets these two values apart, and the update below makes them equal again.
  EXPECT_NE(edited->current_ref, edited->current_tree_sha);

  auto updated = update_installed_skill(settings, which);
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(updated->output, "Updated skill 'pdf-tools'.");
  EXPECT_FALSE(updated->status.update_available);
  EXPECT_EQ(updated->status.current_ref, updated->status.current_tree_sha);
  // Everything beside the skill is counted, so a leftover folder of any name fails the test.
  std::size_t siblings = 0;
  for (const auto& e : fs::directory_iterator(target.parent_path())) siblings += e.path() != target;
  EXPECT_EQ(siblings, 0u) << "staging or backup folder left beside the skill";
}

TEST_F(SkillInstalls, ReinstallKeepsTheRowAndRefusesWithoutOverwrite) {
  ASSERT_TRUE(install_skill_from_catalog(settings, input()));
  const auto first = row("id, installed_at");
  auto again = install_skill_from_catalog(settings, input());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "A skill already exists at that path. Choose reinstall to replace it.");
  auto in = input();
  in.overwrite = true;
  ASSERT_TRUE(install_skill_from_catalog(settings, in));
  // Reinstalling replaces the files but keeps the row's id and first install time, and must not
  // add a second row.
  EXPECT_EQ(row("id, installed_at"), first);
  EXPECT_EQ(row("count(*)"), "1;");
}

TEST_F(SkillInstalls, InputRulesAndFailuresKeepTheOldSkill) {
  InstallCatalogSkillInput none;
  EXPECT_EQ(install_skill_from_catalog(settings, none).error(), "Enter a GitHub repository URL or owner/repo.");
  auto in = input();
  in.install_name = "!!!";
  // Nothing of the name is left once it is cleaned. That is an error, with no fallback to the
  // front matter name.
  EXPECT_EQ(install_skill_from_catalog(settings, in).error(), "Install name is required.");
  in.install_name = "My Skill!";
  ASSERT_TRUE(install_skill_from_catalog(settings, in));
  EXPECT_TRUE(fs::exists(home.path() / ".agents/skills/my-skill/SKILL.md"));
  EXPECT_EQ(install_name_slug("__Tool__"), "__tool__");
  // The space turns into a dash beside the existing one, and the pair is not merged.
  EXPECT_EQ(install_name_slug("a -b"), "a--b");
  EXPECT_EQ(install_name_slug("../x"), "x");

  // A snapshot the copy refuses (over the file limit) keeps the installed files.
  write(repo / "skills/pdf/SKILL.md", "changed upstream\n");
  // With the files already there this makes 1004 entries. SKILL.md changes as well, so the checks
  // below can tell the old copy from the new.
  for (int i = 0; i < 1000; ++i) write(repo / "skills/pdf/many" / std::to_string(i), "x");
  publish();
  in.overwrite = true;
  auto refused = install_skill_from_catalog(settings, in);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("too large to install"), std::string::npos) << refused.error();
  std::ifstream kept(home.path() / ".agents/skills/my-skill/SKILL.md");
  std::string first_line;
  std::getline(kept, first_line);
  // The old file opens with its front matter line, whereas the new one would open with "changed
  // upstream".
  EXPECT_EQ(first_line, "---");
  // A refused install must not leave a dot-named folder next to the skills.
  for (const auto& e : fs::directory_iterator(home.path() / ".agents/skills")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
  }
}

TEST_F(SkillInstalls, HostileArchiveWritesNothingOutside) {
  // Replaces the zip published by SetUp with one written directly, since two of its entry names
  // point outside the archive's own folder.
  const auto zip = work.path() / "fake/repos/acme/tools.zip";
  process::Command py;
  py.program = "python3";
  py.args = {"-c",
             "import sys, zipfile\n"
             "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
             "z.writestr('tools-main/skills/pdf/SKILL.md', '---\\nname: pdf\\n---\\n')\n"
             "z.writestr('tools-main/../../escaped.txt', 'x')\n"
             "z.writestr('/abs-escaped.txt', 'x')\n"
             "z.close()\n",
             zip.string()};
  auto made = process::output_blocking(py, {});
  ASSERT_TRUE(made && made->status.code == 0) << (made ? made->stderr_text : made.error());
  auto installed = install_skill_from_catalog(settings, input());
  // The install succeeds because the wanted skill is intact; the checks that follow show that the
  // two stray entries wrote no file at the places they name.
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(fs::exists(home.path() / ".agents/skills/pdf/SKILL.md"));
  for (const auto& dir :
       {tmp.path(), tmp.path().parent_path(), work.path(), fs::path("/abs-escaped.txt").parent_path()}) {
    EXPECT_FALSE(fs::exists(dir / "escaped.txt")) << dir;
  }
  EXPECT_FALSE(fs::exists("/abs-escaped.txt"));
}

TEST_F(SkillInstalls, AdmissionEnableAndRemove) {
  const fs::path root = home.path() / ".agents/skills";
  fs::create_directories(root / "a/nested");
  EXPECT_EQ(resolve_installed_skill_dir("   ", std::nullopt).error(), "Skill directory path is required.");
  // The root itself is not a skill, so only folders beneath it are admitted, at any depth as the
  // nested one shows.
  EXPECT_EQ(resolve_installed_skill_dir(root.string(), std::nullopt).error(),
            "Refusing to manage a skill outside the installed skill directories.");
  EXPECT_TRUE(resolve_installed_skill_dir((root / "a/nested").string(), std::nullopt));
  EXPECT_TRUE(resolve_installed_skill_dir(" " + (root / "a/../a/").string() + " ", std::nullopt));
  write(work.path() / "skills2/x/SKILL.md", "x");
  fs::create_symlink(work.path() / "skills2/x", root / "escape");
  // The decision rests on where the path really leads: the link sits in the root, but its target
  // does not.
  EXPECT_EQ(resolve_installed_skill_dir((root / "escape").string(), std::nullopt).error(),
            "Refusing to manage a skill outside the installed skill directories.");
  const fs::path ws = work.path() / "ws";
  fs::create_directories(ws / ".agents/skills/p");
  // A project skill is admitted only when its workspace is passed along, and a blank workspace
  // counts as none.
  EXPECT_FALSE(resolve_installed_skill_dir((ws / ".agents/skills/p").string(), std::nullopt));
  EXPECT_FALSE(resolve_installed_skill_dir((ws / ".agents/skills/p").string(), std::string("   ")));
  EXPECT_TRUE(resolve_installed_skill_dir((ws / ".agents/skills/p").string(), ws.string()));
  EXPECT_TRUE(resolve_installed_skill_dir((root / "missing").string(), std::nullopt)
                  .error()
                  .starts_with("Failed to resolve the skill path: "));

  // No row exists for this hand-made folder, so switching it off creates one, marked local.
  ASSERT_TRUE(enable_installed_skill((root / "a").string(), std::nullopt, false));
  EXPECT_EQ(row("enabled, install_mode"), "0|local;");
  EXPECT_EQ(remove_installed_skill(root.string(), std::nullopt).error(),
            "Refusing to remove a skill outside the installed skill directories.");
  EXPECT_EQ(remove_installed_skill((root / "escape").string(), std::nullopt).error(),
            "Refusing to remove a skill outside the installed skill directories.");
  // The refused removal must not have followed the link and deleted its target.
  EXPECT_TRUE(fs::exists(work.path() / "skills2/x/SKILL.md"));
  EXPECT_EQ(remove_installed_skill("  ", std::nullopt).error(), "Skill directory path is required.");
  ASSERT_TRUE(remove_installed_skill((root / "a").string(), std::nullopt));
  EXPECT_FALSE(fs::exists(root / "a"));
  // Removing a skill takes its metadata row along with the folder.
  EXPECT_EQ(row("count(*)"), "0;");
}

}  // namespace
}  // namespace vf::skills_catalog
