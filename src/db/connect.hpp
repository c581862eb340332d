// Database file paths and connections: the application database and any other SQLite file.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.hpp"
#include "db/sqlite.hpp"

namespace vf::db {

inline constexpr std::string_view kAppDatabaseFileName = "veldra-fenn.db";

// Creates the parent folder of a database file (mode 0700 for folders it makes).
// "Failed to resolve parent directory for {path}" / "Failed to create sqlite directory {dir}: {error}".
Status ensure_sqlite_parent_dir(const std::filesystem::path& path);

// The front-end's path text: a leading "sqlite:" is dropped, a relative path is placed under
// `app_db_dir`, an absolute one is kept; the parent folder is created.
Result<std::filesystem::path> resolve_sqlite_path(std::string_view text, const std::filesystem::path& app_db_dir);

// Creates `dir` (0700) and answers `dir`/veldra-fenn.db; the file itself is not touched.
// "Failed to create app database directory: {error}".
Result<std::filesystem::path> app_database_path_in(const std::filesystem::path& dir);

// Opens one connection to the file, creating its folder first.
// "Failed to open sqlite database {path}: {error}".
Result<Connection> connect_sqlite_file(const std::filesystem::path& path, const DatabaseOpenOptions& options,
                                       Threading threading = Threading::Serialized);

// Opens one connection to the application database that lives in `dir`.
Result<Connection> open_app_database_in(const std::filesystem::path& dir, const DatabaseOpenOptions& options);

}  // namespace vf::db
