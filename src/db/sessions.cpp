#include "db/sessions.hpp"

#include "core/ids.hpp"
#include "core/log.hpp"
#include "db/connect.hpp"

namespace vf::db {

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

SqliteSessionManager::SqliteSessionManager(DirProvider app_db_dir) : app_db_dir_(std::move(app_db_dir)) {}

async::Task<Result<std::string>> SqliteSessionManager::open(std::string path_text,
                                                            std::optional<std::string> replacement_key) {
  struct Opened {
    stdfs::path path;
    Connection conn;
  };
  auto opened = co_await async::run_blocking([&]() -> Result<Opened> {
    VF_TRY(auto dir, app_db_dir_());
    VF_TRY(auto path, resolve_sqlite_path(path_text, dir));
    // The session's mutex keeps its connection to one thread at a time.
    VF_TRY(auto conn, connect_sqlite_file(path, default_open_options(5, true), Threading::OwnerOnly));
    return Opened{std::move(path), std::move(conn)};
  });
  if (!opened) co_return fail(opened.error());

  auto session = std::make_shared<SqliteSession>();
  session->path = std::move(opened->path);
  session->replacement_key = replacement_key;
  session->connection = std::move(opened->conn);
  std::string id = ids::uuid_v4();

  std::vector<std::shared_ptr<SqliteSession>> removed;  // closed after the lock is released
  {
    auto guard = co_await lock_.write();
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
    VF_LOG_WARN("sqlite.session", "Closed {} stale SQLite frontend session(s) for reopened database.", removed.size());
  co_return id;
}

async::Task<std::shared_ptr<SqliteSession>> SqliteSessionManager::find(std::string id) {
  auto guard = co_await lock_.read();
  const auto it = sessions_.find(id);
  co_return it == sessions_.end() ? nullptr : it->second;
}

async::Task<void> SqliteSessionManager::close(std::string id) {
  std::shared_ptr<SqliteSession> removed;
  {
    auto guard = co_await lock_.write();
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      removed = std::move(it->second);
      sessions_.erase(it);
    }
  }
}

async::Task<std::size_t> SqliteSessionManager::size() {
  auto guard = co_await lock_.read();
  co_return sessions_.size();
}

async::Task<Result<std::string>> SqliteSessionManager::select(std::string id, std::string sql, json::Json values) {
  auto session = co_await find(id);
  if (!session) co_return failf("SQLite session {} not found", id);
  auto guard = co_await session->mutex.lock();
  co_return co_await async::run_blocking(
      [&] { return select_json_rows(session->connection, session->cache, sql, values); });
}

async::Task<Result<ExecuteResult>> SqliteSessionManager::execute(std::string id, std::string sql, json::Json values) {
  auto session = co_await find(id);
  if (!session) co_return failf("SQLite session {} not found", id);
  auto guard = co_await session->mutex.lock();
  co_return co_await async::run_blocking(
      [&] { return execute_json_statement(session->connection, session->cache, sql, values); });
}

}  // namespace vf::db
