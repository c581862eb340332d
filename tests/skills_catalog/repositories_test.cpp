/*
 * Runs repository listing, fetching and detail lookup against a local fake of the code-hosting
 * service. SetUp builds a real git repository, zips it with git archive and puts the zip where the
 * fake serves it, so download and unpacking run for real. The tests then compare the returned
 * records, the paths the fake was asked for and what is left in the temporary folder. TMPDIR
 * points to a private folder, which is what makes that last count meaningful.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/http/client.hpp"
#include "core/process/process.hpp"
#include "skills_catalog/internal/detail.hpp"
#include "skills_catalog/internal/repositories.hpp"
#include "testkit/loopback_script_testkit.hpp"
#include "testkit/scratch_testkit.hpp"

namespace vf::skills_catalog {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A failed ASSERT returns from this helper alone, so SetUp would go on to its next command with
// the failure already recorded.
void run(const fs::path& dir, std::vector<std::string> args) {
  process::Command c;
  c.program = "git";
  c.args = std::move(args);
  c.cwd = dir;
  auto out = process::output_blocking(c, {});
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->status.code, 0) << out->stderr_text;
}

class SkillRepositories : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(fake.port(), 0) << "code-hosting fake did not start";
    settings.github_archive_base = fake.base();
    // A repository with a root skill, two skills below it and one inside .git-like folders.
    const auto repo = work.path() / "src";
    write(repo / "SKILL.md", "---\nname: Root Skill\n---\nbody\n");
    write(repo / "skills/b/SKILL.md", "---\nname: beta\n---\n");
    write(repo / "skills/a1/SKILL.md", "---\nname: Alpha\n---\n");
    // With no front matter to give a name, this skill is listed under its folder name, a2.
    write(repo / "skills/a2/SKILL.md", "no front matter\n");
    write(repo / "skills/a2/skill.md", "not a skill file name\n");
    write(repo / "vendor/.git/x/SKILL.md", "hidden\n");
    run(repo, {"init", "-q"});
    // The -f flag also adds files that ignore rules on the machine would leave out.
    run(repo, {"add", "-A", "-f"});
    // The identity is given on the command line so that the commit works where git has no user
    // configured.
    run(repo, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "fixture"});
    fs::create_directories(work.path() / "fake/repos/acme");
    // The prefix puts the whole tree under one top folder, tools-main. The fetch returns a root
    // inside that folder, so paths such as skills/b/SKILL.md resolve directly against it.
    run(repo, {"archive", "--format=zip", "--prefix=tools-main/", "-o",
               (work.path() / "fake/repos/acme/tools.zip").string(), "HEAD"});
  }
  // Returns the paths in the order they were requested. The log grows over a whole test, so a
  // later call also returns the earlier paths.
  std::vector<std::string> asked() {
    http::Request r;
    r.url = fake.url("/_fake/requests");
    std::vector<std::string> out;
    for (const auto& q : json::Json::parse(http::perform(r)->body)) out.push_back(q["path"]);
    return out;
  }
  // Counts entries in the private temporary folder by their name prefix. A working folder created
  // under another prefix would go unnoticed, so a new prefix has to be added here.
  std::size_t leftovers() {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(tmp.path())) {
      const auto name = e.path().filename().string();
      n += name.starts_with("skill-source") || name.starts_with("skill-detail") || name.starts_with("github-skills");
    }
    return n;
  }

  // Members are built in this order and destroyed in reverse. Both folders must exist before the
  // environment override and the fake use their paths, and the fake goes away before the folder it
  // serves.
  testkit::ScratchDir work;
  testkit::ScratchDir tmp;
  testkit::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  testkit::LoopbackScript fake{VF_GITHUB_FAKE, {(work.path() / "fake").string()}};
  SkillsCatalogSettings settings;
};

TEST_F(SkillRepositories, ListsTheSnapshotsSkillsInOrderAndCleansUp) {
  // The ::extra suffix is a skill hint, not part of the repository name. It reaches neither the
  // request path nor the package references, and it does not narrow the list.
  auto listed = list_source_repository_skills(settings, {"acme", "tools::extra", std::nullopt});
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> got;
  for (const auto& s : *listed) got.push_back(s.name + "|" + s.skill_path + "|" + s.package_ref);
  // The root skill comes first, then the others by name without regard to case. Alpha lies in
  // skills/a1, ahead of skills/a2, yet a2 is listed before it, so names and not paths decide.
  EXPECT_EQ(got,
            (std::vector<std::string>{"Root Skill|.|acme/tools@.", "a2|skills/a2|acme/tools@skills/a2",
                                      "Alpha|skills/a1|acme/tools@skills/a1", "beta|skills/b|acme/tools@skills/b"}));
  EXPECT_EQ((*listed)[1].raw_json,
            json::Json::parse(R"({"name":"a2","skillPath":"skills/a2","packageRef":"acme/tools@skills/a2"})"));
  EXPECT_EQ(asked(), (std::vector<std::string>{"/acme/tools/zip/HEAD"}));
  EXPECT_EQ(leftovers(), 0u);

  ASSERT_TRUE(list_source_repository_skills(settings, {"acme", "tools", "release/2024"}));
  ASSERT_TRUE(list_source_repository_skills(settings, {"acme", "tools", "a//b"}));
  // A slash in a ref stays a path separator, and the empty segment in a//b is dropped.
  EXPECT_EQ(asked(),
            (std::vector<std::string>{"/acme/tools/zip/HEAD", "/acme/tools/zip/release/2024", "/acme/tools/zip/a/b"}));
}

TEST_F(SkillRepositories, FailedDownloadLeavesNothingBehind) {
  auto listed = list_source_repository_skills(settings, {"acme", "missing", std::nullopt});
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().starts_with("Failed to download repository archive: ")) << listed.error();
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(SkillRepositories, FetchEmptiesTheFolderFirst) {
  const auto folder = work.path() / "fetch";
  write(folder / "stale.txt", "old");
  // The caller provides the folder and whatever it held is lost, so it must not be one with
  // content worth keeping.
  auto root = fetch_skill_repository(settings, {"acme", "tools", std::nullopt}, folder);
  ASSERT_TRUE(root) << root.error();
  EXPECT_FALSE(fs::exists(folder / "stale.txt"));
  EXPECT_TRUE(fs::exists(*root / "skills/b/SKILL.md"));
}

TEST_F(SkillRepositories, DetailOfASkillNamedByPackageReference) {
  // SetUp redirects archive downloads only; the metadata lookup has its own base address.
  settings.github_api_base = fake.base();
  write(work.path() / "fake/repos/acme/tools.json",
        R"({"description":"Tools","stargazers_count":7,"license":{"spdx_id":"MIT"},"private":false})");
  SourceDetailInput in;
  in.package_ref = "acme/tools@skills/b";
  auto target = resolve_catalog_detail_target(settings, in);
  ASSERT_TRUE(target) << target.error();
  // The skill path from the package reference travels behind :: in the repo field. The detail
  // fetch splits it off again, which is why source below is plain acme/tools.
  EXPECT_EQ(target->repo, "tools::skills/b");
  auto detail = fetch_catalog_skill_detail(settings, *target);
  ASSERT_TRUE(detail) << detail.error();
  EXPECT_EQ(detail->name, "beta");
  EXPECT_EQ(detail->source, "acme/tools");
  EXPECT_EQ(detail->skill_path, "skills/b");
  EXPECT_EQ(detail->package_ref, "acme/tools@skills/b");
  EXPECT_EQ(detail->skill_content, "---\nname: beta\n---\n");
  ASSERT_EQ(detail->files.size(), 1u);
  ASSERT_TRUE(detail->repo_metadata);
  EXPECT_EQ(detail->repo_metadata->stars, 7);
  EXPECT_EQ(detail->repo_metadata->license, "MIT");
  EXPECT_EQ(leftovers(), 0u);

  // Repository metadata is optional: once the fake has no JSON for the repository, the detail
  // still succeeds and just lacks that part.
  fs::remove(work.path() / "fake/repos/acme/tools.json");
  auto without = fetch_catalog_skill_detail(settings, *target);
  ASSERT_TRUE(without) << without.error();
  EXPECT_FALSE(without->repo_metadata);
  EXPECT_EQ(resolve_catalog_detail_target(settings, {}).error(), "A source or repository is required.");
}

}  // namespace
}  // namespace vf::skills_catalog
