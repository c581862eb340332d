// Schema text of the application database.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vf::db {

inline constexpr std::int64_t kLatestMigrationVersion = 79;

struct MigrationStep {
  std::int64_t version;
  std::vector<std::string_view> statements;
  bool foreign_keys_off;  // foreign-key enforcement is switched off around the step
};

// The schema at version 70 as one script: three comment lines, two blank lines, then one
// statement per semicolon (tables in name order, then indexes in name order).
std::string_view fresh_install_schema_v70();

// Steps 69 to 79 in ascending order.
const std::vector<MigrationStep>& migration_steps();

// The 68 versions the fresh-install script stands for: 1 to 70 without 27 and 51.
std::vector<std::int64_t> legacy_baseline_versions();

}  // namespace vf::db
