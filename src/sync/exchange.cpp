/*
 * Moves sync data between the local SQLite database and the form that is exchanged. Outwards,
 * changes are read from sync_change_queue, or a snapshot of the synchronised tables is taken in
 * one read transaction, as structures or directly as JSON text. Inwards, a manifest is applied in
 * one write transaction that also updates sync_row_state, the queue and the pull cursor, with the
 * capture_suspended flag set meanwhile. A record is named by its table, a bar and its key as JSON
 * text, and this name links the queue, the row state and the manifest.
 */
#include "sync/internal/exchange.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/text.hpp"

namespace vf::sync {

using db::Connection;
using db::quote_identifier;
using db::Statement;
using db::SyncTableSchema;
using db::ValueType;

namespace {

// UTC text of fixed width with milliseconds, so comparing two of these as text compares their
// times.
constexpr std::string_view kNowQuery = "SELECT strftime('%Y-%m-%dT%H:%M:%fZ', 'now') AS changed_at";

// The type is checked first because SQLite would otherwise convert the value: an integer 5 would
// come back as "5". Here it gives no value.
std::optional<std::string> text_column(const Statement& st, int col) {
  if (st.column_type(col) != ValueType::Text) return std::nullopt;
  return st.column_string(col);
}

std::int64_t int_column_or_zero(const Statement& st, int col) {
  return st.column_type(col) == ValueType::Integer ? st.column_int64(col) : 0;
}

// "not text" reasons for a column that is NULL or not text.
std::string decode_reason(const Statement& st, int col) {
  // The reason is taken from the current row, so it must be asked for before the statement steps
  // on.
  return st.column_type(col) == ValueType::Null ? std::string("unexpected null; try decoding as an `Option`")
                                                : fmt::format("mismatched types; column {} is not TEXT", col);
}

void append_key_condition(SqlBuilder& sql, const SyncTableSchema& t, const Json& pk) {
  for (std::size_t i = 0; i < t.primary_key_columns.size(); ++i) {
    // The conditions follow the schema's column order, whatever the order of the members in pk, so
    // keys of one table tend to give the same SQL text and can share a prepared statement.
    const auto& column = t.primary_key_columns[i];
    if (i) sql << " AND ";
    sql << quote_identifier(column) << " = ";
    const auto it = pk.find(column);
    sql.bind(it == pk.end() ? nullptr : &*it);
  }
}

std::int64_t at_least_zero(std::int64_t v) { return std::max<std::int64_t>(v, 0); }

}  // namespace

// ---------------------------------------------------------------- export

Result<std::vector<SyncRecordChangePayload>> get_queued_changes(Connection& conn, std::int64_t limit) {
  // Works in two passes: the queue is read to the end into entries, and then each entry is
  // decoded, which may query the same connection for the record's current row.
  VF_TRY(const auto tables, db::load_sync_table_schemas(conn));
  std::unordered_map<std::string, const SyncTableSchema*> by_name;
  for (const auto& t : tables) by_name.emplace(t.name, &t);

  // The values keep their column types beside them, so that a wrong column is reported when its
  // entry is decoded, with the record key in the message. An entry for an unknown table is passed
  // over before its other columns are judged.
  struct Entry {
    std::optional<std::string> record_key, table, pk, op, changed_at, row;
    std::int64_t row_version = 0;
    ValueType key_type{}, table_type{}, pk_type{}, op_type{}, changed_type{};
  };
  std::vector<Entry> entries;
  {
    auto st = conn.prepare(
        "SELECT record_key, table_name, pk_json, op, row_version, changed_at, row_json\n"
        "FROM sync_change_queue\nORDER BY changed_at ASC, table_name ASC\nLIMIT ?1");
    if (!st) return failf("Failed to load queued sync changes: {}", st.error());
    // SQLite takes a negative LIMIT as no limit, so -1 would return the whole queue; clamped to 0
    // it returns nothing.
    st->bind(1, at_least_zero(limit));
    for (;;) {
      auto row = st->step();
      if (!row) return failf("Failed to load queued sync changes: {}", row.error());
      if (!*row) break;
      Entry e;
      e.record_key = text_column(*st, 0);
      e.table = text_column(*st, 1);
      e.pk = text_column(*st, 2);
      e.op = text_column(*st, 3);
      e.row_version = int_column_or_zero(*st, 4);
      e.changed_at = text_column(*st, 5);
      e.row = text_column(*st, 6);
      e.key_type = st->column_type(0);
      e.table_type = st->column_type(1);
      e.pk_type = st->column_type(2);
      e.op_type = st->column_type(3);
      e.changed_type = st->column_type(5);
      entries.push_back(std::move(e));
    }
  }
  const auto reason = [](ValueType t) {
    return t == ValueType::Null ? std::string("unexpected null") : std::string("value is not TEXT");
  };

  std::vector<SyncRecordChangePayload> out;
  out.reserve(entries.size());
  for (auto& e : entries) {
    if (!e.record_key) return failf("Missing queued record key: {}", reason(e.key_type));
    const auto& key = *e.record_key;
    if (!e.table) return failf("Missing queued table name for {}: {}", key, reason(e.table_type));
    const auto found = by_name.find(*e.table);
    // An entry whose table is not among the loaded schemas is skipped without an error and stays
    // in the queue. It has already counted towards the limit, so a result shorter than the limit
    // does not prove that the queue is exhausted.
    if (found == by_name.end()) continue;
    const auto& schema = *found->second;
    if (!e.pk) return failf("Missing queued primary key for {}: {}", key, reason(e.pk_type));
    VF_TRY(auto pk, parse_json_object_text(*e.pk, fmt::format("primary key for {}", key)));
    if (!e.op) return failf("Missing queued operation for {}: {}", key, reason(e.op_type));
    SyncChangeOperation op;
    if (*e.op == "upsert") {
      op = SyncChangeOperation::upsert;
    } else if (*e.op == "delete") {
      op = SyncChangeOperation::remove;
    } else {
      return failf("Queued sync row {} has unsupported operation '{}'.", key, *e.op);
    }
    if (!e.changed_at) return failf("Missing queued changed_at for {}: {}", key, reason(e.changed_type));

    std::optional<Json> row;
    if (op == SyncChangeOperation::upsert) {
      // A row stored with the queue entry is sent in preference to the table's current row. A
      // delete carries no row at all.
      if (e.row) {
        VF_TRY(auto parsed, parse_json_object_text(*e.row, fmt::format("queued row for {}", key)));
        row = portable_row_json(schema.name, std::move(parsed));
      } else {
        SqlBuilder sql;
        sql << "SELECT " << row_json_expression(schema.columns) << " AS row_json FROM " << quote_identifier(schema.name)
            << " WHERE ";
        append_key_condition(sql, schema, pk);
        sql << " LIMIT 1";
        auto st = conn.prepare(sql.sql());
        if (!st) return failf("Failed to load current sync row from {}: {}", schema.name, st.error());
        sql.bind_all(*st);
        auto has = st->step();
        if (!has) return failf("Failed to load current sync row from {}: {}", schema.name, has.error());
        // The record has gone since it was queued, so the upsert has nothing to send and is left
        // out.
        if (!*has) continue;
        auto text = text_column(*st, 0);
        if (!text) return failf("Failed to decode current sync row for {}: {}", schema.name, decode_reason(*st, 0));
        VF_TRY(auto parsed, parse_json_object_text(*text, fmt::format("current row for {}", schema.name)));
        row = portable_row_json(schema.name, parsed);
      }
    }
    out.push_back(SyncRecordChangePayload{.record_key = key,
                                          .table = schema.name,
                                          .pk = std::move(pk),
                                          .op = op,
                                          .row_version = e.row_version,
                                          .changed_at = std::move(*e.changed_at),
                                          .row = std::move(row)});
  }
  return out;
}

namespace {

// One read transaction over every synchronised table: `visit(table, statement, now)` steps the
// table's rows; the transaction ends with COMMIT, or ROLLBACK when a visit fails.
template <class Visit>
Status read_snapshot(Connection& conn, const std::vector<SyncTableSchema>& tables, bool streaming, Visit visit) {
  // One transaction makes the SELECTs on the different tables see the same state of the database,
  // though other connections may write meanwhile.
  if (auto r = conn.exec("BEGIN"); !r) return failf("Failed to begin sync snapshot transaction: {}", r.error());
  // The reading is wrapped in a lambda so that its statements are gone before COMMIT or ROLLBACK
  // runs, and so that an early return still reaches the rollback.
  auto read = [&]() -> Status {
    std::string now;
    {
      // The time is read once, so the records of one snapshot carry the same changed_at.
      auto st = conn.prepare(kNowQuery);
      if (!st) return failf("Failed to compute snapshot timestamp: {}", st.error());
      auto row = st->step();
      if (!row) return failf("Failed to compute snapshot timestamp: {}", row.error());
      if (!*row || st->column_type(0) != ValueType::Text)
        return failf("Failed to decode snapshot timestamp: {}", "unexpected null");
      now = st->column_string(0);
    }
    for (const auto& t : tables) {
      std::string order;
      // Ordering by key makes the output repeatable for the same rows. A table needs at least one
      // key column, or ORDER BY would stand with nothing after it.
      for (const auto& k : t.primary_key_columns) order += (order.empty() ? "" : ", ") + quote_identifier(k);
      std::string sql;
      if (streaming) {
        // The key as SQLite writes it names the record (in column order) and is the record's key
        // object (by name, the parsed form's order); the row's portable columns follow by name.
        auto sorted = [](std::vector<std::string> columns) {
          std::sort(columns.begin(), columns.end());
          return columns;
        };
        // The data columns start at index 2, after pk_json and pk_sorted, and
        // collect_snapshot_text counts on this.
        std::string columns;
        for (const auto& c : sorted(db::portable_columns(t.name, t.columns))) columns += ", " + quote_identifier(c);
        // A one-column key comes as its value (the key's text is written here, or by SQLite when
        // the value is not plain); a longer key as SQLite's texts.
        sql = fmt::format(
            "SELECT {} AS pk_json, {} AS pk_sorted{} FROM {} ORDER BY {}",
            t.primary_key_columns.size() == 1 ? quote_identifier(t.primary_key_columns[0])
                                              : row_json_expression(t.primary_key_columns),
            t.primary_key_columns.size() < 2 ? std::string("NULL") : row_json_expression(sorted(t.primary_key_columns)),
            columns, quote_identifier(t.name), order);
      } else {
        sql = fmt::format("SELECT {} AS pk_json, {} AS row_json FROM {} ORDER BY {}",
                          row_json_expression(t.primary_key_columns), row_json_expression(t.columns),
                          quote_identifier(t.name), order);
      }
      auto st = conn.prepare(sql);
      if (!st) return failf("Failed to collect snapshot rows for {}: {}", t.name, st.error());
      VF_TRY_VOID(visit(t, *st, now));
    }
    return {};
  };
  if (auto done = read(); !done) {
    (void)conn.exec("ROLLBACK");  // the error that led here is the one reported
    return done;
  }
  if (auto r = conn.exec("COMMIT"); !r) return failf("Failed to commit sync snapshot transaction: {}", r.error());
  return {};
}

// Valid UTF-8, with plain ASCII (the common case) checked eight bytes at a time.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    // The mask tests the top bit of eight bytes at once, and memcpy avoids an unaligned read. From
    // the first word with such a bit the rest goes to the full check; i then stands on a character
    // boundary, because the bytes before it are ASCII. A text of 20 ASCII bytes takes two words
    // and then four single bytes.
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080ull) return text::is_valid_utf8(s.substr(i));
  }
  for (; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return text::is_valid_utf8(s.substr(i));
  return true;
}

