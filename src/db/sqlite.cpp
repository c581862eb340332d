/*
 * Wraps SQLite handles in owning C++ objects and turns result codes into error texts. A Connection
 * compiles text into Statements, which are bound, stepped, read by column and then reset for
 * another run or finalized. Besides those it hands out, it keeps two lists of prepared statements,
 * one unbounded and one limited to the latest texts, and drops both before its handle closes. A
 * Transaction borrows a connection and rolls back unless its commit succeeded.
 */
#include "db/sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "db/changes.hpp"

namespace vf::db {

std::string_view journal_mode_name(JournalMode mode) {
  switch (mode) {
    case JournalMode::Delete: return "DELETE";
    case JournalMode::Truncate: return "TRUNCATE";
    case JournalMode::Persist: return "PERSIST";
    case JournalMode::Memory: return "MEMORY";
    case JournalMode::Wal: return "WAL";
    case JournalMode::Off: return "OFF";
  }
  // Reached only by a value outside the enumerators.
  return "DELETE";
}

DatabaseOpenOptions default_open_options(int busy_seconds, bool wal) {
  DatabaseOpenOptions o;
  o.busy_timeout = std::chrono::seconds(busy_seconds);
  o.create_if_missing = true;
  o.foreign_keys = true;
  if (wal) o.journal_mode = JournalMode::Wal;
  return o;
}

// Prefers the connection's own error, which is more specific than `rc`: a duplicate key reads
// "(code: 2067) UNIQUE constraint failed: t.a". Without a connection or a recorded error, the
// general text for `rc` is used. SQLite owns the message and may overwrite it on the next call, so
// it is formatted into a string right away.
std::string describe_error(sqlite3* db, int rc) {
  const char* msg = nullptr;
  int code = rc;
  if (db != nullptr && sqlite3_errcode(db) != SQLITE_OK) {
    code = sqlite3_extended_errcode(db);
    msg = sqlite3_errmsg(db);
  }
  if (msg == nullptr) msg = sqlite3_errstr(rc);
  return fmt::format("error returned from database: (code: {}) {}", code, msg);
}

// ---- Statement ----

Statement::~Statement() { sqlite3_finalize(stmt_); }

// The source is left with null handles, which its destructor can pass to sqlite3_finalize without
// effect.
Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this test, self-assignment would finalize the handle and then keep it.
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

// The view points into memory of the statement and ends with it.
std::string_view Statement::sql() const {
  const char* s = sqlite3_sql(stmt_);
  return s ? std::string_view(s) : std::string_view();
}

Statement& Statement::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::bind(int index, double value) {
  sqlite3_bind_double(stmt_, index, value);
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go away before the
  // step. A view whose data pointer is null binds NULL, not empty text.
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

Statement& Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  return *this;
}

// This is the highest parameter number, not the number of placeholders: a statement using only
// `?5` gives 5.
int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

std::string_view Statement::parameter_name(int index) const {
  const char* n = sqlite3_bind_parameter_name(stmt_, index);
  return n ? std::string_view(n) : std::string_view();
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The message is taken before the reset, which may change the connection's error state. Bindings
  // survive the reset.
  std::string err = describe_error(db_, rc);
  sqlite3_reset(stmt_);
  return fail(std::move(err));
}

Status Statement::run() {
  for (;;) {
    VF_TRY(bool row, step());
    if (!row) return {};
  }
}

// Needed before binding again, because SQLite refuses new bindings on a statement that has been
// stepped and not reset. The old values stay until clear_bindings().
void Statement::reset() { sqlite3_reset(stmt_); }
void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string_view Statement::column_name(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n ? std::string_view(n) : std::string_view();
}

// Names are compared byte for byte, case included. Of repeated names the first wins here, whereas
// row_shape() keeps the last.
std::optional<int> Statement::column_index(std::string_view name) const {
  for (int c = 0; c < column_count(); ++c)
    if (column_name(c) == name) return c;
  return std::nullopt;
}

// The cast relies on ValueType having the same numbers as SQLite's type codes. Ask for the type
// before reading the value, since a converting read leaves it undefined.
ValueType Statement::column_type(int col) const { return static_cast<ValueType>(sqlite3_column_type(stmt_, col)); }

std::int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }

