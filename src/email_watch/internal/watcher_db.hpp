// Database access of the e-mail watcher: one short-lived connection per step, from the pool with a
// 5 s busy timeout and foreign keys on; a missing database file is an error, never created.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "db/pool.hpp"

namespace vf::email_watch {

// "Failed to open Email watcher database: {cause}". Blocking.
Result<db::PooledConnection> open_email_watcher_connection(const std::filesystem::path& db_path);

// "Email watcher database error: {cause}".
std::string email_watcher_db_error(std::string_view cause);

}  // namespace vf::email_watch