Result<Json> parse_snapshot_object(std::string_view text, std::string_view what, const std::string& table) {
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::exception& e) {
    return failf("Failed to parse snapshot {} for {}: {}", what, table, e.what());
  }
  if (!doc.is_object()) return failf("Failed to parse snapshot {} for {}: {}", what, table, "not an object");
  return doc;
}

}  // namespace

// The structured form of the snapshot. collect_snapshot_text writes its records as text instead,
// without building a JSON value for the usual row.
Result<std::vector<SyncRecordChangePayload>> collect_snapshot(Connection& conn) {
  VF_TRY(const auto tables, db::load_sync_table_schemas(conn));
  std::vector<SyncRecordChangePayload> out;
  VF_TRY_VOID(read_snapshot(
      conn, tables, false, [&](const SyncTableSchema& t, Statement& st, const std::string& now) -> Status {
        // All rows are fetched before any is decoded, as one read of the table.
        std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> rows;
        // The reasons are noted row by row, since they cannot be asked for once the statement has
        // moved on.
        std::vector<std::pair<std::string, std::string>> reasons;
        for (;;) {
          auto row = st.step();
          if (!row) return failf("Failed to collect snapshot rows for {}: {}", t.name, row.error());
          if (!*row) break;
          rows.emplace_back(text_column(st, 0), text_column(st, 1));
          reasons.emplace_back(decode_reason(st, 0), decode_reason(st, 1));
        }
        for (std::size_t i = 0; i < rows.size(); ++i) {
          auto& [pk_text, row_text] = rows[i];
          if (!pk_text) return failf("Failed to decode snapshot primary key for {}: {}", t.name, reasons[i].first);
          if (!row_text) return failf("Failed to decode snapshot row for {}: {}", t.name, reasons[i].second);
          VF_TRY(auto pk, parse_snapshot_object(*pk_text, "primary key", t.name));
          VF_TRY(auto row, parse_snapshot_object(*row_text, "row", t.name));
          // A snapshot record counts as an upsert of version 1, whatever version sync_row_state
          // holds for it.
          out.push_back(SyncRecordChangePayload{.record_key = t.name + "|" + *pk_text,
                                                .table = t.name,
                                                .pk = std::move(pk),
                                                .op = SyncChangeOperation::upsert,
                                                .row_version = 1,
                                                .changed_at = now,
                                                .row = portable_row_json(t.name, std::move(row))});
        }
        return {};
      }));
  return out;
}

