// chat_history_search over an application database filled through the real triggers, checked
// against the sqlite3 command-line shell on the same file.
#include <gtest/gtest.h>

#include "chat_history/chat_history_testkit.hpp"
#include "db/app_db.hpp"
#include "testkit/scratch_testkit.hpp"

namespace vf::chat_history {
namespace {

using nlohmann::json;
using testkit::HistoryFixture;

// Runs the search command against an application database that SetUp fills with three
// conversations, and compares replies by message id, score and error text. A request goes through
// search to a reply, which ids reduces to its message ids in order; cli sends SQL to the sqlite3
// shell on the same file as an independent check. Later tests break the environment or the schema,
// or replace the source of semantic neighbours, to see which failures end a search and which are
// tolerated. The expected lists rest on the rows of SetUp, so a change there affects most tests.
class Search : public HistoryFixture {
 protected:
  void SetUp() override {
    HistoryFixture::SetUp();
    app_sql("INSERT INTO sessions(id, kind) VALUES ('s1', 'chat')");
    // c1 is the only conversation with a pin, a session and a workspace, so each of those filters
    // selects it alone.
    conversation("c1", "Deploy script notes", "2024-03-01T10:00:00.000Z", ", pinned_at, session_id, workspace_path",
                 ", '2024-03-01T09:00:00.000Z', 's1', '/w'");
    message("c1", "m1", 1, "user", "How do I run the deploy script?", "2024-03-01T08:00:00.000Z");
    message("c1", "m2", 2, "assistant", "  run the deploy script now  ", "2024-03-01T08:01:00.000Z");
    message("c1", "m3", 3, "tool", "deploy script output", "2024-03-01T08:02:00.000Z");
    // m4 holds the query words only as beginnings of longer ones, deployment and scripting, so it
    // is found through prefix tokens.
    message("c1", "m4", 4, "assistant", "Summary: deployment scripting", "2024-03-01T08:03:00.000Z",
            R"('{"messageType":"context_compaction"}')");
    conversation("c2", "Cooking", "2024-02-01T10:00:00.000Z");
    // foobar is here for matches inside a word, which the FTS tokens cannot find.
    message("c2", "m5", 1, "user", "a recipe with foobar sauce; deploy the oven", "2024-02-01T08:00:00.000Z");
    message("c2", "m6", 2, "assistant", "\u00c9COLE deploy deploy deploy", "2024-02-01T08:01:00.000Z");
    conversation("c3", "Deploy pulse", "2024-04-01T10:00:00.000Z");
    // c3 matches in both title and text, so it would show up in the results if the pulse refresh
    // filter were lost.
    message("c3", "m7", 1, "assistant", "deploy script from the pulse", "2024-04-01T08:00:00.000Z");
    hide_as_pulse_refresh("c3");
  }

  // Keeps the order of the reply, so comparing the list checks the ranking as well as the
  // selection. It uses EXPECT because ASSERT cannot be used in a function that returns a value.
  json ids(const ipc::Reply& r) {
    EXPECT_TRUE(r.ok()) << r.text;
    json out = json::array();
    for (const auto& h : r.value()) out.push_back(h["messageId"]);
    return out;
  }

