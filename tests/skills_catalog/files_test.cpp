/*
 * Builds real skill folders in a scratch home and checks how they are listed, read, bundled and
 * written back. The fixture points HOME at that scratch folder, so the personal skills root lies
 * inside it, while the inherited one keeps the metadata table private. Most tests lay out files
 * first, then compare exact results, error texts and size limits. Two plain tests need no home:
 * one for where a skill body starts, one for preview budgets and repository facts.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/text.hpp"
#include "skills_catalog/app_data_testkit.hpp"
#include "skills_catalog/files.hpp"
#include "skills_catalog/internal/detail.hpp"
#include "skills_catalog/internal/listing.hpp"
#include "skills_catalog/internal/storage.hpp"
#include "testkit/scratch_testkit.hpp"

namespace vf::skills_catalog {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders and replaces an existing file. Binary mode matters, because
// several tests rely on exact bytes, such as CRLF line ends and invalid UTF-8.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Member order matters: the home folder must exist before the variable and the root path are built
// from it, and it is destroyed after both. The root is only a path here, so a test starts with no
// skills folder until it writes one.
class SkillFiles : public testkit::PrivateAppData {
 protected:
  testkit::ScratchDir home;
  testkit::ScopedEnv home_env{"HOME", home.path().string()};
  fs::path root = home.path() / ".agents/skills";
};

TEST_F(SkillFiles, ListingJoinsMetadataByCanonicalFolder) {
  // A missing skills root gives an empty list, not an error.
  EXPECT_TRUE(list_installed_skills(std::nullopt)->empty());
  write(root / "beta/SKILL.md", "b");
  write(root / "Alpha/SKILL.md", "a");
  write(root / "nomd/readme.txt", "x");
  // A folder that happens to be called SKILL.md does not make its parent a skill.
  fs::create_directories(root / "dirmd/SKILL.md");
  // The lone byte E9 is not valid UTF-8, so this skill is left out of the list without failing the
  // whole call.
  write(root / "latin/SKILL.md", "caf\xe9");
  write(home.path() / "elsewhere/SKILL.md", "linked");
  // A linked skill folder is skipped, but a real folder whose SKILL.md is a link, as in mdlink
  // below, is listed.
  fs::create_symlink(home.path() / "elsewhere", root / "linked");
  write(home.path() / "real.md", "through a link");
  fs::create_directories(root / "mdlink");
  fs::create_symlink(home.path() / "real.md", root / "mdlink/SKILL.md");
  {
    auto conn = ensure_skills_catalog_schema();
    // The row is keyed by the canonical folder path, which the listing must also compute to find
    // it. Only beta gets a row, so only beta can show stored values.
    ASSERT_TRUE(
        conn->execute("INSERT INTO skills_installed_metadata (id, dir_path, enabled, source_owner, installed_at, "
                      "updated_at) VALUES ('1', ?1, 0, 'acme', 't', 't')",
                      (fs::canonical(root) / "beta").string()));
  }
  auto list = list_installed_skills(std::nullopt);
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> names;
  for (const auto& s : *list) names.push_back(fs::path(s.dir_path).filename().string());
  // Seven entries stand under the root and three survive. Alpha comes before beta although beta
  // was written first.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "mdlink"}));
  // Without front matter the name falls back to the folder's, the body starts at 0, and without a
  // metadata row the skill counts as enabled.
  EXPECT_EQ(json::to_text((*list)[0]),
            R"({"dirPath":")" + (root / "Alpha").string() +
                R"(","source":"personal","skillContent":"a","frontMatter":{"name":"Alpha","description":"",)"
                R"("argumentHint":null,"userInvocable":true,"disableModelInvocation":false,)"
                R"("bodyStart":0},"enabled":true})");
  EXPECT_FALSE((*list)[1].enabled);
  EXPECT_EQ((*list)[1].source_owner, "acme");

  // With the home as workspace, the same root is read as personal and again as project: 3 + 3 = 6,
  // and index 3 is the first project entry.
  auto twice = list_installed_skills(home.path().string());
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->size(), 6u);
  EXPECT_EQ((*twice)[3].source, "project");

  fs::remove_all(root);
  write(root, "a file");
  EXPECT_EQ(list_installed_skills(std::nullopt).error(), "Installed skills path is not a directory: " + root.string());
}

// The page cuts the body out of skillContent at bodyStart, so the start is counted in UTF-16 units
// and must land exactly after the closing line, whatever the front matter holds.
TEST(InstalledFrontMatter, BodyStartCountsUtf16UnitsBeforeTheBody) {
  struct Case {
    std::string text;
    std::uint64_t start;
    std::string body;
  };
  // In the first block the start is 4 + 8 + 4 = 16. In the CRLF case it is 5 + 16 + 5 = 26,
  // because the emoji takes two UTF-16 units; counted in UTF-8 bytes it would be 30. A block that
  // never closes is all body, so its start is 0.
  const std::vector<Case> cases = {
      {"no block", 0, "no block"},
      {"---\nname: x\n---\nBody", 16, "Body"},
      {"---\r\nname: Grüße 😀\r\n---\r\nBody\n", 26, "Body\n"},
      {"---\nname: x\n---", 15, ""},
      {"---\nname: open\nBody", 0, "---\nname: open\nBody"},
  };
  for (const auto& c : cases) {
    const auto fm = installed_front_matter(c.text, "folder");
    EXPECT_EQ(fm.body_start, c.start) << c.text;
    const auto units = text::utf8_to_utf16(c.text);
    // Repeats the page's cut. A start equal to the length gives an empty body, while a larger one
    // would make substr throw.
    EXPECT_EQ(text::utf16_to_utf8(std::u16string_view(units).substr(fm.body_start)), c.body) << c.text;
  }
  EXPECT_EQ(installed_front_matter("---\nname: Grüße 😀\n---\n", "folder").name, "Grüße 😀");
}

TEST_F(SkillFiles, ReaderConfinesPathsAndCountsLines) {
  const fs::path skill = root / "s";
  write(skill / "SKILL.md", "one\r\ntwo\nthree\n");
  write(skill / "docs/a.md", "\nx");
  write(skill / "logo.PNG", "png");
  write(skill / "bad.txt", "\xff\xfe");
  write(home.path() / "outside/secret.txt", "s");
  fs::create_symlink(home.path() / "outside", skill / "out");
  fs::create_symlink("docs/a.md", skill / "alias.md");
  // The reader is handed the resolved skill folder, and the paths below are relative to it.
  const fs::path f = fs::canonical(skill);

  auto whole = read_installed_skill_file(f, "SKILL.md", std::nullopt, std::nullopt);
  ASSERT_TRUE(whole) << whole.error();
  // CRLF becomes LF and the final newline does not open a fourth line.
  EXPECT_EQ(whole->content, "one\ntwo\nthree");
  EXPECT_EQ(whole->start_line, 1u);
  EXPECT_EQ(whole->end_line, 3u);
  EXPECT_EQ(whole->total_lines, 3u);
  // Line numbers count from 1, so a range of 0 to 0 is raised to the first line.
  auto range = read_installed_skill_file(f, "SKILL.md", 0, 0);
  EXPECT_EQ(range->content, "one");
  // A start past the end is not an error: the content is empty and the end line is 0, but the
  // total is still reported.
  auto beyond = read_installed_skill_file(f, "SKILL.md", 9, std::nullopt);
  EXPECT_EQ(beyond->content, "");
  EXPECT_EQ(beyond->end_line, 0u);
  EXPECT_EQ(beyond->total_lines, 3u);
  // Backslashes work as separators and a leading dot segment is dropped from the reported path.
  // The blank first line must survive.
  EXPECT_EQ(read_installed_skill_file(f, ".\\docs\\a.md", std::nullopt, std::nullopt)->content, "\nx");
  EXPECT_EQ(read_installed_skill_file(f, ".\\docs\\a.md", std::nullopt, std::nullopt)->path, "docs/a.md");

  // Parent segments are refused even when the path would end inside the folder, as in the first
  // row. A link to a file inside the skill is refused for being a link, while a path through a
  // linked folder is refused for where it leads.
  const std::pair<const char*, const char*> refused[] = {
      {"docs/../SKILL.md", "Skill file path must stay inside the skill folder."},
      {"..\\x", "Skill file path must stay inside the skill folder."},
      {"/etc/passwd", "Skill file path must be relative to the skill folder."},
      {"~x", "Skill file path must be relative to the skill folder."},
      {"c:x", "Skill file path must be relative to the skill folder."},
      {"  ", "Skill file path is required."},
      {"logo.PNG", "Skill file 'logo.PNG' is not a text file."},
      {"bad.txt", "Skill file 'bad.txt' is not valid UTF-8 text."},
      {"alias.md", "Refusing to read a symlinked skill file."},
      {"out/secret.txt", "Skill file path must stay inside the skill folder."},
      {"missing.md", "Skill file 'missing.md' was not found."},
      {"docs", "Skill file 'docs' is not a text file."},
  };
  for (const auto& [path, want] : refused) {
    EXPECT_EQ(read_installed_skill_file(f, path, std::nullopt, std::nullopt).error(), want) << path;
  }
  // This makes 100000 lines of 11 bytes, 1100000 bytes in all. The content is cut at 64000 bytes,
  // about 5818 lines, yet the end line and the total still count the whole file.
  std::string big;
  for (int i = 0; i < 100000; ++i) big += "0123456789\n";
  write(skill / "big.txt", big);
  auto cut = read_installed_skill_file(f, "big.txt", std::nullopt, std::nullopt);
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(cut->end_line, 100000u);
  EXPECT_EQ(cut->total_lines, 100000u);
  EXPECT_EQ(cut->content.size(), 64000u);
}

TEST_F(SkillFiles, ListingAndBundleLimits) {
  const fs::path skill = root / "s";
  write(skill / "SKILL.md", "");
  write(skill / ".veldra/source-playbook.json", "{\"a\":1}");
  fs::create_directories(skill / "sub");
  fs::create_symlink("sub", skill / "link");
  // With 600 files beside SKILL.md and the link, the listing has to stop at 512 and say so.
  for (int i = 0; i < 600; ++i) write(skill / "many" / std::to_string(i), "x");
  auto listed = list_installed_skill_files(skill);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->files.size(), 512u);
  EXPECT_TRUE(listed->truncated);
  for (const auto& e : listed->files) EXPECT_NE(e.path, ".veldra/source-playbook.json");
  fs::remove_all(skill / "many");
  listed = list_installed_skill_files(skill);
  EXPECT_FALSE(listed->truncated);
  EXPECT_EQ(listed->files.size(), 2u);  // SKILL.md and the link

  // These 60 files, SKILL.md and long.md make 62 text candidates, more than the 48 that may come
  // back as text.
  for (int i = 0; i < 60; ++i) write(skill / "t" / (std::to_string(i) + ".md"), "text");
  write(skill / "data.json", std::string(200000, 'x'));
  write(skill / "long.md", std::string(20000, 'y'));
  auto bundle = read_skill_folder(skill);
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ(bundle->embedded_playbook_snapshot_raw, "{\"a\":1}");
  ASSERT_TRUE(bundle->front_matter);  // an empty SKILL.md: the folder's name, an empty body
  EXPECT_EQ(json::to_text(*bundle->front_matter),
            R"({"name":"s","description":"","argumentHint":null,"userInvocable":true,"disableModelInvocation":false,)"
            R"("body":""})");
  std::size_t with_text = 0;
  for (const auto& f : bundle->files) {
    if (f.path == "data.json") {
      EXPECT_EQ(f.kind, "binary");
    }
    if (f.path == "link") {
      EXPECT_EQ(f.kind, "symlink");
    }
    if (f.path == "SKILL.md") {
      // An empty file is still text, but its content key is left out of the JSON.
      EXPECT_EQ(json::to_text(f), R"({"path":"SKILL.md","kind":"text","size":0,"truncated":false})");
    }
    // The limit of 48 may leave long.md without text, so its cut from 20000 to 16000 bytes is
    // checked only when it has some.
    if (f.path == "long.md" && f.kind == "text") {
      EXPECT_EQ(f.content->size(), 16000u);
    }
    with_text += f.kind == "text";
  }
  EXPECT_EQ(with_text, 48u);
}

TEST_F(SkillFiles, BundleWritesAFreshFolder) {
  write(root / "my-skill/SKILL.md", "x");
  write(root / "my-skill-2/SKILL.md", "x");
  // The name becomes my-skill, and since that and my-skill-2 are taken, the next free number is 3.
  // A leading slash is dropped and a backslash separates folders.
  SkillBundleInput in{"My Skill!", {{"SKILL.md", "hello"}, {"/docs/a.md", "a"}, {"docs\\b.md", "b"}}};
  auto out = write_skill_bundle(in);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->installed_as, "my-skill-3");
  EXPECT_TRUE(fs::exists(root / "my-skill-3/docs/a.md"));
  EXPECT_TRUE(fs::exists(root / "my-skill-3/docs/b.md"));
  // An empty name falls back to generated-skill. The folder exists even after the refusal, so a
  // refused path does not mean that nothing was created.
  EXPECT_EQ(write_skill_bundle({"", {{"../x", "x"}}}).error(), "Skill file path '../x' is not allowed.");
  EXPECT_TRUE(fs::exists(root / "generated-skill"));
  EXPECT_EQ(write_skill_bundle({"n", {{"//", "x"}}}).error(), "Skill files must use a relative path.");
}

TEST(SkillDetail, PreviewBudgetsAndRepositoryFacts) {
  testkit::ScratchDir d;
  write(d / "SKILL.md", "");
  write(d / "a.txt", std::string(100000, 'a'));
  write(d / "b.txt", std::string(100000, 'b'));
  write(d / "c.txt", "c");
  write(d / "big.bin", std::string(128001, 'z'));
  auto files = read_located_skill_files(d.path());
  ASSERT_TRUE(files) << files.error();
  EXPECT_TRUE(files->truncated);
  std::size_t text_bytes = 0;
  for (const auto& f : files->files) {
    if (f.path == "big.bin") {
      EXPECT_EQ(json::to_text(f),
                R"({"path":"big.bin","kind":"binary","size":128001,"content":null,"truncated":true})");
    }
    if (f.content) text_bytes += f.content->size();
  }
  // The text files hold 200001 bytes together, but the previews share a budget of 120000, so at
  // least one is cut whatever order they are read in.
  EXPECT_EQ(text_bytes, 120000u);

  // A field of the wrong type becomes null rather than an error: a string for forks, a number for
  // private, and an issue count of 2^64 - 1, which is too big for a signed 64-bit integer.
  const auto meta = repo_metadata_from_json(json::Json::parse(
      R"({"description":"d","stargazers_count":5,"forks_count":"x","open_issues_count":18446744073709551615,)"
      R"("default_branch":"main","license":{"name":"MIT License"},"archived":false,"private":1})"));
  EXPECT_EQ(json::to_text(meta),
            R"({"description":"d","stars":5,"forks":null,"openIssues":null,"defaultBranch":"main","pushedAt":null,)"
            R"("license":"MIT License","archived":false,"private":null})");
  EXPECT_EQ(repo_metadata_from_json(json::Json::parse(R"({"license":{"spdx_id":null,"name":"x"}})")).license,
            std::nullopt);
}

}  // namespace
}  // namespace vf::skills_catalog