namespace {

// Appends one column value as the parsed form writes it: SQLite's json_object spelling of the
// value, parsed and written again. False when the value cannot be written that way here (a blob,
// or text that is not UTF-8); the caller then takes the parsed form.
bool append_column_json(std::string& out, const Statement& st, int col) {
  // One call through the connection's lock per column; the value's own readers take none.
  sqlite3_value* v = sqlite3_column_value(st.handle(), col);
  switch (static_cast<ValueType>(sqlite3_value_type(v))) {
    case ValueType::Null: out += "null"; return true;
    case ValueType::Integer: {
      // A 64-bit integer needs at most 20 characters, as in -9223372036854775808, so to_chars
      // cannot run out of room here.
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(sqlite3_value_int64(v)));
      out.append(buf, r.ptr);
      return true;
    }
    case ValueType::Float: {
      // json_object writes 15 significant digits; the parsed form writes that number's shortest text.
      const double d = sqlite3_value_double(v);
      if (!std::isfinite(d)) return false;
      char buf[40];
      // A stored 0.30000000000000004 prints with 15 digits as 0.3 and is read back as 0.3, which
      // is the number that gets written.
      std::snprintf(buf, sizeof buf, "%.15g", d);
      json::append_double(out, std::strtod(buf, nullptr));
      return true;
    }
    case ValueType::Text: {
      // sqlite3_value_text is called before sqlite3_value_bytes because the first may convert the
      // value and so change its length.
      const auto* bytes = sqlite3_value_text(v);
      const std::string_view text(reinterpret_cast<const char*>(bytes),
                                  static_cast<std::size_t>(sqlite3_value_bytes(v)));
      if (!valid_utf8(text)) return false;
      json::append_quoted(out, text);
      return true;
    }
    case ValueType::Blob: return false;
  }
  return false;
}

}  // namespace

namespace {

// Printable ASCII without '"' and '\\': text that json_object writes between quotes unchanged.
bool plain_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
}

// The record key's object of a one-column key, {"name":value}, exactly as SQLite's json_object
// writes it: here for an integer or plain text (and a plain name), by SQLite for anything else.
Result<std::string_view> single_key_text(const Statement& st, std::string& buf, std::string_view name) {
  // The returned view points into buf and holds only until the next call with the same buf.
  sqlite3_value* v = sqlite3_column_value(st.handle(), 0);
  const auto type = static_cast<ValueType>(sqlite3_value_type(v));
  // For a column id, the integer 42 gives {"id":42} and the text a-1 gives {"id":"a-1"}. A text
  // with a quote, a control character or a non-ASCII byte goes on to the query below.
  if (plain_ascii(name) && (type == ValueType::Integer || type == ValueType::Text)) {
    buf.assign("{\"").append(name).append("\":");
    if (type == ValueType::Integer) {
      char digits[24];
      const auto r = std::to_chars(digits, digits + sizeof digits, static_cast<std::int64_t>(sqlite3_value_int64(v)));
      buf.append(digits, r.ptr);
      buf += '}';
      return std::string_view(buf);
    }
    const std::string_view text(reinterpret_cast<const char*>(sqlite3_value_text(v)),
                                static_cast<std::size_t>(sqlite3_value_bytes(v)));
    if (plain_ascii(text)) {
      buf.append(1, '"').append(text).append("\"}");
      return std::string_view(buf);
    }
  }
  sqlite3* db = sqlite3_db_handle(st.handle());
  sqlite3_stmt* one = nullptr;
  // SQLite does the escaping and number formatting itself here, on bound values. sqlite3_finalize
  // accepts the null statement that a failed prepare leaves behind.
  if (sqlite3_prepare_v2(db, "SELECT json_object(?1, ?2)", -1, &one, nullptr) != SQLITE_OK) {
    sqlite3_finalize(one);
    return failf("Failed to decode snapshot primary key: {}", sqlite3_errmsg(db));
  }
  sqlite3_bind_text(one, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  sqlite3_bind_value(one, 2, v);
  const int rc = sqlite3_step(one);
  if (rc != SQLITE_ROW || sqlite3_column_type(one, 0) != SQLITE_TEXT) {
    // The message is copied before the statement is finalised, since the buffer behind
    // sqlite3_errmsg can be overwritten by later calls.
    std::string why = sqlite3_errmsg(db);
    sqlite3_finalize(one);
    return failf("Failed to decode snapshot primary key: {}", why);
  }
  // The text belongs to the statement's current row, so it is copied into buf before the statement
  // is finalised.
  buf.assign(reinterpret_cast<const char*>(sqlite3_column_text(one, 0)),
             static_cast<std::size_t>(sqlite3_column_bytes(one, 0)));
  sqlite3_finalize(one);
  return std::string_view(buf);
}

}  // namespace

