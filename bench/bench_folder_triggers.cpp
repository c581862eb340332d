// Snapshot and comparison of a watched folder of 100,000 files, beside `find -printf` walking the
// same tree with the same metadata (the floor: a plain walk without filtering or maps).
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "folder_triggers/internal/scan.hpp"

namespace fs = std::filesystem;
using namespace vf::folder_triggers;

namespace {

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;

// Builds the tree on the first call and hands the same one to every later caller, so the cost of
// creating 100,000 files (100 folders of 1,000) falls outside the timed loops.
const fs::path& tree() {
  static fs::path root;
  static std::once_flag once;
  std::call_once(once, [] {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array.
    char pattern[] = "/tmp/vf-bench-tree-XXXXXX";
    root = ::mkdtemp(pattern);
    for (int d = 0; d < kFolders; ++d) {
      const auto dir = root / ("dir" + std::to_string(d)) / "sub";
      fs::create_directories(dir);
      // The temporary stream closes at the end of the statement, so no descriptors pile up. Each
      // file holds its own number, 1 to 3 bytes long.
      for (int f = 0; f < kFilesPerFolder; ++f) std::ofstream(dir / ("file" + std::to_string(f) + ".txt")) << f;
    }
    // Registered after root was constructed, so it runs before root is destroyed and can still
    // read the path.
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(root, ec);
    });
  });
  return root;
}

FolderChangedTrigger all_files() {
  return parse_folder_trigger(
             R"({"folderPath": "/", "include": ["**/*"], "changeKinds": ["created", "modified", "deleted", "renamed"]})")
      .value();
}

}  // namespace

static void BM_SnapshotFolder100k(benchmark::State& state) {
  const auto& root = tree();
  const auto trigger = all_files();
  for (auto _ : state) {
    auto snap = snapshot_folder(root, trigger);
    benchmark::DoNotOptimize(snap);
  }
  state.SetItemsProcessed(state.iterations() * kFolders * kFilesPerFolder);
}
BENCHMARK(BM_SnapshotFolder100k)->Unit(benchmark::kMillisecond);

static void BM_SnapshotAndDiff100k(benchmark::State& state) {
  const auto& root = tree();
  const auto trigger = all_files();
  auto before = snapshot_folder(root, trigger).value();
  // The earlier snapshot differs from the tree in 100 files (reported as modified).
  int i = 0;
  for (auto& [path, file] : before) {
    // Only the snapshot in memory changes, not the disk, so every iteration finds the same 100
    // differences.
    if (i < 100) *file.size_bytes += 1;
    ++i;
  }
  for (auto _ : state) {
    auto now = snapshot_folder(root, trigger).value();
    std::uint64_t ignored = 0;
    auto changes = diff_folder_snapshots(before, now, trigger, ignored);
    benchmark::DoNotOptimize(changes);
  }
  // Counts files, not passes: 3 iterations report 300,000 items.
  state.SetItemsProcessed(state.iterations() * kFolders * kFilesPerFolder);
}
BENCHMARK(BM_SnapshotAndDiff100k)->Unit(benchmark::kMillisecond);

static void BM_FindPrintf100k(benchmark::State& state) {
  const auto& root = tree();
  // Prints relative path, size and modification time. The doubled backslash leaves \n for find
  // itself to interpret.
  const std::string cmd = "find '" + root.string() + "' -type f -printf '%P %s %T@\\n' > /dev/null";
  for (auto _ : state) {
    // Each iteration also pays for starting a shell and the find process.
    const int rc = std::system(cmd.c_str());
    if (rc != 0) state.SkipWithError("find failed");
  }
  state.SetItemsProcessed(state.iterations() * kFolders * kFilesPerFolder);
}
BENCHMARK(BM_FindPrintf100k)->Unit(benchmark::kMillisecond);
