#include "db/internal/sessions.hpp"

#include <sqlite3.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>

#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db/connect.hpp"
#include "db/pool.hpp"

namespace vf::db {

namespace {
constexpr std::string_view kTarget = "sqlite.session";
}  // namespace

namespace stdfs = std::filesystem;

bool same_session_path(const stdfs::path& a, const stdfs::path& b) {
  const auto parts = [](const stdfs::path& p) {
    std::vector<stdfs::path> out;
    for (const auto& part : p)
      if (!part.empty() && part != ".") out.push_back(part);
    return out;
  };
  return parts(a) == parts(b);
}

namespace {

std::string not_found(const std::string& id) { return fmt::format("SQLite session {} not found", id); }

// Awaits work started with a completion callback; the task resumes on its own executor.
template <class T, class Start>
async::Task<Result<T>> await_done(Start start) {
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Result<T>)>(
      [&start](auto handler) {
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        start([handler = std::move(handler), work = std::move(work)](Result<T> r) mutable {
          auto ex = work.get_executor();
          boost::asio::dispatch(
              ex, [handler = std::move(handler), r = std::move(r)]() mutable { std::move(handler)(std::move(r)); });
        });
      },
      boost::asio::use_awaitable);
}

bool same_word(const char* text, std::string_view word) {
  return text != nullptr && vf::text::iequals_ascii(text, word);
}

// Pragmas that take a value without giving the connection a setting of its own: they read the
// schema, check the file or write its header. Foreign keys are carried over a reopening.
constexpr std::string_view kPragmasWithoutConnectionState[] = {
    "foreign_keys",     "table_info",        "table_xinfo",     "index_list",  "index_info",   "index_xinfo",
    "foreign_key_list", "foreign_key_check", "integrity_check", "quick_check", "user_version", "application_id"};

// Called by SQLite as it prepares each of the page's statements; marks the session whose
// connection holds state of its own, which a reopened connection would not have. Allows everything.
int watch_connection_state(void* arg, int action, const char* third, const char* fourth, const char* database,
                           const char* /*trigger or view*/) {
  bool& keeps = *static_cast<bool*>(arg);
  switch (action) {
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_DROP_TEMP_INDEX:
    case SQLITE_DROP_TEMP_TABLE:
    case SQLITE_DROP_TEMP_TRIGGER:
    case SQLITE_DROP_TEMP_VIEW: keeps = true; break;
    case SQLITE_PRAGMA:
      if (fourth != nullptr &&
          std::ranges::none_of(kPragmasWithoutConnectionState, [&](std::string_view p) { return same_word(third, p); }))
        keeps = true;
      break;
    case SQLITE_FUNCTION:
      // What the connection's last statements changed is not carried over.
      if (same_word(fourth, "changes") || same_word(fourth, "total_changes")) keeps = true;
      break;
    default: break;
  }
  if (same_word(database, "temp")) keeps = true;
  return SQLITE_OK;
}

void watch(SqliteSession& s) {
  sqlite3_set_authorizer(s.connection.handle(), watch_connection_state, &s.keeps_connection);
}

// A session's connection: foreign keys on, WAL, a 5 s busy timeout.
DatabaseOpenOptions session_options() { return default_open_options(5, true); }

// The session's connection: created if missing on the first opening only.
Result<Connection> open_session_connection(const stdfs::path& path, bool create) {
  DatabaseOpenOptions options = session_options();
  options.create_if_missing = create;
  VF_TRY(auto conn, connect_sqlite_file(path, options, Threading::OwnerOnly));
  VF_TRY_VOID(run_connection_hooks(path, conn));
  return conn;
}

// A connection opened for other work, made a session's: the session's busy timeout, no last
// insert of its own and the database's connection hooks.
Result<Connection> adopt_session_connection(const stdfs::path& path, Connection conn) {
  const auto busy = std::chrono::duration_cast<std::chrono::milliseconds>(session_options().busy_timeout);
  if (int rc = sqlite3_busy_timeout(conn.handle(), static_cast<int>(busy.count())); rc != SQLITE_OK)
    return fail(conn.error_text(rc));
  sqlite3_set_last_insert_rowid(conn.handle(), 0);
  VF_TRY_VOID(run_connection_hooks(path, conn));
  return conn;
}

// On the session's strand: opens the connection again after it was let go.
Status ensure_connected(SqliteSession& s) {
  if (s.connection) return {};
  std::error_code ec;
  if (!stdfs::exists(s.path, ec))
    return failf("Failed to open sqlite database {}: the file no longer exists", fs::path_to_string_lossy(s.path));
  VF_TRY(auto conn, open_session_connection(s.path, false));
  sqlite3* db = conn.handle();
  sqlite3_set_last_insert_rowid(db, s.last_insert_rowid);
  int foreign_keys = 0;
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, s.foreign_keys ? 1 : 0, &foreign_keys);
  s.connection = std::move(conn);
  watch(s);
  s.connected = true;
  return {};
}