  // The statement stands in double quotes on a shell command line, so a caller must put a
  // backslash before each double quote in its SQL. The shell opens the file read-only and cannot
  // disturb the fixture.
  std::string cli(const std::string& sql) {
    int status = 0;
    auto db = *db::app_database_path();
    std::string out = testkit::run_capture(
        fmt::format("{} -readonly -separator '|' '{}' \"{}\"", VF_SQLITE3_CLI, db.string(), sql), &status);
    EXPECT_EQ(status, 0) << out;
    return out;
  }
};

TEST_F(Search, FtsRowsRankedAndShapedLikeTheCli) {
  auto reply = search({{"query", "deploy script"}, {"searchMode", "keyword"}});
  ASSERT_TRUE(reply.ok()) << reply.text;
  const json hits = reply.value();
  // m3 is a tool message (never indexed); c3 is a pulse refresh conversation.
  // m4 (a summary, 123) comes before m2 and m1 (121 each, in bm25 order).
  ASSERT_EQ(hits.size(), 3u) << reply.text;
  EXPECT_EQ(hits[0]["messageId"], "m4");
  EXPECT_EQ(hits[0]["score"], 123.0);
  EXPECT_EQ(hits[0]["sourceKind"], "summary");
  // m1 and m2 have equal scores, so m2 is looked up by id and the test does not depend on their
  // bm25 order.
  const json& m2 = hits[1]["messageId"] == "m2" ? hits[1] : hits[2];
  EXPECT_EQ(m2["matchReasons"], json({"fts", "title_phrase", "content_phrase", "pinned", "chat_hits:3"}));
  EXPECT_EQ(m2["score"], 121.0);
  // The stored text has spaces at both ends; the snippet is trimmed.
  EXPECT_EQ(m2["snippet"], "run the deploy script now");
  EXPECT_EQ(m2["sessionKind"], "chat");
  EXPECT_EQ(m2["workspacePath"], "/w");
  EXPECT_FALSE(m2.contains("content"));
  // Between equal scores the smaller bm25 value, which is the better match, goes first.
  EXPECT_LT(hits[1]["rank"].get<double>(), hits[2]["rank"].get<double>());

  // The same statement through the sqlite3 shell: bm25 order and snippets agree with ours.
  auto plan = *build_search_plan({.query = "deploy script"});
  std::vector<SearchHitRow> rows;
  {
    auto conn = db::pooled_app_connection();
    ASSERT_TRUE(conn.has_value());
    auto r = search_fts_rows(plan, **conn);
    ASSERT_TRUE(r.has_value()) << r.error();
    rows = *r;
  }
  std::string expected;
  for (const auto& r : rows) expected += fmt::format("{}|{}|{}\n", r.messageId, r.snippet.value_or(""), r.rank);
  // The shell statement has no pulse refresh filter, so c3 is excluded by name. m3 needs no such
  // clause because it is not in the index.
  std::string bare = cli(
      "SELECT docs.message_id, snippet(chat_search_fts, 0, '', '', '...', 18), bm25(chat_search_fts, 1.0) AS rank"
      " FROM chat_search_fts JOIN chat_search_docs AS docs ON docs.id = chat_search_fts.rowid"
      " WHERE chat_search_fts MATCH '\\\"deploy\\\"* AND \\\"script\\\"*' AND docs.conversation_id <> 'c3'"
      " ORDER BY rank ASC, docs.message_created_at DESC");
  // The shell prints doubles with 15 significant digits; compare message order and snippets
  // exactly and ranks to that precision.
  std::vector<std::string> cli_lines, our_lines;
  std::stringstream cs(bare), os(expected);
  for (std::string line; std::getline(cs, line);) cli_lines.push_back(line);
  for (std::string line; std::getline(os, line);) our_lines.push_back(line);
  // The loop below indexes both lists by row, so unequal lengths must stop the test here.
  ASSERT_EQ(cli_lines.size(), our_lines.size()) << bare;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The rank is the last column, so splitting at the last bar stays right even if a snippet
    // contains one.
    auto last = cli_lines[i].rfind('|');
    EXPECT_EQ(cli_lines[i].substr(0, last), our_lines[i].substr(0, our_lines[i].rfind('|')));
    EXPECT_NEAR(std::stod(cli_lines[i].substr(last + 1)), rows[i].rank, 1e-12);
  }
  // SQLite's bm25 is negative for matches, so FTS rows sort ahead of the fixed ranks 900 and 1000
  // when scores are equal.
  EXPECT_LT(rows[0].rank, 0.0);
}

TEST_F(Search, WildcardFallbackTitleRowsAndFilters) {
  // oba occurs only inside foobar: FTS finds nothing, the wildcard statement does.
  auto inner = search({{"query", "oba"}, {"searchMode", "keyword"}});
  ASSERT_EQ(ids(inner), json({"m5"}));
  EXPECT_EQ(inner.value()[0]["matchKind"], "wildcard");
  EXPECT_EQ(inner.value()[0]["rank"], 1000.0);
  // Checked on the raw text because parsed JSON numbers compare by value: 1000 and 1000.0 would be
  // equal there.
  EXPECT_EQ(inner.text.find("\"rank\":1000.0") != std::string::npos, true);

  // A title match: one row per conversation, its summary first, rank 900.0.
  auto title = search({{"query", "notes"}, {"searchMode", "keyword"}});
  ASSERT_EQ(ids(title), json({"m4"}));
  EXPECT_EQ(title.value()[0]["matchKind"], "title");
  EXPECT_EQ(title.value()[0]["rank"], 900.0);

  // f*o has no FTS token: wildcard only, both patterns must match.
  EXPECT_EQ(ids(search({{"query", "f*r sauce"}, {"searchMode", "keyword"}})), json({"m5"}));
  // Letter case beyond ASCII is not folded by LIKE; FTS's tokenizer folds it.
  EXPECT_EQ(ids(search({{"query", "\u00e9cole"}, {"searchMode", "keyword"}})), json({"m6"}));

  struct Case {
    json request;
    json expected;
  };
  // Time bounds are compared as text and are inclusive. The bound 2024-02-01 sorts before
  // 2024-02-01T08:00:00.000Z, so it leaves out m5 of that same day, while m2 is kept because its
  // time equals the upper bound. Roles that are not recognised are dropped, and as none remain in
  // the first case, it filters nothing. Filters combine with AND: c2 passes the update bound and
  // c1 the workspace, so together they give no row.
  for (const auto& c : std::vector<Case>{
           {{{"query", "deploy"}, {"roles", {"User", "bot"}}}, json({"m4", "m2", "m1", "m6", "m5"})},
           {{{"query", "deploy"}, {"roles", {"user"}}}, json({"m1", "m5"})},
           {{{"query", "deploy"}, {"sourceKinds", {"summary"}}}, json({"m4"})},
           {{{"query", "deploy"}, {"pinnedOnly", true}, {"limit", 1}}, json({"m4"})},
           {{{"query", "deploy"}, {"sessionKinds", {"chat"}}, {"conversationIds", {"c2", "c1"}}},
            json({"m4", "m2", "m1"})},
           {{{"query", "deploy"}, {"conversationId", " c2 "}}, json({"m6", "m5"})},
           {{{"query", "deploy"}, {"createdAfter", "2024-03-01"}, {"createdBefore", "2024-03-01T08:01:00.000Z"}},
            json({"m2", "m1"})},
           {{{"query", "deploy"}, {"createdBefore", "2024-02-01"}}, json::array()},
           {{{"query", "deploy"}, {"updatedBefore", "2024-02-15"}, {"workspacePath", "/w"}}, json::array()},
           {{{"query", "pulse"}}, json::array()},
       }) {
    auto reply = search(c.request);
    EXPECT_EQ(ids(reply), c.expected) << c.request.dump();
  }
  auto full = search({{"query", "foobar"}, {"includeContent", true}});
  EXPECT_EQ(full.value()[0]["content"], "a recipe with foobar sauce; deploy the oven");
}

TEST_F(Search, QueriesWithoutTermsAndBadRequestsTouchNothing) {
  // The rows are already written; from here on the database can no longer be opened.
  testkit::ScopedEnv broken("APPDATA", "/proc/no-such-folder");
  // A query without terms is answered before the database is opened. The last line of this test
  // shows that a query with terms does fail here.
  for (const char* query : {"   ", "?!.", "***"}) EXPECT_EQ(search({{"query", query}}).text, "[]") << query;
  auto bad = search({{"query", "x"}, {"searchMode", "fts"}});
  EXPECT_FALSE(bad.ok());
  EXPECT_NE(bad.text.find("chat_history_search"), std::string::npos) << bad.text;
  EXPECT_FALSE(search({{"query", "deploy"}}).ok());  // the database cannot be opened
}

TEST_F(Search, SemanticStepMergesToleratesAndFails) {
  // Without an installed model, semantic mode finds nothing and hybrid mode keeps its text hits.
  EXPECT_EQ(search({{"query", "deploy"}, {"searchMode", "semantic"}}).text, "[]");
  EXPECT_EQ(ids(search({{"query", "oven"}})), json({"m5"}));

  std::vector<std::int64_t> limits;
  // m5 appears twice and must keep its smaller distance, 0.1. gone has no message and m7 belongs
  // to the hidden conversation, so both drop out although they are the nearest.
  semantic::SResult<std::vector<SemanticNeighbour>> answer = std::vector<SemanticNeighbour>{
      {"m5", 0.4f}, {"m1", 0.3f}, {"m5", 0.1f}, {"gone", 0.0f}, {"m7", 0.0f}};
  set_semantic_neighbour_source(
      [&](std::string query, std::int64_t limit) -> async::Task<semantic::SResult<std::vector<SemanticNeighbour>>> {
        EXPECT_EQ(query, "kitchen  stove");
        limits.push_back(limit);
        co_return answer;
      });
  auto found = search({{"query", " kitchen  stove "}, {"searchMode", "semantic"}});
  ASSERT_EQ(ids(found), json({"m5", "m1"}));
  EXPECT_EQ(found.value()[0]["rank"], static_cast<double>(0.1f));
  EXPECT_EQ(found.value()[0]["matchReasons"], json({"semantic"}));
  search({{"query", "kitchen  stove"}, {"limit", 100}, {"searchMode", "semantic"}});
  // The default limit asks for 200 neighbours, more than the 80 candidates of its plan, while
  // limit 100 asks for 400, which equals its candidates.
  EXPECT_EQ(limits, (std::vector<std::int64_t>{200, 400}));

  // These codes mean that the model or its index cannot serve, so the semantic step counts as
  // having found nothing.
  for (auto code :
       {semantic::ErrorCode::NotInstalled, semantic::ErrorCode::IndexNotReady, semantic::ErrorCode::ModelLoadFailed,
        semantic::ErrorCode::InferenceFailed, semantic::ErrorCode::VectorStoreFailed}) {
    answer = semantic::semantic_error(code, "nope");
    EXPECT_EQ(search({{"query", "kitchen  stove"}, {"searchMode", "semantic"}}).text, "[]");
  }
  // These codes end the whole search, even in the default hybrid mode, and the message reaches the
  // caller without a prefix.
  for (auto code : {semantic::ErrorCode::TokenizationFailed, semantic::ErrorCode::PermissionDenied,
                    semantic::ErrorCode::InvalidRequest, semantic::ErrorCode::Cancelled}) {
    answer = semantic::semantic_error(code, "Semantic step refused.");
    auto r = search({{"query", "kitchen  stove"}});
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.text, "Semantic step refused.");
  }
  // Cleared so that the check below sees only the keyword search, which must not ask the neighbour
  // source.
  limits.clear();
  search({{"query", "kitchen"}, {"searchMode", "keyword"}});
  EXPECT_TRUE(limits.empty());
}

