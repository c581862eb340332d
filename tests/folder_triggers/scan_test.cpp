/*
 * Checks how folder contents become a list of changes. A snapshot maps relative paths to size,
 * time and type; two snapshots are compared to find changes, and changes gathered over time are
 * merged to one per path. The table tests work on snapshots built in memory and compare short
 * texts, while one test walks a real scratch folder. The last test covers how notified paths are
 * made relative and which of them count as ignored.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "folder_triggers/internal/scan.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf;
using namespace vf::folder_triggers;
using K = FolderChangeKind;

namespace {

// With no kinds given the field is left out entirely, so the parser's own default applies.
FolderChangedTrigger trigger(const std::string& kinds = "") {
  return parse_folder_trigger(R"({"folderPath": "/w", "include": ["**/*"])" +
                              (kinds.empty() ? std::string() : R"(, "changeKinds": )" + kinds) + "}")
      .value();
}

FolderFileState file(const std::string& path, std::uint64_t size, const std::string& at = "2025-03-01T08:15:30.250Z") {
  return {path, size, at, file_type_of(path)};
}

FolderChange change(const std::string& path, K kind, std::uint64_t size = 1,
                    std::optional<std::string> previous = std::nullopt) {
  return make_folder_change(file(path, size), kind, std::move(previous));
}

// "kind path[<-previous] size" per change, in order.
std::string show(const std::vector<FolderChange>& changes) {
  std::string out;
  for (const auto& c : changes) {
    if (!out.empty()) out += ", ";
    static constexpr const char* names[] = {"created", "modified", "deleted", "renamed"};
    // Indexed by the enum's numeric value, so the names must keep the order of FolderChangeKind.
    out += names[static_cast<int>(c.kind)];
    out += " " + c.path;
    if (c.previous_path) out += "<-" + *c.previous_path;
    out += " " + std::to_string(c.size_bytes.value_or(0));
  }
  return out;
}

FolderSnapshot snap(std::initializer_list<FolderFileState> files) {
  FolderSnapshot s;
  // Keyed by path, so of two files with the same path the last one stays.
  for (const auto& f : files) s[f.path] = f;
  return s;
}

}  // namespace

TEST(FolderScan, DiffPairsRenamesAndFiltersKinds) {
  const auto all = trigger(R"(["created", "modified", "deleted", "renamed"])");
  // A deleted and a new file pair up as a rename when size and time agree, even if the extension
  // differs: 5 and 5 bytes give "renamed", 5 and 6 give a delete and a create. Changes of a kind
  // the trigger does not ask for are counted as ignored; with "deleted" alone, the modified c.txt
  // and the new d.txt make 2.
  const struct {
    const char* name;
    FolderSnapshot before, after;
    FolderChangedTrigger trigger;
    std::string changes;
    std::uint64_t ignored;
  } cases[] = {
      {"empty", {}, {}, all, "", 0},
      {"new files", {}, snap({file("b.txt", 2), file("a.txt", 1)}), all, "created a.txt 1, created b.txt 2", 0},
      {"size change", snap({file("a.txt", 1)}), snap({file("a.txt", 2)}), all, "modified a.txt 2", 0},
      {"time change", snap({file("a.txt", 1)}), snap({file("a.txt", 1, "2025-03-01T08:15:30.251Z")}), all,
       "modified a.txt 1", 0},
      {"same size and time", snap({file("a.txt", 1)}), snap({file("a.txt", 1)}), all, "", 0},
      {"move", snap({file("a.txt", 5)}), snap({file("b/a.txt", 5)}), all, "renamed b/a.txt<-a.txt 5", 0},
      {"move to another extension", snap({file("a.txt", 5)}), snap({file("z.md", 5)}), all, "renamed z.md<-a.txt 5", 0},
      {"move with default kinds", snap({file("a.txt", 5)}), snap({file("b/a.txt", 5)}), trigger(), "", 1},
      {"delete and unrelated create", snap({file("a.txt", 5)}), snap({file("b.txt", 6)}), all,
       "deleted a.txt 5, created b.txt 6", 0},
      {"deletes only", snap({file("a.txt", 5), file("c.txt", 1)}), snap({file("c.txt", 2), file("d.txt", 3)}),
       trigger(R"(["deleted"])"), "deleted a.txt 5", 2},
      {"upper case sorts first",
       {},
       snap({file("a.txt", 1), file("Z.txt", 1, "2025-01-01T00:00:00.000Z")}),
       all,
       "created Z.txt 1, created a.txt 1",
       0},
  };
  for (const auto& c : cases) {
    std::uint64_t ignored = 0;
    EXPECT_EQ(show(diff_folder_snapshots(c.before, c.after, c.trigger, ignored)), c.changes) << c.name;
    EXPECT_EQ(ignored, c.ignored) << c.name;
  }
}

