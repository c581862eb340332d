/*
 * Turns path texts and folders into database file paths and opens connections to them. Folders are
 * created before a path is returned or a file opened, and errors gain the path or step that
 * failed.
 */
#include "db/connect.hpp"

#include "core/fs.hpp"

namespace vf::db {

namespace stdfs = std::filesystem;

Status ensure_sqlite_parent_dir(const stdfs::path& path) {
  // Both checks are needed: "a.db" has no parent path, while "/" has one but names nothing below
  // the root. "/a.db" passes.
  if (!path.has_relative_path() || !path.has_parent_path())
    return failf("Failed to resolve parent directory for {}", fs::path_to_string_lossy(path));
  const auto dir = path.parent_path();
  if (auto made = fs::create_dirs(dir, 0700); !made)
    return failf("Failed to create sqlite directory {}: {}", fs::path_to_string_lossy(dir), made.error());
  return {};
}

Result<stdfs::path> resolve_sqlite_path(std::string_view text, const stdfs::path& app_db_dir) {
  constexpr std::string_view kPrefix = "sqlite:";
  stdfs::path path;
  if (text.starts_with(kPrefix)) {
    path = app_db_dir / stdfs::path(text.substr(kPrefix.size()));  // an absolute rest replaces the folder
  } else if (stdfs::path(text).is_absolute()) {
    path = stdfs::path(text);
  } else {
    path = app_db_dir / stdfs::path(text);
  }
  // With the folder /data, "sqlite:sub/a.db" has become /data/sub/a.db by now, and /data/sub is
  // created before the caller gets the path.
  VF_TRY_VOID(ensure_sqlite_parent_dir(path));
  return path;
}

Result<stdfs::path> app_database_path_in(const stdfs::path& dir) {
  // Creates the given folder itself, unlike ensure_sqlite_parent_dir, which creates the parent of
  // its argument.
  if (auto made = fs::create_dirs(dir, 0700); !made)
    return failf("Failed to create app database directory: {}", made.error());
  return dir / kAppDatabaseFileName;
}

Result<Connection> connect_sqlite_file(const stdfs::path& path, const DatabaseOpenOptions& options,
                                       Threading threading) {
  VF_TRY_VOID(ensure_sqlite_parent_dir(path));
  auto conn = Connection::open(path, options, threading);
  if (!conn) return failf("Failed to open sqlite database {}: {}", fs::path_to_string_lossy(path), conn.error());
  return conn;
}

Result<Connection> open_app_database_in(const stdfs::path& dir, const DatabaseOpenOptions& options) {
  VF_TRY(auto path, app_database_path_in(dir));
  return connect_sqlite_file(path, options);
}

}  // namespace vf::db