TEST_F(Search, StatementFailuresNameTheirStep) {
  // The search statements read this table, so without it they fail.
  app_sql("DROP TABLE scheduled_job_dispatches");
  auto r = search({{"query", "deploy"}, {"searchMode", "keyword"}});
  EXPECT_EQ(r.text.rfind("Failed to search chat history: ", 0), 0u) << r.text;
  // f*o has no FTS token, so the FTS step is skipped and the wildcard step is the first to fail,
  // which its own prefix shows.
  r = search({{"query", "f*o"}, {"searchMode", "keyword"}});
  EXPECT_EQ(r.text.rfind("Failed to search chat history fallback: ", 0), 0u) << r.text;
}

TEST_F(Search, TitleStatementFailureEndsTheSearch) {
  app_sql("ALTER TABLE conversations RENAME COLUMN title TO heading");
  auto r = search({{"query", "deploy"}, {"searchMode", "keyword"}});
  // The prefix has no colon, so it accepts a failure of whichever step reads the missing column
  // first.
  EXPECT_EQ(r.text.rfind("Failed to search chat history", 0), 0u) << r.text;
  auto conn = db::pooled_app_connection();
  auto plan = *build_search_plan({.query = "deploy"});
  // Called directly because in a full search an earlier statement may fail before this one gets to
  // report its own text.
  auto titles = search_title_rows(plan, **conn);
  ASSERT_FALSE(titles.has_value());
  EXPECT_EQ(titles.error().rfind("Failed to search chat history titles: ", 0), 0u) << titles.error();
}

TEST_F(Search, DecodeErrorsNameTheColumn) {
  auto conn = db::pooled_app_connection();
  ASSERT_TRUE(conn.has_value());
  // Literals give full control over the row without any table. The title, snippet and other
  // optional columns are NULL as well, but the error must name content_text.
  auto st = (*conn)->prepare(
      "SELECT 'c' AS conversation_id, NULL AS conversation_title, 'u' AS conversation_updated_at,"
      " NULL AS workspace_path, NULL AS folder_id, NULL AS bot_id, NULL AS session_kind, NULL AS pinned_at,"
      " 'm' AS message_id, 'user' AS role, 'message' AS source_kind, NULL AS snippet, NULL AS content_text,"
      " 1 AS message_sequence, 't' AS message_created_at, 1.5 AS rank, 'FTS' AS match_kind");
  ASSERT_TRUE(st.has_value());
  // The statement has to stand on a row before its columns can be read.
  ASSERT_TRUE(*st->step());
  auto decoded = decode_search_hit_row(*st);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().rfind("Failed to decode search row column content_text: ", 0), 0u) << decoded.error();
}

}  // namespace
}  // namespace vf::chat_history
