// The normalised search request, the clauses shared by the search and fetch statements, and the
// decoding of their result rows.
#pragma once

#include <type_traits>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "chat_history/internal/records.hpp"
#include "core/result.hpp"
#include "db/sqlite.hpp"

namespace vf::chat_history {

struct ChatHistorySearchTerm {
  std::string text;
  std::string like_pattern;
  std::optional<std::string> fts_token;
};

struct ChatHistorySearchPlan {
  std::string query;
  std::vector<ChatHistorySearchTerm> terms;
  std::optional<std::string> fts_query;
  std::vector<std::string> conversation_ids, roles, source_kinds, session_kinds;
  std::optional<std::string> created_after, created_before, updated_after, updated_before;
  std::optional<std::string> workspace_path, folder_id, bot_id;
  bool pinned_only = false;
  bool include_content = false;
  std::uint64_t limit = 20;
  std::uint64_t candidate_limit = 80;
  SearchMode mode = SearchMode::hybrid;
};

// Letters, digits and stars kept; each run of anything else between two kept characters becomes
// one space.
std::string normalize_search_text(std::string_view text);
// Trimmed of Unicode white space; absent when nothing is left.
std::optional<std::string> normalize_optional_filter(const std::optional<std::string>& text);

// No plan when the query has no usable term.
std::optional<ChatHistorySearchPlan> build_search_plan(const ChatHistorySearchRequest& request);

// SQL text being assembled with the values bound to its "?" placeholders, in order.
class StatementBuilder {
 public:
  using Value = std::variant<std::string, std::int64_t>;
  StatementBuilder& push(std::string_view sql) {
    sql_ += sql;
    return *this;
  }
  StatementBuilder& bind(Value value) {
    sql_ += '?';
    values_.push_back(std::move(value));
    return *this;
  }
  // Placeholders separated by ", ".
  StatementBuilder& bind_list(const std::vector<std::string>& values);
  const std::string& sql() const { return sql_; }
  const std::vector<Value>& values() const { return values_; }
  // Prepares the text on the connection and binds every value.
  Result<db::Statement> prepare(db::Connection& conn) const;
  // The same on the connection's kept statement of this text (prepared once while it stays among
  // the connection's recent texts); valid until the next such call on the connection.
  Result<db::Statement*> prepare_recent(db::Connection& conn) const;

 private:
  std::string sql_;
  std::vector<Value> values_;
};

// Runs a built statement and decodes every row; a failing step fails with `failure_prefix` and the
// cause, and the first row that does not decode fails the whole call once stepping has finished.
template <class Decode>
auto collect_rows(db::Connection& conn, const StatementBuilder& b, std::string_view failure_prefix, Decode decode)
    -> Result<std::vector<typename std::invoke_result_t<Decode, const db::Statement&>::value_type>> {
  using Row = typename std::invoke_result_t<Decode, const db::Statement&>::value_type;
  auto fail = [failure_prefix](const std::string& cause) {
    return std::unexpected(std::string(failure_prefix) + cause);
  };
  auto kept = b.prepare_recent(conn);
  if (!kept) return fail(kept.error());
  db::Statement* st = *kept;
  // Reset on every way out, so the kept statement holds no read transaction open.
  struct ResetOnExit {
    db::Statement* st;
    ~ResetOnExit() { st->reset(); }
  } reset_on_exit{st};
  std::vector<Row> rows;
  std::optional<std::string> decode_error;
  while (true) {
    auto more = st->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    if (decode_error) continue;
    auto row = decode(*st);
    if (!row) decode_error = std::move(row.error());
    else rows.push_back(std::move(*row));
  }
  if (decode_error) return std::unexpected(std::move(*decode_error));
  return rows;
}

void push_content_like_clause(StatementBuilder& b, const ChatHistorySearchTerm& term);
void push_title_like_clause(StatementBuilder& b, const ChatHistorySearchTerm& term);
void push_search_filters(StatementBuilder& b, const ChatHistorySearchPlan& plan);

// The pulse refresh exclusion: " AND NOT" then the EXISTS test.
extern const std::string_view kPulseRefreshExists;
void push_pulse_refresh_clause(StatementBuilder& b);

// Column readers of one result row; errors read "Failed to decode search row column {name}: {cause}".
Result<std::string> read_text_column(const db::Statement& row, std::string_view name);
Result<std::optional<std::string>> read_optional_text_column(const db::Statement& row, std::string_view name);
Result<std::int64_t> read_integer_column(const db::Statement& row, std::string_view name);
Result<double> read_rank_column(const db::Statement& row);

Result<SearchHitRow> decode_search_hit_row(const db::Statement& row);
Result<SearchMessageRow> decode_search_message_row(const db::Statement& row);

}  // namespace vf::chat_history
