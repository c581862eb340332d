/*
 * Runs SQL text with JSON parameter values against SQLite and compares the rows or counts, as
 * compact JSON, with exact expected text. The fixture gives each test its own in-memory database
 * and statement cache, and two helpers fold success and failure into one string, so errors are
 * compared in the same way as results. Within a test the tables, row ids and cached statements
 * carry over from one call to the next, so the order of the calls matters.
 */
#include <gtest/gtest.h>

#include "db/internal/sql_values.hpp"

using namespace vf;
using namespace vf::db;
using vf::json::Json;

namespace {

// The select's rows as compact JSON, or its error text.
std::string select(Connection& conn, StatementCache& cache, const std::string& sql, const char* values = "[]") {
  auto rows = select_json_rows(conn, cache, sql, Json::parse(values));
  return rows ? *rows : rows.error();
}

// Gives the affected-row count and last insert id as one compact object, or the error text in its
// place.
std::string execute(Connection& conn, StatementCache& cache, const std::string& sql, const char* values = "[]") {
  auto r = execute_json_statement(conn, cache, sql, Json::parse(values));
  if (!r) return r.error();
  return json::dump_compact(to_json(*r));
}

class DbSqlValues : public ::testing::Test {
 protected:
  void SetUp() override { conn_ = std::move(*Connection::open_memory()); }
  Connection conn_;
  // Declared after the connection and so destroyed before it: whatever statements the cache holds
  // go while the connection still exists.
  StatementCache cache_;
};

}  // namespace

// Integers beyond the signed 64-bit range cannot be stored as SQLite integers, so
// 18446744073709551615 comes back as text while 9223372036854775807 stays a number. Booleans
// become 1 and 0, and arrays and objects are bound as their compact JSON text, so {"b": 1, "a": 2}
// returns as a string with its keys sorted.
TEST_F(DbSqlValues, BindsAndConvertsValues) {
  struct Case {
    const char* sql;
    // JSON array text; its elements are the parameter values in order.
    const char* values;
    // The exact rows or the exact error text.
    const char* want;
  } cases[] = {
      {"SELECT ?1 AS a, ?2 AS b, ?3 AS c, ?4 AS d, ?5 AS e, ?6 AS f, ?7 AS g, ?8 AS h",
       R"([true, false, 9223372036854775807, 18446744073709551615, -5, 1.0, [1, "x"], {"b": 1, "a": 2}])",
       R"([{"a":1,"b":0,"c":9223372036854775807,"d":"18446744073709551615","e":-5,"f":1.0,"g":"[1,\"x\"]","h":"{\"a\":2,\"b\":1}"}])"},
      {"SELECT typeof(?1) AS a, typeof(?2) AS b, typeof(?3) AS c, typeof(?4) AS d",
       "[1, 1.0, 18446744073709551615, null]", R"([{"a":"integer","b":"real","c":"text","d":"null"}])"},
      // Numbered parameters bind by their number, in either form.
      {"SELECT ?2 AS x, ?1 AS y", "[10, 20]", R"([{"x":20,"y":10}])"},
      {"SELECT $2 AS x, $1 AS y", "[10, 20]", R"([{"x":20,"y":10}])"},
      // Bare parameters take the next value across statements; missing values stay NULL.
      {"SELECT ? AS a; SELECT ? AS b", "[1, 2]", R"([{"a":1},{"b":2}])"},
      {"SELECT ? AS a, ? AS b", "[7]", R"([{"a":7,"b":null}])"},
      {"SELECT ? AS a", "[]", R"([{"a":null}])"},
      {"SELECT :x", "[1]",
       "Failed to select SQLite rows: encountered unexpected or invalid data: unsupported SQL parameter format: :x"},
      {"SELECT @y", "[]",
       "Failed to select SQLite rows: encountered unexpected or invalid data: unsupported SQL parameter format: @y"},
      {"SELECT $abc", "[1]",
       "Failed to select SQLite rows: encountered unexpected or invalid data: parameters with non-integer names are not "
       "currently supported: abc"},
      {"SELECT $0", "[1]",
       "Failed to select SQLite rows: encountered unexpected or invalid data: parameter numbers start at 1, found $0"},
      // Rows: keys in byte order, a repeated name keeps the later value, storage class decides.
      {"SELECT 1 AS b, 2 AS a", "[]", R"([{"a":2,"b":1}])"},
      {"SELECT 1 AS x, 2 AS x", "[]", R"([{"x":2}])"},
      {"SELECT 2.0 AS r, 2 AS i, CAST('5' AS TEXT) AS t", "[]", R"([{"i":2,"r":2.0,"t":"5"}])"},
      {"SELECT x'0aff' AS b, x'' AS e", "[]", R"([{"b":[10,255],"e":[]}])"},
      {"SELECT 1e999", "[]", "Cannot encode non-finite SQLite float value: inf"},
      {"SELECT -1e999", "[]", "Cannot encode non-finite SQLite float value: -inf"},
      {"SELECT CAST(x'61ff' AS TEXT) AS t", "[]",
       "Failed to decode SQLite text column: error occurred while decoding column 0: invalid utf-8 sequence of 1 bytes from index 1"},
      {"SELECT 1 AS a, CAST(x'e282' AS TEXT) AS t", "[]",
       "Failed to decode SQLite text column: error occurred while decoding column 1: incomplete utf-8 byte sequence from index 0"},
      {"SELECT * FROM nowhere", "[]",
       "Failed to select SQLite rows: error returned from database: (code: 1) no such table: nowhere"},
  };
  // All cases share one connection and cache, so a case that fails to bind or decode must also
  // leave both usable for the next one.
  for (const auto& c : cases) EXPECT_EQ(select(conn_, cache_, c.sql, c.values), c.want) << c.sql;
}

