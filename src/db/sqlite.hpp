// Thin RAII wrapper over the SQLite C API: connections, prepared statements, transactions.
//
// Errors read "error returned from database: (code: N) message" with SQLite's extended result
// code, so callers can put them after their own prefix unchanged. Every call here blocks: run
// it on the blocking pool, never on an io_context thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vf::db {

// SQLite's journal modes, in SQLite's order.
enum class JournalMode { Delete, Truncate, Persist, Memory, Wal, Off };
std::string_view journal_mode_name(JournalMode mode);

// Every open passes all four fields.
struct DatabaseOpenOptions {
  std::chrono::nanoseconds busy_timeout{std::chrono::seconds(5)};
  bool create_if_missing = true;
  bool foreign_keys = true;
  std::optional<JournalMode> journal_mode;  // absent: the file keeps its mode
};

// The option sets the application uses: 5 or 10 seconds, with or without WAL.
DatabaseOpenOptions default_open_options(int busy_seconds, bool wal);

// Readies `path` to become a database that only its owner may read: an empty 0600 file when none
// is there, and an existing one (with its -wal, -shm and -journal files) stripped of the group's
// and others' bits. SQLite gives a database's -wal and -shm files the mode of the database file;
// a file that SQLite creates itself, as ATTACH does, takes the process's umask.
void precreate_private_database(const std::filesystem::path& path);

// "error returned from database: (code: N) message" for the connection's last error.
std::string describe_error(sqlite3* db, int rc);

// Serialized connections lock on every call and may be used from several threads; an owner-only
// connection skips that locking and must never be used by two threads at the same time.
enum class Threading { Serialized, OwnerOnly };

// Storage class of a column value.
enum class ValueType { Integer = 1, Float = 2, Text = 3, Blob = 4, Null = 5 };

class Connection;

// One prepared statement. Parameters are numbered from 1, columns from 0.
class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  explicit operator bool() const { return stmt_ != nullptr; }
  sqlite3_stmt* handle() const { return stmt_; }
  std::string_view sql() const;

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, std::nullopt_t);
  Statement& bind_blob(int index, std::span<const std::uint8_t> bytes);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, std::nullopt);
  }
  int parameter_count() const;
  // "?3", "$1", ":name"; empty for a bare "?".
  std::string_view parameter_name(int index) const;

  // Steps once: true when a row is ready, false when the statement has finished.
  Result<bool> step();
  // Steps until the statement has finished, discarding rows.
  Status run();
  void reset();
  void clear_bindings();

  int column_count() const;
  std::string_view column_name(int col) const;
  // The first result column with this name, or nullopt.
  std::optional<int> column_index(std::string_view name) const;
  ValueType column_type(int col) const;
  bool is_null(int col) const { return column_type(col) == ValueType::Null; }
  std::int64_t column_int64(int col) const;
  double column_double(int col) const;
  std::string_view column_text(int col) const;
  std::string column_string(int col) const { return std::string(column_text(col)); }
  std::optional<std::string> column_optional_string(int col) const;
  std::span<const std::uint8_t> column_blob(int col) const;
  bool readonly() const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// One SQLite connection. Closed when destroyed; closing reports nothing.
class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens the file read-write with the given options (the parent folder must exist; see
  // connect_sqlite_file). Extension loading stays off. A file this call creates gets mode 0600.
  static Result<Connection> open(const std::filesystem::path& path, const DatabaseOpenOptions& options,
                                 Threading threading = Threading::Serialized);
  // A private in-memory database, mainly for tests.
  static Result<Connection> open_memory();

  explicit operator bool() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }

  // Runs every statement of the text in order, no parameters.
  Status exec(std::string_view sql);
  // Prepares the first statement of the text; *tail (when given) receives the rest.
  Result<Statement> prepare(std::string_view sql, std::string_view* tail = nullptr);
  // The statement of this text prepared once and kept with the connection (for statements run
  // again and again), reset and with its bindings cleared. The pointer stays valid while the
  // connection lives; run the statement to its end before the connection is given back.
  Result<Statement*> cached(std::string_view sql);
  // The same for statements whose text varies with the request (a search's clauses): the last
  // kRecentStatements texts are kept, the least recently used dropped first. The pointer stays
  // valid until the next call of recent() on this connection.
  static constexpr std::size_t kRecentStatements = 16;
  Result<Statement*> recent(std::string_view sql);
  // Prepares, binds the values as ?1, ?2, ... and runs one statement to completion.
  template <class... Args>
  Status execute(std::string_view sql, const Args&... args) {
    VF_TRY(Statement st, prepare(sql));
    int i = 0;
    (st.bind(++i, args), ...);
    return st.run();
  }
  // The first column of the first row, or nullopt when there is no row.
  Result<std::optional<std::int64_t>> query_int64(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  std::int64_t total_changes() const;
  bool in_transaction() const;
  std::string error_text(int rc) const { return describe_error(db_, rc); }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  void close() noexcept;
  sqlite3* db_ = nullptr;
  std::vector<std::pair<std::string, std::unique_ptr<Statement>>> cached_;
  std::vector<std::pair<std::string, std::unique_ptr<Statement>>> recent_;  // most recent first
};

// BEGIN (IMMEDIATE by default) on construction through begin(); ROLLBACK when dropped
// uncommitted.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& conn, bool immediate = true);
  ~Transaction();
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Status commit();
  void rollback();

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_ = nullptr;
};

// SQL text helpers for generated statements.
std::string quote_identifier(std::string_view name);  // "na""me"
std::string quote_literal(std::string_view text);     // 'it''s'

}  // namespace vf::db
