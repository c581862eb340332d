/*
 * Exercises the functions that fingerprint, copy and compare skill folders, using real files in
 * scratch folders. Fingerprint and copy both leave out .git and refuse special files, but they
 * treat links differently: one records them, the other skips or refuses them. The update tests
 * compare two file-to-digest maps and two versions of SKILL.md. One test lowers the descriptor
 * limit of the whole process for a moment and has to put it back before it checks anything.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>

#include "skills_catalog/internal/tree.hpp"
#include "skills_catalog/internal/update_status.hpp"
#include "testkit/scratch_testkit.hpp"

namespace vf::skills_catalog {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // Binary mode keeps line endings as given, which the CRLF comparison further down depends on.
  std::ofstream(p, std::ios::binary) << text;
}

TEST(SkillTree, DigestMatchesTheWorkedExampleAndIgnoresGit) {
  testkit::ScratchDir d;
  fs::create_directories(d / "empty");
  // A folder without files still has a fingerprint; it is not an error.
  EXPECT_EQ(compute_skill_tree_fingerprint(d / "empty")->tree_sha,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  write(d / "one/SKILL.md", "abc");
  write(d / "one/.git/HEAD", "ref");
  auto fp = compute_skill_tree_fingerprint(d / "one");
  ASSERT_TRUE(fp) << fp.error();
  EXPECT_EQ(fp->files.size(), 1u);
  EXPECT_EQ(fp->files["SKILL.md"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(fp->tree_sha, "10c7ca7e5ddf3ca54bfa285a8900545196c8e7578a84f96e5edce710f6016bd4");
  fs::create_symlink("SKILL.md", d / "one/link");
  // A link is listed with the word symlink in place of a digest, so its target is not hashed
  // through it.
  EXPECT_EQ(compute_skill_tree_fingerprint(d / "one")->files["link"], "symlink");
}

TEST(SkillTree, CopySkipsInnerLinksAndGitAndRefusesOuterLinks) {
  testkit::ScratchDir d;
  write(d / "src/SKILL.md", "x");
  write(d / "src/ref/a.txt", "a");
  write(d / "src/.git/config", "c");
  // The target is relative to the link's own folder and stays inside src. Such a link is left out
  // of the copy without an error.
  fs::create_symlink("ref/a.txt", d / "src/inner");
  fs::create_directories(d / "dst");
  ASSERT_TRUE(copy_skill_tree(d / "src", d / "dst"));
  EXPECT_TRUE(fs::exists(d / "dst/ref/a.txt"));
  // symlink_status looks at the link itself. A plain exists would follow it and report a dangling
  // link as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(d / "dst/inner")));
  EXPECT_FALSE(fs::exists(d / "dst/.git"));

  write(d / "outside.txt", "secret");
  // One link that leads out of the folder fails the whole copy, and the message names the link.
  fs::create_symlink(d / "outside.txt", d / "src/outer");
  fs::create_directories(d / "dst2");
  auto refused = copy_skill_tree(d / "src", d / "dst2");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Refusing to install symlink '" + (d / "src/outer").string() +
                                 "' because it points outside the skill folder.");
}

// Folders the walk cannot open are skipped and the copy goes on. Here descriptors run out: the
// walk holds one per folder on its way down, so with four to spare the fifth folder down cannot
// be opened, while files one folder down (two folders and the two ends of the copy) are copied.
TEST(SkillTree, CopyGoesOnPastFoldersItCannotOpen) {
  testkit::ScratchDir d;
  write(d / "src/SKILL.md", "x");
  std::vector<std::string> expected;
  for (int i = 0; i < 4; ++i) {
    const std::string s = "s" + std::to_string(i);
    write(d / "src" / s / "x.txt", s);
    // The folders src, s0, c and d use up the four spare descriptors, so e is the fifth and cannot
    // be opened.
    write(d / "src" / s / "c/d/e/too-deep.txt", "lost");
    expected.push_back(s + "/x.txt");
  }
  fs::create_directories(d / "dst");

  // The lowest limit under which exactly four descriptor numbers are free.
  std::set<int> in_use;
  DIR* listing = ::opendir("/proc/self/fd");
  ASSERT_NE(listing, nullptr);
  // The descriptor of this listing is left out because it is closed again before the limit is set.
  while (const dirent* e = ::readdir(listing))
    if (e->d_name[0] != '.' && std::atoi(e->d_name) != ::dirfd(listing)) in_use.insert(std::atoi(e->d_name));
  ::closedir(listing);
  rlim_t limit = 0;
  // The limit is one above the highest usable number. With 0, 1 and 2 in use, the free numbers 3,
  // 4, 5 and 6 are counted and the loop ends with a limit of 7.
  for (int free_below = 0; free_below < 4; ++limit)
    if (!in_use.contains(static_cast<int>(limit))) ++free_below;
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit tight = before;
  // Only the soft limit changes. The hard limit stays, so the old value can be restored without
  // extra rights.
  tight.rlim_cur = limit;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // The outcome is checked after the limit is restored. An assertion that returned in between
  // would leave the process short of descriptors for later tests.
  const auto copied = copy_skill_tree(d / "src", d / "dst");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);

  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(testkit::read_text(d / "dst/SKILL.md"), "x");
  for (const auto& rel : expected) EXPECT_TRUE(fs::exists(d / "dst" / rel)) << rel;
  EXPECT_FALSE(fs::exists(d / "dst/s0/c/d/e/too-deep.txt"));
}

TEST(SkillTree, CopyRefusesFifos) {
  testkit::ScratchDir d;
  write(d / "src/SKILL.md", "x");
  // Opening a pipe for reading can block until a writer appears, so the file type has to be
  // refused instead of read. The copy names the full path, the fingerprint the relative one.
  ASSERT_EQ(::mkfifo((d / "src/pipe").c_str(), 0600), 0);
  fs::create_directories(d / "dst");
  auto copied = copy_skill_tree(d / "src", d / "dst");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), "Failed to copy " + (d / "src/pipe").string() + ": not a regular file");
  EXPECT_EQ(compute_skill_tree_fingerprint(d / "src").error(), "Failed to read 'pipe': not a regular file");
}

TEST(SkillTree, CopyLimits) {
  EXPECT_EQ(skill_size_text(1023), "1023 B");
  EXPECT_EQ(skill_size_text(2048), "2 KB");
  EXPECT_EQ(skill_size_text(1'572'864), "1.5 MB");
  testkit::ScratchDir d;
  // The files hold 1001 bytes in total, so the number of files alone is enough for a refusal.
  for (int i = 0; i < 1001; ++i) write(d / "many" / ("f" + std::to_string(i)), "x");
  fs::create_directories(d / "out");
  auto r = copy_skill_tree(d / "many", d / "out");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Skill bundle is too large to install without manual review (1001 files, 1001 B).");
  write(d / "big/a", std::string(20'000'000, 'a'));
  // Together the files have 26,214,401 bytes, one more than 25 times 1,048,576. The message rounds
  // this to 25.0 MB.
  write(d / "big/b", std::string(6'214'401, 'b'));
  fs::create_directories(d / "out2");
  EXPECT_EQ(copy_skill_tree(d / "big", d / "out2").error(),
            "Skill bundle is too large to install without manual review (2 files, 25.0 MB).");
}

TEST(SkillUpdateDiff, ChangedFilesAndPositionalDiff) {
  // The installed files come first and the latest second, so c counts as added and d as removed.
  // The unchanged a is not mentioned.
  EXPECT_EQ(list_changed_skill_files({{"a", "1"}, {"b", "2"}, {"d", "4"}}, {{"a", "1"}, {"b", "3"}, {"c", "5"}}),
            (std::vector<std::string>{"Modified b", "Added c", "Removed d"}));
  testkit::ScratchDir d;
  write(d / "i/SKILL.md", "one\r\ntwo\n");
  write(d / "l/SKILL.md", "one\ntwo\n");
  // Line endings do not count as a difference. The double star unwraps the result and then the
  // optional diff.
  EXPECT_EQ(**diff_skill_md(d / "i", d / "l"), "");
  write(d / "l/SKILL.md", "one\ntwo\nthree\n");
  EXPECT_EQ(**diff_skill_md(d / "i", d / "l"), "+three");
  std::string a, b;
  // All 70 lines differ, giving 140 diff lines, more than are shown. The output keeps 120 of them,
  // and the newline before the closing marker brings the count of newlines to 120.
  for (int i = 0; i < 70; ++i) {
    a += "a" + std::to_string(i) + "\n";
    b += "b" + std::to_string(i) + "\n";
  }
  write(d / "i/SKILL.md", a);
  write(d / "l/SKILL.md", b);
  const std::string diff = **diff_skill_md(d / "i", d / "l");
  EXPECT_EQ(std::count(diff.begin(), diff.end(), '\n'), 120);
  EXPECT_TRUE(diff.ends_with("\n... diff truncated ...")) << diff.substr(diff.size() - 40);
  // A missing latest SKILL.md is reported as an error, not as a diff that removes every line.
  EXPECT_TRUE(diff_skill_md(d / "i", d / "missing").error().starts_with("Failed to read latest SKILL.md: "));
}

}  // namespace
}  // namespace vf::skills_catalog