TEST_F(DbSqlValues, SelectAndExecuteRunEveryStatement) {
  // A later statement may use what an earlier one created.
  EXPECT_EQ(select(conn_, cache_,
                   "CREATE TABLE t (id INTEGER PRIMARY KEY, v); INSERT INTO t (v) VALUES (?); SELECT v FROM t", "[5]"),
            R"([{"v":5}])");
  // An INSERT has no result rows, so the array is empty, yet the row is written: the count below
  // is 2.
  EXPECT_EQ(select(conn_, cache_, "INSERT INTO t (v) VALUES (6)"), "[]");
  EXPECT_EQ(*conn_.query_int64("SELECT count(*) FROM t"), 2);

  // Both rows change. An UPDATE does not move the last insert id, which is still 2 from the second
  // insert.
  EXPECT_EQ(execute(conn_, cache_, "UPDATE t SET v = v + 1"), R"({"rowsAffected":2,"lastInsertId":2})");
  // Counts add up over the statements of one text, while the id is that of the last insert: rows 3
  // and 4 give 2 and 4.
  EXPECT_EQ(execute(conn_, cache_, "INSERT INTO t (v) VALUES (1); INSERT INTO t (v) VALUES (2)"),
            R"({"rowsAffected":2,"lastInsertId":4})");
  // A statement that changes nothing adds nothing, though SQLite still reports the last count.
  EXPECT_EQ(execute(conn_, cache_, "INSERT INTO t (v) VALUES (3); SELECT 1; CREATE TABLE u (x)"),
            R"({"rowsAffected":1,"lastInsertId":5})");
  // Without values the text runs unbound: any parameter form is NULL. With values it is checked.
  EXPECT_EQ(execute(conn_, cache_, "INSERT INTO u VALUES (:x)"), R"({"rowsAffected":1,"lastInsertId":1})");
  // The rejected insert must leave no row behind. The table holds one row before it, so the two
  // inserts that follow get ids 2 and 3.
  EXPECT_EQ(
      execute(conn_, cache_, "INSERT INTO u VALUES (:x)", "[1]"),
      "Failed to execute SQLite statement: encountered unexpected or invalid data: unsupported SQL parameter format: :x");
  EXPECT_EQ(execute(conn_, cache_, "INSERT INTO u VALUES ($2), ($1)", "[\"a\", \"b\"]"),
            R"({"rowsAffected":2,"lastInsertId":3})");
  // $2 takes "b" and $1 takes "a", so "b" was inserted first. The filter drops the NULL row from
  // the unbound run.
  EXPECT_EQ(select(conn_, cache_, "SELECT x FROM u WHERE x IS NOT NULL ORDER BY rowid"), R"([{"x":"b"},{"x":"a"}])");

  // Statements before a failing one keep their effect.
  EXPECT_EQ(
      execute(conn_, cache_, "INSERT INTO t (id, v) VALUES (10, 0); INSERT INTO t (id, v) VALUES (10, 0)"),
      "Failed to execute SQLite statement: error returned from database: (code: 1555) UNIQUE constraint failed: t.id");
  // The first insert stays because the text is not wrapped in a transaction that the failure would
  // roll back.
  EXPECT_EQ(*conn_.query_int64("SELECT count(*) FROM t WHERE id = 10"), 1);
}

