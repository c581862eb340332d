// The row form that synchronised rows travel in: change records, portable rows, generated SQL with
// JSON values bound as parameters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.hpp"
#include "core/result.hpp"
#include "db/sqlite.hpp"

namespace vf::sync {

using json::Json;

enum class SyncChangeOperation { upsert, remove };

// One change of one record; `pk` and `row` are JSON objects (member order means nothing).
struct SyncRecordChangePayload {
  std::string record_key;
  std::string table;
  Json pk = Json::object();
  SyncChangeOperation op = SyncChangeOperation::upsert;
  std::int64_t row_version = 0;
  std::string changed_at;
  std::optional<Json> row;

  bool operator==(const SyncRecordChangePayload&) const = default;
};

// Reads one record from its object form (unknown keys ignored) or its seven-value array form.
Result<SyncRecordChangePayload> decode_change(const Json& value);
// Reads an array of records; the first bad element fails the whole list.
Result<std::vector<SyncRecordChangePayload>> decode_changes(const Json& value);
// Compact JSON array, keys of each record in their fixed order, "row":null for no row.
std::string encode_changes(const std::vector<SyncRecordChangePayload>& changes);
void append_change(std::string& out, const SyncRecordChangePayload& change);

// json_object('a', "a", ...) over the columns in order.
std::string row_json_expression(const std::vector<std::string>& columns);

// The row without the values that belong to this machine: the table's non-portable columns are
// removed, and the machine-local members of `managed_services.config_json` and of
// `messages.metadata` are removed or reset. The input is left as it is.
Json portable_row_json(std::string_view table, const Json& row);
// The same, rewriting a row the caller no longer needs instead of copying it.
Json portable_row_json(std::string_view table, Json&& row);

// The JSON column of the table whose members portable_row_json may rewrite ("" for none), and
// whether that column's stored text may hold such a member (false only when it certainly holds
// none: no member name it rewrites and no escape that could spell one).
std::string_view local_json_column(std::string_view table);
bool may_hold_local_json_members(std::string_view table, std::string_view column_text);

// Puts back into a portable `incoming` row the machine-local members that the local row `local`
// (the same record as stored here) holds in its JSON columns, so a remote update does not wipe them.
// Only `managed_services.config_json` and `messages.metadata` carry such members.
void keep_local_json_members(std::string_view table, Json& incoming, const Json& local);
// Whether keep_local_json_members can change the incoming row of this table.
bool has_local_json_members(std::string_view table, const Json& incoming);

// Parses text that must hold a JSON object: "Failed to parse {label}: {reason}".
Result<Json> parse_json_object_text(std::string_view text, std::string_view label);

// A statement under construction: bind() appends "?" and remembers the value to bind.
class SqlBuilder {
 public:
  SqlBuilder& operator<<(std::string_view text) {
    sql_ += text;
    return *this;
  }
  // Appends one parameter for `value` (null when absent).
  void bind(const Json* value);
  const std::string& sql() const { return sql_; }
  // Binds the remembered values to a statement prepared from sql().
  void bind_all(db::Statement& statement) const;

 private:
  std::string sql_;
  std::vector<const Json*> values_;
};

// Binds one JSON value: null/absent NULL, booleans 1/0, 64-bit integers as such, larger unsigned
// integers as their digits, other numbers as reals, strings as text, arrays and objects as JSON text.
void bind_json_value(db::Statement& statement, int index, const Json* value);

}  // namespace vf::sync
