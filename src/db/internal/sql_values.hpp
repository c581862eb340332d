// JSON values to statement parameters and result rows to JSON objects, for SQL sent by the
// front-end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json/codec.hpp"
#include "core/result.hpp"
#include "db/sqlite.hpp"

namespace vf::db {

// Binds `values` to the statement's parameters: a bare "?" takes the next value (the running
// `position` carries across the statements of one text), "?N" and "$N" take value N. Other names
// fail; a parameter beyond the last value ends the binding of the statement (the rest stay NULL).
// Errors read "encountered unexpected or invalid data: ...".
Status bind_json_values(Statement& st, const json::Json& values, std::size_t& position);

// The columns that make up a row object, in key order: (column index, name); a repeated name
// keeps its later column.
using RowShape = std::vector<std::pair<int, std::string>>;
RowShape row_shape(const Statement& st);
// Writes the current row as an object from column name to value. The value's storage class
// decides its JSON form; a BLOB is an array of its bytes.
Status write_row_object(const Statement& st, const RowShape& shape, json::Writer& out);
// The current row as a JSON object.
Result<json::Json> row_to_json_object(const Statement& st);

// The statements of one SQL text, prepared one at a time as they are reached (a statement may
// depend on what an earlier one created).
class PreparedScript {
 public:
  explicit PreparedScript(std::string sql) : sql_(std::move(sql)) {}
  // The i-th statement, or nullptr after the last one.
  Result<Statement*> at(Connection& conn, std::size_t i);
  // Resets every statement and clears its bindings.
  void reset();

 private:
  std::string sql_;
  std::vector<Statement> statements_;
  std::size_t consumed_ = 0;
  bool complete_ = false;
};

// Prepared texts kept for reuse on one connection, least recently used dropped first.
class StatementCache {
 public:
  explicit StatementCache(std::size_t capacity = 100) : capacity_(capacity) {}
  PreparedScript& get(std::string_view sql);
  std::size_t size() const { return entries_.size(); }

 private:
  std::size_t capacity_;
  std::list<std::pair<std::string, PreparedScript>> entries_;  // most recent first
  std::unordered_map<std::string_view, decltype(entries_)::iterator> index_;
};

struct ExecuteResult {
  std::uint64_t rows_affected = 0;
  std::optional<std::int64_t> last_insert_id;
};
// {"rowsAffected", "lastInsertId"}.
json::OrderedJson to_json(const ExecuteResult& result);

// Runs every statement of the text with the values bound and answers the rows of all of them as
// the compact text of one JSON array. "Failed to select SQLite rows: {error}", or the row
// conversion message.
Result<std::string> select_json_rows(Connection& conn, StatementCache& cache, std::string_view sql,
                                     const json::Json& values);
// Runs every statement of the text; without values the text runs unbound and uncached.
// "Failed to execute SQLite statement: {error}".
Result<ExecuteResult> execute_json_statement(Connection& conn, StatementCache& cache, std::string_view sql,
                                             const json::Json& values);

}  // namespace vf::db
