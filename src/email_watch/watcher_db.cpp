#include "email_watch/internal/watcher_db.hpp"

#include <fmt/format.h>

namespace vf::email_watch {

Result<db::PooledConnection> open_email_watcher_connection(const std::filesystem::path& db_path) {
  db::PoolOptions options;
  options.create_if_missing = false;
  auto c = db::pooled_connection(db_path, options);
  if (!c) return failf("Failed to open Email watcher database: {}", c.error());
  return c;
}

std::string email_watcher_db_error(std::string_view cause) {
  return fmt::format("Email watcher database error: {}", cause);
}

}  // namespace vf::email_watch
