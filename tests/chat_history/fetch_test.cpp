// chat_history_fetch and chat_history_reindex on an application database filled through the real
// triggers.
#include <gtest/gtest.h>

#include "chat_history/chat_history_testkit.hpp"
#include "db/pool.hpp"
#include "semantic/services.hpp"

namespace vf::chat_history {
namespace {

using nlohmann::json;
using testkit::HistoryFixture;

// Fills four conversations: c1 with m1 to m20, of which m10 alone is a summary; c2 with a blank
// title and one emoji message; c3, hidden as a pulse refresh; and c4 without messages. Tests that
// add or count rows depend on these 22 messages.
class Fetch : public HistoryFixture {
 protected:
  void SetUp() override {
    HistoryFixture::SetUp();
    conversation("c1", "  Trip plans  ", "2024-03-01T10:00:00.000Z");
    for (int i = 1; i <= 20; ++i) {
      const bool summary = i == 10;
      // Sequences run from 10 to 200, odd messages are the user's and even ones the assistant's.
      message("c1", "m" + std::to_string(i), i * 10, i % 2 ? "user" : "assistant", "text " + std::to_string(i),
              fmt::format("2024-03-01T08:{:02}:00.000Z", i),
              summary ? R"('{"messageType":"context_compaction"}')" : "NULL");
    }
    conversation("c2", "   ", "2024-03-02T10:00:00.000Z");
    // The letter is followed by one character that takes four bytes in UTF-8 and two units in
    // UTF-16, so the different ways of measuring length give different numbers.
    message("c2", "e1", 1, "user", "a\xF0\x9F\x98\x80", "2024-03-02T08:00:00.000Z");
    conversation("c3", "Hidden", "2024-03-03T10:00:00.000Z");
    message("c3", "h1", 1, "user", "pulse text", "2024-03-03T08:00:00.000Z");
    hide_as_pulse_refresh("c3");
    conversation("c4", "Empty", "2024-03-04T10:00:00.000Z");
  }

