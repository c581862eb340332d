#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/fs.hpp"
#include "testkit/scratch.hpp"

using namespace vf;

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

TEST(Fs, CreateDirsAppliesMode) {
  testkit::ScratchDir dir;
  const auto deep = dir / "a" / "b";
  ASSERT_TRUE(fs::create_dirs(deep, 0700));
  struct stat st {};
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  testkit::write_text(dir / "file", "x");
  EXPECT_FALSE(fs::create_dirs(dir / "file"));
}