// On the session's strand: lets the connection go once the session has been idle for the whole
// lifetime and nothing depends on it. Answers how long to wait before looking again, or nothing
// when there is no more to wait for.
std::optional<std::chrono::steady_clock::duration> release_if_idle(SqliteSession& s) {
  const auto lifetime = idle_connection_lifetime();
  const auto idle_for = std::chrono::steady_clock::now() - s.last_used;
  if (!s.connection || s.keeps_connection) {
    s.release_armed = false;
    return std::nullopt;
  }
  if (idle_for < lifetime) return lifetime - idle_for;
  sqlite3* db = s.connection.handle();
  if (sqlite3_get_autocommit(db) == 0) return lifetime;  // a transaction is open: look again later
  for (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr); st != nullptr; st = sqlite3_next_stmt(db, st))
    if (sqlite3_stmt_busy(st)) return lifetime;
  s.last_insert_rowid = sqlite3_last_insert_rowid(db);
  int foreign_keys = 1;
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, -1, &foreign_keys);
  s.foreign_keys = foreign_keys != 0;
  s.cache = StatementCache();  // its statements first, then the connection
  s.connection = Connection();
  s.connected = false;
  s.release_armed = false;
#if defined(__GLIBC__)
  // The schema and cache were freed in the middle of the heap; give the pages back.
  ::malloc_trim(0);
#endif
  return std::nullopt;
}

async::Task<void> release_when_idle(std::weak_ptr<SqliteSession> weak) {
  auto wait = idle_connection_lifetime();
  for (;;) {
    co_await async::sleep_for(wait);
    std::optional<std::chrono::steady_clock::duration> more;
    {
      auto session = weak.lock();
      if (!session) co_return;
      auto start = [session](auto done) {
        auto strand = session->strand;
        boost::asio::post(strand, [job = async::Runtime::get().blocking_job(), session,
                                   done = std::move(done)]() mutable { done(release_if_idle(*session)); });
      };
      auto left = co_await await_done<std::optional<std::chrono::steady_clock::duration>>(std::move(start));
      if (left) more = *left;
    }
    if (!more) co_return;
    wait = *more;
  }
}

// On the session's strand (or before the session is shared): the session was just used.
void note_use(const std::shared_ptr<SqliteSession>& session) {
  auto& s = *session;
  s.last_used = std::chrono::steady_clock::now();
  if (s.release_armed || s.keeps_connection || !s.connection || async::Runtime::get().stopped()) return;
  s.release_armed = true;
  async::spawn_detached(release_when_idle(session), "idle SQL session");
}

}  // namespace

SqliteSession::SqliteSession(stdfs::path path_, std::optional<std::string> replacement_key_,
                             boost::asio::strand<async::Runtime::BlockingExecutor> strand_, Connection connection_)
    : path(std::move(path_)),
      replacement_key(std::move(replacement_key_)),
      strand(std::move(strand_)),
      connection(std::move(connection_)) {}

SqliteSessionManager::SqliteSessionManager(DirProvider app_db_dir) : app_db_dir_(std::move(app_db_dir)) {}

Result<std::string> SqliteSessionManager::open_blocking(const std::string& path_text,
                                                        const std::optional<std::string>& replacement_key) {
  VF_TRY(auto dir, app_db_dir_());
  VF_TRY(auto path, resolve_sqlite_path(path_text, dir));
  // The session's serial worker keeps its connection to one thread at a time.
  auto spare = take_spare(path);
  VF_TRY(auto conn, spare ? adopt_session_connection(path, std::move(*spare)) : open_session_connection(path, true));

  auto session = std::make_shared<SqliteSession>(
      std::move(path), replacement_key, boost::asio::make_strand(async::Runtime::get().blocking_pool().get_executor()),
      std::move(conn));
  watch(*session);
  note_use(session);
  std::string id = ids::uuid_v4();

  std::vector<std::shared_ptr<SqliteSession>> removed;  // closed after the lock is released
  {
    std::unique_lock guard(lock_);
    if (replacement_key) {
      for (auto it = sessions_.begin(); it != sessions_.end();) {
        const auto& s = *it->second;
        if (s.replacement_key == replacement_key && same_session_path(s.path, session->path)) {
          removed.push_back(std::move(it->second));
          it = sessions_.erase(it);
        } else {
          ++it;
        }
      }
    }
    sessions_.emplace(id, std::move(session));
  }
  if (!removed.empty())
    VF_LOG_WARN(kTarget, "Closed {} stale SQLite frontend session(s) for reopened database.", removed.size());
  for (auto& stale : removed) {
    auto strand = stale->strand;
    // Closes after the work already submitted to it.
    boost::asio::post(strand, [job = async::Runtime::get().blocking_job(), stale = std::move(stale)] {});
  }
  return id;
}

