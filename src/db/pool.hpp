// Long-lived connections per database file: the way back-end code opens a database.
//
// Each file (compared after normalising its path) has one pool. Connections are opened with the
// application's pragmas (WAL, foreign keys on, a busy timeout; extension loading off unless a
// registered hook turns it on), handed to one borrower at a time and taken back when the borrower
// is done. At most kMaxIdleConnectionsPerFile idle connections are kept per file; the most recently
// used one is closed once it has stayed idle for kIdleConnectionLifetime, the others after
// kSurplusIdleLifetime; more borrowers than that still get a connection, which is closed when given
// back to a full pool.
//
// Every call here blocks: run it on the blocking pool (async::run_blocking).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/result.hpp"
#include "db/sqlite.hpp"

namespace vf::db {

inline constexpr std::size_t kMaxIdleConnectionsPerFile = 8;
// An idle connection not borrowed again within this time is closed.
inline constexpr std::chrono::seconds kIdleConnectionLifetime{10};
// Idle connections beyond the most recently used one of a file (left over from a burst of
// borrowers, as at start-up) are closed after this time, or the lifetime when that is shorter.
inline constexpr std::chrono::seconds kSurplusIdleLifetime{1};

struct PoolOptions {
  bool create_if_missing = true;  // false: a missing file is an error, nothing is created
  std::chrono::milliseconds busy_timeout{5000};
};

namespace detail {
class FilePool;
}

// A borrowed connection; move-only. It goes back to its pool when destroyed: an open transaction
// is rolled back first, and a connection that saw a fatal error (I/O, corruption, not a database)
// or cannot be brought back to autocommit is closed instead of reused. Statements prepared on it
// must be destroyed before it.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&& other) noexcept = default;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection& operator*() { return conn_; }
  Connection* operator->() { return &conn_; }
  Connection& get() { return conn_; }

 private:
  friend class detail::FilePool;
  PooledConnection(std::shared_ptr<detail::FilePool> pool, Connection conn, std::size_t hooks_run,
                   std::uint64_t generation)
      : pool_(std::move(pool)), conn_(std::move(conn)), hooks_run_(hooks_run), generation_(generation) {}
  void give_back() noexcept;

  std::shared_ptr<detail::FilePool> pool_;
  Connection conn_;
  std::size_t hooks_run_ = 0;     // how many of the file's hooks ran on this connection
  std::uint64_t generation_ = 0;  // the pool's generation when the connection was opened
};

using ConnectionHook = std::function<Status(Connection&)>;

// Runs `hook` on every connection the pool opens to `file` from now on (e.g. loading a vector
// extension). Idle connections opened before the hook was registered run it before they are next
// handed out, so every borrower sees every registered hook, each run once per connection.
void register_connection_hook(const std::filesystem::path& file, ConnectionHook hook);

// Runs the hooks registered for `file` on a connection opened outside the pool (the front-end's
// sessions on the same file), so such connections see what pooled ones see.
Status run_connection_hooks(const std::filesystem::path& file, Connection& conn);

// Blocking (call on the blocking pool): an idle connection to `file`, or a new one. Paths are
// compared after normalisation, so one file has one pool.
// "Failed to open sqlite database {path}: {error}" when a connection cannot be opened.
Result<PooledConnection> pooled_connection(const std::filesystem::path& file, const PoolOptions& options = {});

// The same for the application database (db::app_database_path()).
Result<PooledConnection> pooled_app_connection(const PoolOptions& options = {});

// How many idle connections to `file` the pool keeps now.
std::size_t idle_connections(const std::filesystem::path& file);

// Closes the idle connections to `file` (e.g. before the file is replaced or deleted); borrowed
// ones close when given back. Answers how many were closed.
std::size_t close_idle_connections(const std::filesystem::path& file);

// How long an idle connection is kept (kIdleConnectionLifetime unless changed, e.g. by tests); the
// page's SQL sessions let their connections go after the same time.
void set_idle_connection_lifetime(std::chrono::steady_clock::duration lifetime);
std::chrono::steady_clock::duration idle_connection_lifetime();

// The absolute, normalised form of a path that names one pool (symbolic links in the part that
// exists are resolved).
std::filesystem::path pool_key_path(const std::filesystem::path& file);

}  // namespace vf::db
