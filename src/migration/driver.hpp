// The data move that runs before anything else at every start: lock, journal, roots, database
// rename, stored paths, completion marker; and the text a failure shows to the user.
#pragma once

#include <string>

#include "migration/failure.hpp"
#include "migration/internal/plan.hpp"
#include "migration/internal/processes.hpp"

namespace vf::migration {

inline constexpr std::string_view kAlreadyMoving = "Veldra Fenn is already moving app data. Try again in a moment.";

// The held cross-process lock; released when dropped (the file stays).
class MigrationLock {
 public:
  MigrationLock() = default;
  explicit MigrationLock(int fd) : fd_(fd) {}
  MigrationLock(MigrationLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  MigrationLock& operator=(MigrationLock&&) = delete;
  ~MigrationLock();

 private:
  int fd_ = -1;
};

// "veldra-fenn-<profile>-<16 hex digits of SHA-256 of the old journal folder>-migration.lock" in
// $XDG_RUNTIME_DIR, else the temporary folder.
stdfs::path migration_lock_path(const MigrationPlan& plan);
Result<MigrationLock> acquire_migration_lock(const MigrationPlan& plan);

MigrationStatus run_data_migration_steps(const MigrationPlan& plan, bool completion_marker_absent,
                                         LocalAiServiceCheck& check);

// The whole move for the application identifier, with this user's folders.
MigrationStatus prepare_data_migration(const std::string& identifier);
// The same with given folders (tests; other platforms' plans).
MigrationStatus prepare_data_migration_with(BrandProfile profile, const PlatformFolders& folders,
                                            const StopWaits& waits = {});

// The text shown in the failure box for a failure: by its kind, the failure's own text where it
// tells the user what to do.
std::string data_migration_failure_display_text(const MigrationFailure& failure);

}  // namespace vf::migration
