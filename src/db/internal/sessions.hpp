// SQL sessions: the front-end's own connections to SQLite files, kept by id.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/strand.hpp>

#include "core/async/async.hpp"
#include "core/json/codec.hpp"
#include "core/result.hpp"
#include "db/internal/sql_values.hpp"
#include "db/sqlite.hpp"

namespace vf::db {

// A session lets its connection go once it has been idle for the pools' idle lifetime and opens it
// again for its next statement, when nothing the page could see depends on that connection: no
// transaction or statement is open, and the page has not given the connection state of its own
// (temporary objects, attached files, a setting changed by a pragma, or a read of changes()).
// The last inserted row id and the foreign-key setting are carried over to the new connection.
struct SqliteSession {
  SqliteSession(std::filesystem::path path, std::optional<std::string> replacement_key,
                boost::asio::strand<async::Runtime::BlockingExecutor> strand, Connection connection);

  std::filesystem::path path;                  // as resolved
  std::optional<std::string> replacement_key;  // given at open
  // The session's serial worker on the blocking pool: its statements run one at a time, in the
  // order they were submitted, and the connection is used by one thread at a time.
  boost::asio::strand<async::Runtime::BlockingExecutor> strand;
  // Everything below is used on the strand only, except `connected`.
  Connection connection;  // empty while let go
  StatementCache cache;
  bool keeps_connection = false;  // the page gave the connection state of its own
  bool release_armed = false;
  std::chrono::steady_clock::time_point last_used{};
  std::int64_t last_insert_rowid = 0;  // carried over a reopening
  bool foreign_keys = true;
  std::atomic<bool> connected{true};
};

// Whether two paths name the same file for the replacement rule: compared component by
// component, ignoring repeated separators and "." segments; letter case counts.
bool same_session_path(const std::filesystem::path& a, const std::filesystem::path& b);

class SqliteSessionManager {
 public:
  // `app_db_dir` answers the folder that relative path texts are placed under.
  using DirProvider = std::function<Result<std::filesystem::path>()>;
  template <class T>
  using Done = std::move_only_function<void(Result<T>)>;

  explicit SqliteSessionManager(DirProvider app_db_dir);

  // Opens a dedicated connection (create if missing, foreign keys on, WAL, 5 s busy timeout) and
  // answers the new session id. With a replacement key, older sessions on the same path with the
  // same key are removed.
  async::Task<Result<std::string>> open(std::string path_text, std::optional<std::string> replacement_key);
  async::Task<std::shared_ptr<SqliteSession>> find(std::string id);
  async::Task<void> close(std::string id);
  // The rows as the compact text of one JSON array.
  async::Task<Result<std::string>> select(std::string id, std::string sql, json::Json values);
  async::Task<Result<ExecuteResult>> execute(std::string id, std::string sql, json::Json values);

  async::Task<std::size_t> size();
  // How many sessions hold an open connection now (the others let theirs go while idle).
  std::size_t connected_count() const;

  // The same operations without the async runtime: each returns at once and calls `done` from the
  // thread that did the work (the blocking pool; the session's serial worker for statements), or
  // from the calling thread when the session does not exist.
  void submit_open(std::string path_text, std::optional<std::string> replacement_key, Done<std::string> done);
  void submit_select(const std::string& id, std::string sql, json::Json values, Done<std::string> done);
  void submit_execute(const std::string& id, std::string sql, json::Json values, Done<ExecuteResult> done);
  // Removes the session; its connection closes on its worker once the work already submitted ends.
  void close_now(const std::string& id);
  std::shared_ptr<SqliteSession> find_now(const std::string& id) const;

  // Keeps an owner-only connection to the database at `path`, with no transaction open, for the
  // next session opened on that database within kSpareLife, in place of a new connection (which
  // would read the database's schema again). One is kept at a time; a connection in a transaction
  // is closed instead.
  static constexpr std::chrono::seconds kSpareLife{10};
  void keep_spare(std::filesystem::path path, Connection conn);

 private:
  std::optional<Connection> take_spare(const std::filesystem::path& path);
  Result<std::string> open_blocking(const std::string& path_text, const std::optional<std::string>& replacement_key);
  template <class T, class F>
  void submit(const std::string& id, Done<T> done, F work);

  DirProvider app_db_dir_;
  mutable std::shared_mutex lock_;  // held for map lookups and edits only, never across work
  struct Spare {
    std::filesystem::path path;
    Connection connection;
    std::chrono::steady_clock::time_point kept;
  };
  std::mutex spare_lock_;
  std::optional<Spare> spare_;
  std::unordered_map<std::string, std::shared_ptr<SqliteSession>> sessions_;
};

}  // namespace vf::db
