#include <gtest/gtest.h>
#include <sys/stat.h>

#include "db/sqlite.hpp"
#include "migration/internal/database.hpp"
#include "migration/internal/dev_import.hpp"
#include "migration/internal/flatpak_copy.hpp"
#include "migration/internal/roots.hpp"
#include "migration/migration_testkit.hpp"

namespace vf::migration {
namespace fs = std::filesystem;
using migration::testkit::write;

namespace {

// Every path below `root` with its kind and content, for comparing trees.
std::string tree(const fs::path& root) {
  if (!fs::exists(root)) return "<none>";
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = it->path().lexically_relative(root).string();
    lines.push_back(it->is_directory() ? rel + "/" : rel + "=" + testkit::read_text(it->path()));
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

struct StopHere {};

}  // namespace

TEST(MigrationRoots, Classification) {
  testkit::ScratchDir dir;
  const auto o = dir.path() / "old", n = dir.path() / "new";
  struct Case {
    const char* name;
    std::function<void()> setup;
    const char* expected;  // state number or the start of the message
  };
  const Case cases[] = {
      {"both missing", [] {}, "0"},
      {"old empty file, new missing", [&] { write(o, ""); }, "1"},
      {"old data, new empty file",
       [&] {
         write(o / "a", "x");
         write(n, "");
       },
       "2"},
      {"old data, new empty folder",
       [&] {
         write(o / "a", "x");
         fs::create_directories(n);
       },
       "2"},
      {"old gone, new data", [&] { write(n / "a", "x"); }, "3"},
      {"old empty folder, new data",
       [&] {
         fs::create_directories(o);
         write(n / "a", "x");
       },
       "0"},
      {"both hold data",
       [&] {
         write(o / "a", "x");
         fs::create_directories(n / "sub");
       },
       "Veldra Fenn found data in both the old and new config folders. Nothing was moved."},
      {"old is a link",
       [&] {
         fs::create_directories(dir.path() / "t");
         fs::create_directory_symlink(dir.path() / "t", o);
       },
       "Veldra Fenn found an unsafe link at "},
  };
  for (const auto& c : cases) {
    fs::remove_all(o), fs::remove_all(n), fs::remove_all(dir.path() / "t");
    c.setup();
    auto state = classify_root(RootPair{"config", o, n, RootTransfer::AtomicRename}, dir.path() / "j", false);
    const std::string got = state ? std::to_string(static_cast<int>(*state)) : state.error().text;
    EXPECT_TRUE(got.starts_with(c.expected)) << c.name << ": " << got;
  }
  // The configuration root may hold an empty managed-server folder on the new side.
  fs::remove_all(o), fs::remove_all(n);
  write(o / "a", "x");
  fs::create_directories(n / "mcp_servers");
  const RootPair config{"config", o, n, RootTransfer::WindowsConfigWithMcpDestination};
  EXPECT_EQ(*classify_root(config, dir.path() / "j", false), RootState::MoveIntoEmptyNew);
  ASSERT_TRUE(transfer_root(config, RootState::MoveIntoEmptyNew, {}, {}, {}));
  EXPECT_EQ(tree(n), "a=x\n");
  EXPECT_FALSE(fs::exists(o));
}

TEST(MigrationTreeManifest, EntriesDigestAndMarker) {
  testkit::ScratchDir dir;
  const auto root = dir.path() / "t";
  fs::create_directories(root);
  auto empty = build_tree_manifest(root);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(manifest_json(empty->manifest),
            R"({"schema_version":1,"tree_digest":")" + *compute_tree_digest(empty->manifest.entries) +
                R"(","entries":[{"encoded_path":"","kind":"directory","size":0,"content_digest":""}]})");
  write(root / "a" / "b", "abc");
  write(root / "a.txt", "");
  write(root / ".veldra-fenn-migration" / "j", "skipped");
  write(root / "a" / ".veldra-fenn-migration" / "k", "kept");
  auto built = build_tree_manifest(root);
  ASSERT_TRUE(built) << built.error();
  std::vector<std::string> paths;
  for (const auto& e : built->manifest.entries) paths.push_back(e.encoded_path);
  EXPECT_EQ(paths, (std::vector<std::string>{"", "61", "612e747874", "612f2e76656c6472612d66656e6e2d6d6967726174696f6e",
                                             "612f2e76656c6472612d66656e6e2d6d6967726174696f6e2f6b", "612f62"}));
  EXPECT_EQ(built->manifest.entries.back().content_digest,
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const auto marker = dir.path() / "marker";
  ASSERT_TRUE(save_copy_verified_marker(marker, built->manifest));
  EXPECT_TRUE(load_copy_verified_marker(marker, root));
  write(root / "a" / "b", "abd");
  EXPECT_EQ(load_copy_verified_marker(marker, root).error(),
            "Veldra Fenn could not verify its copied Flatpak data. Nothing was removed.");
  auto bad = built->manifest;
  bad.tree_digest[0] = 'A';
  EXPECT_EQ(validate_copy_manifest(bad).error(), "Veldra Fenn found an invalid Flatpak migration marker.");
  bad = built->manifest;
  std::swap(bad.entries[1], bad.entries[2]);
  EXPECT_FALSE(validate_copy_manifest(bad));
  fs::create_symlink("a.txt", root / "link");
  EXPECT_TRUE(build_tree_manifest(root).error().starts_with("Veldra Fenn found an unsafe link at "));
}

TEST(MigrationFlatpakCopy, InterruptedAfterEveryOperationReachesTheSameEnd) {
  for (int stop_after = 1;; ++stop_after) {
    testkit::ScratchDir dir;
    const auto old_root = dir.path() / "old" / "VeldraOrlix", new_root = dir.path() / "new" / "Veldra Fenn";
    write(old_root / "settings.json", "{}");
    write(old_root / "models" / "m.bin", std::string(1000, 'm'));
    write(old_root / "models" / "empty", "");
    fs::create_directories(old_root / "logs");
    const auto expected = tree(old_root);
    const RootPair root{"data", old_root, new_root, RootTransfer::FlatpakCopy};
    const auto journal = dir.path() / "journal";
    const auto marker = copy_verified_marker_path(journal, root), intents = delete_intents_path(journal, root);
    int operations = 0;
    bool interrupted = false;
    set_file_operation_hook([&] {
      if (++operations == stop_after) throw StopHere{};
    });
    try {
      auto state = classify_root(root, journal, false);
      ASSERT_TRUE(state) << state.error().text;
      ASSERT_TRUE(transfer_root(root, *state, marker, intents, {}));
    } catch (const StopHere&) {
      interrupted = true;
    }
    set_file_operation_hook({});
    SCOPED_TRACE(stop_after);
    if (interrupted) {
      // The next start resumes from whatever is on disk.
      auto state = classify_root(root, journal, true);
      ASSERT_TRUE(state) << state.error().text;
      auto moved = transfer_root(root, *state, marker, intents, {});
      ASSERT_TRUE(moved) << moved.error().text;
    }
    EXPECT_EQ(tree(new_root), expected);
    EXPECT_FALSE(fs::exists(old_root));
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_EQ(*classify_root(root, journal, true), RootState::AlreadyMoved);
    if (!interrupted) {
      EXPECT_GT(stop_after, 10);
      break;
    }
  }
}

TEST(MigrationFlatpakCopy, RefusesChangedOrLinkedOldData) {
  testkit::ScratchDir dir;
  const auto old_root = dir.path() / "old", new_root = dir.path() / "new";
  write(old_root / "a", "1");
  fs::create_symlink("/etc/passwd", old_root / "l");
  const RootPair root{"cache", old_root, new_root, RootTransfer::FlatpakCopy};
  const auto marker = dir.path() / "j" / "m", intents = dir.path() / "j" / "i";
  EXPECT_EQ(copy_flatpak_root(root, marker, intents, {}).error().text,
            "Veldra Fenn found an unsafe link at " + (old_root / "l").string() + ". Nothing was removed.");
  EXPECT_EQ(tree(old_root).find("a=1"), 0u);
  fs::remove(old_root / "l");
  // A verified copy whose old side gained a file since: nothing is removed.
  auto built = build_tree_manifest(old_root);
  fs::copy(old_root, new_root, fs::copy_options::recursive);
  ASSERT_TRUE(save_copy_verified_marker(marker, built->manifest));
  write(old_root / "b", "late");
  EXPECT_EQ(copy_flatpak_root(root, marker, intents, {}).error().text,
            "Veldra Fenn found changed data in the old cache folder. Nothing else was removed.");
  EXPECT_TRUE(fs::exists(old_root / "a"));
  testkit::write_text(intents, "\"zz\"");
  fs::remove(old_root / "b");
  EXPECT_EQ(copy_flatpak_root(root, marker, intents, {}).error().text,
            "Veldra Fenn found an invalid Flatpak deletion journal.");
}

TEST(MigrationDatabase, RenameWithSupportFilesAndConflicts) {
  testkit::ScratchDir dir;
  MigrationPlan plan;
  plan.database_path = dir.path() / "veldra-fenn.db";
  const auto f = [&](const char* name) { return dir.path() / name; };
  struct Case {
    std::vector<const char*> present;
    const char* expected;  // "" for success
    std::vector<const char*> after;
  };
  const Case cases[] = {
      {{"veldra-orlix.db", "veldra-orlix.db-wal", "veldra-orlix.db-shm"},
       "",
       {"veldra-fenn.db", "veldra-fenn.db-shm", "veldra-fenn.db-wal"}},
      // Interrupted after the main rename: the staged files finish moving.
      {{"veldra-fenn.db", ".veldra-fenn-database-migration-v1-wal"}, "", {"veldra-fenn.db", "veldra-fenn.db-wal"}},
      {{"veldra-orlix.db-wal"}, "Veldra Fenn found database support files without a database. Nothing was moved.", {}},
      {{"veldra-fenn.db", "veldra-orlix.db-shm"},
       "Veldra Fenn found conflicting database support files. Nothing was moved.",
       {}},
      {{"veldra-fenn.db", "veldra-fenn.db-wal", ".veldra-fenn-database-migration-v1-wal"},
       "Veldra Fenn found conflicting database support files. Nothing was moved.",
       {}},
      {{"veldra-orlix.db", "veldra-fenn.db"},
       "Veldra Fenn found both the old and new database files. Nothing was moved.",
       {}},
  };
  for (const auto& c : cases) {
    for (auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
    for (auto* name : c.present) testkit::write_text(f(name), name);
    auto moved = move_database_files(plan);
    EXPECT_EQ(moved ? "" : moved.error().text, c.expected) << c.present.front();
    if (!moved) {
      const bool both = std::string_view(c.expected).find("both the old and new") != std::string_view::npos;
      EXPECT_EQ(moved.error().kind, both ? MigrationFailure::Kind::DataUnderBothNames : MigrationFailure::Kind::Other)
          << c.present.front();
    }
    if (!moved) continue;
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, std::vector<std::string>(c.after.begin(), c.after.end()));
  }
  testkit::write_text(f("veldra-orlix.db-shm"), "");
  EXPECT_TRUE(*old_database_files_present(plan.database_path));
}

TEST(MigrationDatabase, QuiesceFoldsTheLogAndRefusesAnOpenDatabase) {
  testkit::ScratchDir dir;
  MigrationPlan plan;
  plan.roots.push_back(RootPair{"config", dir.path() / "old", dir.path() / "new", RootTransfer::AtomicRename});
  plan.database_path = dir.path() / "new" / "veldra-fenn.db";
  const auto db = dir.path() / "old" / "veldra-orlix.db";
  fs::create_directories(db.parent_path());
  // A reader in another process holds a read transaction on the database: its row printed (no
  // buffering), it waits until the release file is there.
  const auto script = dir.path() / "hold.sh";
  const auto shown = dir.path() / "shown", release = dir.path() / "release";
  testkit::write_text(script,
                      "sqlite3 '" + db.string() +
                          "' 'PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1);' >/dev/null\n"
                          "(echo 'BEGIN; SELECT * FROM t;'; while [ ! -e '" +
                          release.string() + "' ]; do sleep 0.05; done) | stdbuf -o0 sqlite3 '" + db.string() + "' >'" +
                          shown.string() + "' &\necho $!\n");
  const pid_t reader = std::stoi(testkit::run_capture("sh '" + script.string() + "'"));
  ASSERT_TRUE(testkit::wait_until([&] { return fs::exists(shown) && testkit::read_text(shown) == "1\n"; }));
  const auto held = quiesce_predecessor_database(plan);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().text, "Close Veldra Orlix, then open Veldra Fenn again to finish moving your data.");
  EXPECT_EQ(held.error().kind, MigrationFailure::Kind::PredecessorRunning);
  testkit::write_text(release, "");
  ASSERT_TRUE(testkit::wait_until([&] { return migration::testkit::process_ended(reader); }));
  ASSERT_TRUE(quiesce_predecessor_database(plan));
  EXPECT_EQ(testkit::run_capture("sqlite3 '" + db.string() + "' 'SELECT x FROM t'"), "1\n");
}

