// The application database in the application data folder, and the area's commands.
#pragma once

#include <filesystem>
#include <memory>

#include "core/result.hpp"
#include "db/internal/migrations.hpp"
#include "db/internal/sessions.hpp"
#include "db/sqlite.hpp"

namespace vf::ipc {
class CommandTable;
}

namespace vf::db {

// The application data folder (created, 0700) joined with veldra-fenn.db.
// "Failed to create app database directory: {error}".
Result<std::filesystem::path> app_database_path();
// One connection of the caller's own to the application database. Blocking: call it on the
// blocking pool (async::run_blocking).
Result<Connection> open_app_database(const DatabaseOpenOptions& options);
// Migrates the application database and installs the sync change capture. Blocking.
Result<PreparedAppDatabase> app_db_prepare(bool allow_newer);

// The session manager the application registers as state; relative paths go under the
// application database folder.
std::shared_ptr<SqliteSessionManager> make_sqlite_session_manager();

// app_db_prepare, sqlite_open, sqlite_select, sqlite_execute, sqlite_close. The session commands
// take the registered SqliteSessionManager.
void register_commands(ipc::CommandTable& table);

}  // namespace vf::db