double Statement::column_double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string_view Statement::column_text(int col) const {
  // The text is fetched before its length, because fetching may convert the value and change its
  // size. The view lasts until the next step, reset or conversion of this column. NULL gives an
  // empty view, the same as empty text; column_optional_string() tells them apart.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

std::optional<std::string> Statement::column_optional_string(int col) const {
  if (is_null(col)) return std::nullopt;
  return column_string(col);
}

std::span<const std::uint8_t> Statement::column_blob(int col) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  // SQLite returns a null pointer for a zero-length blob as well, so that and NULL both give an
  // empty span.
  return p ? std::span<const std::uint8_t>(p, static_cast<std::size_t>(n)) : std::span<const std::uint8_t>();
}

bool Statement::readonly() const { return sqlite3_stmt_readonly(stmt_) != 0; }

// ---- Connection ----

Connection::~Connection() { close(); }

// Statements handed out by prepare() may still be alive at this point; sqlite3_close_v2 then puts
// off the real close until the last one is finalized.
void Connection::close() noexcept {
  cached_.clear();  // finalized before the connection closes
  recent_.clear();
  detail::untrack_changes(db_);
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

// Statements refer to the SQLite handle and not to this object, so they keep working after the
// move. Pointers from cached() also hold, since the statements live on the heap.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cached_(std::move(other.cached_)), recent_(std::move(other.recent_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cached_ = std::move(other.cached_);
    recent_ = std::move(other.recent_);
  }
  return *this;
}

