/*
 * Turns a search request into a plan and supplies the pieces that statements are built from and
 * read back with. build_search_plan cleans the query, splits it into terms with a LIKE pattern
 * and, where possible, a full-text token, then normalises the filters. The push functions append
 * clauses and bound values to a StatementBuilder together, so the order of placeholders and values
 * stays the same. The column readers then check each value's storage type before taking it, and
 * the first bad column ends the decoding of its row.
 */
#include "chat_history/internal/plan.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/core.h>

#include "core/text.hpp"

namespace vf::chat_history {

namespace {

constexpr std::uint64_t kDefaultLimit = 20;
// Caps both the hits and the candidates. Candidates are four times the limit, so from a limit of
// 125 upwards they stay at 500.
constexpr std::int64_t kMaxLimit = 500;
// Four times kDefaultLimit, the same ratio that an explicit limit gets.
constexpr std::uint64_t kDefaultCandidates = 80;

// Keeps the order of first appearance, which a set would lose.
void push_unique(std::vector<std::string>& out, std::string value) {
  if (std::find(out.begin(), out.end(), value) == out.end()) out.push_back(std::move(value));
}

// An empty `allowed` accepts any value that is not blank. Otherwise the trimmed value must match
// exactly, case included: " user " is kept as "user", "User" is dropped.
std::vector<std::string> filtered_list(const std::optional<std::vector<std::string>>& values,
                                       std::initializer_list<std::string_view> allowed) {
  std::vector<std::string> out;
  if (!values) return out;
  for (const auto& v : *values) {
    auto t = text::trim(v);
    if (t.empty()) continue;
    if (allowed.size() != 0 && std::find(allowed.begin(), allowed.end(), t) == allowed.end()) continue;
    push_unique(out, std::string(t));
  }
  return out;
}

// Builds a substring pattern in which a star matches any run of characters: "foo" becomes "%foo%"
// and "foo*bar" becomes "%foo%bar%".
std::string like_pattern_of(std::string_view term) {
  std::string p = "%";
  for (char c : term) {
    if (c == '*') {
      // Neighbouring stars, and a star at the start, add nothing to the '%' already there: "*a**b"
      // gives "%a%b%".
      if (p.back() != '%') p.push_back('%');
    } else if (c == '%' || c == '_' || c == '\\') {
      // Makes LIKE take the character literally; this relies on the ESCAPE clause that push_like
      // writes.
      p.push_back('\\');
      p.push_back(c);
    } else {
      p.push_back(c);
    }
  }
  if (p.back() != '%') p.push_back('%');
  return p;
}

// A full-text prefix query can leave only the end of a word open. So "foo" and "foo*" both give
// "foo"* with the quotes included, while "*foo", "f*o" and "foo**" give no token and are left to
// the LIKE pattern.
std::optional<std::string> fts_token_of(std::string_view term) {
  const auto stars = std::count(term.begin(), term.end(), '*');
  std::string_view body = term;
  // back() is reached only when one star was counted, so the term cannot be empty here.
  if (stars == 1 && term.back() == '*') body = term.substr(0, term.size() - 1);
  else if (stars != 0) return std::nullopt;
  std::string token = "\"";
  for (char c : body) {
    // Within a quoted full-text string a quote is written twice; a single one would end the string
    // early.
    if (c == '"') token.push_back('"');
    token.push_back(c);
  }
  token += "\"*";
  return token;
}

Error column_error(std::string_view name, std::string_view cause) {
  return fmt::format("Failed to decode search row column {}: {}", name, cause);
}

std::string_view type_name(db::ValueType t) {
  switch (t) {
    case db::ValueType::Integer: return "INTEGER";
    case db::ValueType::Float: return "REAL";
    case db::ValueType::Text: return "TEXT";
    case db::ValueType::Blob: return "BLOB";
    case db::ValueType::Null: return "NULL";
  }
  return "NULL";
}

// Looks the column up by name, so the decoders do not depend on the order of a statement's select
// list. A column the statement does not select becomes an ordinary error.
Result<int> column_of(const db::Statement& row, std::string_view name) {
  auto index = row.column_index(name);
  if (!index) return std::unexpected(column_error(name, "no column found for name: " + std::string(name)));
  return *index;
}

}  // namespace

// Assigns to something that already exists, such as a record's field, where VF_TRY declares a new
// variable. On failure it returns from the enclosing function, which must therefore return a
// Result. The do-while makes a use of it one statement.
#define VF_TRY_ASSIGN(target, expr)                          \
  do {                                                       \
    auto vf_value = (expr);                                  \
    if (!vf_value) return std::unexpected(vf_value.error()); \
    (target) = std::move(*vf_value);                         \
  } while (0)

// Walks the text by code point, with `n` as the byte length of the current one, so multi-byte
// letters are copied whole. "  foo-bar, *baz!" becomes "foo bar *baz".
std::string normalize_search_text(std::string_view s) {
  std::string out;
  bool pending_space = false;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = 1;
    const char32_t cp = text::char_at(s, i, n);
    if (cp == U'*' || text::is_alphanumeric(cp)) {
      // The space is written only once another kept character follows, so separators at the end
      // leave no trace.
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(s.substr(i, n));
    } else {
      // While nothing has been kept there is no space to owe, so the result never starts with one.
      pending_space = !out.empty();
    }
    i += n;
  }
  return out;
}