TEST(MigrationStoredPaths, RewritesPathsWithCaptureRestored) {
  testkit::ScratchDir dir;
  const auto db = dir.path() / "app.db";
  {
    auto conn = db::Connection::open(db, {});
    ASSERT_TRUE(conn->exec(R"sql(
      CREATE TABLE sync_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
      INSERT INTO sync_meta VALUES ('capture_suspended', '0');
      CREATE TABLE bots (id TEXT PRIMARY KEY, workspace_path TEXT, directory_access_json TEXT);
      INSERT INTO bots VALUES ('b1', '/o', '[{"path":"/o/x","z":1}]'), ('b2', '/o/w', '[{"z":1, "path":"/other"}]'),
                              ('b3', '/oops', NULL), ('b4', NULL, NULL);
      CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
      INSERT INTO settings VALUES ('last_workspace', '/o/plain'), ('recent_workspace_hidden_paths', '["/o/a","/b"]');
    )sql"));
  }
  ASSERT_TRUE(update_stored_paths(db, {RootPair{"config", "/o", "/n", RootTransfer::AtomicRename}}));
  auto conn = db::Connection::open(db, {});
  std::string out;
  auto st = conn->prepare(
      "SELECT id || '|' || COALESCE(workspace_path, '-') || '|' || COALESCE(directory_access_json, '-') FROM bots "
      "UNION ALL SELECT key || '|' || value FROM settings UNION ALL SELECT key || '|' || value FROM sync_meta");
  while (*st->step()) out += st->column_string(0) + "\n";
  EXPECT_EQ(out,
            "b1|/n|[{\"path\":\"/n/x\",\"z\":1}]\n"
            "b2|/n/w|[{\"z\":1, \"path\":\"/other\"}]\n"
            "b3|/oops|-\n"
            "b4|-|-\n"
            "last_workspace|/n/plain\n"
            "recent_workspace_hidden_paths|[\"/n/a\",\"/b\"]\n"
            "capture_suspended|0\n");
  // A value that is not text fails the whole step and changes nothing.
  ASSERT_TRUE(conn->exec(
      "UPDATE bots SET workspace_path = X'2F6E' WHERE id = 'b4'; UPDATE bots SET workspace_path = '/n' WHERE id = 'b1'"));
  auto failed = update_stored_paths(db, {RootPair{"config", "/n", "/m", RootTransfer::AtomicRename}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Veldra Fenn could not update its data: ")) << failed.error();
  EXPECT_EQ(*conn->query_int64("SELECT COUNT(*) FROM bots WHERE workspace_path LIKE '/m%'"), 0);
}

TEST(MigrationDevImport, HardLinksLargeModelsAndSkipsTransientFiles) {
  struct Case {
    const char* path;
    std::uintmax_t size;
    bool link;
  };
  const Case link_cases[] = {
      {"models-llamacpp/x.GGUF", 16'777'215, false},
      {"models-llamacpp/x.GGUF", 16'777'216, true},
      {"local-ai/models/blobs/sha256-0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", 1, true},
      {"local-ai/models/blobs/sha256-0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef", 1, false},
      {"models-onnx/a/snapshots/b/model.onnx", 20'000'000, true},
      {"models-onnx/a/model.onnx", 20'000'000, false},
      {"semantic-search/models/m.safetensors", 20'000'000, true},
  };
  for (const auto& c : link_cases) EXPECT_EQ(may_hard_link_import(c.path, c.size), c.link) << c.path << " " << c.size;
  for (const char* p :
       {"local-ai/LOGS/x", "local-ai/run.lock", "web-search/config/a.new", "context-saver/x/download-1"})
    EXPECT_TRUE(is_transient_import_path(p)) << p;
  EXPECT_FALSE(is_transient_import_path("web-search/a.new"));

  testkit::ScratchDir dir;
  auto folders = migration::testkit::linux_folders(dir.path());
  auto plan = *build_migration_plan(BrandProfile::Development, folders);
  const auto src = dir.path() / ".veldraorlix", dst = dir.path() / ".veldrafenn.dev";
  const auto big = src / "models-llamacpp" / "big.gguf", small = src / "models-llamacpp" / "small.gguf";
  fs::create_directories(big.parent_path());
  fs::resize_file((testkit::write_text(big, ""), big), 16'777'216);
  fs::resize_file((testkit::write_text(small, ""), small), 16'777'215);
  write(src / "local-ai" / "logs" / "server.log", "x");
  write(src / "mcp_servers" / "a.json", "new");
  write(dst / "mcp_servers" / "a.json", "mine");
  testkit::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
  auto check = local_ai_service_folders(plan.roots, folders, true);
  auto imported = import_development_shared_state(plan, folders, check);
  ASSERT_TRUE(imported) << imported.error().text;
  EXPECT_EQ(fs::hard_link_count(dst / "models-llamacpp" / "big.gguf"), 2u);
  EXPECT_EQ(fs::hard_link_count(dst / "models-llamacpp" / "small.gguf"), 1u);
  EXPECT_EQ(fs::file_size(dst / "models-llamacpp" / "small.gguf"), 16'777'215u);
  EXPECT_FALSE(fs::exists(dst / "local-ai" / "logs"));
  EXPECT_EQ(testkit::read_text(dst / "mcp_servers" / "a.json"), "mine");
  EXPECT_TRUE(fs::exists(dst / ".veldra-fenn-migration" / kDevImportMarker));
}

TEST(MigrationFlatpakCopy, RealKillDuringTheCopyIsResumed) {
  for (int stop_after : {2, 5, 9}) {
    testkit::ScratchDir dir;
    const auto old_root = dir.path() / "old", new_root = dir.path() / "new";
    for (int i = 0; i < 6; ++i)
      write(old_root / ("d" + std::to_string(i % 2)) / ("f" + std::to_string(i)), std::string(i * 100, 'x'));
    const auto expected = tree(old_root);
    const RootPair root{"config", old_root, new_root, RootTransfer::FlatpakCopy};
    const auto marker = copy_verified_marker_path(dir.path() / "j", root),
               intents = delete_intents_path(dir.path() / "j", root);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      // The child copies and parks after the chosen operation until it is killed.
      int done = 0;
      set_file_operation_hook([&] {
        if (++done == stop_after) {
          (void)::write(ready[1], "k", 1);
          ::pause();
        }
      });
      (void)transfer_root(root, RootState::MoveToNew, marker, intents, {});
      ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]), ::close(ready[1]);
    auto state = classify_root(root, dir.path() / "j", true);
    ASSERT_TRUE(state) << state.error().text;
    auto moved = transfer_root(root, *state, marker, intents, {});
    ASSERT_TRUE(moved) << stop_after << ": " << moved.error().text;
    EXPECT_EQ(tree(new_root), expected);
    EXPECT_FALSE(fs::exists(old_root));
  }
}

}  // namespace vf::migration