namespace {

// A file created here is readable by the owner alone; SQLite gives its -wal and -shm files the
// same mode. An empty file is a valid new database.
void precreate_private_file(const std::filesystem::path& path) {
  // O_EXCL leaves an existing file alone, and giving the mode at creation means the file never
  // exists with wider permissions. A failure is ignored because the SQLite open that follows meets
  // the same problem and reports it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

void precreate_private_database(const std::filesystem::path& path) {
  precreate_private_file(path);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string file = path.string() + suffix;
    struct stat st {};
    // lstat does not follow links, so a symbolic link fails the regular-file test and is skipped.
    // Mode 0644 has the bits 044 for others and becomes 0600.
    if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
      (void)::chmod(file.c_str(), st.st_mode & 0700);  // tightening is best effort: the open reports real faults
  }
}

namespace {

Status configure(Connection& conn, const DatabaseOpenOptions& options) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(options.busy_timeout);
  if (ms < options.busy_timeout) ++ms;  // round up
  const auto capped = std::min<std::int64_t>(ms.count(), INT32_MAX);
  if (int rc = sqlite3_busy_timeout(conn.handle(), static_cast<int>(capped)); rc != SQLITE_OK)
    return fail(conn.error_text(rc));
  // SQLite keeps this setting per connection, not in the file, so it is sent on every open.
  VF_TRY_VOID(conn.exec(options.foreign_keys ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF"));
  if (options.journal_mode) {
    VF_TRY_VOID(conn.exec(fmt::format("PRAGMA journal_mode = {}", journal_mode_name(*options.journal_mode))));
  }
  return {};
}

}  // namespace

Result<Connection> Connection::open(const std::filesystem::path& path, const DatabaseOpenOptions& options,
                                    Threading threading) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_EXRESCODE |
              (threading == Threading::Serialized ? SQLITE_OPEN_FULLMUTEX : SQLITE_OPEN_NOMUTEX);
  if (options.create_if_missing) {
    flags |= SQLITE_OPEN_CREATE;
    precreate_private_file(path);
  }
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // The handle gets its owner before the result is checked, because SQLite usually hands one out
  // even when opening fails and it must still be closed.
  Connection conn(raw);
  if (rc != SQLITE_OK) return fail(describe_error(raw, rc));
  sqlite3_extended_result_codes(raw, 1);
  // The 0 turns off both the C interface and the SQL function for loading extensions.
  sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  VF_TRY_VOID(configure(conn, options));
  detail::track_changes(raw, path);
  return conn;
}

// Every call gives a separate database. No busy timeout is set and changes are not tracked.
Result<Connection> Connection::open_memory() {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Connection conn(raw);
  if (rc != SQLITE_OK) return fail(describe_error(raw, rc));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  VF_TRY_VOID(conn.exec("PRAGMA foreign_keys = ON"));
  return conn;
}

// Each statement is compiled after the previous one has run, so it can use a table created just
// before. The first error stops the run; what was done earlier stays unless a surrounding
// transaction undoes it.
Status Connection::exec(std::string_view sql) {
  while (true) {
    std::string_view tail;
    VF_TRY(Statement st, prepare(sql, &tail));
    if (st) VF_TRY_VOID(st.run());
    if (tail.size() == sql.size()) break;  // nothing consumed
    sql = tail;
    if (sql.empty()) break;
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql, std::string_view* tail) {
  sqlite3_stmt* raw = nullptr;
  const char* rest = nullptr;
  // The length is passed explicitly, so `sql` need not end in a zero byte. Success can still yield
  // an empty Statement when the text holds only blanks or comments.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &rest);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(raw);
    return fail(describe_error(db_, rc));
  }
  if (tail) *tail = sql.substr(static_cast<std::size_t>(rest - sql.data()));
  return Statement(db_, raw);
}

// The list is searched linearly and never shrinks while the connection is open, so it suits a
// small fixed set of texts. A second request for the same text resets the statement, which cuts
// short anyone still stepping it.
Result<Statement*> Connection::cached(std::string_view sql) {
  for (auto& [text, st] : cached_) {
    if (text != sql) continue;
    st->reset();
    st->clear_bindings();
    return st.get();
  }
  VF_TRY(Statement st, prepare(sql));
  cached_.emplace_back(std::string(sql), std::make_unique<Statement>(std::move(st)));
  return cached_.back().second.get();
}

Result<Statement*> Connection::recent(std::string_view sql) {
  auto found = std::find_if(recent_.begin(), recent_.end(), [sql](const auto& entry) { return entry.first == sql; });
  if (found != recent_.end()) {
    // Moves the hit to the front and shifts those before it: A, B, C with C found becomes C, A, B.
    std::rotate(recent_.begin(), found, found + 1);
    auto& st = *recent_.front().second;
    st.reset();
    st.clear_bindings();
    return &st;
  }
  // Preparing comes before the eviction, so a text that fails to compile pushes nothing out.
  VF_TRY(Statement st, prepare(sql));
  if (recent_.size() >= kRecentStatements) recent_.pop_back();
  recent_.emplace(recent_.begin(), std::string(sql), std::make_unique<Statement>(std::move(st)));
  return recent_.front().second.get();
}

Result<std::optional<std::int64_t>> Connection::query_int64(std::string_view sql) {
  VF_TRY(Statement st, prepare(sql));
  VF_TRY(bool row, st.step());
  // A NULL in the first column gives nullopt too, as `SELECT max(id)` does on an empty table.
  if (!row || st.is_null(0)) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(st.column_int64(0));
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
std::int64_t Connection::total_changes() const { return sqlite3_total_changes64(db_); }
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& conn, bool immediate) {
  // IMMEDIATE takes the write lock now, so a busy database fails here and not at a later write.
  // The transaction keeps a pointer to `conn`, which must neither move nor go away before it.
  VF_TRY_VOID(conn.exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
  return Transaction(conn);
}

Transaction::Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}

Transaction::~Transaction() { rollback(); }

Status Transaction::commit() {
  if (conn_ == nullptr) return fail("transaction already finished");
  auto r = conn_->exec("COMMIT");
  // After a failed COMMIT the connection is kept, so the caller can try again or the destructor
  // rolls back.
  if (r) conn_ = nullptr;
  return r;
}

void Transaction::rollback() {
  if (conn_ == nullptr) return;
  // SQLite ends the transaction by itself after some errors, such as a full disk, and a ROLLBACK
  // would then fail.
  if (conn_->in_transaction()) (void)conn_->exec("ROLLBACK");  // the error that led here is the one reported
  conn_ = nullptr;
}

// ---- quoting ----

namespace {
std::string quote_with(std::string_view s, char q) {
  std::string out;
  out.reserve(s.size() + 2);
  out += q;
  for (char c : s) {
    out += c;
    // A doubled quote is read as one character of the content. Comparing single bytes works for
    // UTF-8, whose multi-byte sequences contain no ASCII bytes.
    if (c == q) out += q;
  }
  out += q;
  return out;
}
}  // namespace

std::string quote_identifier(std::string_view name) { return quote_with(name, '"'); }
std::string quote_literal(std::string_view text) { return quote_with(text, '\''); }

}  // namespace vf::db
