#include "db/pool.hpp"

#include <sqlite3.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/fs.hpp"
#include "db/app_db.hpp"
#include "db/connect.hpp"

namespace vf::db {

namespace stdfs = std::filesystem;

namespace {
std::atomic<std::chrono::steady_clock::rep> idle_lifetime{
    std::chrono::duration_cast<std::chrono::steady_clock::duration>(kIdleConnectionLifetime).count()};

}  // namespace

std::chrono::steady_clock::duration idle_connection_lifetime() {
  return std::chrono::steady_clock::duration(idle_lifetime.load());
}

namespace detail {

// The connections of one database file. Borrowed connections carry the pool with them, so a pool
// lives as long as any of its connections.
class FilePool : public std::enable_shared_from_this<FilePool> {
 public:
  explicit FilePool(stdfs::path file) : file_(std::move(file)) {}

  void add_hook(ConnectionHook hook) {
    std::lock_guard lock(mu_);
    hooks_.push_back(std::move(hook));
  }

  std::vector<ConnectionHook> hooks() {
    std::lock_guard lock(mu_);
    return hooks_;
  }

  Result<PooledConnection> borrow(const PoolOptions& options) {
    Connection conn;
    std::size_t hooks_run = 0;
    std::uint64_t generation = 0;
    std::vector<ConnectionHook> pending;
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        conn = std::move(idle_.back().conn);
        hooks_run = idle_.back().hooks_run;
        idle_.pop_back();
      }
      generation = generation_;
      pending.assign(hooks_.begin() + static_cast<std::ptrdiff_t>(std::min(hooks_run, hooks_.size())), hooks_.end());
    }
    if (!conn) {
      VF_TRY(auto opened, open(options));
      conn = std::move(opened);
    }
    for (auto& hook : pending) {
      VF_TRY_VOID(hook(conn));  // a connection whose hook failed is closed here
      ++hooks_run;
    }
    const auto ms = std::min<std::int64_t>(options.busy_timeout.count(), INT32_MAX);
    sqlite3_busy_timeout(conn.handle(), static_cast<int>(std::max<std::int64_t>(ms, 0)));
    return PooledConnection(shared_from_this(), std::move(conn), hooks_run, generation);
  }

  void take_back(Connection conn, std::size_t hooks_run, std::uint64_t generation) noexcept {
    if (!reusable(conn)) return;
    std::lock_guard lock(mu_);
    if (generation != generation_ || idle_.size() >= kMaxIdleConnectionsPerFile) {
      Idle dropped{std::move(conn), 0, {}};
      (void)dropped;  // closed here; closing touches only this connection
      return;
    }
    idle_.push_back(Idle{std::move(conn), hooks_run, std::chrono::steady_clock::now()});
    arm_reaper_locked();
  }

  // Closes the connections idle for the whole lifetime (the surplus ones: for the surplus
  // lifetime); answers how many stay idle.
  std::size_t reap() {
    std::vector<Idle> closing;
    std::size_t left = 0;
    {
      std::lock_guard lock(mu_);
      reaper_armed_ = false;
      const auto now = std::chrono::steady_clock::now();
      const auto cutoff = now - idle_connection_lifetime();
      const auto surplus_cutoff = now - surplus_lifetime();
      // The last one given back is the warm one (borrowers take the most recent first).
      std::vector<Idle> kept;
      for (std::size_t i = 0; i < idle_.size(); ++i) {
        const bool warm = i + 1 == idle_.size();
        (idle_[i].since <= (warm ? cutoff : surplus_cutoff) ? closing : kept).push_back(std::move(idle_[i]));
      }
      idle_.swap(kept);
      left = idle_.size();
      if (left != 0) arm_reaper_locked();
    }
    if (!closing.empty()) {
      closing.clear();
#if defined(__GLIBC__)
      // A connection's parsed schema and page cache are freed in the middle of the heap; hand the
      // free pages back to the system, since nothing else would reuse them while the app idles.
      ::malloc_trim(0);
#endif
    }
    return left;
  }

