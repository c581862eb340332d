/*
 * Turns JSON parameters into SQLite bindings and result rows into JSON, and runs scripts of one or
 * more SQL statements. Both entry points, select_json_rows and execute_json_statement, get a
 * PreparedScript and walk it with for_each_statement, which compiles a statement only once the
 * ones before it have run. One position counter is shared by the statements of a call, so bare
 * placeholders keep consuming values across statement borders. StatementCache keeps scripts by
 * their text, most recently used first, and each script is reset after a run so that it can be
 * used again.
 */
#include "db/internal/sql_values.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

namespace vf::db {

namespace {

constexpr std::string_view kInvalidData = "encountered unexpected or invalid data: ";

// An empty string is not a number here, so the caller can parse what passes without checking for
// missing digits.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Arrays, objects and other types without a case of their own are stored as compact JSON text. The
// temporaries passed here may die at once, because Statement::bind has SQLite copy the text.
void bind_value(Statement& st, int index, const json::Json& v) {
  switch (v.type()) {
    case json::Json::value_t::null:
    case json::Json::value_t::discarded: st.bind(index, std::nullopt); break;
    case json::Json::value_t::boolean: st.bind(index, std::int64_t{v.get<bool>() ? 1 : 0}); break;
    case json::Json::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      // SQLite integers are signed 64-bit. 9223372036854775807 still binds as an integer, while
      // 9223372036854775808 is bound as its decimal text, which keeps every digit.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        st.bind(index, static_cast<std::int64_t>(u));
      else st.bind(index, std::string_view(fmt::format("{}", u)));
      break;
    }
    case json::Json::value_t::number_integer: st.bind(index, v.get<std::int64_t>()); break;
    case json::Json::value_t::number_float: st.bind(index, v.get<double>()); break;
    case json::Json::value_t::string: st.bind(index, std::string_view(v.get_ref<const std::string&>())); break;
    default: st.bind(index, std::string_view(json::dump_compact(v))); break;
  }
}

// Where the first invalid UTF-8 sequence starts, with its length (0 when the text ends inside it).
std::optional<std::pair<std::size_t, std::size_t>> utf8_error(std::string_view s) {
  // Unsigned bytes are needed: with a signed char, bytes from 0x80 up would be negative and fail
  // the range comparisons below.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    // The bounds for the second byte are narrowed for some lead bytes: E0 and F0 to refuse
    // overlong forms, ED to refuse surrogates, F4 to refuse code points above U+10FFFF. A byte
    // that cannot lead a sequence, such as 80 or C0, is reported with length 1.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b == 0xE0) len = 3, lo = 0xA0;
    else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) len = 3;
    else if (b == 0xED) len = 3, hi = 0x9F;
    else if (b == 0xF0) len = 4, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) len = 4;
    else if (b == 0xF4) len = 4, hi = 0x8F;
    else return std::pair{i, std::size_t{1}};
    for (std::size_t k = 1; k < len; ++k) {
      // For the bytes 61 E2 82 the sequence starts at 1 and needs three bytes, but index 3 is past
      // the end, so the result is {1, 0}. For 61 E2 28 the byte 28 fails at k = 1, giving {1, 1}.
      if (i + k >= n) return std::pair{i, std::size_t{0}};
      const unsigned char c = p[i + k];
      const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) return std::pair{i, k};
    }
    i += len;
  }
  return std::nullopt;
}

}  // namespace

