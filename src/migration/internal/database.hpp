// The predecessor's database: made idle before moves, renamed with its WAL files in a crash-safe
// order, and recognised when it shows up again; and the file paths stored inside the database.
#pragma once

#include "migration/internal/plan.hpp"

namespace vf::migration {

inline constexpr std::string_view kOldDatabaseName = "veldra-orlix.db";
inline constexpr std::string_view kDatabaseStagingName = ".veldra-fenn-database-migration-v1";

MigrationStatus quiesce_predecessor_database(const MigrationPlan& plan);
MigrationStatus move_database_files(const MigrationPlan& plan);
Result<bool> old_database_files_present(const stdfs::path& database_path);

// Rewrites stored paths that point into an old root so they point into its new one, in one
// transaction with sync capture suspended (and its previous state restored).
Status update_stored_paths(const stdfs::path& database_path, const std::vector<RootPair>& roots);

struct PathMapping {
  std::string old_path, new_path;
};
std::optional<std::string> rewrite_path_prefix(std::string_view text, const std::vector<PathMapping>& mappings);

}  // namespace vf::migration
