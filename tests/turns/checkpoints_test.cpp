/*
 * Records files before a turn changes them and restores them afterwards, mostly by calling
 * commands through TurnsApp and then reading what they left on disk. A recording lands under
 * turn-checkpoints, in a conversation folder and a turn folder below it, as an index.json and a
 * blobs folder. The index ties each path to its blob, so many checks compare the two. The id
 * filter and the index loader are also called directly, for inputs that are easier to state that
 * way.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "turns/internal/checkpoints.hpp"
#include "turns/turns_testkit.hpp"

namespace vf::turns {
using namespace testkit;
namespace stdfs = std::filesystem;

namespace {

// Truncates an existing file, so a second call with a smaller size shrinks it.
void write_size(const stdfs::path& path, std::size_t bytes, char fill = 'x') {
  std::ofstream out(path, std::ios::binary);
  out << std::string(bytes, fill);
}

Json args(const std::string& conv, const std::string& turn) { return {{"conversationId", conv}, {"turnId", turn}}; }

// An empty vector becomes an empty JSON array, so the paths argument is present even when there is
// nothing to record.
Json record_args(const std::string& conv, const std::string& turn, std::vector<std::string> paths) {
  auto a = args(conv, turn);
  a["paths"] = std::move(paths);
  return a;
}

}  // namespace

TEST(TurnCheckpoints, KeysKeepOnlySafeCharacters) {
  // A null key means the id must be refused because nothing is left after dropping characters.
  // Dots, slashes, colons, spaces and non-ASCII bytes go, so "../../x" becomes "x" and "é1"
  // becomes "1".
  const std::pair<const char*, const char*> cases[] = {
      {"abc-DEF_123", "abc-DEF_123"},
      {"a.b", "ab"},
      {"../../x", "x"},
      {"C:\\tmp\\t 1", "Ctmpt1"},
      {"é1", "1"},
      {"..", nullptr},
      {"/\\:.", nullptr},
      {"", nullptr},
  };
  for (const auto& [id, key] : cases) {
    auto got = sanitize_checkpoint_id(id);
    if (key) {
      EXPECT_EQ(got.value_or("<error>"), key) << id;
    } else {
      ASSERT_FALSE(got) << id;
      EXPECT_EQ(got.error(), "invalid checkpoint id");
    }
  }
  TurnsApp t;
  // The bad id is tried once as conversation and once as turn, since either one alone must stop
  // the command.
  for (const char* command : {"turn_checkpoint_file_count", "restore_turn_checkpoint"}) {
    EXPECT_EQ(t.err(command, args("../..", "t1")), "invalid checkpoint id");
    EXPECT_EQ(t.err(command, args("c1", "./")), "invalid checkpoint id");
  }
  EXPECT_EQ(t.err("checkpoint_turn_files", record_args("..", "t", {})), "invalid checkpoint id");
  // A refused id must fail before any folder is made, even the common root.
  EXPECT_FALSE(stdfs::exists(t.dir / "turn-checkpoints"));
  // Ids that differ only in dropped characters share one turn folder.
  EXPECT_EQ(t.ok("checkpoint_turn_files", record_args("c.1", "t/1", {"/nonexistent/x"})), 1);
  // "c.1" and "t/1" reduce to "c1" and "t1", so this finds the entry just recorded. That entry
  // counts although its file does not exist.
  EXPECT_EQ(t.ok("turn_checkpoint_file_count", args("c1", "t1")), 1);
}

TEST(TurnCheckpoints, RecordingSizeLimitDedupAndIndexForm) {
  TurnsApp t;
  const auto work = t.dir / "work";
  stdfs::create_directory(work);
  const auto missing = (work / "missing.txt").string();
  const auto exact = (work / "exact.bin").string();
  const auto over = (work / "over.bin").string();
  // 5,242,880 bytes is 5 * 1024 * 1024 and is still copied; one byte more is recorded without a
  // blob. The pair pins the limit as inclusive.
  write_size(exact, 5'242'880, 'e');
  write_size(over, 5'242'881, 'o');

  // Four paths give 3 because the second mention of exact is dropped within the same call.
  EXPECT_EQ(t.ok("checkpoint_turn_files", record_args("c", "t", {missing, exact, over, exact})), 3);
  const auto turn = t.dir / "turn-checkpoints" / "c" / "t";
  // Compares the raw text, so key order and spacing are fixed too. A blob is numbered by its
  // entry's position: missing is 0, exact is 1 and over is 2, which makes exact "1.blob" although
  // it is the first file copied.
  EXPECT_EQ(testkit::read_text(turn / "index.json"),
            R"({"entries":[{"path":")" + missing + R"(","existed":false,"blob":null,"skipped_too_large":false},)" +
                R"({"path":")" + exact + R"(","existed":true,"blob":"1.blob","skipped_too_large":false},)" +
                R"({"path":")" + over + R"(","existed":true,"blob":null,"skipped_too_large":true}]})");
  EXPECT_EQ(stdfs::file_size(turn / "blobs" / "1.blob"), 5'242'880u);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(turn / "blobs"), {}), 1);

  // A path already recorded in this turn is neither copied again nor counted.
  write_size(exact, 10, 'n');
  const auto later = (work / "later.txt").string();
  testkit::write_text(later, "later");
  EXPECT_EQ(t.ok("checkpoint_turn_files", record_args("c", "t", {exact, later})), 1);
  // The source now holds 10 bytes, yet the blob keeps its first size: the state from before the
  // turn must not be overwritten by a later recording.
  EXPECT_EQ(stdfs::file_size(turn / "blobs" / "1.blob"), 5'242'880u);
  // Three entries already exist, so the new one sits at position 3 and the numbers of the entries
  // without blobs are not reused.
  EXPECT_EQ(testkit::read_text(turn / "blobs" / "3.blob"), "later");
  EXPECT_EQ(t.ok("turn_checkpoint_file_count", args("c", "t")), 4);

  // A folder is handed to the copy like a file and fails the call, leaving the index as it was.
  const auto error = t.err("checkpoint_turn_files", record_args("c", "t", {work.string()}));
  EXPECT_TRUE(error.starts_with("Failed to snapshot " + work.string() + ": ")) << error;
  EXPECT_EQ(t.ok("turn_checkpoint_file_count", args("c", "t")), 4);
}

TEST(TurnCheckpoints, RestorePutsFilesBack) {
  TurnsApp t;
  const auto work = t.dir / "work";
  stdfs::create_directories(work / "sub");
  const auto kept = (work / "sub" / "kept.txt").string();
  const auto absent = (work / "new.txt").string();
  const auto still_absent = (work / "never.txt").string();
  const auto big = (work / "big.bin").string();
  testkit::write_text(kept, "original");
  write_size(big, 5'242'881);
  ASSERT_EQ(t.ok("checkpoint_turn_files", record_args("c", "t", {kept, absent, still_absent, big})), 4);

  // The turn changes things: the folder goes away, a new file appears, the big file shrinks.
  stdfs::remove_all(work / "sub");
  testkit::write_text(absent, "created by the turn");
  testkit::write_text(big, "changed");

  // A path recorded as absent is listed under deleted even if it never appeared, as never.txt
  // shows. The oversized file has no copy to go back to, so it is only reported as skipped.
  const Json want{{"restored", {kept}}, {"deleted", {absent, still_absent}}, {"skipped", {big}}};
  for (int i = 0; i < 2; ++i) {  // the same restore twice gives the same answer
    auto reply = t.call("restore_turn_checkpoint", args("c", "t"));
    ASSERT_TRUE(reply.ok()) << reply.text;
    EXPECT_TRUE(reply.text.starts_with(R"({"restored":[)")) << reply.text;
    EXPECT_EQ(reply.value(), want);
  }
  // Its parent folder was removed above, so the restore has to create sub again before writing.
  EXPECT_EQ(testkit::read_text(kept), "original");
  EXPECT_FALSE(stdfs::exists(absent));
  EXPECT_EQ(testkit::read_text(big), "changed");
  // Restoring does not use up the checkpoint; all four entries remain.
  EXPECT_EQ(t.ok("turn_checkpoint_file_count", args("c", "t")), 4);

  // A folder where a recorded-absent file should be cannot be removed.
  stdfs::create_directories(absent);
  // std::filesystem::remove deletes an empty folder, so the inner file is what makes the removal
  // fail.
  testkit::write_text(stdfs::path(absent) / "inner", "x");
  const auto error = t.err("restore_turn_checkpoint", args("c", "t"));
  EXPECT_TRUE(error.starts_with("Failed to remove " + absent + ": ")) << error;
}

// Snapshots are private copies; a restore writes the user's file back with the user's mode.
TEST(TurnCheckpoints, SnapshotsArePrivateAndRestoreKeepsTheFileMode) {
  TurnsApp t;
  // Fixes the umask so the mode of a newly created file can be predicted: 0666 without the bits of
  // 022 is 0644.
  testkit::ScopedUmask umask(022);
  const auto work = t.dir / "work";
  stdfs::create_directory(work);
  struct Case {
    const char* name;
    unsigned recorded;                // mode when the turn starts
    std::optional<unsigned> changed;  // mode the turn leaves (nullopt: the turn deletes the file)
    unsigned want;
  } cases[] = {
      {"shared.txt", 0644, 0640, 0640},
      {"run.sh", 0755, 0755, 0755},
      {"secret.txt", 0600, 0604, 0604},
      {"deleted.txt", 0600, std::nullopt, 0644},  // a new file, as the user's tools make one
  };
  std::vector<std::string> paths;
  for (const auto& c : cases) {
    paths.push_back((work / c.name).string());
    testkit::write_text(paths.back(), std::string("before ") + c.name);
    stdfs::permissions(paths.back(), static_cast<stdfs::perms>(c.recorded));
  }
  ASSERT_EQ(t.ok("checkpoint_turn_files", record_args("c", "t", paths)), 4);
  // The sources range from 0600 to 0755, so a blob that took over its source's mode would show up
  // here.
  for (const auto& e : stdfs::directory_iterator(t.dir / "turn-checkpoints" / "c" / "t" / "blobs"))
    EXPECT_EQ(testkit::file_mode(e.path()), 0600u) << e.path();

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (!cases[i].changed) {
      stdfs::remove(paths[i]);
      continue;
    }
    // Writing to an existing file leaves its mode alone, so the changed mode has to be set
    // separately.
    testkit::write_text(paths[i], "after");
    stdfs::permissions(paths[i], static_cast<stdfs::perms>(*cases[i].changed));
  }
  ASSERT_TRUE(t.call("restore_turn_checkpoint", args("c", "t")).ok());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(testkit::read_text(paths[i]), std::string("before ") + cases[i].name);
    EXPECT_EQ(testkit::file_mode(paths[i]), cases[i].want) << cases[i].name;
  }
  EXPECT_EQ(std::distance(stdfs::directory_iterator(work), {}), 4);  // no temporaries left beside them
}

// A turn never recorded and a turn recorded with no paths look alike from outside: both count 0
// and refuse a restore. On disk they differ, because the empty recording still writes its index
// and blobs folder.
TEST(TurnCheckpoints, EmptyAndUnknownTurns) {
  TurnsApp t;
  EXPECT_EQ(t.ok("turn_checkpoint_file_count", args("c", "never")), 0);
  EXPECT_EQ(t.err("restore_turn_checkpoint", args("c", "never")), "No file checkpoint exists for this turn.");

  EXPECT_EQ(t.ok("checkpoint_turn_files", record_args("c", "empty", {})), 0);
  EXPECT_EQ(testkit::read_text(t.dir / "turn-checkpoints" / "c" / "empty" / "index.json"), R"({"entries":[]})");
  EXPECT_TRUE(stdfs::is_directory(t.dir / "turn-checkpoints" / "c" / "empty" / "blobs"));
  EXPECT_EQ(t.ok("turn_checkpoint_file_count", args("c", "empty")), 0);
  EXPECT_EQ(t.err("restore_turn_checkpoint", args("c", "empty")), "No file checkpoint exists for this turn.");
}

TEST(TurnCheckpoints, MalformedIndexReadsEmpty) {
  testkit::ScratchDir dir;
  const std::string entry = R"({"path":"/p","existed":true,"blob":"0.blob","skipped_too_large":false})";
  // Each text is paired with the number of entries expected. Unknown keys are tolerated and a
  // missing blob reads as null, but a missing existed, a repeated path key or text after the JSON
  // gives an empty index. So does a blob name containing a folder part, which would otherwise lead
  // a restore outside blobs.
  const std::pair<std::string, std::size_t> cases[] = {
      {R"({"entries":[)" + entry + R"(],"extra":1})", 1},
      {R"({"entries":[{"path":"/p","existed":false,"skipped_too_large":false,"x":2}]})", 1},  // blob missing: null
      {R"({"entries":[{"path":"/p","blob":null,"skipped_too_large":false}]})", 0},            // no existed
      {R"({"entries":[{"path":"/p","path":"/q","existed":false,"skipped_too_large":false}]})", 0},
      {R"({"entries":[]} x)", 0},
      {R"({"entries":[{"path":"/p","existed":true,"blob":"../../etc/passwd","skipped_too_large":false}]})", 0},
      {R"({"entries":[{"path":"/p","existed":true,"blob":"blobs/0.blob","skipped_too_large":false}]})", 0},
      {R"([1,2])", 0},
      {"", 0},
  };
  for (const auto& [text, entries] : cases) {
    testkit::write_text(dir / "index.json", text);
    EXPECT_EQ(load_checkpoint_index(dir.path()).entries.size(), entries) << text;
  }
}

TEST(TurnCheckpoints, PruningKeepsTwentyNewestTurnFolders) {
  TurnsApp t;
  const auto conv = t.dir / "turn-checkpoints" / "c";
  stdfs::create_directories(conv);
  // The old folders get times from 100 hours ago onwards, one minute apart, so their order is
  // certain and the new turn is the newest of all.
  const auto base = stdfs::file_time_type::clock::now() - std::chrono::hours(100);
  for (int i = 0; i < 24; ++i) {
    const auto turn = conv / ("old" + std::to_string(i));
    stdfs::create_directory(turn);
    stdfs::last_write_time(turn, base + std::chrono::minutes(i));
  }
  testkit::write_text(conv / "plain-file", "not a turn");
  // Older than every turn folder, so it would be the first to go if plain files were counted.
  stdfs::last_write_time(conv / "plain-file", base - std::chrono::hours(1));

  // Even a recording without paths triggers the pruning.
  ASSERT_EQ(t.ok("checkpoint_turn_files", record_args("c", "current", {})), 0);
  std::set<std::string> left;
  for (const auto& e : stdfs::directory_iterator(conv)) left.insert(e.path().filename().string());
  std::set<std::string> want{"current", "plain-file"};
  // 24 old folders and current make 25, so the five oldest, old0 to old4, go. The 19 from old5 to
  // old23 plus current make the twenty kept.
  for (int i = 5; i < 24; ++i) want.insert("old" + std::to_string(i));
  EXPECT_EQ(left, want);
}

// Two recordings of one turn at the same time must not hand out the same blob number.
TEST(TurnCheckpoints, ParallelRecordingsKeepIndexConsistent) {
  TurnsApp t;
  const auto work = t.dir / "work";
  stdfs::create_directory(work);
  std::vector<std::string> a, b;
  for (int i = 0; i < 8; ++i) {
    a.push_back((work / ("a" + std::to_string(i))).string());
    b.push_back((work / ("b" + std::to_string(i))).string());
    testkit::write_text(a.back(), "content of " + a.back());
    testkit::write_text(b.back(), "content of " + b.back());
  }
  // Each round uses a fresh turn, giving the threads ten chances to collide. Ten turns also stay
  // below the twenty that pruning keeps.
  for (int round = 0; round < 10; ++round) {
    const auto turn = "t" + std::to_string(round);
    Json ra, rb;
    std::thread ta([&] { ra = t.ok("checkpoint_turn_files", record_args("c", turn, a)); });
    std::thread tb([&] { rb = t.ok("checkpoint_turn_files", record_args("c", turn, b)); });
    ta.join();
    tb.join();
    // The two lists share no path, so each call must count all 8 of its own whichever runs first.
    EXPECT_EQ(ra, 8);
    EXPECT_EQ(rb, 8);
    const auto turn_dir = t.dir / "turn-checkpoints" / "c" / turn;
    const auto index = load_checkpoint_index(turn_dir);
    ASSERT_EQ(index.entries.size(), 16u);
    for (std::size_t i = 0; i < index.entries.size(); ++i) {
      const auto& e = index.entries[i];
      // The order of entries depends on the threads, but entry i must own blob i. The assert also
      // stops the test before a missing blob is dereferenced below.
      ASSERT_EQ(e.blob, std::to_string(i) + ".blob");
      EXPECT_EQ(testkit::read_text(turn_dir / "blobs" / *e.blob), "content of " + e.path);
    }
  }
}

}  // namespace vf::turns
