/*
 * Pins exact results for three conversions: change records from JSON and back, rows reduced to
 * their portable form, and JSON values bound into SQL. Comparing whole strings also fixes key
 * order, spacing and escaping, so a change in output format alone fails here.
 */
#include <gtest/gtest.h>

#include "sync/internal/row_form.hpp"

using namespace vf;
using namespace vf::sync;
using json::Json;

TEST(SyncRowForm, ChangeRecordsReadAndWrite) {
  // The unknown key extra is accepted but does not come back in the written form, and the word
  // delete maps to remove.
  const auto object = Json::parse(
      R"({"recordKey":"t|{\"a\":1}","table":"t","pk":{"a":1},"op":"delete","rowVersion":-3,"changedAt":"c","row":{"x":1},"extra":true})");
  auto c = decode_change(object);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->op, SyncChangeOperation::remove);
  EXPECT_EQ(c->row_version, -3);
  EXPECT_EQ(
      encode_changes({*c, *c}),
      R"([{"recordKey":"t|{\"a\":1}","table":"t","pk":{"a":1},"op":"delete","rowVersion":-3,"changedAt":"c","row":{"x":1}},)"
      R"({"recordKey":"t|{\"a\":1}","table":"t","pk":{"a":1},"op":"delete","rowVersion":-3,"changedAt":"c","row":{"x":1}}])");
  // The array form is positional, in the order the written object lists its keys, and needs all
  // seven places. A null row reads as no row and is written back as null.
  auto array = decode_change(Json::parse(R"(["k","t",{},"upsert",1,"c",null])"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_FALSE(array->row);
  EXPECT_EQ(encode_changes({*array}),
            R"([{"recordKey":"k","table":"t","pk":{},"op":"upsert","rowVersion":1,"changedAt":"c","row":null}])");
  EXPECT_EQ(encode_changes({}), "[]");

  // The array form fails with six or eight places, and operation words must match exactly, case
  // included. rowVersion must be an integer that fits 64 signed bits: 1.0 and "1" fail, and so
  // does 9223372036854775808, one past the largest.
  const char* refused[] = {
      R"(["k","t",{},"upsert",1,"c"])",
      R"(["k","t",{},"upsert",1,"c",null,1])",
      R"({"recordKey":"k","table":"t","pk":null,"op":"upsert","rowVersion":1,"changedAt":"c"})",
      R"({"recordKey":"k","table":"t","pk":{},"op":"UPSERT","rowVersion":1,"changedAt":"c"})",
      R"({"recordKey":"k","table":"t","pk":{},"op":"update","rowVersion":1,"changedAt":"c"})",
      R"({"recordKey":"k","table":"t","pk":{},"op":"upsert","rowVersion":1.0,"changedAt":"c"})",
      R"({"recordKey":"k","table":"t","pk":{},"op":"upsert","rowVersion":"1","changedAt":"c"})",
      R"({"recordKey":"k","table":"t","pk":{},"op":"upsert","rowVersion":9223372036854775808,"changedAt":"c"})",
      R"({"recordKey":"k","table":"t","pk":{},"op":"upsert","rowVersion":1,"changedAt":"c","row":[]})",
      R"({"recordKey":"k","table":"t","pk":{},"op":"upsert","rowVersion":1,"changedAt":"c","row":"x"})",
      R"({"table":"t","pk":{},"op":"upsert","rowVersion":1,"changedAt":"c"})",
  };
  for (const char* text : refused) EXPECT_FALSE(decode_change(Json::parse(text))) << text;
}

TEST(SyncRowForm, PortableRows) {
  struct Case {
    const char* table;
    const char* row;
    const char* expected;
  };
  // Rules depend on the table: conversations keep workspace_path where bots lose it. A config_json
  // object is rewritten with sorted keys even when nothing is removed, while an array, null or
  // unparsable text passes as it was. Message metadata without dataProtection keeps its spacing;
  // with it, originalsPersisted becomes false and originalValue leaves the objects in
  // displayParts.
  const Case cases[] = {
      {"conversations", R"({"id":"c","workspace_path":"/x"})", R"({"id":"c","workspace_path":"/x"})"},
      {"bots", R"({"id":"b","workspace_path":"/x","updated_at":"t","name":"n"})", R"({"id":"b","name":"n"})"},
      {"managed_services", R"({"config_json":"{\"host\":\"h\",\"port\":1}","base_url":"u"})",
       R"({"config_json":"{\"port\":1}"})"},
      {"managed_services", R"({"config_json":"[1]"})", R"({"config_json":"[1]"})"},
      {"managed_services", R"({"config_json":"not json"})", R"({"config_json":"not json"})"},
      {"managed_services", R"({"config_json":null})", R"({"config_json":null})"},
      {"managed_services", R"({"config_json":"{ \"z\": 1, \"a\": 2 }"})", R"({"config_json":"{\"a\":2,\"z\":1}"})"},
      {"messages", R"({"metadata":"{ \"b\": 1, \"a\": 2 }"})", R"({"metadata":"{ \"b\": 1, \"a\": 2 }"})"},
      {"messages", R"({"metadata":"{\"dataProtection\":{}}"})",
       R"({"metadata":"{\"dataProtection\":{\"originalsPersisted\":false}}"})"},
      {"messages",
       R"({"metadata":"{\"dataProtection\":{\"originalsPersisted\":true,\"displayParts\":[{\"originalValue\":1,\"k\":1},{\"originalValue\":2},\"s\"]}}"})",
       R"({"metadata":"{\"dataProtection\":{\"displayParts\":[{\"k\":1},{},\"s\"],\"originalsPersisted\":false}}"})"},
  };
  for (const auto& c : cases) {
    const auto row = Json::parse(c.row);
    EXPECT_EQ(json::dump_compact(portable_row_json(c.table, row)), c.expected) << c.table << " " << c.row;
    EXPECT_EQ(row, Json::parse(c.row));
  }
  // Each name appears twice: as a string literal, where ' is doubled, and as an identifier, where
  // " is doubled.
  EXPECT_EQ(row_json_expression({"id", "it's", "na\"me"}),
            R"(json_object('id', "id", 'it''s', "it's", 'na"me', "na""me"))");
  EXPECT_EQ(row_json_expression({}), "json_object()");
}

