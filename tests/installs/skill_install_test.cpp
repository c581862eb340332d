#include "installs/internal/skill_install.hpp"

#include <gtest/gtest.h>

#include "core/async/runtime.hpp"
#include "installs/install_testkit.hpp"

namespace vf::installs {
namespace stdfs = std::filesystem;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

namespace {

class SkillInstall : public ::testing::Test {
 protected:
  testkit::CodeHost host;
  testkit::ScratchDir tmp;
  testkit::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  testkit::ScratchDir home;
  testkit::ScopedEnv home_env{"HOME", home.path().string()};

  Result<OJson> install(Json input) {
    auto parsed = vf::json::from_text<InstallSkillInput>(input.dump());
    EXPECT_TRUE(parsed) << parsed.error();
    return async::block_on(install_skill_from_github(*parsed, host.settings()));
  }
  // No work folder or archive of an install is left in the temporary folder.
  bool tmp_is_empty() const {
    for (const auto& e : stdfs::directory_iterator(tmp.path())) {
      std::string name = e.path().filename().string();
      if (name.starts_with("skill-install-") || name.starts_with("github-repo-")) return false;
    }
    return true;
  }
};

}  // namespace

TEST_F(SkillInstall, InstallsIntoThePersonalOrWorkspaceSkillsFolder) {
  host.publish("Owner", "Cool.Repo",
               {{"skills/pdf/SKILL.md", "---\nname: PDF Tools\n---\n"},
                {"skills/pdf/scripts/run.sh", "echo"},
                {"README.md", "x"}});
  auto out = install({{"repo", "Owner/Cool.Repo"}, {"workspace_path", "  "}});
  ASSERT_TRUE(out) << out.error();
  stdfs::path target = home.path() / ".agents/skills" / "cool-repo";
  EXPECT_EQ(out->dump(), OJson({{"success", true},
                                {"output", "Installed skill 'PDF Tools' to " + target.string()},
                                {"installed_path", target.string()}})
                             .dump());
  EXPECT_EQ(testkit::read_text(target / "scripts" / "run.sh"), "echo");
  EXPECT_FALSE(stdfs::exists(target / "README.md"));
  EXPECT_TRUE(tmp_is_empty());

  stdfs::path ws = tmp / "ws";
  auto in_ws = install(
      {{"repo", "Owner/Cool.Repo"}, {"workspace_path", ws.string()}, {"name", "My PDF"}, {"skill_path", "pdf"}});
  ASSERT_TRUE(in_ws) << in_ws.error();
  EXPECT_EQ((*in_ws)["installed_path"], (ws / ".agents/skills/my-pdf").string());
}

TEST_F(SkillInstall, OverwriteSwapsOnlyOnceTheNewCopyIsReady) {
  host.publish("o", "skill", {{"SKILL.md", "---\nname: one\n---\n"}});
  ASSERT_TRUE(install({{"repo", "o/skill"}}));
  stdfs::path target = home.path() / ".agents/skills/skill";
  testkit::write_text(target / "local-note.txt", "mine");

  // Refused before any download.
  EXPECT_EQ(install({{"repo", "o/skill"}}).error(),
            "A skill already exists at that path. Set overwrite=true to replace it.");
  EXPECT_EQ(testkit::CodeHost::requests(host.api).size(), 1u);

  // A failed fetch or locate keeps the installed skill.
  EXPECT_TRUE(install({{"repo", "o/missing"}, {"name", "skill"}, {"overwrite", true}})
                  .error()
                  .starts_with("Failed to fetch repository: Failed to download repository archive: "));
  EXPECT_EQ(install({{"repo", "o/skill"}, {"skill_path", "nope"}, {"overwrite", true}}).error(),
            "Could not locate skill: skill_path 'nope' not found. Available skill paths: .");
  EXPECT_EQ(testkit::read_text(target / "local-note.txt"), "mine");

  host.publish("o", "skill", {{"SKILL.md", "---\nname: two\n---\n"}});
  auto replaced = install({{"repo", "o/skill"}, {"overwrite", true}});
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ((*replaced)["output"], "Installed skill 'two' to " + target.string());
  EXPECT_FALSE(stdfs::exists(target / "local-note.txt"));
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(target.parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"skill"}) << "no staging or backup folder remains";
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(SkillInstall, RefusesNamesThatSlugToNothingAndBadRepos) {
  stdfs::create_directories(home.path() / ".agents/skills/keep");
  EXPECT_EQ(install({{"repo", "o/skill"}, {"name", "\xE6\x97\xA5\xE6\x9C\xAC"}, {"overwrite", true}}).error(),
            "Could not derive a safe install name for this skill");
  EXPECT_EQ(install({{"repo", "o/..."}, {"overwrite", true}}).error(),
            "Could not derive a safe install name for this skill");
  EXPECT_TRUE(stdfs::exists(home.path() / ".agents/skills/keep"));
  EXPECT_EQ(install({{"repo", "https://example.com/o/r"}}).error(),
            "Invalid repo value. Use owner/repo or https://github.com/owner/repo");
  testkit::ScopedEnv no_home("HOME", std::nullopt);
  testkit::ScopedEnv no_profile("USERPROFILE", std::nullopt);
  EXPECT_EQ(skill_install_root(std::nullopt).error(), "Cannot determine home directory");
}

}  // namespace vf::installs