std::optional<std::string> normalize_optional_filter(const std::optional<std::string>& value) {
  return text::trimmed_or_none(value);
}

// The query `Foo foo b*r *` gives two terms: "Foo", and "b*r" without a full-text token. "foo"
// repeats the first and "*" holds nothing to search for. `plan.query` keeps the trimmed text as
// typed; the ranking normalises it again for its comparisons.
std::optional<ChatHistorySearchPlan> build_search_plan(const ChatHistorySearchRequest& request) {
  ChatHistorySearchPlan plan;
  plan.query = std::string(text::trim(request.query));
  if (plan.query.empty()) return std::nullopt;
  const std::string normalized = normalize_search_text(plan.query);
  std::unordered_set<std::string> keys;
  std::size_t start = 0;
  // With `<=` an empty text is visited once and yields an empty piece, which is skipped. The last
  // piece sets `start` to size() + 1, which ends the loop.
  while (start <= normalized.size()) {
    std::size_t end = normalized.find(' ', start);
    if (end == std::string::npos) end = normalized.size();
    std::string_view piece(normalized.data() + start, end - start);
    start = end + 1;
    if (piece.empty() || piece.find_first_not_of('*') == std::string_view::npos) continue;
    // The lower-case form serves only to find repeats; the term keeps the spelling that came
    // first.
    if (!keys.insert(text::unicode_full_lower(piece)).second) continue;
    ChatHistorySearchTerm term{std::string(piece), like_pattern_of(piece), fts_token_of(piece)};
    plan.terms.push_back(std::move(term));
  }
  if (plan.terms.empty()) return std::nullopt;
  for (const auto& term : plan.terms) {
    // Terms without a token are not tested by the full-text query: `foo b*r` yields just "foo"*.
    // If no term has a token, `fts_query` stays absent.
    if (!term.fts_token) continue;
    if (plan.fts_query) *plan.fts_query += " AND ";
    else plan.fts_query.emplace();
    *plan.fts_query += *term.fts_token;
  }

  if (auto id = normalize_optional_filter(request.conversationId)) plan.conversation_ids.push_back(std::move(*id));
  for (auto& id : filtered_list(request.conversationIds, {})) push_unique(plan.conversation_ids, std::move(id));
  plan.roles = filtered_list(request.roles, {"user", "assistant"});
  plan.source_kinds = filtered_list(request.sourceKinds, {"message", "summary"});
  plan.session_kinds = filtered_list(request.sessionKinds, {});
  plan.created_after = normalize_optional_filter(request.createdAfter);
  plan.created_before = normalize_optional_filter(request.createdBefore);
  plan.updated_after = normalize_optional_filter(request.updatedAfter);
  plan.updated_before = normalize_optional_filter(request.updatedBefore);
  plan.workspace_path = normalize_optional_filter(request.workspacePath);
  plan.folder_id = normalize_optional_filter(request.folderId);
  plan.bot_id = normalize_optional_filter(request.botId);
  plan.pinned_only = request.pinnedOnly.value_or(false);
  plan.include_content = request.includeContent.value_or(false);
  if (request.limit) {
    // Clamping before the cast matters: a negative limit would otherwise turn into a huge unsigned
    // number. A limit of 0 becomes 1 with 4 candidates, 30 gives 120, and 200 gives 500.
    plan.limit = static_cast<std::uint64_t>(std::clamp<std::int64_t>(*request.limit, 1, kMaxLimit));
    plan.candidate_limit = std::min<std::uint64_t>(plan.limit * 4, kMaxLimit);
  } else {
    plan.limit = kDefaultLimit;
    plan.candidate_limit = kDefaultCandidates;
  }
  plan.mode = request.searchMode.value_or(SearchMode::hybrid);
  return plan;
}

// Writes one placeholder per value, so lists of different lengths give different statement texts,
// and prepare_recent then looks up a different kept statement for each length.
StatementBuilder& StatementBuilder::bind_list(const std::vector<std::string>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) sql_ += ", ";
    bind(values[i]);
  }
  return *this;
}