TEST(FolderScan, Coalesce) {
  // The merged change tells what happened from before the first event to after the last. A file
  // deleted and created again existed at both ends, so it is "modified" with the newer size 3.
  // Order goes by byte value, so "B" comes before "a".
  const struct {
    const char* name;
    std::vector<FolderChange> in;
    std::string out;
  } cases[] = {
      {"created then modified", {change("a", K::created, 1), change("a", K::modified, 2)}, "created a 2"},
      {"created then deleted", {change("a", K::created), change("a", K::deleted)}, ""},
      {"deleted then created", {change("a", K::deleted, 1), change("a", K::created, 3)}, "modified a 3"},
      {"modified then deleted", {change("a", K::modified), change("a", K::deleted, 4)}, "deleted a 4"},
      {"renamed then modified", {change("y", K::renamed, 1, "x"), change("y", K::modified, 2)}, "renamed y<-x 2"},
      {"rename drops the old path", {change("x", K::modified), change("y", K::renamed, 1, "x")}, "renamed y<-x 1"},
      {"sorted by path then kind",
       {change("b", K::created), change("a", K::modified), change("B", K::deleted)},
       "deleted B 1, modified a 1, created b 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(coalesce_folder_changes(c.in)), c.out) << c.name;

  // The changes are merged before they are counted: "a" is created once, so three changes give
  // created 2 and matched 2, and the 7 is passed through.
  const auto s = summarize_folder_changes({change("a", K::created), change("a", K::modified), change("b", K::created)},
                                          7);
  EXPECT_EQ(json::to_text(s), R"({"created":2,"modified":0,"deleted":0,"renamed":0,"matched":2,"ignored":7})");
}

TEST(FolderScan, SnapshotOfARealFolder) {
  testkit::ScratchDir dir;
  const auto root = dir.path();
  for (const auto& d : {"sub/deep", "node_modules"}) std::filesystem::create_directories(root / d);
  testkit::write_text(root / "a.TXT", "hello");
  testkit::write_text(root / "sub" / "deep" / "b.md", "xy");
  testkit::write_text(root / "node_modules" / "m.js", "x");
  testkit::write_text(root / "noext", "");
  testkit::write_text(root / ".hidden", "");
  std::filesystem::create_directories(root / "empty");
  std::filesystem::create_symlink(root / "a.TXT", root / "link.txt");
  // UTIME_OMIT leaves the access time alone. The modification time ends in .250999999 to show that
  // it is cut to .250 and not rounded up to .251.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1740816930, 250'999'999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "a.TXT").c_str(), times, 0), 0);

  auto s = snapshot_folder(root, trigger());
  ASSERT_TRUE(s);
  // Files only: the empty folder, the symlink and everything under node_modules are left out,
  // while the hidden file counts.
  ASSERT_EQ(s->size(), 4u);
  // The type is lower-cased, but the path keeps its own case.
  EXPECT_EQ(s->at("a.TXT"), (FolderFileState{"a.TXT", 5, "2025-03-01T08:15:30.250Z", "txt"}));
  EXPECT_EQ(s->at("sub/deep/b.md").size_bytes, 2u);
  EXPECT_EQ(s->at("noext").file_type, std::nullopt);
  EXPECT_EQ(s->at(".hidden").file_type, std::nullopt);
  // A name that ends in a dot has an empty type, which is different from having none.
  EXPECT_EQ(file_type_of("x/name."), "");

  // A root that cannot be read gives no snapshot at all, not an empty one.
  EXPECT_FALSE(snapshot_folder(root / "missing", trigger()));
  // Root reads folders whatever their permission bits, so these checks would fail there.
  if (::geteuid() != 0) {
    std::filesystem::permissions(root / "sub", std::filesystem::perms::none);
    EXPECT_FALSE(snapshot_folder(root / "sub", trigger()));
    // Inside a readable root an unreadable folder is left out and the walk goes on.
    EXPECT_EQ(snapshot_folder(root, trigger())->size(), 3u);
    // Gives access back so that the scratch tree can be entered and removed again.
    std::filesystem::permissions(root / "sub", std::filesystem::perms::owner_all);
  }
}

TEST(FolderScan, RelativePathsAndIgnoredNotificationPaths) {
  const std::filesystem::path root = "/w/root";
  // A path is cleaned first and then compared by whole components, so "/w/rootx" is not inside
  // "/w/root" and "root/../x" leads out of it. The root itself has no relative path.
  EXPECT_EQ(folder_relative_path(root, "/w/root/a/./b.txt"), "a/b.txt");
  EXPECT_EQ(folder_relative_path(root, "a/b.txt"), "a/b.txt");
  EXPECT_EQ(folder_relative_path(root, "/w/root"), std::nullopt);
  EXPECT_EQ(folder_relative_path(root, "/w/rootx/a"), std::nullopt);
  EXPECT_EQ(folder_relative_path(root, "/w/root/../x"), std::nullopt);
  // The root itself, the path elsewhere and the one under node_modules make 3; only a.txt is of
  // interest to the trigger.
  EXPECT_EQ(count_ignored_event_paths(
                root, {"/w/root", "/elsewhere/a.txt", "/w/root/node_modules/x.js", "/w/root/a.txt"}, trigger()),
            3u);
}