  std::size_t idle_count() {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

  std::size_t close_idle() {
    std::vector<Idle> closing;
    {
      std::lock_guard lock(mu_);
      closing.swap(idle_);
      ++generation_;
    }
    return closing.size();
  }

 private:
  struct Idle {
    Connection conn;
    std::size_t hooks_run = 0;
    std::chrono::steady_clock::time_point since{};
  };

  // One timer per pool while it holds idle connections: a connection not borrowed again within
  // the idle lifetime is closed (the database's schema and cache cost megabytes per connection).
  void arm_reaper_locked() {
    if (reaper_armed_ || async::Runtime::get().stopped()) return;
    reaper_armed_ = true;
    async::spawn_detached(reap_later(weak_from_this(), surplus_lifetime()), "idle database connections");
  }

  static std::chrono::steady_clock::duration surplus_lifetime() {
    return std::min<std::chrono::steady_clock::duration>(kSurplusIdleLifetime, idle_connection_lifetime());
  }

  static async::Task<void> reap_later(std::weak_ptr<FilePool> weak, std::chrono::steady_clock::duration wait) {
    co_await async::sleep_for(wait);
    const std::shared_ptr<FilePool> pool = weak.lock();
    if (!pool) co_return;
    // `pool` lives in this frame while the closing runs; the callable holds a plain pointer only.
    FilePool* target = pool.get();
    auto reap = [target] { (void)target->reap(); };
    co_await async::run_blocking(std::move(reap));
  }

  Result<Connection> open(const PoolOptions& options) const {
    // Without create_if_missing nothing is made: no folder and no file.
    if (options.create_if_missing) VF_TRY_VOID(ensure_sqlite_parent_dir(file_));
    DatabaseOpenOptions open_options = default_open_options(5, true);
    open_options.busy_timeout = options.busy_timeout;
    open_options.create_if_missing = options.create_if_missing;
    auto conn = Connection::open(file_, open_options, Threading::Serialized);
    if (!conn) return failf("Failed to open sqlite database {}: {}", fs::path_to_string_lossy(file_), conn.error());
    return conn;
  }

  // Puts a given-back connection into the state a new borrower expects, or answers false when it
  // must be closed instead.
  static bool reusable(Connection& conn) {
    sqlite3* db = conn.handle();
    if (db == nullptr) return false;
    // A statement still stepping outlived its borrower: close the connection. Idle prepared
    // statements stay, because full-text tables keep statements of their own between queries;
    // closing every connection that ever ran a full-text search would reopen the file each time.
    for (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr); st != nullptr; st = sqlite3_next_stmt(db, st)) {
      if (sqlite3_stmt_busy(st)) return false;
    }
    switch (sqlite3_errcode(db)) {
      case SQLITE_IOERR:
      case SQLITE_CORRUPT:
      case SQLITE_NOTADB:
      case SQLITE_FULL:
      case SQLITE_CANTOPEN:
      case SQLITE_NOMEM:
      case SQLITE_PROTOCOL: return false;
      default: break;
    }
    if (conn.in_transaction()) {
      if (!conn.exec("ROLLBACK") || conn.in_transaction()) return false;
    }
    int foreign_keys = 1;
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, -1, &foreign_keys);
    if (foreign_keys == 0) sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &foreign_keys);
    return foreign_keys != 0;
  }

  const stdfs::path file_;
  std::mutex mu_;
  std::vector<Idle> idle_;
  std::vector<ConnectionHook> hooks_;
  std::uint64_t generation_ = 0;
  bool reaper_armed_ = false;
};

}  // namespace detail

namespace {

struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<detail::FilePool>> pools;
};

// Never destroyed: blocking-pool threads may still borrow and give back while the process exits.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

std::shared_ptr<detail::FilePool> pool_for(const stdfs::path& file, bool create) {
  auto key = pool_key_path(file);
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.pools.find(key.native());
  if (it != r.pools.end()) return it->second;
  if (!create) return nullptr;
  auto pool = std::make_shared<detail::FilePool>(key);
  r.pools.emplace(key.native(), pool);
  return pool;
}

}  // namespace

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    hooks_run_ = other.hooks_run_;
    generation_ = other.generation_;
  }
  return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

void PooledConnection::give_back() noexcept {
  if (pool_ && conn_) pool_->take_back(std::move(conn_), hooks_run_, generation_);
  pool_.reset();
  conn_ = Connection();
}

stdfs::path pool_key_path(const stdfs::path& file) {
  std::error_code ec;
  auto absolute = stdfs::absolute(file, ec);
  if (ec) return file.lexically_normal();
  auto canonical = stdfs::weakly_canonical(absolute, ec);
  if (ec) return absolute.lexically_normal();
  return canonical;
}

void register_connection_hook(const stdfs::path& file, ConnectionHook hook) {
  pool_for(file, true)->add_hook(std::move(hook));
}

Status run_connection_hooks(const stdfs::path& file, Connection& conn) {
  auto pool = pool_for(file, false);
  if (!pool) return {};
  for (auto& hook : pool->hooks()) VF_TRY_VOID(hook(conn));
  return {};
}

Result<PooledConnection> pooled_connection(const stdfs::path& file, const PoolOptions& options) {
  return pool_for(file, true)->borrow(options);
}

Result<PooledConnection> pooled_app_connection(const PoolOptions& options) {
  VF_TRY(auto path, app_database_path());
  return pooled_connection(path, options);
}

std::size_t idle_connections(const stdfs::path& file) {
  auto pool = pool_for(file, false);
  return pool ? pool->idle_count() : 0;
}

std::size_t close_idle_connections(const stdfs::path& file) {
  auto pool = pool_for(file, false);
  return pool ? pool->close_idle() : 0;
}

void set_idle_connection_lifetime(std::chrono::steady_clock::duration lifetime) {
  idle_lifetime.store(lifetime.count());
}

}  // namespace vf::db
