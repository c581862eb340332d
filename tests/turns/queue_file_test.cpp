/*
 * Exercises loading, saving and recovery of a prompt queue file with real files in scratch
 * folders. The early tests write prompt_queues.json by hand, load it and check the conversations
 * that come back. The round-trip test goes the other way: it builds state through the turn calls,
 * then has a Python script judge the text on disk before loading it again. The last two tests fork
 * a child that saves in a loop, kill it with SIGKILL and load whatever the folder then holds.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "testkit/scratch_testkit.hpp"
#include "turns/internal/queue.hpp"

using namespace vf;
using namespace vf::turns;
namespace stdfs = std::filesystem;

namespace {

// Reads through a snapshot and takes only its queued list, so a steer still pending would not show
// up here. Order is kept, which lets a comparison with a vector check the sequence as well as the
// contents.
std::vector<std::string> queued_contents(const TurnQueueStore& store, const std::string& conv) {
  std::vector<std::string> out;
  for (const auto& item : turn_queue_snapshot_of(store.conversations, conv).queued) out.push_back(item.content);
  return out;
}

// Directory order is unspecified, so a caller may index the result only after checking that it
// holds a single path.
std::vector<stdfs::path> corrupt_copies(const stdfs::path& dir) {
  std::vector<stdfs::path> out;
  for (const auto& e : stdfs::directory_iterator(dir))
    if (e.path().filename().string().ends_with(".corrupt.json")) out.push_back(e.path());
  return out;
}

// Neither argument is escaped, so both must be free of quotes and backslashes. The item has no
// metadata key at all.
std::string item_json(const std::string& id, const std::string& content) {
  return R"({"id":")" + id + R"(","content":")" + content +
         R"(","created_at":"2026-04-20T13:31:05+00:00","updated_at":"2026-04-20T13:31:05+00:00"})";
}

}  // namespace

TEST(TurnQueueFile, MissingFileStartsEmptyAndWritesNothing) {
  testkit::ScratchDir scratch;
  // Neither level exists yet, so the load has to create the parent folder too.
  const auto data = scratch / "deep" / "data";
  auto store = load_prompt_queues(data);
  ASSERT_TRUE(store) << store.error();
  EXPECT_TRUE(stdfs::is_directory(data));
  EXPECT_EQ(store->path, data / "prompt_queues.json");
  EXPECT_TRUE(store->conversations.empty());
  EXPECT_FALSE(stdfs::exists(store->path));

  // A link to nowhere reads as no file; the first save replaces the link.
  stdfs::create_symlink(scratch / "gone.json", store->path);
  store = load_prompt_queues(data);
  ASSERT_TRUE(store) << store.error();
  EXPECT_TRUE(store->conversations.empty());

  // A regular file standing where a parent folder is needed makes creating the directory fail,
  // whatever rights the test runs with.
  testkit::write_text(scratch / "file", "x");
  auto blocked = load_prompt_queues(scratch / "file" / "data");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("Failed to create app data directory: ")) << blocked.error();
}

TEST(TurnQueueFile, UnreadableFilesAreCopiedAsideByteForByte) {
  const std::string item_without_id =
      R"({"version":1,"queues":{"c":[{"content":"x","created_at":"t","updated_at":"t"}]}})";
  // One bad part condemns the whole file: a single item without an id, or with a metadata object
  // that lacks its fields, gives an empty store rather than a partly filled one. Text after a
  // complete document counts as damage as well.
  const std::string cases[] = {
      "",                                      // zero bytes
      R"({"version":1,"pending_steers":{}})",  // no queues
      item_without_id,
      std::string("{\"version\":1,\"queues\":{\"c\xff\":[]}}"),  // not UTF-8
      "{\"version\":1,\"queues\":{}} trailing",
      R"({"version":1,"queues":{"c":[{"id":"a","content":"x","created_at":"t","updated_at":"t","metadata":{}}]}})",
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes);
    testkit::ScratchDir dir;
    testkit::write_text(dir / "prompt_queues.json", bytes);
    auto store = load_prompt_queues(dir.path());
    ASSERT_TRUE(store) << store.error();
    EXPECT_TRUE(store->conversations.empty());
    const auto copies = corrupt_copies(dir.path());
    // Must stop the case on failure, since copies[0] is read next.
    ASSERT_EQ(copies.size(), 1u);
    // The name carries a UTC time such as 20260420T133105Z and a random UUID of version 4, which
    // is why one group starts with 4 and the next with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(
        copies[0].filename().string(),
        std::regex(
            R"(prompt_queues\.\d{8}T\d{6}Z\.[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.corrupt\.json)")))
        << copies[0];
    EXPECT_EQ(testkit::read_text(copies[0]), bytes);
    EXPECT_EQ(testkit::read_text(dir / "prompt_queues.json"), bytes);  // left until the next save
  }
}

TEST(TurnQueueFile, LoadMergesSteersAheadOfQueuedAndIgnoresRunState) {
  testkit::ScratchDir dir;
  // Version 7 and the unknown key "extra" must not make the file count as corrupt. c1 appears in
  // both sections, c2 only among the pending steers, so the merge is tried with and without an
  // existing queue.
  testkit::write_text(dir / "prompt_queues.json", R"({"version":7,"extra":true,"queues":{"c1":[)" +
                                                      item_json("C", "c") + R"(]},)" + R"("pending_steers":{"c1":[)" +
                                                      item_json("A", "a") + "," + item_json("B", "b") + R"(],)" +
                                                      R"("c2":[)" + item_json("S", "s") + "]}}");
  auto store = load_prompt_queues(dir.path());
  ASSERT_TRUE(store) << store.error();
  // Steers A and B keep their order and go in front of queued C, giving a, b, c.
  EXPECT_EQ(queued_contents(*store, "c1"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(queued_contents(*store, "c2"), (std::vector<std::string>{"s"}));
  // Once merged, the steers are ordinary queued items, so the pending count has to be 0 even for
  // c2, which had nothing else.
  for (const auto& snap : all_snapshots(*store)) {
    EXPECT_EQ(snap.pending_steer_count, 0u);
    EXPECT_FALSE(snap.is_running);
    EXPECT_FALSE(snap.interrupt_requested);
  }
  EXPECT_TRUE(corrupt_copies(dir.path()).empty());

  // Without pending_steers; metadata null is no metadata.
  testkit::write_text(dir / "prompt_queues.json",
                      R"({"version":1,"queues":{"c":[{"id":"x","content":"y","created_at":"t","updated_at":"t",)"
                      R"("metadata":null}]}})");
  store = load_prompt_queues(dir.path());
  ASSERT_TRUE(store) << store.error();
  EXPECT_FALSE(store->conversations.at("c").queued.at(0).metadata);
}

TEST(TurnQueueFile, LayoutRoundTripsThroughPython) {
  testkit::ScratchDir dir;
  auto store = *load_prompt_queues(dir.path());
  // ASSERT_TRUE returns from the lambda only: a failed step is recorded and the test carries on.
  // The generic parameter lets one helper take the different result types of the calls below.
  auto must = [](const auto& result) { ASSERT_TRUE(result) << result.error(); };
  must(submit(store, "conv-1", "plain", TurnInputMode::queue, std::nullopt));
  must(submit(store, "conv-1", "with \"quotes\" and ünïcödé ✓", TurnInputMode::queue,
              TurnQueueItemMetadata{"goal", {}, {}, {}}));
  // The turn has to begin before the steer is submitted; the script expects that steer under
  // pending_steers, not in queues.
  must(begin_turn(store, "conv-2", "t"));
  must(submit(store, "conv-2", "steer me", TurnInputMode::steer, TurnQueueItemMetadata{"k", "s1", "g", "x"}));
  // Names an item that does not exist in a conversation nobody has used. Neither section of the
  // file may gain an "empty" key from it.
  must(ack_item(store, "empty", "none"));

  // Dumping the parsed document again must give the identical text, which fixes key order,
  // two-space indent, unescaped UTF-8 and the lack of a final newline in one comparison. It also
  // fixes how absent values are written: an item without metadata has no such key, while unset
  // fields inside metadata appear as null.
  const char* script = R"PY(
import json, sys
text = open(sys.argv[1], encoding="utf-8").read()
doc = json.loads(text)
assert json.dumps(doc, indent=2, ensure_ascii=False) == text, "layout differs"
assert list(doc) == ["version", "queues", "pending_steers"], list(doc)
assert doc["version"] == 1
assert sorted(doc["queues"]) == ["conv-1"], doc["queues"].keys()
assert sorted(doc["pending_steers"]) == ["conv-2"]
a, b = doc["queues"]["conv-1"]
assert list(a) == ["id", "content", "created_at", "updated_at"], list(a)
assert a["content"] == "plain" and a["created_at"] == a["updated_at"]
assert b["metadata"] == {"kind": "goal", "sessionId": None, "goalCreatedAt": None, "goal": None}
assert list(b["metadata"]) == ["kind", "sessionId", "goalCreatedAt", "goal"]
assert b["content"] == "with \"quotes\" and \u00fcn\u00efc\u00f6d\u00e9 \u2713"
s = doc["pending_steers"]["conv-2"][0]
assert s["metadata"] == {"kind": "k", "sessionId": "s1", "goalCreatedAt": "g", "goal": "x"}
print("ok")
)PY";
  testkit::write_text(dir / "check.py", script);
  int status = -1;
  // Joining stderr to stdout brings the Python assertion message into the failure output.
  const auto out = testkit::run_capture("python3 " + (dir / "check.py").string() + " " + store.path.string() + " 2>&1",
                                        &status);
  EXPECT_EQ(status, 0) << out << "\n" << testkit::read_text(store.path);
  EXPECT_FALSE(testkit::read_text(store.path).ends_with("\n"));

  auto reloaded = load_prompt_queues(dir.path());
  ASSERT_TRUE(reloaded) << reloaded.error();
  // The pending steer comes back queued, ahead of nothing; the empty conversation is not kept.
  EXPECT_EQ(queued_contents(*reloaded, "conv-2"), (std::vector<std::string>{"steer me"}));
  EXPECT_EQ(reloaded->conversations.count("empty"), 0u);

  // An empty store is version 1 with two empty objects.
  EXPECT_EQ(*encode_prompt_queues({}), "{\n  \"version\": 1,\n  \"queues\": {},\n  \"pending_steers\": {}\n}");
}

namespace {

// Two stores that alternate in a writer's saves: one small, one large enough to be caught mid-write.
struct AlternatingSaves {
  ConversationMap small, large;
  AlternatingSaves() {
    small["c"].queued.push_back({"id-0", "small", "t", "t", std::nullopt});
    // 400 items of 2000 characters make about 800,000 bytes of content, against one short item in
    // small. The item counts 1 and 400 later tell which store a file came from.
    for (int i = 0; i < 400; ++i)
      large["c"].queued.push_back({"id-" + std::to_string(i), std::string(2000, char('a' + i % 26)), "t", "t",
                                   TurnQueueItemMetadata{"k", "s", std::nullopt, std::nullopt}});
  }
};

// Starts a child that saves `path` over and over, lets it finish `saves` saves and SIGKILLs it
// inside the next one.
void kill_writer_mid_save(const stdfs::path& path, const AlternatingSaves& stores, int saves) {
  // The child sends one byte after each finished save, so the parent counts saves instead of
  // relying on sleeps.
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    // n starts at 0, so the first save is the large store, the second the small one, and so on.
    for (unsigned n = 0;; ++n) {
      // _exit skips the exit handlers and buffered output inherited from the test process. Codes 3
      // and 4 tell a failed save from a failed write.
      if (!save_prompt_queues(path, n % 2 ? stores.small : stores.large)) ::_exit(3);
      const char c = 'x';
      if (::write(pipefd[1], &c, 1) != 1) ::_exit(4);
    }
  }
  ::close(pipefd[1]);
  char buf[8];
  for (int done = 0; done < saves;) {
    // The parent has closed its own write end, so if the child dies early this returns 0 instead
    // of blocking for good.
    const auto n = ::read(pipefd[0], buf, 1);
    ASSERT_EQ(n, 1);
    ++done;
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(pipefd[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended on its own with " << status;
}

// Gives names rather than full paths, so the result can be compared directly with a list of
// expected names.
std::vector<std::string> temporaries(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir))
    if (e.path().filename().string().ends_with(".tmp")) out.push_back(e.path().filename().string());
  return out;
}

}  // namespace

// A writer killed at any moment leaves either the old or the new complete file, never a torn one.
TEST(TurnQueueFile, KilledWriterLeavesParsableFile) {
  testkit::ScratchDir dir;
  const auto path = dir / "prompt_queues.json";
  const AlternatingSaves stores;
  ASSERT_TRUE(save_prompt_queues(path, stores.small));

  for (int round = 0; round < 15; ++round) {
    // Let the child finish a varying number of saves, then kill it inside the next one.
    kill_writer_mid_save(path, stores, 1 + round % 5);
    // A fatal assertion inside the helper only returns from the helper, so the loop has to stop
    // here by itself.
    if (HasFatalFailure()) return;

    auto store = load_prompt_queues(dir.path());
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE(corrupt_copies(dir.path()).empty()) << "round " << round;
    const auto n = store->conversations.at("c").queued.size();
    EXPECT_TRUE(n == 1 || n == 400) << n;
  }
}

// Saves cut short leave temporary copies of the prompts; the next start sweeps them, and only them.
TEST(TurnQueueFile, NextStartSweepsTemporariesOfKilledSaves) {
  testkit::ScratchDir dir;
  const auto path = dir / "prompt_queues.json";
  const AlternatingSaves stores;
  const std::string unrelated = ".bundle.json." + std::string(32, 'a') + ".tmp";
  testkit::write_text(dir / unrelated, "not ours to remove");
  // No load runs between the kills, so what the cut-off saves leave behind can pile up.
  for (int kill = 0; kill < 100; ++kill) {
    kill_writer_mid_save(path, stores, 1);
    if (HasFatalFailure()) return;
  }
  const auto left = temporaries(dir.path());
  // The unrelated file ends in .tmp and is counted too, hence more than 1 rather than more than 0.
  ASSERT_GT(left.size(), 1u) << "no save was caught mid-write";

  auto store = load_prompt_queues(dir.path());
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{unrelated});
  const auto n = store->conversations.at("c").queued.size();
  EXPECT_TRUE(n == 1 || n == 400) << n;
}
