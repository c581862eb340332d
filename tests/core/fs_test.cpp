#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "core/fs.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf;
namespace stdfs = std::filesystem;

namespace {

std::set<std::string> names_in(const stdfs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

}  // namespace

TEST(Fs, AtomicWriteReplacesAndLeavesNoTemporaries) {
  testkit::ScratchDir dir;
  const auto file = dir / "state.json";
  ASSERT_TRUE(fs::atomic_write(file, "one"));
  ASSERT_TRUE(fs::atomic_write(file, "two", 0600));
  EXPECT_EQ(*fs::read_file(file), "two");
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(Fs, AtomicWriteFailureKeepsOldFile) {
  testkit::ScratchDir dir;
  const auto file = dir / "state.json";
  ASSERT_TRUE(fs::atomic_write(file, "old"));
  std::filesystem::create_directory(dir / "blocked");
  EXPECT_FALSE(fs::atomic_write(dir / "blocked", "new"));  // a folder holds the name
  EXPECT_FALSE(fs::atomic_write(dir / "missing" / "x", "new"));
  EXPECT_EQ(*fs::read_file(file), "old");
}

TEST(Fs, ReadFileReportsSystemErrors) {
  testkit::ScratchDir dir;
  EXPECT_EQ(fs::read_file(dir / "absent").error(), "No such file or directory");
  EXPECT_EQ(fs::read_file(dir.path()).error(), "Is a directory");
}

// Written files are private unless the caller says otherwise, whatever the umask; keeping the
// existing mode is for the user's own files.
TEST(Fs, AtomicWriteModes) {
  testkit::ScratchDir dir;
  struct Case {
    const char* name;
    unsigned umask;
    std::optional<unsigned> existing;  // mode of a file already there
    fs::FileMode mode;
    unsigned want;
  } cases[] = {
      {"default, open umask", 0, std::nullopt, fs::kPrivateFileMode, 0600},
      {"default over a 0644 file", 022, 0644, fs::kPrivateFileMode, 0600},
      {"installed program, tight umask", 077, std::nullopt, fs::kExecutableMode, 0755},
      {"keep a user's 0640 file", 022, 0640, fs::FileMode::keep_existing(), 0640},
      {"keep a user's script", 077, 0755, fs::FileMode::keep_existing(), 0755},
      {"new user file follows the umask", 027, std::nullopt, fs::FileMode::keep_existing(), 0640},
  };
  for (const auto& c : cases) {
    const auto file = dir / "file";
    stdfs::remove(file);
    if (c.existing) {
      testkit::write_text(file, "old");
      stdfs::permissions(file, static_cast<stdfs::perms>(*c.existing));
    }
    {
      testkit::ScopedUmask mask(c.umask);
      ASSERT_TRUE(fs::atomic_write(file, "new", c.mode)) << c.name;
    }
    EXPECT_EQ(testkit::file_mode(file), c.want) << c.name;
    EXPECT_EQ(*fs::read_file(file), "new") << c.name;
  }
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"file"});
}

// Keeping the existing mode writes through a link to the user's file, as an editor would.
TEST(Fs, KeepExistingWritesThroughLinks) {
  testkit::ScratchDir dir;
  testkit::write_text(dir / "real", "old");
  stdfs::permissions(dir / "real", static_cast<stdfs::perms>(0604));
  stdfs::create_symlink("real", dir / "link");
  ASSERT_TRUE(fs::atomic_write(dir / "link", "new", fs::FileMode::keep_existing()));
  EXPECT_TRUE(stdfs::is_symlink(dir / "link"));
  EXPECT_EQ(*fs::read_file(dir / "real"), "new");
  EXPECT_EQ(testkit::file_mode(dir / "real"), 0604u);
  // Our own files are replaced, link and all.
  ASSERT_TRUE(fs::atomic_write(dir / "link", "ours"));
  EXPECT_FALSE(stdfs::is_symlink(dir / "link"));
  EXPECT_EQ(*fs::read_file(dir / "real"), "new");
}

// Only the temporaries of the named file, directly in the folder, are swept.
TEST(Fs, RemoveStaleTemporariesTakesOnlyOurPattern) {
  testkit::ScratchDir dir;
  const std::string id(32, 'a');
  const std::string ours = ".queue.json." + id + ".tmp";
  const char* kept[] = {
      "queue.json",                                             // the file itself
      ".other.json.aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.tmp",       // another file's temporary
      ".queue.json.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA.tmp",       // not our hex
      ".queue.json.aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.tmp",        // 31 digits
      ".queue.json.aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaag.tmp",      // not hex
      ".queue.json.aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.tmp.keep",  // longer name
      "queue.json.aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.tmp",        // no leading dot
  };
  for (const char* name : kept) testkit::write_text(dir / name, "x");
  testkit::write_text(dir / ours, "prompt");
  testkit::write_text(dir / (".queue.json." + std::string(32, 'b') + ".tmp"), "prompt");
  stdfs::create_directory(dir / (".queue.json." + std::string(32, 'c') + ".tmp"));  // a folder is not ours
  stdfs::create_directory(dir / "sub");
  testkit::write_text(dir / "sub" / ours, "elsewhere");
  // A link with our name is not one of ours: it and what it points to stay.
  testkit::write_text(dir / "target", "keep me");
  stdfs::create_symlink("target", dir / (".queue.json." + std::string(32, 'd') + ".tmp"));

  EXPECT_EQ(fs::remove_stale_temporaries(dir.path(), "queue.json"), 2u);
  std::set<std::string> want(std::begin(kept), std::end(kept));
  want.insert({".queue.json." + std::string(32, 'c') + ".tmp", ".queue.json." + std::string(32, 'd') + ".tmp", "sub",
               "target"});
  EXPECT_EQ(names_in(dir.path()), want);
  EXPECT_EQ(testkit::read_text(dir / "target"), "keep me");
  EXPECT_TRUE(stdfs::exists(dir / "sub" / ours));
  EXPECT_EQ(fs::remove_stale_temporaries(dir / "absent", "queue.json"), 0u);
}

TEST(Fs, CreateDirsAppliesMode) {
  testkit::ScratchDir dir;
  const auto deep = dir / "a" / "b";
  {
    testkit::ScopedUmask mask(0);
    ASSERT_TRUE(fs::create_dirs(deep));  // private by default, parents too
    ASSERT_TRUE(fs::create_dirs(dir / "user" / "ws", fs::kUserDirMode));
  }
  EXPECT_EQ(testkit::file_mode(dir / "a"), 0700u);
  EXPECT_EQ(testkit::file_mode(deep), 0700u);
  EXPECT_EQ(testkit::file_mode(dir / "user" / "ws"), 0777u);
  // A folder that exists keeps its mode.
  stdfs::permissions(deep, static_cast<stdfs::perms>(0750));
  ASSERT_TRUE(fs::create_dirs(deep));
  EXPECT_EQ(testkit::file_mode(deep), 0750u);
  testkit::write_text(dir / "file", "x");
  EXPECT_FALSE(fs::create_dirs(dir / "file"));
}