Result<db::Statement> StatementBuilder::prepare(db::Connection& conn) const {
  VF_TRY(db::Statement st, conn.prepare(sql_));
  // SQLite numbers parameters from 1, hence the increment before each bind. The numbering holds
  // only while every '?' in the text comes from bind(); one written through push() would shift the
  // values after it.
  int index = 0;
  for (const auto& v : values_) {
    ++index;
    if (const auto* s = std::get_if<std::string>(&v)) st.bind(index, std::string_view(*s));
    else st.bind(index, std::get<std::int64_t>(v));
  }
  return st;
}

// The same text has the same number of placeholders, so this loop overwrites every value left by
// an earlier use of the kept statement. SQLite refuses to bind while a statement is being stepped;
// the reset in collect_rows leaves it ready for the next call.
Result<db::Statement*> StatementBuilder::prepare_recent(db::Connection& conn) const {
  VF_TRY(db::Statement * st, conn.recent(sql_));
  int index = 0;
  for (const auto& v : values_) {
    ++index;
    if (const auto* s = std::get_if<std::string>(&v)) st->bind(index, std::string_view(*s));
    else st->bind(index, std::get<std::int64_t>(v));
  }
  return st;
}

namespace {
// Begins with AND, so the statement must already have a condition. `column` goes into the text as
// it is and must be a fixed name; only the pattern is bound. The C++ literal yields a single
// backslash, the escape character used by like_pattern_of.
void push_like(StatementBuilder& b, std::string_view column, const ChatHistorySearchTerm& term) {
  b.push(" AND ").push(column).push(" COLLATE NOCASE LIKE ").bind(term.like_pattern).push(" ESCAPE '\\'");
}
}  // namespace

void push_content_like_clause(StatementBuilder& b, const ChatHistorySearchTerm& term) {
  push_like(b, "docs.content_text", term);
}

void push_title_like_clause(StatementBuilder& b, const ChatHistorySearchTerm& term) {
  push_like(b, "conversations.title", term);
}

// Expects a statement with a condition already in place and with the names `docs`, `conversations`
// and `sessions` in scope. Filters that were not given add no text. A row whose session kind is
// NULL does not pass a session kind filter.
void push_search_filters(StatementBuilder& b, const ChatHistorySearchPlan& plan) {
  // `head` ends with the opening parenthesis, and the matching one is added after the values.
  auto list = [&b](std::string_view head, const std::vector<std::string>& values) {
    if (values.empty()) return;
    b.push(head).bind_list(values).push(")");
  };
  auto value = [&b](std::string_view head, const std::optional<std::string>& v) {
    if (v) b.push(head).bind(*v);
  };
  list(" AND docs.conversation_id IN (", plan.conversation_ids);
  list(" AND docs.role IN (", plan.roles);
  list(" AND docs.source_kind IN (", plan.source_kinds);
  // Dates are bound as text and both bounds are inclusive. Text compares from left to right, so a
  // bound has to be written in the stored format to select by time.
  value(" AND docs.message_created_at >= ", plan.created_after);
  value(" AND docs.message_created_at <= ", plan.created_before);
  value(" AND conversations.updated_at >= ", plan.updated_after);
  value(" AND conversations.updated_at <= ", plan.updated_before);
  if (plan.pinned_only) b.push(" AND conversations.pinned_at IS NOT NULL");
  value(" AND conversations.workspace_path = ", plan.workspace_path);
  value(" AND conversations.folder_id = ", plan.folder_id);
  value(" AND conversations.bot_id = ", plan.bot_id);
  list(" AND sessions.kind IN (", plan.session_kinds);
}

// Refers to `conversations.id` of the enclosing statement, so it can be used only where that name
// is in scope. The json_valid test stands before json_extract, which raises an error on malformed
// JSON.
const std::string_view kPulseRefreshExists =
    "\n    EXISTS (\n"
    "      SELECT 1\n"
    "      FROM scheduled_job_dispatches AS pulse_dispatches\n"
    "      WHERE pulse_dispatches.resource_kind = 'pulse'\n"
    "        AND pulse_dispatches.resource_id = 'refresh'\n"
    "        AND pulse_dispatches.result_json IS NOT NULL\n"
    "        AND json_valid(pulse_dispatches.result_json)\n"
    "        AND json_extract(pulse_dispatches.result_json, '$.conversation_id') = conversations.id\n"
    "    )";

void push_pulse_refresh_clause(StatementBuilder& b) { b.push(" AND NOT ").push(kPulseRefreshExists); }