void SqliteSessionManager::keep_spare(stdfs::path path, Connection conn) {
  if (!conn || sqlite3_get_autocommit(conn.handle()) == 0) return;
  std::optional<Spare> previous;  // closed after the lock is released
  std::lock_guard guard(spare_lock_);
  previous = std::exchange(spare_, Spare{std::move(path), std::move(conn), std::chrono::steady_clock::now()});
}

std::optional<Connection> SqliteSessionManager::take_spare(const stdfs::path& path) {
  std::optional<Spare> taken;  // a stale one is closed after the lock is released
  std::lock_guard guard(spare_lock_);
  if (!spare_) return std::nullopt;
  const bool stale = std::chrono::steady_clock::now() - spare_->kept > kSpareLife;
  if (!stale && !same_session_path(spare_->path, path)) return std::nullopt;  // another database's
  taken = std::exchange(spare_, std::nullopt);
  if (stale) return std::nullopt;
  return std::move(taken->connection);
}

void SqliteSessionManager::submit_open(std::string path_text, std::optional<std::string> replacement_key,
                                       Done<std::string> done) {
  auto& rt = async::Runtime::get();
  boost::asio::post(rt.blocking_pool(),
                    [job = rt.blocking_job(), this, path_text = std::move(path_text), key = std::move(replacement_key),
                     done = std::move(done)]() mutable { done(open_blocking(path_text, key)); });
}

std::shared_ptr<SqliteSession> SqliteSessionManager::find_now(const std::string& id) const {
  std::shared_lock guard(lock_);
  const auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

void SqliteSessionManager::close_now(const std::string& id) {
  std::shared_ptr<SqliteSession> removed;
  {
    std::unique_lock guard(lock_);
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      removed = std::move(it->second);
      sessions_.erase(it);
    }
  }
  if (removed) {
    auto strand = removed->strand;
    boost::asio::post(strand, [job = async::Runtime::get().blocking_job(), removed = std::move(removed)] {});
  }
}

template <class T, class F>
void SqliteSessionManager::submit(const std::string& id, Done<T> done, F work) {
  auto session = find_now(id);
  if (!session) {
    done(fail(not_found(id)));
    return;
  }
  auto strand = session->strand;
  boost::asio::post(strand, [job = async::Runtime::get().blocking_job(), session = std::move(session),
                             done = std::move(done), work = std::move(work)]() mutable {
    if (auto ready = ensure_connected(*session); !ready) {
      done(fail(std::move(ready.error())));
      return;
    }
    auto result = work(*session);
    note_use(session);
    done(std::move(result));
  });
}

void SqliteSessionManager::submit_select(const std::string& id, std::string sql, json::Json values,
                                         Done<std::string> done) {
  submit<std::string>(id, std::move(done), [sql = std::move(sql), values = std::move(values)](SqliteSession& s) {
    return select_json_rows(s.connection, s.cache, sql, values);
  });
}

void SqliteSessionManager::submit_execute(const std::string& id, std::string sql, json::Json values,
                                          Done<ExecuteResult> done) {
  submit<ExecuteResult>(id, std::move(done), [sql = std::move(sql), values = std::move(values)](SqliteSession& s) {
    return execute_json_statement(s.connection, s.cache, sql, values);
  });
}

async::Task<Result<std::string>> SqliteSessionManager::open(std::string path_text,
                                                            std::optional<std::string> replacement_key) {
  auto start = [&](Done<std::string> done) {
    submit_open(std::move(path_text), std::move(replacement_key), std::move(done));
  };
  co_return co_await await_done<std::string>(std::move(start));
}

async::Task<std::shared_ptr<SqliteSession>> SqliteSessionManager::find(std::string id) { co_return find_now(id); }

async::Task<void> SqliteSessionManager::close(std::string id) {
  close_now(id);
  co_return;
}

async::Task<std::size_t> SqliteSessionManager::size() {
  std::size_t n = 0;
  {
    std::shared_lock guard(lock_);
    n = sessions_.size();
  }
  co_return n;
}

std::size_t SqliteSessionManager::connected_count() const {
  std::shared_lock guard(lock_);
  return static_cast<std::size_t>(
      std::ranges::count_if(sessions_, [](const auto& kv) { return kv.second->connected.load(); }));
}

async::Task<Result<std::string>> SqliteSessionManager::select(std::string id, std::string sql, json::Json values) {
  auto start = [&](Done<std::string> done) { submit_select(id, std::move(sql), std::move(values), std::move(done)); };
  co_return co_await await_done<std::string>(std::move(start));
}

async::Task<Result<ExecuteResult>> SqliteSessionManager::execute(std::string id, std::string sql, json::Json values) {
  auto start = [&](Done<ExecuteResult> done) {
    submit_execute(id, std::move(sql), std::move(values), std::move(done));
  };
  co_return co_await await_done<ExecuteResult>(std::move(start));
}

}  // namespace vf::db