// Binds what it can and leaves the remaining parameters unbound, which SQLite reads as NULL; too
// few values are no error. `position` belongs to the caller and advances only for nameless
// parameters: with three values, a first statement with two `?` takes values 0 and 1, and a `?` in
// the next one takes value 2. Numbered parameters index the whole list in each statement, so `$1`
// is value 0 everywhere.
Status bind_json_values(Statement& st, const json::Json& values, std::size_t& position) {
  const std::size_t count = values.is_array() ? values.size() : 0;
  const int params = st.parameter_count();
  for (int i = 1; i <= params; ++i) {
    const auto name = st.parameter_name(i);
    std::size_t wanted = 0;
    if (name.empty()) {
      wanted = position++;
    } else if ((name[0] == '?' || name[0] == '$') && all_digits(name.substr(1))) {
      std::uint64_t number = 0;
      const auto digits = name.substr(1);
      const auto [_, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
      // The text is known to be all digits, so the only possible failure is a number too large for
      // 64 bits.
      if (ec != std::errc()) break;  // beyond any value
      // Without this check, `number - 1` would wrap around to the largest value and the parameter
      // would pass for one without a value.
      if (number == 0) return failf("{}parameter numbers start at 1, found {}", kInvalidData, name);
      wanted = static_cast<std::size_t>(number - 1);
    } else if (name[0] == '$') {
      return failf("{}parameters with non-integer names are not currently supported: {}", kInvalidData, name.substr(1));
    } else {
      return failf("{}unsupported SQL parameter format: {}", kInvalidData, name);
    }
    if (wanted >= count) break;
    bind_value(st, i, values[wanted]);
  }
  return {};
}

// The map yields the columns sorted by name, not in select order. For `SELECT 1 AS b, 2 AS a, 3 AS
// b` the shape is {1, "a"}, {2, "b"}.
RowShape row_shape(const Statement& st) {
  std::map<std::string, int> last;  // a repeated name keeps its later column
  for (int c = 0; c < st.column_count(); ++c) last[std::string(st.column_name(c))] = c;
  RowShape shape;
  for (auto& [name, col] : last) shape.push_back({col, name});
  return shape;
}

namespace {

// JSON has no notation for infinities or NaN, so such a value fails the row instead of being
// written as something else.
Status check_float(double d) {
  if (std::isfinite(d)) return {};
  return failf("Cannot encode non-finite SQLite float value: {}", std::isnan(d) ? "NaN" : d > 0 ? "inf" : "-inf");
}

// SQLite does not verify that stored text is valid UTF-8, so it is checked before it goes into
// JSON. The column in the message counts from 0, in select order.
Status check_text(std::string_view text, int col) {
  auto bad = utf8_error(text);
  if (!bad) return {};
  const auto reason = bad->second == 0
                          ? fmt::format("incomplete utf-8 byte sequence from index {}", bad->first)
                          : fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad->second, bad->first);
  return failf("Failed to decode SQLite text column: error occurred while decoding column {}: {}", col, reason);
}

// The keys of a row object as JSON text, rendered once per statement: `{"a":`, then `,"b":`, ...
using RowKeysText = std::vector<std::pair<int, std::string>>;

// The opening brace is part of the first key and the comma part of each later one, so
// append_row_text needs no separator logic. That is also why it treats a row without keys
// separately.
RowKeysText row_keys_text(const Statement& st) {
  RowKeysText keys;
  for (auto& [col, name] : row_shape(st)) {
    std::string key(keys.empty() ? "{" : ",");
    json::append_quoted(key, name);
    key += ':';
    keys.emplace_back(col, std::move(key));
  }
  return keys;
}

template <class T>
void append_integer(std::string& out, T value) {
  // The longest 64-bit value takes 20 characters, sign included, so the conversion cannot run out
  // of room and its error code needs no check.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

// Appends the current row as compact object text; the same bytes the text writer gives.
Status append_row_text(const Statement& st, const RowKeysText& keys, std::string& out) {
  // With no key there is nothing to bring the opening brace, so the empty object is written whole.
  if (keys.empty()) {
    out += "{}";
    return {};
  }
  for (const auto& [c, key] : keys) {
    out += key;
    switch (st.column_type(c)) {
      case ValueType::Null: out += "null"; break;
      case ValueType::Integer: append_integer(out, st.column_int64(c)); break;
      case ValueType::Float: {
        const double d = st.column_double(c);
        // A failure here or in the text check leaves a half-written object in `out`; the caller
        // must then discard the text.
        VF_TRY_VOID(check_float(d));
        json::append_double(out, d);
        break;
      }
      case ValueType::Text: {
        const auto text = st.column_text(c);
        VF_TRY_VOID(check_text(text, c));
        json::append_quoted(out, text);
        break;
      }
      case ValueType::Blob: {
        out += '[';
        bool first = true;
        // A blob becomes an array of byte values: x'01FF' gives [1,255].
        for (auto b : st.column_blob(c)) {
          if (!first) out += ',';
          first = false;
          append_integer(out, static_cast<unsigned>(b));
        }
        out += ']';
        break;
      }
    }
  }
  out += '}';
  return {};
}

}  // namespace

// The statement must stand on a row. On an error the object, begun but not ended, stays open in
// the writer, so the output must be abandoned.
Status write_row_object(const Statement& st, const RowShape& shape, json::Writer& out) {
  out.begin_object();
  for (const auto& [c, name] : shape) {
    out.key(name);
    switch (st.column_type(c)) {
      case ValueType::Null: out.null(); break;
      case ValueType::Integer: out.int64(st.column_int64(c)); break;
      case ValueType::Float: {
        const double d = st.column_double(c);
        VF_TRY_VOID(check_float(d));
        out.number(d);
        break;
      }
      case ValueType::Text: {
        const auto text = st.column_text(c);
        VF_TRY_VOID(check_text(text, c));
        out.string(text);
        break;
      }
      case ValueType::Blob: {
        out.begin_array();
        for (auto b : st.column_blob(c)) out.uint64(b);
        out.end_array();
        break;
      }
    }
  }
  out.end_object();
  return {};
}

Result<json::Json> row_to_json_object(const Statement& st) {
  json::OrderedJson row;
  auto writer = json::make_ordered_writer(row);
  VF_TRY_VOID(write_row_object(st, row_shape(st), *writer));
  return json::Json(row);
}

// Compiles just far enough to reach statement i and returns nullptr when the script has fewer. In
// `SELECT 1; SELECT 2`, at(0) consumes 9 characters and at(1) the other 9. If preparing fails,
// `consumed_` is unchanged, so the statements already compiled remain and a later call tries the
// same text again.
Result<Statement*> PreparedScript::at(Connection& conn, std::size_t i) {
  while (i >= statements_.size()) {
    if (complete_) return nullptr;
    std::string_view rest = std::string_view(sql_).substr(consumed_);
    std::string_view tail;
    VF_TRY(Statement st, conn.prepare(rest, &tail));
    consumed_ += rest.size() - tail.size();
    // A tail as long as the input means that nothing was consumed; without this test the loop
    // would never end.
    if (tail.empty() || tail.size() == rest.size()) complete_ = true;
    // Blank text or a lone comment prepares to an empty statement, which is skipped and takes no
    // index.
    if (st) statements_.push_back(std::move(st));
  }
  return &statements_[i];
}

void PreparedScript::reset() {
  for (auto& st : statements_) {
    st.reset();
    st.clear_bindings();
  }
}

PreparedScript& StatementCache::get(std::string_view sql) {
  if (auto it = index_.find(sql); it != index_.end()) {
    // Splicing moves the list node without invalidating iterators, so the one held in `index_`
    // stays right.
    entries_.splice(entries_.begin(), entries_, it->second);
    return it->second->second;
  }
  // A capacity of 0 means no limit. The index entry goes first, because its key is read from the
  // list entry that pop_back destroys. Eviction also ends the life of a reference returned earlier
  // for that script.
  if (capacity_ > 0 && entries_.size() >= capacity_) {
    index_.erase(entries_.back().first);
    entries_.pop_back();
  }
  entries_.emplace_front(std::string(sql), PreparedScript(std::string(sql)));
  index_.emplace(entries_.front().first, entries_.begin());
  return entries_.front().second;
}

json::OrderedJson to_json(const ExecuteResult& result) {
  json::OrderedJson j;
  j["rowsAffected"] = result.rows_affected;
  j["lastInsertId"] = result.last_insert_id ? json::OrderedJson(*result.last_insert_id) : json::OrderedJson(nullptr);
  return j;
}

namespace {

bool has_values(const json::Json& values) { return values.is_array() && !values.empty(); }

// Rows changed by the statement that just finished. SQLite's change count keeps the value of
// the last INSERT, UPDATE or DELETE, so a statement that changed nothing must not repeat it.
std::uint64_t changed_by_last(const Connection& conn, std::int64_t total_before) {
  // After an UPDATE of 3 rows, a CREATE TABLE leaves changes() at 3 but does not move the total,
  // so it counts as 0.
  return conn.total_changes() == total_before ? 0 : static_cast<std::uint64_t>(conn.changes());
}

// Runs `each` on every statement of the script in order, stopping at the first failure; the
// statements are reset afterwards.
template <class F>
Status for_each_statement(Connection& conn, PreparedScript& script, F&& each) {
  Status outcome;
  for (std::size_t i = 0;; ++i) {
    auto st = script.at(conn, i);
    if (!st) {
      outcome = fail(st.error());
      break;
    }
    if (*st == nullptr) break;
    if (outcome = each(**st); !outcome) break;
  }
  // This runs after failures too, so no statement stays open in mid-result and no old binding
  // reaches the next use of a cached script.
  script.reset();
  return outcome;
}

}  // namespace

Result<std::string> select_json_rows(Connection& conn, StatementCache& cache, std::string_view sql,
                                     const json::Json& values) {
  std::string text = "[";
  bool first_row = true;
  std::optional<std::string> conversion_error;  // reported once every statement has run
  std::size_t position = 0;
  auto outcome = for_each_statement(conn, cache.get(sql), [&](Statement& st) -> Status {
    VF_TRY_VOID(bind_json_values(st, values, position));
    std::optional<RowKeysText> keys;
    for (;;) {
      VF_TRY(bool row, st.step());
      if (!row) return {};
      // Stepping goes on after a row that cannot be converted, so that this statement and the
      // later ones still take full effect.
      if (conversion_error) continue;
      // The names are read after the first step, since SQLite may recompile a statement there when
      // the schema has changed.
      if (!keys) keys = row_keys_text(st);
      if (!first_row) text += ',';
      first_row = false;
      if (auto written = append_row_text(st, *keys, text); !written) conversion_error = written.error();
    }
  });
  if (!outcome) return failf("Failed to select SQLite rows: {}", outcome.error());
  if (conversion_error) return fail(*conversion_error);
  text += ']';
  return text;
}

Result<ExecuteResult> execute_json_statement(Connection& conn, StatementCache& cache, std::string_view sql,
                                             const json::Json& values) {
  // Declared out here so that an uncached script outlives the reference to it. Only calls with
  // values go through the cache; other scripts are compiled for this one run.
  std::optional<PreparedScript> once;
  const bool bound = has_values(values);
  PreparedScript& script = bound ? cache.get(sql) : once.emplace(std::string(sql));
  ExecuteResult result;
  std::size_t position = 0;
  auto outcome = for_each_statement(conn, script, [&](Statement& st) -> Status {
    if (bound) VF_TRY_VOID(bind_json_values(st, values, position));
    const auto before = conn.total_changes();
    VF_TRY_VOID(st.run());
    result.rows_affected += changed_by_last(conn, before);
    return {};
  });
  if (!outcome) return failf("Failed to execute SQLite statement: {}", outcome.error());
  // This is the connection's latest insert, so a script that inserts nothing reports the id of an
  // earlier one.
  result.last_insert_id = conn.last_insert_rowid();
  return result;
}

}  // namespace vf::db
