// SQL sessions: the front-end's own connections to SQLite files, kept by id.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/async/async.hpp"
#include "core/json/codec.hpp"
#include "core/result.hpp"
#include "db/sql_values.hpp"
#include "db/sqlite.hpp"

namespace vf::db {

struct SqliteSession {
  std::filesystem::path path;                  // as resolved
  std::optional<std::string> replacement_key;  // given at open
  async::AsyncMutex mutex;                     // one statement text at a time
  Connection connection;
  StatementCache cache;
};

// Whether two paths name the same file for the replacement rule: compared component by
// component, ignoring repeated separators and "." segments; letter case counts.
bool same_session_path(const std::filesystem::path& a, const std::filesystem::path& b);

class SqliteSessionManager {
 public:
  // `app_db_dir` answers the folder that relative path texts are placed under.
  using DirProvider = std::function<Result<std::filesystem::path>()>;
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

 private:
  DirProvider app_db_dir_;
  async::AsyncRwLock lock_;
  std::unordered_map<std::string, std::shared_ptr<SqliteSession>> sessions_;
};

}  // namespace vf::db