  std::vector<std::string> ids(const ipc::Reply& r) {
    EXPECT_TRUE(r.ok()) << r.text;
    std::vector<std::string> out;
    // The named copy keeps the JSON alive for the whole loop; a temporary could be gone before the
    // first iteration.
    const json value = r.value();
    for (const auto& m : value["messages"]) out.push_back(m["messageId"]);
    return out;
  }
  // Both ends are included, so range(9, 20) holds 12 ids.
  static std::vector<std::string> range(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back("m" + std::to_string(i));
    return out;
  }
};

TEST_F(Fetch, RecentAndAnchorWindows) {
  // Ids are trimmed and a blank message id counts as none, which gives the latest messages, oldest
  // first. Without a limit that is 12 of them: m9 to m20.
  auto recent = fetch({{"conversationId", " c1 "}, {"messageId", "  "}});
  EXPECT_EQ(ids(recent), range(9, 20));
  const json r = recent.value();
  EXPECT_EQ(r["conversationTitle"], "Trip plans");
  EXPECT_TRUE(r["anchorMessageId"].is_null());
  // Checked on the raw text because the order of the keys is part of the expectation, and parsed
  // JSON would not show it.
  EXPECT_EQ(recent.text.substr(0, 120).find(
                R"({"conversationId":"c1","conversationTitle":"Trip plans","conversationUpdatedAt":)"),
            0u);
  // The window starts at m9, so index 1 is m10.
  EXPECT_EQ(r["messages"][1]["sourceKind"], "summary");

  struct Case {
    json request;
    std::vector<std::string> expected;
  };
  // The default is four messages on each side, and a side that runs short is not made up on the
  // other: m2 gives m1 to m6. A before of 60 uses up the whole allowance even though only nine
  // messages precede m10, so nothing follows the anchor. Negative counts become 0 and a limit of 0
  // becomes 1. Left-out summaries do not use up places: two before m12 are m9 and m11.
  for (const auto& c : std::vector<Case>{
           {{{"conversationId", "c1"}, {"messageId", " m10 "}}, range(6, 14)},
           {{{"conversationId", "c1"}, {"messageId", "m2"}}, range(1, 6)},
           {{{"conversationId", "c1"}, {"messageId", "m10"}, {"before", 60}, {"after", 60}}, range(1, 10)},
           {{{"conversationId", "c1"}, {"messageId", "m10"}, {"before", -3}, {"after", 1}}, range(10, 11)},
           {{{"conversationId", "c1"}, {"messageId", "m12"}, {"before", 2}, {"after", 2}, {"includeSummaries", false}},
            {"m9", "m11", "m12", "m13", "m14"}},
           {{{"conversationId", "c1"}, {"limit", 0}}, range(20, 20)},
           {{{"conversationId", "c1"}, {"limit", 100}}, range(1, 20)},
           {{{"conversationId", "c1"}, {"limit", 3}, {"includeSummaries", false}}, range(18, 20)},
           {{{"conversationId", "c4"}}, {}},
       }) {
    EXPECT_EQ(ids(fetch(c.request)), c.expected) << c.request.dump();
  }
  EXPECT_EQ(fetch({{"conversationId", "c1"}, {"messageId", " m10 "}}).value()["anchorMessageId"], "m10");
}

TEST_F(Fetch, ErrorsAndCuts) {
  struct Case {
    json request;
    std::string error;
  };
  // A hidden chat gives the same error as an unknown one. An anchor must belong to the requested
  // chat, which e1 does not, and must pass the summary filter, which m10 fails once summaries are
  // left out.
  for (const auto& c : std::vector<Case>{
           {{{"conversationId", "  "}}, "Chat history fetch requires a chat id."},
           {{{"conversationId", "nope"}}, "Chat was not found in searchable history."},
           {{{"conversationId", "c3"}}, "Chat was not found in searchable history."},
           {{{"conversationId", "c1"}, {"messageId", "e1"}}, "Message was not found in searchable history."},
           {{{"conversationId", "c1"}, {"messageId", "m10"}, {"includeSummaries", false}},
            "Message was not found in searchable history."},
           {{{"conversationId", "c4"}, {"messageId", "m1"}}, "Message was not found in searchable history."},
       }) {
    auto r = fetch(c.request);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.text, c.error) << c.request.dump();
  }
  // Numbers are checked by type, so 1.0 is refused although it is whole. A negative
  // maxCharsPerMessage is an error, unlike a negative before.
  EXPECT_FALSE(fetch({{"conversationId", "c1"}, {"limit", 1.0}}).ok());
  EXPECT_FALSE(fetch({{"conversationId", "c1"}, {"maxCharsPerMessage", -1}}).ok());
  // A request may also be an array of its seven fields in order, with null for those not given.
  EXPECT_TRUE(fetch(json::array({"c1", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr})).ok());

  // A maximum of 0 is raised to 1, which leaves "a". The cut counts whole characters while
  // contentLength counts UTF-16 units, 1 + 2 = 3, so a maximum of 2 already holds the full
  // message.
  auto emoji = fetch({{"conversationId", "c2"}, {"maxCharsPerMessage", 0}}).value();
  EXPECT_EQ(emoji["conversationTitle"], "New Conversation");
  EXPECT_EQ(emoji["messages"][0]["content"], "a");
  EXPECT_EQ(emoji["messages"][0]["contentLength"], 3);
  EXPECT_EQ(emoji["messages"][0]["truncated"], true);
  auto whole = fetch({{"conversationId", "c2"}, {"maxCharsPerMessage", 2}}).value();
  EXPECT_EQ(whole["messages"][0]["truncated"], false);

