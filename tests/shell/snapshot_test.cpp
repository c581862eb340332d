#include <gtest/gtest.h>

#include <filesystem>

#include "shell/snapshot.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf;
using namespace vf::shell;
namespace stdfs = std::filesystem;
using Roots = std::vector<records::WorkspaceAccessRootPayload>;
using Names = std::set<std::string>;

TEST(Snapshot, MentionedSkipNames) {
  EXPECT_EQ(snapshot_ignore_set("npm install"), Names{});
  EXPECT_EQ(snapshot_ignore_set("rm -rf node_modules/left-pad"), Names{"node_modules"});
  EXPECT_EQ(snapshot_ignore_set("ls ./Build/ --out=dist .GIT\\x"), (Names{".git", "build"}));
}

TEST(Snapshot, ChangesBetweenSnapshots) {
  testkit::ScratchDir dir;
  const auto w = stdfs::canonical(dir.path());
  stdfs::create_directories(w / "src");
  stdfs::create_directories(w / "node_modules" / "pkg");
  stdfs::create_directories(w / "deep" / "Coverage");
  testkit::write_text(w / "src" / "a.txt", "a");
  testkit::write_text(w / "keep.txt", "k");
  testkit::write_text(w / "node_modules" / "pkg" / "i.js", "x");
  testkit::write_text(w / "deep" / "Coverage" / "c.txt", "c");
  stdfs::create_directory_symlink(w / "src", w / "link");
  const Roots none;
  auto before = snapshot_if_tracking(w.string(), none, "touch x").value();
  EXPECT_EQ(before.size(), 2u);  // skip folders and links are not recorded
  EXPECT_TRUE(before.contains("src/a.txt"));

  testkit::write_text(w / "new.txt", "n");
  stdfs::remove(w / "keep.txt");
  stdfs::last_write_time(w / "src" / "a.txt", stdfs::last_write_time(w / "src" / "a.txt") + std::chrono::seconds(5));
  testkit::write_text(w / "node_modules" / "pkg" / "j.js", "y");
  auto after = snapshot_if_tracking(w.string(), none, "touch x").value();
  EXPECT_EQ(changed_files_between(before, after), (std::vector<std::string>{"keep.txt", "new.txt", "src/a.txt"}));

  // Naming node_modules walks it in both snapshots.
  auto with_modules = snapshot_if_tracking(w.string(), none, "rm -rf node_modules/pkg").value();
  EXPECT_TRUE(with_modules.contains("node_modules/pkg/j.js"));
  EXPECT_TRUE(changed_files_between(after, after).empty());
}

TEST(Snapshot, RootsAndKeys) {
  testkit::ScratchDir dir, outside;
  const auto w = stdfs::canonical(dir.path());
  const auto o = stdfs::canonical(outside.path());
  stdfs::create_directories(w / "sub");
  testkit::write_text(w / "top.txt", "t");
  testkit::write_text(w / "sub" / "s.txt", "s");
  testkit::write_text(o / "o.txt", "o");
  auto nested = snapshot_if_tracking(w.string(), Roots{{w.string(), true}, {(w / "sub").string(), true}}, "").value();
  EXPECT_EQ(nested.size(), 2u);
  auto sub_only =
      snapshot_if_tracking(w.string(), Roots{{(w / "sub").string(), true}, {w.string(), false}}, "").value();
  EXPECT_EQ(sub_only.size(), 1u);
  EXPECT_TRUE(sub_only.contains("s.txt"));
  auto far = snapshot_if_tracking(w.string(), Roots{{" " + o.string() + " ", true}}, "").value();
  EXPECT_TRUE(far.contains((o / "o.txt").string()));
  auto missing = snapshot_if_tracking(w.string(), Roots{{(w / "nope").string(), true}}, "").value();
  EXPECT_EQ(missing.size(), 2u);  // no usable root: the workspace

  WorkspaceSnapshot before, after;
  for (int i = 0; i < 250; ++i) after["f" + std::to_string(1000 + i)] = {1, 1, 0};
  after["Z"] = {1, 1, 0};
  const auto changed = changed_files_between(before, after);
  ASSERT_EQ(changed.size(), 200u);
  EXPECT_EQ(changed.front(), "Z");
}
