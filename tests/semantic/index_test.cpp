/*
 * Exercises the semantic indexes for memory packs, chats and extensions, from source rows or
 * command payloads down to the store files. Source data is written with plain SQL, then a reindex
 * or upsert compares it with the store, embeds what changed and reports counts. The tests read
 * those counts, the search replies, the emitted progress events and the size of each embedding
 * run. The stop flag is global to the process, so tests that raise it lower it again before going
 * on.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "ipc/events.hpp"
#include "semantic/commands.hpp"
#include "semantic/indexes.hpp"
#include "semantic/semantic_testkit.hpp"

namespace vf::semantic {
namespace {

using nlohmann::json;
using testkit::SemanticFixture;

// Adds to the base fixture a command table, an app handle whose events are recorded, and a log of
// embedding batch sizes.
class Indexes : public SemanticFixture {
 protected:
  // The base set-up goes first because it prepares the paths and the database. The observer
  // captures this object, so it must not outlive the test; the base TearDown replaces it with an
  // empty one.
  void SetUp() override {
    SemanticFixture::SetUp();
    register_commands(table_);
    set_embedding_run_observer([this](std::size_t n) {
      std::lock_guard lock(mutex_);
      runs_.push_back(n);
    });
  }
  // Returns the batch sizes recorded since the last call and clears them, so each check sees just
  // the work done in between. The lock allows the observer to be called from another thread.
  std::vector<std::size_t> runs() {
    std::lock_guard lock(mutex_);
    auto r = runs_;
    runs_.clear();
    return r;
  }
  // Sends a request through the command table, as a front end would, so argument parsing and the
  // reply's exact JSON text are tested too.
  ipc::Reply call(const std::string& name, json payload = json::object()) {
    return table_.call(name, std::move(payload), app_);
  }

  // Adds a pack or, when the id exists, changes its summary: the pack and revision inserts are
  // then ignored and the search row is updated in place. The arguments are pasted into the SQL, so
  // they must not contain single quotes.
  void add_pack(const std::string& id, const std::string& summary) {
    app_sql(fmt::format(
        "INSERT OR IGNORE INTO memory_packs(id, title) VALUES ('{0}', 'T {0}');"
        "INSERT OR IGNORE INTO memory_pack_revisions(id, pack_id, revision_number) VALUES ('r-{0}', '{0}', 1);"
        "INSERT INTO memory_pack_search_docs(pack_id, revision_id, title, summary) VALUES ('{0}', 'r-{0}', 'T {0}', '{1}')"
        " ON CONFLICT(pack_id) DO UPDATE SET summary = excluded.summary;",
        id, summary));
  }
  // Writes a message and its matching search row, creating the conversation on first use so that
  // several messages can share one. Text is pasted into the SQL here as well, so single quotes
  // would break the statement.
  void add_message(const std::string& conv, const std::string& id, int seq, const std::string& text) {
    app_sql(fmt::format(
        "INSERT OR IGNORE INTO conversations(id, title) VALUES ('{0}', 'Chat {0}');"
        "INSERT INTO messages(id, conversation_id, role, content, sequence) VALUES ('{1}', '{0}', 'user', '{2}', {3});"
        "INSERT OR IGNORE INTO chat_search_docs(message_id, conversation_id, role, content_text, message_sequence,"
        " message_created_at, conversation_updated_at) VALUES ('{1}', '{0}', 'user', '{2}', {3}, '2024-01-01', '2024-01-02');",
        conv, id, text, seq));
  }

  // Must be declared before app_, which is built from it; members are initialised in declaration
  // order.
  std::shared_ptr<ipc::RecordingEventSink> events_ = std::make_shared<ipc::RecordingEventSink>();
  ipc::AppHandle app_{events_};
  ipc::CommandTable table_;
  std::mutex mutex_;
  std::vector<std::size_t> runs_;
};

TEST_F(Indexes, BatchesOf32EmbedOnlyChangedChunks) {
  install_model();
  std::vector<SemanticChunk> chunks;
  // 70 chunks do not divide evenly by 32, so the runs are 32, 32 and a remainder of 6.
  for (int i = 0; i < 70; ++i) {
    SemanticChunk c;
    c.source_type = "notes";
    c.source_id = "n" + std::to_string(i);
    c.text = "dog " + std::to_string(i);
    chunks.push_back(c);
  }
  auto first = async::block_on(sync_semantic_chunks(StoreKind::extension("ext.one"), chunks, false));
  ASSERT_TRUE(first.has_value()) << first.error().to_text();
  EXPECT_EQ(first->inserted, 70u);
  EXPECT_EQ(runs(), (std::vector<std::size_t>{32, 32, 6}));
  // Chunk 40 sits in the second group of 32, yet the next run has size 1: unchanged chunks are
  // dropped before batches are formed, so they cost no embedding work.
  chunks[40].text = "changed";
  auto second = async::block_on(sync_semantic_chunks(StoreKind::extension("ext.one"), chunks, false));
  EXPECT_EQ(second->skipped, 69u);
  EXPECT_EQ(second->updated, 1u);
  EXPECT_EQ(runs(), (std::vector<std::size_t>{1}));

  // The last argument decides whether the stop flag counts. With true the sync ends as cancelled
  // before a store file is created; with false, the call below succeeds while the flag is still
  // raised.
  search_update_stop_requested() = true;
  auto stopped = async::block_on(sync_semantic_chunks(StoreKind::extension("ext.two"), chunks, true));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), (SemanticError{"Search update stopped.", ErrorCode::Cancelled}));
  EXPECT_FALSE(std::filesystem::exists(*semantic_search_store_paths(StoreKind::extension("ext.two"))));
  EXPECT_TRUE(async::block_on(sync_semantic_chunks(StoreKind::extension("ext.two"), {chunks[0]}, false)).has_value());
  // The flag is global and the fixture's TearDown does not touch it, so leaving it raised would
  // cancel later tests.
  search_update_stop_requested() = false;
}

TEST_F(Indexes, MemoryReindexAndSearch) {
  add_pack("p1", "the quick brown fox");
  add_pack("p2", "a lazy dog");
  // Without a model, reindexing is a successful no-op: all counts are zero, although two packs
  // exist, and no store file appears.
  auto none = call("semantic_memory_search_reindex");
  EXPECT_EQ(none.text, R"({"reviewed":0,"indexed":0,"updated":0,"skipped":0,"deleted":0})");
  EXPECT_FALSE(std::filesystem::exists(*semantic_search_store_paths(StoreKind::memory())));
  install_model();
  EXPECT_EQ(call("semantic_memory_search_reindex").text,
            R"({"reviewed":2,"indexed":2,"updated":0,"skipped":0,"deleted":0})");
  EXPECT_EQ(call("semantic_memory_search_reindex").text,
            R"({"reviewed":2,"indexed":0,"updated":0,"skipped":2,"deleted":0})");
  // Changes the text of an existing pack, so the next run updates p2 and skips p1.
  add_pack("p2", "a lazy cat");
  EXPECT_EQ(call("semantic_memory_search_reindex").text,
            R"({"reviewed":2,"indexed":0,"updated":1,"skipped":1,"deleted":0})");
  // When the source row is gone, the next run removes its stored entry. Deleted entries are not
  // part of the reviewed count, hence 1 reviewed and 1 deleted.
  app_sql("DELETE FROM memory_pack_search_docs WHERE pack_id = 'p1'");
  EXPECT_EQ(call("semantic_memory_search_reindex").text,
            R"({"reviewed":1,"indexed":0,"updated":0,"skipped":1,"deleted":1})");

  // The query has spaces around it, and a limit of 0 still returns a hit instead of an empty list.
  // After the deletion above p2 is the one pack left.
  auto hits = call("semantic_memory_search", {{"query", "  lazy cat "}, {"limit", 0}});
  ASSERT_TRUE(hits.ok()) << hits.text;
  ASSERT_EQ(hits.value().size(), 1u);
  EXPECT_EQ(hits.value()[0]["packId"], "p2");
  // Score and distance are two views of one number: a distance of 0.25 would be a score of 0.75.
  EXPECT_NEAR(hits.value()[0]["score"].get<double>(), 1.0 - hits.value()[0]["distance"].get<double>(), 1e-6);
  // A query of whitespace alone counts as missing.
  EXPECT_EQ(call("semantic_memory_search", {{"query", " \n"}}).text,
            "invalid_request: Semantic search requires a query.");
  EXPECT_FALSE(call("semantic_memory_search", {{"query", "x"}, {"limit", -1}}).ok());
}

TEST_F(Indexes, ChatIndexingReportsProgressAndHonoursStopOnlyWithAHandle) {
  install_model();
  add_message("c1", "m1", 1, "hello world");
  add_message("c1", "m2", 2, "the lazy dog");
  add_message("c2", "m3", 1, "quick brown fox");
  // Freshness can be asked before an index exists: the three messages then count as pending chunks
  // and the index as not ready.
  auto before = call("semantic_history_search_freshness");
  ASSERT_TRUE(before.ok()) << before.text;
  EXPECT_EQ(before.value()["pendingChunks"], 3);
  EXPECT_EQ(before.value()["indexReady"], false);

  // With an app handle, a raised flag cancels the run before the first progress event is sent.
  search_update_stop_requested() = true;
  auto stopped = async::block_on(index_chats_for_semantic_search(app_));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().code, ErrorCode::Cancelled);
  EXPECT_EQ(events_->count("managed-service:progress"), 0u);
  auto quiet = async::block_on(index_chats_for_semantic_search(std::nullopt));  // ignores the flag
  search_update_stop_requested() = false;
  ASSERT_TRUE(quiet.has_value()) << quiet.error().message;
  // Without a handle the run indexes all three messages although the flag is up, and it has nobody
  // to report to, so the event count stays at zero.
  EXPECT_EQ(quiet->indexed, 3u);
  EXPECT_EQ(events_->count("managed-service:progress"), 0u);

  // The message goes from both tables, but the row of conversation c2 stays. The freshness reply
  // below still gives one conversation in total, so a conversation without messages is not
  // counted.
  app_sql("DELETE FROM messages WHERE id = 'm3'; DELETE FROM chat_search_docs WHERE message_id = 'm3';");
  auto run = async::block_on(index_chats_for_semantic_search(app_));
  ASSERT_TRUE(run.has_value()) << run.error().message;
  EXPECT_EQ(run->reviewed, 2u);
  EXPECT_EQ(run->skipped, 2u);
  EXPECT_EQ(run->deleted, 1u);
  std::vector<std::pair<double, std::string>> progress;
  // The recorder keeps payloads in the order they were sent, so the comparison below fixes the
  // sequence as well as the values. Progress must rise from 0.02 to exactly 1.0.
  for (const auto& p : events_->payloads("managed-service:progress")) {
    EXPECT_EQ(p["service_id"], "semantic-search");
    EXPECT_EQ(p["stage"], "index");
    progress.emplace_back(p["progress"].get<double>(), p["message"].get<std::string>());
  }
  EXPECT_EQ(progress, (std::vector<std::pair<double, std::string>>{{0.02, "Reviewing chats"},
                                                                   {0.12, "Reviewing chats"},
                                                                   {0.9, "Reviewing chats"},
                                                                   {0.94, "Refreshing chats"},
                                                                   {1.0, "Search is ready"}}));
  // The two timestamps differ from run to run, so they are checked to be strings and then put into
  // the expected text. The rest is compared character by character, key order included.
  auto after = call("semantic_history_search_freshness");
  ASSERT_TRUE(after.value()["lastIndexedAt"].is_string()) << after.text;
  ASSERT_TRUE(after.value()["lastSourceUpdatedAt"].is_string()) << after.text;
  EXPECT_EQ(
      after.text,
      fmt::format(
          R"({{"installed":true,"indexReady":true,"totalConversations":1,"indexedConversations":1,"pendingConversations":0,"totalMessages":2,"indexedMessages":2,"pendingMessages":0,"totalChunks":2,"indexedChunks":2,"pendingChunks":0,"storedChunks":2,"storedSources":2,"lastIndexedAt":"{}","lastSourceUpdatedAt":"{}"}})",
          after.value()["lastIndexedAt"].get<std::string>(), after.value()["lastSourceUpdatedAt"].get<std::string>()));
}

TEST_F(Indexes, ExtensionCollectionsThroughTheCommands) {
  install_model();
  // Items come in two forms: an object with named fields, or an array read by position that starts
  // with id and text. The nulls in the array leave optional fields unset.
  const json items = json::array({{{"id", " a "}, {"text", "the lazy dog"}, {"title", "Dog"}, {"metadata", {{"n", 1}}}},
                                  json::array({"b", "quick brown fox", nullptr, nullptr, "2024", nullptr})});
  // The extension id is trimmed: the calls below use it without spaces and reach the same store.
  auto up = call("extension_semantic_search_upsert",
                 {{"extensionId", " my.ext "}, {"collection", "notes"}, {"items", items}});
  EXPECT_EQ(up.text, R"({"inserted":2,"updated":0,"skipped":0,"deleted":0})");
  // The same item ids in another collection are inserted anew, not skipped, so collections do not
  // share entries.
  EXPECT_EQ(
      call("extension_semantic_search_upsert", {{"extensionId", "my.ext"}, {"collection", "other"}, {"items", items}})
          .text,
      R"({"inserted":2,"updated":0,"skipped":0,"deleted":0})");
  // Throws away the batch sizes of the two upserts above, so that the emptiness check below covers
  // just the repeated one.
  runs();
  EXPECT_EQ(
      call("extension_semantic_search_upsert", {{"extensionId", "my.ext"}, {"collection", "notes"}, {"items", items}})
          .text,
      R"({"inserted":0,"updated":0,"skipped":2,"deleted":0})");
  EXPECT_TRUE(runs().empty());

  // No limit is given, and both items of the collection come back with the closer one first. The
  // copies stored under the other collection do not show up.
  auto found = call("extension_semantic_search_search",
                    {{"extensionId", "my.ext"}, {"collection", " notes "}, {"query", "lazy dog"}});
  ASSERT_TRUE(found.ok()) << found.text;
  ASSERT_EQ(found.value().size(), 2u);
  // The id was sent as " a " and is stored trimmed.
  EXPECT_EQ(found.value()[0]["id"], "a");
  EXPECT_EQ(found.value()[0]["collection"], "notes");
  EXPECT_EQ(found.value()[0]["title"], "Dog");
  EXPECT_EQ(found.value()[0]["metadata"], (json{{"n", 1}}));
  EXPECT_TRUE(found.value()[1]["title"].is_null());

  // A repeated id counts once and an unknown id not at all, so three ids delete one item.
  EXPECT_EQ(call("extension_semantic_search_delete",
                 {{"extensionId", "my.ext"}, {"collection", "notes"}, {"ids", {"a", "a", "zz"}}})
                .text,
            R"({"deleted":1})");
  // One item is left after the deletion above. Clearing one collection leaves the other with its
  // two.
  EXPECT_EQ(call("extension_semantic_search_clear", {{"extensionId", "my.ext"}, {"collection", "notes"}}).text,
            R"({"deleted":1})");
  EXPECT_EQ(call("extension_semantic_search_clear", {{"extensionId", "my.ext"}, {"collection", "other"}}).text,
            R"({"deleted":2})");
  // Removes the extension's whole store file, whereas clearing collections just empties them.
  EXPECT_EQ(call("extension_semantic_search_delete_extension", {{"extensionId", "my.ext"}}).text, "null");
  EXPECT_FALSE(std::filesystem::exists(*semantic_search_store_paths(StoreKind::extension("my.ext"))));
  // Deleting from an extension that has no store reports zero and does not create a file.
  EXPECT_EQ(call("extension_semantic_search_delete",
                 {{"extensionId", "new.ext"}, {"collection", "c"}, {"ids", json::array()}})
                .text,
            R"({"deleted":0})");
  EXPECT_FALSE(std::filesystem::exists(*semantic_search_store_paths(StoreKind::extension("new.ext"))));
}

// Pins down the limits on extension ids, collection ids and items, together with the exact error
// texts and which check wins when several could fail.
TEST_F(Indexes, ExtensionArgumentRules) {
  auto upsert = [&](json ext, json coll, json items) {
    return call("extension_semantic_search_upsert", {{"extensionId", ext}, {"collection", coll}, {"items", items}})
        .text;
  };
  const std::string bad_ext = "invalid_request: Extension id is not valid for semantic search.";
  const std::string bad_coll = "invalid_request: Collection id is not valid for Semantic Search.";
  const std::string bad_chars =
      "invalid_request: Collection id may use letters, numbers, dots, dashes, and underscores.";
  const std::string empty = R"({"inserted":0,"updated":0,"skipped":0,"deleted":0})";
  // The expected replies show three boundaries. An extension id of one letter is refused and two
  // pass once trimmed; 128 characters pass and 129 fail; dots alone are fine as a collection,
  // while a double dot inside an extension id is not. Valid ids with no items return zero counts
  // even though no model is installed.
  struct Case {
    json ext, coll, items;
    std::string text;
  } cases[] = {
      {"x", "c", json::array(), bad_ext},
      {"-ab", "c", json::array(), bad_ext},
      {"a..b", "c", json::array(), bad_ext},
      {"a b", "c", json::array(), bad_ext},
      {std::string(129, 'a'), "c", json::array(), bad_ext},
      {" ab ", "..", json::array(), empty},
      {std::string(128, 'a'), ".", json::array(), empty},
      {"ab", "", json::array(), bad_coll},
      {"ab", std::string(129, 'c'), json::array(), bad_coll},
      {"ab", "two words", json::array(), bad_chars},
      {"ab", "c", json::array({{{"id", "  "}, {"text", "t"}}}),
       "invalid_request: Item id is not valid for Semantic Search."},
      {"ab", "c", json::array({{{"id", "i"}, {"text", " \n"}}}), "invalid_request: Semantic Search items need text."},
      {"ab", "c", json::array({{{"id", "i"}, {"text", std::string(16001, 'x')}}}),
       "invalid_request: Semantic Search item text is too long."},
      {"ab", "c", json::array({{{"id", "i"}, {"text", "t"}, {"metadata", std::string(16383, 'm')}}}),
       "invalid_request: Semantic Search metadata is too large."},
  };
  // In the last case the metadata is a JSON string: 16,383 letters plus two quotes make 16,385
  // bytes, one above the limit.
  for (const auto& c : cases) EXPECT_EQ(upsert(c.ext, c.coll, c.items), c.text) << c.ext << " / " << c.coll;
  json many = json::array();
  // 257 well-formed items, so their number is the sole reason for the refusal.
  for (int i = 0; i < 257; ++i) many.push_back({{"id", std::to_string(i)}, {"text", "t"}});
  EXPECT_EQ(upsert("ab", "c", many), "invalid_request: Too many Semantic Search items were sent at once.");
  // The ids are counted as sent, before duplicates are merged: 1,001 copies of one id are refused.
  std::vector<std::string> ids(1001, "x");
  EXPECT_EQ(call("extension_semantic_search_delete", {{"extensionId", "ab"}, {"collection", "c"}, {"ids", ids}}).text,
            "invalid_request: Too many Semantic Search item ids were sent at once.");
  // Both the extension id and the query are bad here; the id is reported, so it is checked first.
  EXPECT_EQ(call("extension_semantic_search_search", {{"extensionId", "x"}, {"collection", "c"}, {"query", " "}}).text,
            bad_ext);
  // A metadata text of exactly 16,384 bytes passes the size rule (the model is not installed, so
  // the call then stops at embedding).
  const auto at_limit = call(
      "extension_semantic_search_upsert",
      {{"extensionId", "ab"},
       {"collection", "c"},
       {"items", json::array({{{"id", "i"}, {"text", "t"}, {"metadata", std::string(16382, 'm')}}})}});
  // 16,382 letters plus the two quotes are exactly 16,384 bytes. Reaching the model error shows
  // that the argument checks were passed.
  EXPECT_TRUE(at_limit.text.starts_with("not_installed: Semantic Search is missing config.json")) << at_limit.text;
}

}  // namespace
}  // namespace vf::semantic
