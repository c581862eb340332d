// The substring index behind the wildcard and title statements: the rows it finds are exactly the
// rows of the plain LIKE statements, through writes, edits, deletes, a writer that bypasses it and
// a reindex.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "chat_history/chat_history_testkit.hpp"
#include "chat_history/substrings.hpp"
#include "db/app_db.hpp"
#include "db/connect.hpp"
#include "db/pool.hpp"

namespace vf::chat_history {
namespace {

using testkit::HistoryFixture;

class Substrings : public HistoryFixture {
 protected:
  void SetUp() override {
    HistoryFixture::SetUp();
    install_substring_index(*db::app_database_path());
    conversation("c1", "Deploy script notes", "2024-03-01T10:00:00.000Z");
    conversation("c2", "Kochbuch f\u00fcr \u00dcBER-Gerichte", "2024-03-02T10:00:00.000Z");
    conversation("c3", "\u65e5\u672c\u8a9e\u306e\u30e1\u30e2", "2024-03-03T10:00:00.000Z");
    conversation("c4", "Same minute", "2024-03-03T10:00:00.000Z");
    const char* texts[] = {
        "How do I run the deploy script?",
        "a recipe with foobar sauce; deploy the oven",
        "\u00c9COLE deploy and \u00e9cole again",
        "Gr\u00fc\u00dfe aus M\u00fcnchen, GR\u00dc\u00dfE zur\u00fcck",
        "\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8\u3067\u3059",
        "\u0130stanbul and istanbul and ISTANBUL",
        "tie one shares its minute",
        "tie two shares its minute",
        "scripted outputs in a row",
    };
    int i = 0;
    for (const char* text : texts) {
      const std::string conv = "c" + std::to_string(1 + i % 4);
      // Two messages share each time stamp, so the order of ties is part of what is compared.
      message(conv, "m" + std::to_string(i), i, i % 2 ? "assistant" : "user", text,
              fmt::format("2024-03-01T08:{:02}:00.000Z", i / 2));
      ++i;
    }
  }

  static std::vector<std::string> ids(const std::vector<SearchHitRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.conversationId + "/" + r.messageId);
    return out;
  }

  // For every query: the plain statements, the statements restricted to the index's candidates
  // and the search's own choice all give the same rows in the same order.
  void expect_same_rows(bool index_in_use) {
    auto conn = db::pooled_app_connection();
    ASSERT_TRUE(conn) << conn.error();
    EXPECT_EQ(substring_index_usable(**conn), index_in_use);
    const char* queries[] = {
        "oba",
        "f*r sauce",
        "\u00e9cole",
        "\u00c9COLE",
        "ecole",
        "gr\u00fc\u00dfe",
        "GR\u00dc\u00dfE",
        "m\u00fcnchen",
        "\u672c\u8a9e",
        "\u672c\u8a9e\u306e\u30c6",
        "\u30c6\u30ad\u30b9\u30c8",
        "istanbul",
        "\u0130stanbul",
        "deploy scr",
        "script*out",
        "eploy",
        "tie minute",
        "xyzzy",
        "ab",
        "t*e",
        "notes",
        "\u00fcber",
        "\u00dcBER",
        "kochbuch",
        "gerichte deploy",
        "\u65e5\u672c\u8a9e",
        "same",
        "ploy",
    };
    for (const char* query : queries) {
      SCOPED_TRACE(query);
      auto plan = build_search_plan({.query = query});
      ASSERT_TRUE(plan);
      auto plain = collect_rows(**conn, wildcard_statement(*plan), "", decode_search_hit_row);
      auto plain_titles = collect_rows(**conn, title_statement(*plan), "", decode_search_hit_row);
      ASSERT_TRUE(plain && plain_titles);
      if (auto match = substring_match_query(*plan); match && index_in_use) {
        auto narrowed = collect_rows(**conn, wildcard_statement(*plan, match), "", decode_search_hit_row);
        auto narrowed_titles = collect_rows(**conn, title_statement(*plan, match), "", decode_search_hit_row);
        ASSERT_TRUE(narrowed && narrowed_titles) << (narrowed ? narrowed_titles.error() : narrowed.error());
        EXPECT_EQ(ids(*narrowed), ids(*plain));
        EXPECT_EQ(ids(*narrowed_titles), ids(*plain_titles));
      }
      auto searched = search_wildcard_rows(*plan, **conn);
      auto searched_titles = search_title_rows(*plan, **conn);
      ASSERT_TRUE(searched && searched_titles);
      EXPECT_EQ(ids(*searched), ids(*plain));
      EXPECT_EQ(ids(*searched_titles), ids(*plain_titles));
    }
  }
};

TEST_F(Substrings, CandidatesGiveThePlainStatementsRows) {
  // A new file starts incomplete: the first search rebuilds it in the background.
  {
    auto conn = db::pooled_app_connection();
    ASSERT_TRUE(conn);
    EXPECT_FALSE(substring_index_usable(**conn));
  }
  wait_for_substring_rebuild();
  expect_same_rows(true);

  // Edits, deletes and renames reach the index through the triggers.
  app_sql("UPDATE messages SET content = 'now about the Gr\u00fc\u00dfe of ISTANBUL' WHERE id = 'm1'");
  app_sql("UPDATE messages SET role = 'tool' WHERE id = 'm2'");
  app_sql("DELETE FROM messages WHERE id = 'm8'");
  app_sql("UPDATE conversations SET title = 'Renamed deploy gerichte' WHERE id = 'c1'");
  app_sql("UPDATE conversations SET title = '' WHERE id = 'c2'");
  app_sql("DELETE FROM conversations WHERE id = 'c3'");
  message("c4", "m20", 20, "user", "a fresh foobar with \u00e9cole", "2024-03-01T09:00:00.000Z");
  expect_same_rows(true);

  // Terms of fewer than three characters and queries without a usable run take the plain path.
  EXPECT_FALSE(substring_match_query(*build_search_plan({.query = "ab t*e"})));
  EXPECT_EQ(substring_match_query(*build_search_plan({.query = "f*rs deploy"})),
            "\"dep\" AND \"loy\" AND \"epl\" AND \"plo\"");
}

TEST_F(Substrings, WritesPastTheTriggersAreNoticedAndReindexRepairs) {
  {
    auto conn = db::pooled_app_connection();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(rebuild_substring_index(**conn));
  }
  expect_same_rows(true);
  // A connection without the hook writes a message: the index no longer serves searches, and
  // the results stay those of the plain statements.
  {
    auto raw = db::Connection::open(*db::app_database_path(), db::default_open_options(5, true));
    ASSERT_TRUE(raw);
    ASSERT_TRUE(
        raw->exec("INSERT INTO messages(id, conversation_id, role, content, sequence, created_at) "
                  "VALUES ('m30', 'c1', 'user', 'zebra stripes behind the back', 30, '2024-03-01T07:00:00.000Z')"));
  }
  expect_same_rows(false);
  wait_for_substring_rebuild();

  // chat_history_reindex rebuilds the documents and the index in one transaction.
  {
    auto conn = db::pooled_app_connection();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->exec("DELETE FROM chat_substrings.doc_substrings WHERE rowid % 2 = 0"));
  }
  auto reindexed = call("chat_history_reindex");
  ASSERT_TRUE(reindexed.ok()) << reindexed.text;
  expect_same_rows(true);
  auto plan = build_search_plan({.query = "ebra stri"});
  auto conn = db::pooled_app_connection();
  auto rows = search_wildcard_rows(*plan, **conn);
  ASSERT_TRUE(rows);
  EXPECT_EQ(ids(*rows), std::vector<std::string>{"c1/m30"});
}