Result<std::string> read_text_column(const db::Statement& row, std::string_view name) {
  VF_TRY(int col, column_of(row, name));
  // The type is read before the value because SQLite would convert on reading: an INTEGER 5 would
  // come back as the text "5" instead of being reported as a mismatch.
  const auto t = row.column_type(col);
  if (t == db::ValueType::Null) return std::unexpected(column_error(name, "unexpected null value"));
  if (t != db::ValueType::Text)
    return std::unexpected(column_error(name, fmt::format("mismatched types; expected TEXT, found {}", type_name(t))));
  return row.column_string(col);
}

// Only NULL counts as absent. An empty text stays a present value, and a number or a missing
// column still fails.
Result<std::optional<std::string>> read_optional_text_column(const db::Statement& row, std::string_view name) {
  VF_TRY(int col, column_of(row, name));
  if (row.column_type(col) == db::ValueType::Null) return std::optional<std::string>();
  VF_TRY(std::string s, read_text_column(row, name));
  return std::optional<std::string>(std::move(s));
}

// Strict about the storage type: a REAL 3.0 is refused, not rounded.
Result<std::int64_t> read_integer_column(const db::Statement& row, std::string_view name) {
  VF_TRY(int col, column_of(row, name));
  const auto t = row.column_type(col);
  if (t == db::ValueType::Null) return std::unexpected(column_error(name, "unexpected null value"));
  if (t != db::ValueType::Integer)
    return std::unexpected(
        column_error(name, fmt::format("mismatched types; expected INTEGER, found {}", type_name(t))));
  return row.column_int64(col);
}

Result<double> read_rank_column(const db::Statement& row) {
  VF_TRY(int col, column_of(row, "rank"));
  const auto t = row.column_type(col);
  if (t == db::ValueType::Null) return std::unexpected(column_error("rank", "unexpected null value"));
  // A statement that selects a whole-number constant as its rank yields INTEGER, which converts to
  // double without trouble.
  if (t != db::ValueType::Float && t != db::ValueType::Integer)
    return std::unexpected(
        column_error("rank", fmt::format("mismatched types; expected REAL, found {}", type_name(t))));
  return row.column_double(col);
}

// Every search statement must select all the names read here, under these aliases, even where the
// value is NULL.
Result<SearchHitRow> decode_search_hit_row(const db::Statement& row) {
  SearchHitRow r;
  VF_TRY_ASSIGN(r.conversationId, read_text_column(row, "conversation_id"));
  VF_TRY_ASSIGN(r.conversationTitle, read_optional_text_column(row, "conversation_title"));
  VF_TRY_ASSIGN(r.conversationUpdatedAt, read_text_column(row, "conversation_updated_at"));
  VF_TRY_ASSIGN(r.workspacePath, read_optional_text_column(row, "workspace_path"));
  VF_TRY_ASSIGN(r.folderId, read_optional_text_column(row, "folder_id"));
  VF_TRY_ASSIGN(r.botId, read_optional_text_column(row, "bot_id"));
  VF_TRY_ASSIGN(r.sessionKind, read_optional_text_column(row, "session_kind"));
  VF_TRY_ASSIGN(r.pinnedAt, read_optional_text_column(row, "pinned_at"));
  VF_TRY_ASSIGN(r.messageId, read_text_column(row, "message_id"));
  VF_TRY_ASSIGN(r.role, read_text_column(row, "role"));
  VF_TRY_ASSIGN(r.sourceKind, read_text_column(row, "source_kind"));
  VF_TRY_ASSIGN(r.snippet, read_optional_text_column(row, "snippet"));
  VF_TRY_ASSIGN(r.content, read_text_column(row, "content_text"));
  VF_TRY_ASSIGN(r.messageSequence, read_integer_column(row, "message_sequence"));
  VF_TRY_ASSIGN(r.messageCreatedAt, read_text_column(row, "message_created_at"));
  VF_TRY_ASSIGN(r.rank, read_rank_column(row));
  VF_TRY(std::string kind, read_text_column(row, "match_kind"));
  // An unknown text is no error and becomes wildcard, whereas a NULL has already failed in the
  // line above.
  r.matchKind = match_kind_from_text(kind);
  return r;
}

Result<SearchMessageRow> decode_search_message_row(const db::Statement& row) {
  SearchMessageRow r;
  VF_TRY_ASSIGN(r.messageId, read_text_column(row, "message_id"));
  VF_TRY_ASSIGN(r.role, read_text_column(row, "role"));
  VF_TRY_ASSIGN(r.sourceKind, read_text_column(row, "source_kind"));
  VF_TRY_ASSIGN(r.content, read_text_column(row, "content_text"));
  VF_TRY_ASSIGN(r.messageSequence, read_integer_column(row, "message_sequence"));
  VF_TRY_ASSIGN(r.messageCreatedAt, read_text_column(row, "message_created_at"));
  return r;
}

}  // namespace vf::chat_history