// Builds one JSON array as a single string. A record of table t with key id 7 begins
// {"recordKey":"t|{\"id\":7}","table":"t","pk":{"id":7}, so the key appears once as quoted text
// and once as an object.
Result<std::string> collect_snapshot_text(Connection& conn) {
  VF_TRY(const auto tables, db::load_sync_table_schemas(conn));
  std::string out = "[";
  out.reserve(1 << 20);
  std::string quoted_now, key;
  VF_TRY_VOID(
      read_snapshot(conn, tables, true, [&](const SyncTableSchema& t, Statement& st, const std::string& now) -> Status {
        quoted_now.clear();
        json::append_quoted(quoted_now, now);
        std::string quoted_table;
        json::append_quoted(quoted_table, t.name);
        // Key columns (b, a) are not in name order: recordKey then takes the text with b first
        // from column 0, and pk takes the text with a first from column 1. For a one-column or
        // already sorted key, both use the same text.
        const bool keyed_in_order = t.primary_key_columns.size() < 2 ||
                                    std::is_sorted(t.primary_key_columns.begin(), t.primary_key_columns.end());
        const bool single_key = t.primary_key_columns.size() == 1;
        std::string pk_buf;
        // The row's members: `"name":` written once, and the column of the local JSON members.
        std::vector<std::string> names;
        int local_col = -1;
        for (int c = 2; c < st.column_count(); ++c) {
          std::string name;
          json::append_quoted(name, st.column_name(c));
          name += ':';
          names.push_back(std::move(name));
          if (st.column_name(c) == local_json_column(t.name)) local_col = c;
        }
        for (;;) {
          auto more = st.step();
          if (!more) return failf("Failed to collect snapshot rows for {}: {}", t.name, more.error());
          if (!*more) break;
          std::string_view pk_text;
          if (single_key) {
            VF_TRY(pk_text, single_key_text(st, pk_buf, t.primary_key_columns[0]));
          } else {
            if (st.column_type(0) != ValueType::Text)
              return failf("Failed to decode snapshot primary key for {}: {}", t.name, decode_reason(st, 0));
            pk_text = st.column_text(0);
          }
          const auto pk_member = keyed_in_order ? pk_text : st.column_text(1);
          // out starts as "[", so a size above 1 means that a record has been written and a comma
          // is due.
          if (out.size() > 1) out += ',';
          out += "{\"recordKey\":";
          key.assign(t.name).append(1, '|').append(pk_text);
          json::append_quoted(out, key);
          out += ",\"table\":";
          out += quoted_table;
          out += ",\"pk\":";
          if (valid_utf8(pk_member)) {
            out += pk_member;
          } else {
            VF_TRY(auto pk, parse_snapshot_object(pk_member, "primary key", t.name));
            out += json::dump_compact(pk);
          }
          out += ",\"op\":\"upsert\",\"rowVersion\":1,\"changedAt\":";
          out += quoted_now;
          out += ",\"row\":";
          // The row is written column by column when the table has no local JSON column, when that
          // column is not text, or when its text is judged unable to hold local members. Otherwise
          // the row has to be parsed, so that portable_row_json can work on it.
          bool written = local_col < 0 || st.column_type(local_col) != ValueType::Text ||
                         !may_hold_local_json_members(t.name, st.column_text(local_col));
          // Marks where the row begins, so that a half-written row can be cut off when a later
          // column turns out to need the parsed form.
          const std::size_t row_start = out.size();
          if (written) {
            out += '{';
            for (std::size_t i = 0; i < names.size() && written; ++i) {
              if (i) out += ',';
              out += names[i];
              written = append_column_json(out, st, static_cast<int>(i) + 2);
            }
            out += '}';
          }
          if (!written) {
            out.resize(row_start);
            // The parsed form: the row as json_object writes it, parsed, made portable and written.
            std::string sql = "SELECT json_object(";
            for (int c = 2; c < st.column_count(); ++c) {
              if (c > 2) sql += ", ";
              // Column c goes to parameter c - 1, so the first data column, index 2, becomes ?1.
              // The names are put in as literals, and the values are bound below from the row that
              // st still stands on.
              sql += db::quote_literal(std::string(st.column_name(c))) + ", ?" + std::to_string(c - 1);
            }
            sql += ")";
            auto one = conn.prepare(sql);
            if (!one) return failf("Failed to collect snapshot rows for {}: {}", t.name, one.error());
            for (int c = 2; c < st.column_count(); ++c)
              sqlite3_bind_value(one->handle(), c - 1, sqlite3_column_value(st.handle(), c));
            auto stepped = one->step();
            if (!stepped) return failf("Failed to collect snapshot rows for {}: {}", t.name, stepped.error());
            VF_TRY(auto parsed, parse_snapshot_object(one->column_text(0), "row", t.name));
            out += json::dump_compact(portable_row_json(t.name, std::move(parsed)));
          }
          out += '}';
          // Grow in large steps: the text of a big table runs to tens of megabytes.
          if (out.capacity() - out.size() < 4096) out.reserve(out.capacity() * 2);
        }
        return {};
      }));
  out += ']';
  return out;
}

// ---------------------------------------------------------------- queue and cursor

Result<bool> has_queued_changes(Connection& conn) {
  auto st = conn.prepare("SELECT 1 AS present FROM sync_change_queue LIMIT 1");
  if (!st) return failf("Failed to inspect sync queue: {}", st.error());
  auto row = st->step();
  if (!row) return failf("Failed to inspect sync queue: {}", row.error());
  return *row;
}

Result<QueuedChangeStatus> queued_change_status(Connection& conn) {
  auto st = conn.prepare(
      "SELECT COUNT(*) AS count, MIN(changed_at) AS earliest_changed_at, MAX(changed_at) AS latest_changed_at "
      "FROM sync_change_queue");
  if (!st) return failf("Failed to inspect queued sync status: {}", st.error());
  auto row = st->step();
  if (!row) return failf("Failed to inspect queued sync status: {}", row.error());
  QueuedChangeStatus out;
  // An aggregate without GROUP BY gives one row even for an empty queue: a count of 0 and NULL for
  // both times, which then stay without a value.
  if (*row) {
    out.count = int_column_or_zero(*st, 0);
    out.earliest_changed_at = text_column(*st, 1);
    out.latest_changed_at = text_column(*st, 2);
  }
  return out;
}

Status clear_queued_changes(Connection& conn, const std::vector<QueuedChangeMatch>& matches,
                            std::size_t per_statement) {
  // An entry is deleted only if its key, version and time all match, so a record that changed
  // again after it was read stays queued.
  if (matches.empty()) return {};
  per_statement = std::max<std::size_t>(per_statement, 1);
  // One DELETE is atomic by itself but several are not, so a split list gets its own transaction.
  // SQLite does not nest BEGIN, so a call that has to split must not be made with a transaction
  // already open.
  const bool chunked = matches.size() > per_statement;
  auto run_chunks = [&]() -> Status {
    // With 25 matches and 10 per statement the ranges are 0 to 10, 10 to 20 and 20 to 25, the end
    // excluded.
    for (std::size_t start = 0; start < matches.size(); start += per_statement) {
      const auto end = std::min(matches.size(), start + per_statement);
      // One row value per match: a chain of ORs would pass SQLite's expression depth limit of 1000
      // long before the parameter limit.
      std::string sql = "DELETE FROM sync_change_queue WHERE (record_key, row_version, changed_at) IN (VALUES ";
      // ", (?, ?, ?)" is 11 characters, the most that one match adds to the text.
      sql.reserve(sql.size() + (end - start) * 11);
      for (std::size_t i = start; i < end; ++i) sql += i == start ? "(?, ?, ?)" : ", (?, ?, ?)";
      sql += ")";
      auto st = conn.prepare(sql);
      if (!st) return failf("Failed to clear queued sync changes: {}", st.error());
      int p = 0;
      for (std::size_t i = start; i < end; ++i) {
        st->bind(++p, std::string_view(matches[i].record_key));
        st->bind(++p, at_least_zero(matches[i].row_version));
        st->bind(++p, std::string_view(matches[i].changed_at));
      }
      if (auto r = st->run(); !r) return failf("Failed to clear queued sync changes: {}", r.error());
    }
    return {};
  };
  if (!chunked) return run_chunks();
  if (auto r = conn.exec("BEGIN IMMEDIATE"); !r) return failf("Failed to clear queued sync changes: {}", r.error());
  if (auto r = run_chunks(); !r) {
    (void)conn.exec("ROLLBACK");  // the error that led here is the one reported
    return r;
  }
  if (auto r = conn.exec("COMMIT"); !r) {
    (void)conn.exec("ROLLBACK");  // the error that led here is the one reported
    return failf("Failed to clear queued sync changes: {}", r.error());
  }
  return {};
}