TEST(SyncRowForm, BindsJsonValues) {
  auto conn = db::Connection::open_memory();
  ASSERT_TRUE(conn);
  const auto values = Json::parse(R"([true, 18446744073709551615, 2.5, {"b":1,"a":[2]}, null, -7, "s"])");
  SqlBuilder sql;
  sql << "SELECT ";
  // Each value is bound twice, once inside typeof and once for its text, so seven values take 14
  // binds before the final nullptr.
  for (std::size_t i = 0; i < values.size(); ++i) {
    sql << (i ? ", typeof(" : "typeof(");
    sql.bind(&values[i]);
    sql << ") || ':' || ";
    sql.bind(&values[i]);
  }
  sql << ", typeof(";
  sql.bind(nullptr);
  sql << ")";
  auto st = conn->prepare(sql.sql());
  ASSERT_TRUE(st) << st.error();
  sql.bind_all(*st);
  ASSERT_TRUE(*st->step());
  std::vector<std::string> got;
  for (int i = 0; i < st->column_count(); ++i) got.push_back(st->column_string(i));
  // 18446744073709551615 is above the signed 64-bit range and arrives as text. JSON null gives an
  // empty string because || with NULL is NULL, while the nullptr column, which holds typeof alone,
  // says null.
  EXPECT_EQ(got, (std::vector<std::string>{"integer:1", "text:18446744073709551615", "real:2.5",
                                           R"(text:{"a":[2],"b":1})", "", "integer:-7", "text:s", "null"}));
}