  // Giving only before leaves after at its default of 4, and 50000 characters are cut down to
  // 12000.
  auto plan = normalize_fetch_request({.conversationId = "c", .before = 10, .maxCharsPerMessage = 50000});
  EXPECT_EQ(plan->after, 4);
  EXPECT_EQ(plan->maxCharsPerMessage, 12000u);
}

TEST_F(Fetch, ReindexRebuildsDocumentsInOneTransaction) {
  message("c1", "t1", 100, "tool", "tool output", "2024-03-01T09:00:00.000Z");
  message("c1", "b1", 101, "user", "   ", "2024-03-01T09:01:00.000Z");
  // Only spaces make a message blank for the index: b1 gets no document, this one does.
  message("c1", "n1", 102, "user", "\n\t", "2024-03-01T09:02:00.000Z");
  // Metadata that does not parse must neither stop the rebuild nor turn the message into a
  // summary.
  message("c1", "x1", 103, "user", "bad meta", "2024-03-01T09:03:00.000Z", "'{not json'");
  // Let the index drift (an entry without a document), and add a document that a rebuild drops
  // (no conversation row).
  app_sql(
      "PRAGMA foreign_keys = OFF; INSERT INTO messages(id, conversation_id, role, content, sequence) VALUES ('o1', 'ghost', 'user', 'orphan', 1);"
      "PRAGMA foreign_keys = ON; INSERT INTO chat_search_fts(rowid, content_text) VALUES (99999, 'stray words')");
  auto reindexed = call("chat_history_reindex");
  ASSERT_TRUE(reindexed.ok()) << reindexed.text;
  // c1's 20, c2's and c3's one each, the tab-and-newline one and the one with bad metadata: the
  // tool and blank messages and the orphan get none.
  EXPECT_EQ(reindexed.text, R"({"indexedMessages":24})");
  auto conn = db::pooled_app_connection();
  // A query without a value gives -1, which cannot pass for a real count of 0.
  auto count = [&](const std::string& sql) { return (*conn)->query_int64(sql)->value_or(-1); };
  EXPECT_EQ(count("SELECT count(*) FROM chat_search_docs"), 24);
  EXPECT_EQ(count("SELECT count(*) FROM chat_search_docs WHERE message_id IN ('t1', 'b1', 'o1')"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM chat_search_docs WHERE message_id = 'n1'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM chat_search_docs WHERE source_kind = 'summary'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM chat_search_fts WHERE chat_search_fts MATCH 'text'"),
            21);  // c1's twenty and the pulse text
  // Whole tokens are matched, so "text 3" is found but "text 13" is not.
  EXPECT_EQ(count("SELECT count(*) FROM chat_search_fts WHERE chat_search_fts MATCH '3'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM chat_search_fts WHERE chat_search_fts MATCH 'stray'"), 0);
  // This FTS5 command fails when the index is inconsistent; the rank of 1 also compares it with an
  // external content table.
  app_sql("INSERT INTO chat_search_fts(chat_search_fts, rank) VALUES('integrity-check', 1)");

  // A failing step leaves the earlier documents in place.
  app_sql("CREATE TRIGGER refuse BEFORE INSERT ON chat_search_docs BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The trigger aborts the rebuild when it inserts a document. The count staying at 24 shows that
  // the removal of the old documents was rolled back with it.
  auto failed = call("chat_history_reindex");
  EXPECT_EQ(failed.text.rfind("Failed to rebuild chat search documents: ", 0), 0u) << failed.text;
  EXPECT_EQ(count("SELECT count(*) FROM chat_search_docs"), 24);
  app_sql("DROP TRIGGER refuse");

  // With no messages left, a rebuild succeeds and empties the index as well.
  app_sql("DELETE FROM messages");
  EXPECT_EQ(call("chat_history_reindex").text, R"({"indexedMessages":0})");
  EXPECT_EQ(count("SELECT count(*) FROM chat_search_fts"), 0);
}

TEST_F(Fetch, ReindexIndexesChatsWithTheModelForHybridSearch) {
  // The model has to be in place before the reindex, or no vectors would be there to search.
  install_model();
  ASSERT_EQ(call("chat_history_reindex").text, R"({"indexedMessages":22})");
  auto hits = async::block_on(
      semantic::search_vectors("text 7", {"history_message"}, {}, semantic::StoreKind::history(), 50));
  // Must stop the test on failure, since the next line dereferences the result.
  ASSERT_TRUE(hits.has_value()) << hits.error().message;
  // Twenty from c1 and one each from c2 and c3. The limit of 50 is above that, so it cuts nothing
  // off, and the hidden chat's vector is in the index; the search command below is what leaves it
  // out.
  EXPECT_EQ(hits->size(), 22u);
  // The semantic step of a search now answers from the index.
  auto semantic_hits = search({{"query", "text 7"}, {"searchMode", "semantic"}, {"limit", 50}});
  ASSERT_TRUE(semantic_hits.ok()) << semantic_hits.text;
  EXPECT_EQ(semantic_hits.value().size(), 21u);  // the pulse conversation stays hidden
}

}  // namespace
}  // namespace vf::chat_history