Status clear_all_queued_changes(Connection& conn) {
  // No version or time is compared here, so changes queued since the last read go as well.
  if (auto r = conn.exec("DELETE FROM sync_change_queue"); !r)
    return failf("Failed to clear all queued sync changes: {}", r.error());
  return {};
}

std::int64_t parse_stored_cursor(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // from_chars takes a minus but no plus, so the sign is handled by hand: "+42" gives 42, "-5"
  // gives 0 after the clamp, and "12a", "+" or an empty text give 0.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  std::int64_t value = 0;
  // Parsed with the sign so that the minimum fits; anything out of range counts as 0.
  const std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
  const auto [ptr, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (ec != std::errc() || ptr != signed_text.data() + signed_text.size()) return 0;
  return at_least_zero(value);
}

Result<std::int64_t> last_pulled_cursor(Connection& conn) {
  auto st = conn.prepare("SELECT value FROM sync_meta WHERE key = 'last_pulled_cursor' LIMIT 1");
  if (!st) return failf("Failed to load sync cursor: {}", st.error());
  auto row = st->step();
  if (!row) return failf("Failed to load sync cursor: {}", row.error());
  if (!*row) return 0;
  // A value that is not text counts as 0, just like a missing row.
  return parse_stored_cursor(text_column(*st, 0).value_or("0"));
}

Status store_last_pulled_cursor(Connection& conn, std::int64_t cursor) {
  if (auto r = conn.execute("INSERT INTO sync_meta (key, value) VALUES ('last_pulled_cursor', ?1) "
                            "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                            std::to_string(at_least_zero(cursor)));
      !r)
    return failf("Failed to update sync cursor: {}", r.error());
  return {};
}

// ---------------------------------------------------------------- manifest application

Result<SyncApplyPayload> decode_apply_payload(const Json& value) {
  const Json *kind = nullptr, *changes = nullptr, *base = nullptr;
  // The array form is kind, changes and an optional base cursor by position; the object form names
  // the same three members. An array of any other length is refused.
  if (value.is_array()) {
    if (value.size() < 2 || value.size() > 3)
      return failf("invalid length {}, expected struct SyncApplyPayload with 3 elements", value.size());
    kind = &value[0];
    changes = &value[1];
    if (value.size() == 3) base = &value[2];
  } else if (value.is_object()) {
    if (auto it = value.find("kind"); it != value.end()) kind = &*it;
    if (auto it = value.find("changes"); it != value.end()) changes = &*it;
    if (auto it = value.find("baseCursor"); it != value.end()) base = &*it;
    if (!kind) return fail("missing field `kind`");
    if (!changes) return fail("missing field `changes`");
  } else {
    return fail("invalid type, expected struct SyncApplyPayload");
  }
  SyncApplyPayload out;
  VF_TRY(out.kind, json::from_value<SyncManifestKind>(*kind));
  VF_TRY(out.changes, decode_changes(*changes));
  // A null base cursor is the same as a missing one. Outside a snapshot, should_apply then turns
  // down a change whose record also has a queued local entry.
  if (base && !base->is_null()) {
    VF_TRY(out.base_cursor, json::from_value<std::int64_t>(*base));
  }
  return out;
}

namespace {

// A local change waiting in the queue, with the values that should_apply weighs and
// clear_superseded_queue_entry matches. The order of the members matters, as apply_sync_manifest
// fills them by position.
struct QueuedEntry {
  std::string changed_at;
  std::int64_t base_cursor = 0;
  std::int64_t row_version = 0;
};

// A record's identity for the snapshot's keep test: the table and its key members in one canonical
// form (sorted, compact), so the sender's text form of the key does not matter.
std::string kept_key(std::string_view table, const Json& pk) {
  // The keys {"b":2,"a":1} and {"a":1,"b":2} give the same string. A key that is not an object
  // becomes "?", which no object's text equals.
  return std::string(table) + "|" + (pk.is_object() ? json::dump_compact(pk) : std::string("?"));
}

struct ArchivedNote {
  std::string session_id;
  std::string timestamp;
};

// Prepared statements of one manifest, by SQL text: a table's rows mostly share one statement.
class StatementCache {
 public:
  explicit StatementCache(Connection& conn) : conn_(conn) {}
  Result<Statement*> get(const std::string& sql) {
    auto it = cache_.find(sql);
    if (it == cache_.end()) {
      VF_TRY(auto st, conn_.prepare(sql));
      it = cache_.emplace(sql, std::move(st)).first;
    } else {
      // A reused statement still holds its last bindings and may stand on a row, so both are
      // cleared before it is handed out.
      it->second.reset();
      it->second.clear_bindings();
    }
    // The map's elements keep their address when it grows, so the pointer stays good as long as
    // the cache lives. A second get of the same SQL resets the statement, so a caller must be done
    // with one result before asking again.
    return &it->second;
  }

 private:
  Connection& conn_;
  std::unordered_map<std::string, Statement> cache_;
};

Status set_capture(Connection& conn, std::string_view value) {
  // The flag is a row of the same database, so setting it is part of the open transaction and a
  // rollback takes it back.
  return conn.execute(
      "INSERT INTO sync_meta (key, value) VALUES ('capture_suspended', ?1) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      value);
}

Result<std::string> sync_timestamp(Connection& conn) {
  auto st = conn.prepare(kNowQuery);
  if (!st) return failf("Failed to compute sync timestamp: {}", st.error());
  auto row = st->step();
  if (!row) return failf("Failed to compute sync timestamp: {}", row.error());
  if (!*row || st->column_type(0) != ValueType::Text)
    return failf("Failed to decode sync timestamp: {}", "unexpected null");
  return st->column_string(0);
}

// A member that is a string with something besides white space.
std::optional<std::string> text_member(const Json& row, std::string_view name) {
  const auto it = row.find(name);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  if (text::blank(std::string_view(s))) return std::nullopt;
  return s;
}

// Deals with an incoming active session whose bot_id and scope_key are already held by another
// active session: one of the two is archived. If the incoming one loses, row is edited in place.
// The note returned names the archived session; the list is empty when there was no conflict. A
// row without a status counts as active.
Result<std::vector<ArchivedNote>> resolve_session_scope_conflict(Connection& conn, Json& row) {
  const auto status = text_member(row, "status").value_or("active");
  if (status != "active") return std::vector<ArchivedNote>{};
  const auto id = text_member(row, "id");
  const auto bot = text_member(row, "bot_id");
  const auto scope = text_member(row, "scope_key");
  if (!id || !bot || !scope) return std::vector<ArchivedNote>{};
  std::string local_id;
  std::string local_last, local_updated, local_created;
  {
    auto st = conn.prepare(
        "SELECT id, created_at, updated_at, last_used_at\nFROM sessions\nWHERE bot_id = ?1\nAND scope_key = ?2\n"
        "AND status = 'active'\nAND id != ?3\nLIMIT 1");
    if (!st) return failf("Failed to inspect session scope conflict: {}", st.error());
    st->bind(1, std::string_view(*bot)).bind(2, std::string_view(*scope)).bind(3, std::string_view(*id));
    auto has = st->step();
    if (!has) return failf("Failed to inspect session scope conflict: {}", has.error());
    if (!*has) return std::vector<ArchivedNote>{};
    auto lid = text_column(*st, 0);
    if (!lid) return failf("Failed to decode conflicting session id: {}", decode_reason(*st, 0));
    local_id = *lid;
    local_created = text_column(*st, 1).value_or("");
    local_updated = text_column(*st, 2).value_or("");
    local_last = text_column(*st, 3).value_or("");
  }
  // The keys compare last_used_at first, then updated_at, created_at and id. With equal
  // last_used_at, the later updated_at wins; a missing time is "" and sorts below a real one. The
  // query leaves out the incoming id, so the two keys cannot be equal.
  const auto incoming_key = std::make_tuple(text_member(row, "last_used_at").value_or(""),
                                            text_member(row, "updated_at").value_or(""),
                                            text_member(row, "created_at").value_or(""), *id);
  const auto local_key = std::make_tuple(local_last, local_updated, local_created, local_id);
  VF_TRY(auto now, sync_timestamp(conn));
  if (incoming_key > local_key) {
    // Runs before the incoming row is written, so the two sessions are not active side by side.
    // COALESCE keeps an archived_at that is already set.
    if (auto r = conn.execute("UPDATE sessions\nSET status = 'archived',\narchived_at = COALESCE(archived_at, ?1),\n"
                              "updated_at = ?1\nWHERE id = ?2\nAND status = 'active'",
                              now, local_id);
        !r)
      return failf("Failed to archive conflicting local session: {}", r.error());
    return std::vector<ArchivedNote>{{local_id, now}};
  }
  // The local session wins; the incoming row is still stored, but as archived.
  row["status"] = "archived";
  if (!text_member(row, "archived_at")) row["archived_at"] = now;
  return std::vector<ArchivedNote>{{*id, now}};
}

Status record_archived_session(Connection& conn, const SyncTableSchema& t, const ArchivedNote& note,
                               std::int64_t cursor) {
  const auto& id = note.session_id;
  std::string pk_json, row_json;
  {
    // The session is read back after the upsert, so the queued row_json is what the table now
    // holds.
    auto st = conn.prepare(fmt::format("SELECT {} AS pk_json, {} AS row_json FROM {} WHERE id = ?1 LIMIT 1",
                                       row_json_expression(t.primary_key_columns), row_json_expression(t.columns),
                                       quote_identifier(t.name)));
    if (!st) return failf("Failed to load archived session {} for sync queue: {}", id, st.error());
    st->bind(1, std::string_view(id));
    auto has = st->step();
    if (!has) return failf("Failed to load archived session {} for sync queue: {}", id, has.error());
    if (!*has) return {};
    auto pk = text_column(*st, 0);
    if (!pk) return failf("Failed to encode archived session {} primary key: {}", id, decode_reason(*st, 0));
    auto row = text_column(*st, 1);
    if (!row) return failf("Failed to encode archived session {} row: {}", id, decode_reason(*st, 1));
    pk_json = std::move(*pk);
    row_json = std::move(*row);
  }
  const auto key = t.name + "|" + pk_json;
  // A session without row state starts at version 1, and one at version 4 goes to 5. The queue
  // insert below reads this number back, so the order of the two statements matters.
  if (auto r = conn.execute(
          "INSERT INTO sync_row_state (record_key, table_name, pk_json, row_version, deleted, changed_at) "
          "VALUES (?1, ?2, ?3, 1, 0, ?4) ON CONFLICT(record_key) DO UPDATE SET pk_json = excluded.pk_json, "
          "row_version = sync_row_state.row_version + 1, deleted = 0, changed_at = excluded.changed_at",
          key, t.name, pk_json, note.timestamp);
      !r)
    return failf("Failed to record archived session {} sync state: {}", id, r.error());
  // Capture is suspended while a manifest is applied, so this change has to be queued by hand. Its
  // base cursor is the cursor of the manifest being applied, and an entry already queued for the
  // session is overwritten.
  if (auto r = conn.execute(
          "INSERT INTO sync_change_queue (record_key, table_name, pk_json, op, row_version, changed_at, base_cursor, "
          "row_json) VALUES (?1, ?2, ?3, 'upsert', COALESCE((SELECT row_version FROM sync_row_state WHERE record_key = "
          "?1), 1), ?4, ?5, ?6) ON CONFLICT(record_key) DO UPDATE SET pk_json = excluded.pk_json, op = excluded.op, "
          "row_version = excluded.row_version, changed_at = excluded.changed_at, base_cursor = excluded.base_cursor, "
          "row_json = excluded.row_json",
          key, t.name, pk_json, note.timestamp, at_least_zero(cursor), row_json);
      !r)
    return failf("Failed to queue archived session {} for sync: {}", id, r.error());
  return {};
}

// Applies the single changes of one manifest within the caller's transaction. conn is declared
// before cache because members are initialised in the order of their declaration and cache is
// built from conn.
struct Applier {
  Connection& conn;
  std::int64_t cursor;
  StatementCache cache{conn};

  // Takes over the manifest's version as it stands, without raising it. An applied delete stays on
  // record with deleted = 1.
  Status record_applied_row_state(const SyncRecordChangePayload& c, bool deleted) {
    const auto pk_json = json::dump_compact(c.pk);
    auto st = cache.get(
        "INSERT INTO sync_row_state (record_key, table_name, pk_json, row_version, deleted, changed_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(record_key) DO UPDATE SET table_name = excluded.table_name, "
        "pk_json = excluded.pk_json, row_version = excluded.row_version, deleted = excluded.deleted, "
        "changed_at = excluded.changed_at");
    if (!st) return failf("Failed to update sync row state for {}: {}", c.record_key, st.error());
    (*st)
        ->bind(1, std::string_view(c.record_key))
        .bind(2, std::string_view(c.table))
        .bind(3, std::string_view(pk_json))
        .bind(4, c.row_version)
        .bind(5, std::int64_t{deleted ? 1 : 0})
        .bind(6, std::string_view(c.changed_at));
    if (auto r = (*st)->run(); !r) return failf("Failed to update sync row state for {}: {}", c.record_key, r.error());
    return {};
  }

  // Deleting a row that is not there is no error, and the row state is recorded either way.
  Status delete_remote_row(const SyncTableSchema& t, const SyncRecordChangePayload& c) {
    SqlBuilder sql;
    sql << "DELETE FROM " << quote_identifier(t.name) << " WHERE ";
    append_key_condition(sql, t, c.pk);
    auto st = cache.get(sql.sql());
    if (!st) return failf("Failed to delete remote row from {}: {}", t.name, st.error());
    sql.bind_all(**st);
    if (auto r = (*st)->run(); !r) return failf("Failed to delete remote row from {}: {}", t.name, r.error());
    return record_applied_row_state(c, true);
  }

  // Fills the machine-local members of JSON columns from the stored row of the same record.
  Status keep_local_members(const SyncTableSchema& t, Json& row) {
    std::vector<std::string> columns;
    for (std::string_view c : {"config_json", "metadata"})
      if (row.contains(c) && std::binary_search(t.columns.begin(), t.columns.end(), std::string(c)))
        columns.emplace_back(c);
    if (columns.empty()) return {};
    SqlBuilder sql;
    sql << "SELECT " << row_json_expression(columns) << " FROM " << quote_identifier(t.name) << " WHERE ";
    append_key_condition(sql, t, row);
    auto st = cache.get(sql.sql());
    if (!st) return failf("Failed to upsert remote row into {}: {}", t.name, st.error());
    sql.bind_all(**st);
    auto has = (*st)->step();
    if (!has) return failf("Failed to upsert remote row into {}: {}", t.name, has.error());
    // Without a stored row there is nothing to keep, and the incoming row goes in as it came.
    if (!*has || (*st)->column_type(0) != ValueType::Text) return {};
    // Parsed before the reset, because the column's text belongs to the current row. With false as
    // the last argument bad JSON gives a discarded value instead of an exception, and the object
    // check below rejects it.
    auto local = Json::parse((*st)->column_text(0), nullptr, false);
    (*st)->reset();
    if (local.is_object()) keep_local_json_members(t.name, row, local);
    return {};
  }

  Status upsert_remote_row(const SyncTableSchema& t, const SyncRecordChangePayload& c) {
    // c.row must be set, which apply_sync_manifest checks. The scope rule and the local members
    // both edit this copy of the row, so they come before its values are bound.
    Json row = portable_row_json(t.name, *c.row);
    std::vector<ArchivedNote> notes;
    if (t.name == "sessions") {
      VF_TRY(notes, resolve_session_scope_conflict(conn, row));
    }
    std::vector<const std::string*> insert;
    // A column is written only if the local table has it and the payload carries it. A member
    // unknown here is dropped, and a column missing from the payload keeps its stored value on
    // update or takes its default on insert.
    for (const auto& column : t.columns)
      if (row.contains(column)) insert.push_back(&column);
    for (const auto& k : t.primary_key_columns)
      if (!row.contains(k)) return failf("Remote sync payload for '{}' is missing primary key '{}'.", t.name, k);
    if (has_local_json_members(t.name, row)) {
      VF_TRY_VOID(keep_local_members(t, row));
    }

    SqlBuilder sql;
    sql << "INSERT INTO " << quote_identifier(t.name) << " (";
    for (std::size_t i = 0; i < insert.size(); ++i) sql << (i ? ", " : "") << quote_identifier(*insert[i]);
    sql << ") VALUES (";
    for (std::size_t i = 0; i < insert.size(); ++i) {
      if (i) sql << ", ";
      sql.bind(&row[*insert[i]]);
    }
    sql << ") ON CONFLICT(";
    for (std::size_t i = 0; i < t.primary_key_columns.size(); ++i)
      sql << (i ? ", " : "") << quote_identifier(t.primary_key_columns[i]);
    sql << ") ";
    // Key columns are left out of the update. A row with id and name ends in DO UPDATE SET name =
    // excluded.name; with id alone there is nothing to set, and DO NOTHING keeps the SQL valid.
    bool any_update = false;
    for (const auto* column : insert) {
      if (std::find(t.non_key_columns.begin(), t.non_key_columns.end(), *column) == t.non_key_columns.end()) continue;
      sql << (any_update ? ", " : "DO UPDATE SET ") << quote_identifier(*column) << " = excluded."
          << quote_identifier(*column);
      any_update = true;
    }
    if (!any_update) sql << "DO NOTHING";
    auto st = cache.get(sql.sql());
    if (!st) return failf("Failed to upsert remote row into {}: {}", t.name, st.error());
    sql.bind_all(**st);
    if (auto r = (*st)->run(); !r) return failf("Failed to upsert remote row into {}: {}", t.name, r.error());
    // The row state has to be written before the notes. If the incoming session itself was
    // archived at version 4, the state first becomes 4, and record_archived_session then raises it
    // to 5 as a local change to send.
    VF_TRY_VOID(record_applied_row_state(c, false));
    for (const auto& note : notes) VF_TRY_VOID(record_archived_session(conn, t, note, cursor));
    return {};
  }

  Status clear_superseded_queue_entry(const std::string& key, const QueuedEntry& q) {
    // Version and time are compared so that an entry rewritten by record_archived_session during
    // the upsert is not deleted in place of the one it replaced.
    auto st = cache.get("DELETE FROM sync_change_queue WHERE record_key = ?1 AND row_version = ?2 AND changed_at = ?3");
    if (!st) return failf("Failed to clear queued sync row {}: {}", key, st.error());
    (*st)->bind(1, std::string_view(key)).bind(2, q.row_version).bind(3, std::string_view(q.changed_at));
    if (auto r = (*st)->run(); !r) return failf("Failed to clear queued sync row {}: {}", key, r.error());
    return {};
  }

  // Snapshot: removes the local rows of `t` that the manifest does not carry. Rows are removed one
  // by one by key, so tables that are not synchronised lose only what belonged to a removed row.
  Status delete_absent_rows(const SyncTableSchema& t, const std::unordered_set<std::string>& keep) {
    // The keys are collected first and deleted afterwards, so the table is not changed while the
    // SELECT is still stepping over it.
    std::vector<std::string> gone;
    {
      auto st = conn.prepare(
          fmt::format("SELECT {} FROM {}", row_json_expression(t.primary_key_columns), quote_identifier(t.name)));
      if (!st) return failf("Failed to clear sync table {}: {}", t.name, st.error());
      for (;;) {
        auto row = st->step();
        if (!row) return failf("Failed to clear sync table {}: {}", t.name, row.error());
        if (!*row) break;
        const auto pk = Json::parse(st->column_text(0), nullptr, false);
        if (!keep.contains(kept_key(t.name, pk))) gone.emplace_back(st->column_text(0));
      }
    }
    for (const auto& pk_text : gone) {
      auto pk = Json::parse(pk_text, nullptr, false);
      if (!pk.is_object()) pk = Json::object();
      SqlBuilder sql;
      sql << "DELETE FROM " << quote_identifier(t.name) << " WHERE ";
      append_key_condition(sql, t, pk);
      auto st = cache.get(sql.sql());
      if (!st) return failf("Failed to clear sync table {}: {}", t.name, st.error());
      sql.bind_all(**st);
      if (auto r = (*st)->run(); !r) return failf("Failed to clear sync table {}: {}", t.name, r.error());
    }
    return {};
  }
};

// A snapshot overrides local entries, and a record without a queued entry takes the change.
// Otherwise the base cursors decide: an entry at 10 gives way to a payload at 12, but an entry at
// 12 does not give way to one at 10. With both at 12, a queued version 3 gives way to version 4
// but not to version 3.
bool should_apply(const SyncApplyPayload& payload, const QueuedEntry* queued, std::int64_t row_version) {
  if (payload.kind == SyncManifestKind::snapshot || !queued) return true;
  if (!payload.base_cursor) return false;
  const auto base = *payload.base_cursor;
  if (queued->base_cursor != base) return queued->base_cursor < base;
  return queued->row_version < row_version;
}

}  // namespace

// Must run inside an open transaction: tables are changed step by step, and a failure halfway
// returns with capture still suspended, so the caller has to roll back.
Result<SyncApplyResult> apply_sync_manifest(Connection& conn, const SyncApplyPayload& payload,
                                            const std::vector<SyncTableSchema>& tables, std::int64_t cursor) {
  std::unordered_map<std::string_view, const SyncTableSchema*> lookup;
  for (const auto& t : tables) lookup.emplace(t.name, &t);

  // Foreign keys are checked at the commit instead of after each statement, so a child row may
  // arrive before its parent. SQLite drops this setting at the end of the transaction, so it is
  // set again for each manifest.
  if (auto r = conn.exec("PRAGMA defer_foreign_keys = ON"); !r)
    return failf("Failed to defer sync foreign keys: {}", r.error());
  if (auto r = set_capture(conn, "1"); !r) return failf("Failed to suspend sync capture: {}", r.error());

  // Read before the rows are changed, so the decisions below rest on the queue as it was at the
  // start.
  std::unordered_map<std::string, QueuedEntry> queued;
  {
    auto st = conn.prepare("SELECT record_key, row_version, base_cursor, changed_at FROM sync_change_queue");
    if (!st) return failf("Failed to inspect queued sync changes: {}", st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return failf("Failed to inspect queued sync changes: {}", row.error());
      if (!*row) break;
      auto key = text_column(*st, 0);
      if (!key) return failf("Missing queued record key: {}", decode_reason(*st, 0));
      auto changed = text_column(*st, 3);
      if (!changed) return failf("Missing queued changed_at for {}: {}", *key, decode_reason(*st, 3));
      // QueuedEntry lists base_cursor before row_version, the other way round from the query, so
      // column 2 is given before column 1.
      queued[std::move(*key)] = QueuedEntry{std::move(*changed), int_column_or_zero(*st, 2),
                                            int_column_or_zero(*st, 1)};
    }
  }

  Applier applier{conn, cursor};
  if (payload.kind == SyncManifestKind::snapshot) {
    // Only upserts with a row and a known table count as carried; a record that the snapshot lists
    // just as deleted is removed with the absent ones.
    std::unordered_set<std::string> keep;
    for (const auto& c : payload.changes)
      if (c.op == SyncChangeOperation::upsert && c.row && lookup.contains(c.table))
        keep.insert(kept_key(c.table, c.pk));
    for (auto it = tables.rbegin(); it != tables.rend(); ++it) {
      // Local rows of this table that the snapshot lacks are left standing; rows that it carries
      // are still upserted below.
      if (it->name == "managed_services") continue;
      VF_TRY_VOID(applier.delete_absent_rows(*it, keep));
    }
    // Local changes not yet sent are dropped with the queue. This happens before the changes are
    // applied, so entries that record_archived_session adds during the upserts survive.
    if (auto r = conn.exec("DELETE FROM sync_change_queue"); !r)
      return failf("Failed to clear sync state: {}", r.error());
    if (auto r = conn.exec("DELETE FROM sync_row_state"); !r) return failf("Failed to clear sync state: {}", r.error());
  }

  SyncApplyResult result;
  for (const auto& c : payload.changes) {
    const auto t = lookup.find(c.table);
    if (t == lookup.end()) {
      // skipped counts changes for an unknown table, changes that should_apply turns down and
      // upserts without a row; none of these is an error.
      ++result.skipped;
      continue;
    }
    const auto q = queued.find(c.record_key);
    const QueuedEntry* entry = q == queued.end() ? nullptr : &q->second;
    if (!should_apply(payload, entry, c.row_version)) {
      ++result.skipped;
      continue;
    }
    if (c.op == SyncChangeOperation::remove) {
      VF_TRY_VOID(applier.delete_remote_row(*t->second, c));
    } else if (c.row) {
      VF_TRY_VOID(applier.upsert_remote_row(*t->second, c));
    } else {
      ++result.skipped;
      continue;
    }
    // The local entry has been overridden by the applied change, and left in the queue it would
    // still be offered for sending.
    if (entry) VF_TRY_VOID(applier.clear_superseded_queue_entry(c.record_key, *entry));
    ++result.applied;
  }

  // The cursor is part of the same transaction as the rows, so it does not move on unless the
  // changes stand.
  VF_TRY_VOID(store_last_pulled_cursor(conn, cursor));
  if (auto r = set_capture(conn, "0"); !r) return failf("Failed to resume sync capture: {}", r.error());
  return result;
}

Result<SyncApplyResult> apply_manifest_transaction(Connection& conn, const SyncApplyPayload& payload,
                                                   std::int64_t cursor) {
  VF_TRY(const auto tables, db::load_sync_table_schemas(conn));
  // IMMEDIATE takes the write lock at the start, so a busy database is reported here and not at
  // the first write halfway through.
  if (auto r = conn.exec("BEGIN IMMEDIATE"); !r) return failf("Failed to begin sync apply transaction: {}", r.error());
  auto applied = apply_sync_manifest(conn, payload, tables, cursor);
  if (!applied) {
    (void)set_capture(conn, "0");  // the error that led here is the one reported
    (void)conn.exec("ROLLBACK");   // the error that led here is the one reported
    return applied;
  }
  // Deferred foreign keys are checked at this point, so a manifest that leaves a row without its
  // parent fails here.
  if (auto r = conn.exec("COMMIT"); !r) {
    // A failed COMMIT leaves the transaction open; end it here so no part of it can stand.
    (void)conn.exec("ROLLBACK");
    return failf("Failed to commit sync apply transaction: {}", r.error());
  }
  return applied;
}

}  // namespace vf::sync
