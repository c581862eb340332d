/*
 * Builds small throwaway repositories on disk and checks how skill folders are found, how their
 * front matter is parsed, and how an optional hint is resolved to one folder. A fixture writes a
 * map of relative paths to contents under a scratch directory, then runs the scan or the locator
 * on that root. Expected lists and error texts are compared exactly, so ordering and wording are
 * part of what is pinned. The parser cases are table driven and touch no files.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "skills/front_matter.hpp"
#include "skills/internal/scan.hpp"
#include "skills/locate.hpp"
#include "skills/names.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf;
using namespace vf::skills;
namespace stdfs = std::filesystem;

namespace {

// The root is a subfolder of the scratch directory, which leaves room for files and link targets
// outside the repository. `dir` must stay declared before `root`, because members initialise in
// declaration order and `root` is built from it.
struct Tree {
  testkit::ScratchDir dir;
  stdfs::path root = dir / "repo";
  explicit Tree(const std::map<std::string, std::string>& files) {
    stdfs::create_directories(root);
    for (const auto& [rel, content] : files) {
      stdfs::create_directories((root / rel).parent_path());
      testkit::write_text(root / rel, content);
    }
  }
  // Keeps the order the scan returned, so comparing the result with a vector checks sorting as
  // well as membership.
  std::vector<std::string> folders() const {
    std::vector<std::string> out;
    for (const auto& f : find_skill_md_folders(root)) out.push_back(*skill_relative_path(root, f));
    return out;
  }
  Result<LocatedSkill> locate(std::optional<std::string> hint) const { return locate_skill_in_repo(root, hint); }
};

std::string md(const std::string& name) { return "---\nname: " + name + "\n---\nbody\n"; }

}  // namespace

TEST(SkillScan, FindsSkillFoldersOutsideGitInComponentOrder) {
  Tree t({{"SKILL.md", ""},
          {"a-b/SKILL.md", ""},
          {"a/b/SKILL.md", ""},
          {"a/SKILL.md", ""},
          {".git/x/SKILL.md", ""},
          {".github/s/SKILL.md", ""},
          {"lower/skill.md", ""},
          {"dir-named/SKILL.md/inner.txt", ""}});
  // Paths compare component by component: `a/b` precedes `a-b` because the first components are
  // `a` and `a-b`, whereas a plain string sort would put `-` before `/` and swap them. `dir-named`
  // is listed although its `SKILL.md` is a directory.
  EXPECT_EQ(t.folders(), (std::vector<std::string>{".", ".github/s", "a", "a/b", "a-b", "dir-named"}));
  stdfs::create_directories(t.dir / "elsewhere" / "hidden");
  testkit::write_text(t.dir / "elsewhere" / "hidden" / "SKILL.md", "");
  stdfs::create_directory_symlink(t.dir / "elsewhere", t.root / "linked");
  EXPECT_EQ(t.folders().size(), 6u) << "links below the root are not followed";
  // The match is on a whole component, so `x.git` and `.github` both pass.
  EXPECT_FALSE(has_no_git_component("/tmp/x/.git/y"));
  EXPECT_TRUE(has_no_git_component("/tmp/x.git/.github"));
  EXPECT_TRUE(find_skill_md_folders(t.dir / "missing").empty());
}

TEST(SkillScan, FrontMatter) {
  struct Case {
    std::string text, name, description;
  };
  // The opening `---` must be the very first bytes and the block must be closed, otherwise the
  // fallback name `fb` is used, as it is for an empty name. A repeated key takes its last value.
  // Block scalars apply to the description but not to the name, which stays a literal `|`. With
  // `|` the first line's indent of two is removed, so four spaces become two; with `>-` lines join
  // by a space and a blank line becomes one newline.
  const std::vector<Case> cases = {
      {"---\nname: \"PDF Tools\"\ndescription: d\n---\n", "PDF Tools", "d"},
      {"\n---\nname: x\n---\n", "fb", ""},
      {" ---\nname: x\n---\n", "fb", ""},
      {"---\nname: pdf\n", "fb", ""},
      {"---\nname: ''\n---", "fb", ""},
      {"---\r\nname: x\r\nname: y\r\n---\r\n", "y", ""},
      {"---\nname: |\n---\n", "|", ""},
      {"---\ndescription: |\n  first\n    second\nname: n\n---\n", "n", "first\n  second"},
      {"---\ndescription: >-\n  one\n  two\n\n  three\n---\n", "fb", "one two\nthree"},
  };
  for (const auto& c : cases) {
    auto fm = parse_skill_front_matter(c.text, "fb");
    EXPECT_EQ(fm.name, c.name) << c.text;
    EXPECT_EQ(fm.description, c.description) << c.text;
  }
}

// The fields the page's slash commands and palette read: the argument hint, the two invocation
// switches and the body after the block.
TEST(SkillScan, FrontMatterInvocationFieldsAndBody) {
  struct Case {
    std::string text;
    std::optional<std::string> hint;
    bool user_invocable, disable_model;
    std::string body;
  };
  // Only true and false switch a flag, in any letter case; `yes` and `no` leave the defaults of
  // true and false. Keys are case sensitive, so `User-Invocable` is ignored, and a later empty
  // hint clears an earlier one. When no block is recognised, as with `---x` or a leading byte
  // order mark, the whole text is the body.
  const std::vector<Case> cases = {
      {"no block\n", std::nullopt, true, false, "no block\n"},
      {"---\nname: a\n---\nBody\n\nmore", std::nullopt, true, false, "Body\n\nmore"},
      {"---\r\nargument-hint: \"<file> [mode]\"\r\n---\r\nDo it.\r\n", "<file> [mode]", true, false, "Do it.\r\n"},
      {"---\nuser-invocable: False\ndisable-model-invocation: TRUE\n---", std::nullopt, false, true, ""},
      {"---\nuser-invocable: no\ndisable-model-invocation: yes\n---\n", std::nullopt, true, false, ""},
      {"---\nargument-hint: x\nargument-hint: ''\nUser-Invocable: false\n---\nb", std::nullopt, true, false, "b"},
      {"---\nname: a\n---x\n", std::nullopt, true, false, "---\nname: a\n---x\n"},
      {"\xEF\xBB\xBF---\nuser-invocable: false\n---\nb", std::nullopt, true, false,
       "\xEF\xBB\xBF---\nuser-invocable: false\n---\nb"},
  };
  for (const auto& c : cases) {
    auto fm = parse_skill_front_matter(c.text, "fb");
    EXPECT_EQ(fm.argument_hint, c.hint) << c.text;
    EXPECT_EQ(fm.user_invocable, c.user_invocable) << c.text;
    EXPECT_EQ(fm.disable_model_invocation, c.disable_model) << c.text;
    EXPECT_EQ(fm.body, c.body) << c.text;
  }
}

TEST(SkillLocator, WithoutAHint) {
  // A skill at the root wins without a hint even though a nested one exists.
  Tree root_skill({{"SKILL.md", md("Root")}, {"skills/x/SKILL.md", md("x")}});
  auto r = root_skill.locate(std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->skill_path, ".");
  EXPECT_EQ(r->name, "Root");
  // A hint of blanks counts as no hint, hence the general message rather than one quoting the
  // hint.
  EXPECT_EQ(Tree(std::map<std::string, std::string>{{"README.md", ""}}).locate(" ").error(),
            "No SKILL.md found in this repository.");
  Tree two({{"b/SKILL.md", ""}, {"a/SKILL.md", ""}});
  EXPECT_EQ(two.locate(std::nullopt).error(), "Multiple SKILL.md files found. Choose one of: a, b");
  Tree one(std::map<std::string, std::string>{{"deep/er/SKILL.md", "no front matter"}});
  // Without a front matter name, the last folder component is used.
  EXPECT_EQ(one.locate(std::nullopt)->name, "er");
}

TEST(SkillLocator, HintsDirectPathsRanksAndAmbiguity) {
  Tree t({{"skills/pdf/SKILL.md", md("pdf")},
          {"backups/skills/pdf/SKILL.md", md("pdf")},
          {"tools/pdf-tools/SKILL.md", md("Converter")},
          {"other/conv/SKILL.md", md("Pdf tools")},
          {"docs/readme.txt", ""}});
  // The first three spellings name the folder directly. Plain `pdf` has to be matched, and the
  // folder directly under `skills/` beats the equally named one under `backups/skills/`.
  for (std::string hint : {"skills/pdf/", "/skills/pdf", "skills/pdf/SKILL.md", "pdf"}) {
    auto r = t.locate(hint);
    ASSERT_TRUE(r) << hint << ": " << r.error();
    EXPECT_EQ(r->skill_path, "skills/pdf") << hint;
    EXPECT_EQ(r->dir, t.root / "skills/pdf") << hint;
  }
  // Both `tools/pdf-tools` and the skill named `Pdf tools` fit; the folder name outranks the front
  // matter name, so this is no tie.
  EXPECT_EQ(t.locate("PDF Tools")->skill_path, "tools/pdf-tools");
  EXPECT_EQ(t.locate("../x").error(), "Path '../x' is not allowed.");
  EXPECT_EQ(t.locate("C:\\x").error(), "Path 'C:\\x' is not allowed.");
  EXPECT_EQ(t.locate(" nope ").error(),
            "skill_path ' nope ' not found. Available skill paths: backups/skills/pdf, other/conv, skills/pdf, "
            "tools/pdf-tools");
  // A folder without SKILL.md falls through to matching.
  EXPECT_TRUE(t.locate("docs").error().starts_with("skill_path 'docs' not found."));
  // The link points at the parent of the root, so the folder exists but resolves outside the
  // repository and gets its own error instead of falling through to matching.
  stdfs::create_directory_symlink(t.dir.path(), t.root / "escape");
  EXPECT_EQ(t.locate("escape").error(), "skill_path 'escape' must stay within the cloned repository");

  Tree tie({{"x/pdf-tools/SKILL.md", ""}, {"y/pdf-tools/SKILL.md", ""}});
  EXPECT_EQ(tie.locate("PDF Tools").error(),
            "Multiple SKILL.md files match 'PDF Tools'. Choose one of: x/pdf-tools, y/pdf-tools");
  // A folder of that name under skills/ ranks better than both.
  stdfs::create_directories(tie.root / "skills/a/b/pdf-tools");
  testkit::write_text(tie.root / "skills/a/b/pdf-tools/SKILL.md", "");
  EXPECT_EQ(tie.locate("PDF Tools")->skill_path, "skills/a/b/pdf-tools");
}

TEST(SkillLocator, ListsAndNames) {
  Tree t({{"SKILL.md", md("zed")}, {"b/SKILL.md", md("Alpha")}, {"a/SKILL.md", md("beta")}});
  auto list = list_repo_skills(t.root, "owner", "repo");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 3u);
  // The root skill comes first despite its name `zed`; the others follow by name, not path, so `b`
  // (Alpha) precedes `a` (beta).
  EXPECT_EQ((*list)[0].package_ref, "owner/repo@.");
  EXPECT_EQ((*list)[1].skill_path, "b");
  // Comparing the dumped string pins the key order too.
  EXPECT_EQ((*list)[2].raw.dump(), R"({"name":"beta","skillPath":"a","packageRef":"owner/repo@a"})");
  // That folder was never created: a missing root yields a successful, empty list.
  EXPECT_TRUE(list_repo_skills(t.dir / "empty", "o", "r")->empty());
  // Letters are lowercased, each run of other characters here becomes one hyphen, and none remain
  // at the ends.
  EXPECT_EQ(skill_name_slug(" My_Skill -- Tool.Kit/ "), "my-skill-tool-kit");
  auto tmp = unique_name_with_uuid("skill-install");
  EXPECT_EQ(tmp.parent_path(), stdfs::temp_directory_path());
  EXPECT_TRUE(tmp.filename().string().starts_with("skill-install-"));
  // The prefix with its hyphen is 14 characters and a UUID in text form is 36.
  EXPECT_EQ(tmp.filename().string().size(), 14u + 36u);
  EXPECT_EQ(unique_name_with_uuid("github-repo", "zip").extension(), ".zip");
}