TEST_F(Substrings, SearchesMergeTheSegmentsWritesAdd) {
  set_substring_tidy_interval(25);
  {
    auto conn = db::pooled_app_connection();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(rebuild_substring_index(**conn));
  }
  auto segments = [] {
    auto conn = db::pooled_app_connection();
    auto n = (*conn)->query_int64("SELECT count(DISTINCT segid) FROM chat_substrings.doc_substrings_idx");
    return n && *n ? **n : -1;
  };
  EXPECT_EQ(segments(), 1);
  int next = 100;
  auto write = [&](int count) {
    for (int i = 0; i < count; ++i, ++next)  // one transaction each, as the application writes
      message("c1", "m" + std::to_string(next), next, "user", fmt::format("note {} about the deploy", next),
              "2024-03-02T08:00:00.000Z");
  };
  write(40);
  const auto written = segments();
  EXPECT_GT(written, 3);

  // The first search of the process merges them; fewer new documents than the interval leave
  // the index as it is, more merge again. The rows stay those of the plain statements throughout.
  expect_same_rows(true);
  wait_for_substring_rebuild();
  EXPECT_LE(segments(), 2);
  expect_same_rows(true);
  write(10);
  const auto few = segments();
  expect_same_rows(true);
  wait_for_substring_rebuild();
  EXPECT_EQ(segments(), few);
  write(30);
  EXPECT_GT(segments(), 2);
  expect_same_rows(true);
  wait_for_substring_rebuild();
  EXPECT_LE(segments(), 2);
  expect_same_rows(true);
  set_substring_tidy_interval(1000);
}

// The index holds message texts: its file and the WAL files beside it are the owner's alone, like
// the database's, under the usual umask; an index left readable by others is tightened when a
// connection attaches it.
class SubstringFiles : public Substrings {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(022);
    Substrings::SetUp();
  }
  void TearDown() override {
    Substrings::TearDown();
    ::umask(old_umask_);
  }
  static unsigned mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }
  mode_t old_umask_ = 022;
};

TEST_F(SubstringFiles, AreTheOwnersAlone) {
  auto conn = db::pooled_app_connection();
  ASSERT_TRUE(conn) << conn.error();
  const auto database = *db::app_database_path();
  const std::string index = (database.parent_path() / kSubstringIndexFileName).string();
  EXPECT_EQ(mode_of(database.string()), 0600u);
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(index + suffix), 0600u) << suffix;

  ASSERT_EQ(::chmod(index.c_str(), 0644), 0);
  ASSERT_EQ(::chmod((index + "-wal").c_str(), 0644), 0);
  auto fresh = db::connect_sqlite_file(database, db::default_open_options(5, true));
  ASSERT_TRUE(fresh) << fresh.error();
  ASSERT_TRUE(db::run_connection_hooks(database, *fresh));
  EXPECT_EQ(mode_of(index), 0600u);
  EXPECT_EQ(mode_of(index + "-wal"), 0600u);
}

}  // namespace
}  // namespace vf::chat_history