TEST_F(DbSqlValues, FreshConnectionReportsNoInsertAndCacheIsBounded) {
  ASSERT_TRUE(conn_.exec("CREATE TABLE t (v)"));
  // No row matches in the empty table, and this connection has inserted nothing yet, so both
  // numbers are 0.
  EXPECT_EQ(execute(conn_, cache_, "UPDATE t SET v = 1"), R"({"rowsAffected":0,"lastInsertId":0})");
  // Each number makes a different SQL text, so 150 separate statements pass through a cache that
  // must stop at 100.
  for (int i = 0; i < 150; ++i) select(conn_, cache_, "SELECT " + std::to_string(i) + " AS n", "[]");
  EXPECT_EQ(cache_.size(), 100u);
  EXPECT_EQ(select(conn_, cache_, "SELECT 149 AS n"), R"([{"n":149}])");
  // A cached statement keeps no value from its previous run.
  EXPECT_EQ(select(conn_, cache_, "SELECT ? AS a, ? AS b", "[1, 2]"), R"([{"a":1,"b":2}])");
  // The same text as the line before but one value fewer: b must be null, not the 2 bound last
  // time.
  EXPECT_EQ(select(conn_, cache_, "SELECT ? AS a, ? AS b", "[3]"), R"([{"a":3,"b":null}])");
}

// Rows are written as text directly; the text must equal what the generic JSON writer makes of
// the same rows.
TEST_F(DbSqlValues, RowTextEqualsTheGenericWriter) {
  // The queries cover escapes, control characters, non-ASCII and empty keys; floats around the
  // switch to exponent form; integer limits and raw bytes; and many rows of mixed types. In the
  // last one a cast to BLOB goes through the number's text, so 10 becomes the bytes 49 and 48.
  const char* queries[] = {
      "SELECT 'q\"b\\s/' || char(1, 8, 9, 10, 12, 13, 31, 127) AS \"k\"\"ey\", 'é€😀' AS \"ü\", '' AS \"\"",
      "SELECT 0.1 AS a, -0.0 AS b, 1e16 AS c, 1e15 AS d, 123456.789 AS e, 1e-5 AS f, 0.0001 AS g, 2.5e-300 AS h, "
      "1.7976931348623157e308 AS i, -3.0 AS j",
      "SELECT -9223372036854775808 AS min, 9223372036854775807 AS max, 0 AS zero, NULL AS n, x'00017f80ff' AS blob",
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50) "
      "SELECT i, i * 0.37 AS r, printf('row %d', i) AS t, CASE WHEN i % 2 THEN NULL ELSE CAST(i AS BLOB) END AS b FROM n",
  };
  for (const char* sql : queries) {
    SCOPED_TRACE(sql);
    auto st = conn_.prepare(sql);
    ASSERT_TRUE(st) << st.error();
    std::string generic = "[";
    while (*st->step()) {
      auto row = row_to_json_object(*st);
      ASSERT_TRUE(row) << row.error();
      // The opening bracket alone has size 1, so a comma goes only before the second and later
      // rows.
      if (generic.size() > 1) generic += ',';
      generic += json::dump_compact(*row);
    }
    generic += ']';
    // Drops the finished statement before the same SQL runs again on this connection.
    st = Statement();
    auto direct = select_json_rows(conn_, cache_, sql, Json::array());
    ASSERT_TRUE(direct) << direct.error();
    EXPECT_EQ(*direct, generic);
  }
}
