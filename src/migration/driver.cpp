/*
 * Moves the data roots and database of an earlier app version to their new places in steps that a
 * later start can resume. A journal shows that a move has begun, a marker per finished step lets a
 * rerun skip it, and a completion marker reduces later starts to a search for newly written old
 * data. A file lock keeps two processes from moving at once, and process checks are repeated
 * before steps because an app can be opened between them. The Development profile then also gets
 * the shared-state import. A failure's kind picks the text that the user sees.
 */
#include "migration/driver.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "migration/internal/database.hpp"
#include "migration/internal/dev_import.hpp"
#include "migration/internal/roots.hpp"

namespace vf::migration {

// Closing the descriptor releases the flock. A moved-from or default object holds -1 and closes
// nothing.
MigrationLock::~MigrationLock() {
  if (fd_ >= 0) ::close(fd_);
}

stdfs::path migration_lock_path(const MigrationPlan& plan) {
  const auto digest = crypto::sha256(plan.old_journal_dir.string());
  std::string key;
  for (int i = 0; i < 8; ++i) key += fmt::format("{:02x}", digest[i]);
  stdfs::path dir;
  // A variable that is set but empty counts as unset, since it would otherwise give a relative
  // lock path.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    dir = runtime;
  } else {
    std::error_code ec;
    dir = stdfs::temp_directory_path(ec);
    if (ec) dir = "/tmp";
  }
  return dir / fmt::format("veldra-fenn-{}-{}-migration.lock", paths::profile_name(plan.profile), key);
}

Result<MigrationLock> acquire_migration_lock(const MigrationPlan& plan) {
  const auto path = migration_lock_path(plan);
  // Never through a link someone else planted; the lock is the open file and its flock.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::string(kAlreadyMoving));
  // Does not wait: while another open descriptor holds the lock, the call fails at once and the
  // user is told to try again.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return fail(std::string(kAlreadyMoving));
  }
  return MigrationLock(fd);
}

namespace {

std::unexpected<MigrationFailure> newer_data() {
  return migration_failure(MigrationFailure::Kind::NewerPredecessorData,
                           "Veldra Fenn found newer data from an older app version. Nothing was moved. Contact "
                           "support before opening either version again.");
}

// Stops at the first root with data. A root that cannot be inspected gives an error and does not
// pass as empty.
Result<bool> any_old_data(const MigrationPlan& plan) {
  for (const auto& r : plan.roots) {
    VF_TRY(const bool data, path_has_data(r.old_path, true));
    if (data) return true;
  }
  return false;
}

// Does not follow links, so a dangling link counts as present. A failed lookup counts as absent.
bool present(const stdfs::path& p) {
  std::error_code ec;
  (void)stdfs::symlink_status(p, ec);  // only ec is read
  return !ec;
}

// Managed server data may sit in the old config folder or in a root of its own, but not in both.
// Plans without such a root pass at once. The test is repeated before each root that is still to
// move.
Status managed_server_sources(const MigrationPlan& plan) {
  const auto mcp = std::find_if(plan.roots.begin(), plan.roots.end(),
                                [](const RootPair& r) { return r.transfer == RootTransfer::WindowsManagedMcp; });
  if (mcp == plan.roots.end()) return {};
  const auto config = std::find_if(plan.roots.begin(), plan.roots.end(),
                                   [](const RootPair& r) { return r.name == "config"; });
  if (config == plan.roots.end()) return fail("Veldra Fenn could not prepare its managed server migration.");
  VF_TRY(const bool in_config, path_has_data(config->old_path / "mcp_servers", true));
  VF_TRY(const bool in_home, path_has_data(mcp->old_path, true));
  if (in_config && in_home)
    return fail("Veldra Fenn found managed server data in two old app folders. Nothing was moved.");
  return {};
}

}  // namespace

// completion_marker_absent is the caller's reading from before the run; when it is false, the
// service stops in here do nothing.
MigrationStatus run_data_migration_steps(const MigrationPlan& plan, bool completion_marker_absent,
                                         LocalAiServiceCheck& check) {
  const auto profile = plan.profile;
  // After completion nothing is moved any more. Data found under an old root must have been left
  // or written there since, and is reported to the user.
  if (present(plan.new_journal_dir / kCompleteMarkerName)) {
    VF_TRY_VOID(ensure_predecessor_closed(profile));
    VF_TRY(const bool old, any_old_data(plan));
    if (old) return newer_data();
    return {};
  }
  VF_TRY(const bool old_data, any_old_data(plan));
  const bool resumed = present(plan.old_journal_dir / kJournalFileName) ||
                       present(plan.new_journal_dir / kJournalFileName);
  // No completion marker is written here, so a fresh installation repeats this short test at each
  // start.
  if (!old_data && !resumed) return {};

  VF_TRY(auto lock, acquire_migration_lock(plan));
  VF_TRY_VOID(managed_server_sources(plan));
  // Called for its errors alone; the states are worked out again once the journal exists.
  for (const auto& r : plan.roots) VF_TRY_VOID(classify_root(r, plan.new_journal_dir, resumed));
  // In a resumed run data on both sides is expected, because some roots have moved and others have
  // not. On a first run it is a conflict.
  if (!resumed && old_data) {
    for (const auto& r : plan.roots) {
      VF_TRY(const bool data, new_root_has_data(r));
      if (data)
        return migration_failure(MigrationFailure::Kind::DataUnderBothNames,
                                 "Veldra Fenn found data in both the old and new app folders. Nothing was moved.");
    }
  }
  const auto stop_services = [&]() -> MigrationStatus {
    return completion_marker_absent ? stop_local_ai_services(check, true) : MigrationStatus{};
  };
  VF_TRY_VOID(ensure_predecessor_closed(profile));
  VF_TRY_VOID(stop_services());
  VF_TRY_VOID(quiesce_predecessor_database(plan));
  // Quiescing the database takes time in which the app or a service may have started, so the
  // checks are made again.
  VF_TRY_VOID(ensure_predecessor_closed(profile));
  VF_TRY_VOID(stop_services());
  VF_TRY_VOID(managed_server_sources(plan));

  // Has to come before the first root moves. Without a journal, a run cut off halfway would look
  // to the next start like a first run with data under both names.
  VF_TRY_VOID(ensure_migration_journal(plan));
  std::vector<RootState> states;
  for (const auto& r : plan.roots) {
    VF_TRY(auto state, classify_root(r, plan.new_journal_dir, true));
    states.push_back(state);
  }
  // Passed down so that a transfer can repeat the process checks itself; finish_flatpak_copy does
  // so before and after it compares the trees.
  const PreMoveCheck copy_checks = [&]() -> MigrationStatus {
    VF_TRY_VOID(ensure_predecessor_closed(profile));
    return completion_marker_absent ? stop_local_ai_services(check, true) : MigrationStatus{};
  };
  for (std::size_t i = 0; i < plan.roots.size(); ++i) {
    const auto& root = plan.roots[i];
    // Each root's marker carries the root's name. A root with nothing to move gets no marker and
    // is classified afresh on the next run.
    if (present(migration_steps_dir(plan) / root.name)) continue;
    const auto state = states[i];
    if (state == RootState::NothingToMove) continue;
    // A root that has already moved needs no checks on the old app, but still goes through
    // transfer_root before its marker is written.
    if (state != RootState::AlreadyMoved) {
      VF_TRY_VOID(ensure_predecessor_closed(profile));
      VF_TRY_VOID(stop_services());
      VF_TRY_VOID(managed_server_sources(plan));
      if (root.name == "config") VF_TRY_VOID(quiesce_predecessor_database(plan));
    }
    VF_TRY_VOID(transfer_root(root, state, copy_verified_marker_path(plan.new_journal_dir, root),
                              delete_intents_path(plan.new_journal_dir, root), copy_checks));
    VF_TRY_VOID(mark_step_done(migration_steps_dir(plan) / root.name));
  }

  // With this step marked, files under the old database names are taken as newer data and refused,
  // not moved over the current ones.
  if (present(migration_steps_dir(plan) / "database-files")) {
    VF_TRY(const bool again, old_database_files_present(plan.database_path));
    if (again)
      return fail(
          "Veldra Fenn found newer database files from an older app version. Nothing was moved. Contact support before "
          "opening either version again.");
  } else {
    VF_TRY_VOID(ensure_predecessor_closed(profile));
    VF_TRY_VOID(stop_services());
    VF_TRY_VOID(quiesce_predecessor_database(plan));
    VF_TRY_VOID(move_database_files(plan));
    VF_TRY_VOID(mark_step_done(migration_steps_dir(plan) / "database-files"));
  }

  if (present(migration_steps_dir(plan) / "database-paths")) {
    VF_TRY(const bool old, any_old_data(plan));
    if (old) return newer_data();
  } else {
    VF_TRY_VOID(ensure_predecessor_closed(profile));
    VF_TRY_VOID(stop_services());
    VF_TRY_VOID(update_stored_paths(plan.database_path, plan.roots));
    // Looks for old data while the step is still unmarked, so that a write by the old app during
    // the update is caught here.
    VF_TRY(const bool old, any_old_data(plan));
    if (old) return newer_data();
    VF_TRY_VOID(mark_step_done(migration_steps_dir(plan) / "database-paths"));
  }
  VF_TRY_VOID(stop_services());
  // Written last. If the run is cut off just before it, the journal makes the next start pass over
  // the marked steps and write it then.
  return mark_step_done(plan.new_journal_dir / kCompleteMarkerName);
}

MigrationStatus prepare_data_migration_with(BrandProfile profile, const PlatformFolders& folders,
                                            const StopWaits& waits) {
  VF_TRY(const auto plan, build_migration_plan(profile, folders));
  auto check = local_ai_service_folders(plan.roots, folders, false);
  check.waits = waits;
  // Read before the run, because the run itself creates this marker.
  const bool marker_absent = !present(plan.new_journal_dir / kCompleteMarkerName);
  VF_TRY_VOID(run_data_migration_steps(plan, marker_absent, check));
  // run_data_migration_steps has released its lock by returning. The import takes the same lock
  // through a new descriptor, which flock would refuse even within one process if the first were
  // still held.
  if (profile == BrandProfile::Development) {
    auto dev_check = local_ai_service_folders(plan.roots, folders, true);
    dev_check.waits = waits;
    VF_TRY_VOID(import_development_shared_state(plan, folders, dev_check));
  }
  return {};
}

MigrationStatus prepare_data_migration(const std::string& identifier) {
  auto profile = paths::initialize_brand_profile(identifier);
  if (!profile || !*profile) return fail(std::string(paths::kProfileUnconfirmed));
  VF_TRY(const auto folders, current_platform_folders());
  return prepare_data_migration_with(**profile, folders);
}

// For Kind::Other, a text containing "already exists" is shown as it is, while one such as "disk
// full" is replaced by the general notice. The search is case-sensitive.
std::string data_migration_failure_display_text(const MigrationFailure& failure) {
  switch (failure.kind) {
    case MigrationFailure::Kind::PredecessorRunning:
    case MigrationFailure::Kind::LocalAiRunning:
    case MigrationFailure::Kind::NewerPredecessorData: return failure.text;
    case MigrationFailure::Kind::DataUnderBothNames:
      return "Veldra Fenn found existing data for both app names. Nothing was moved. Contact support before trying "
             "again.";
    case MigrationFailure::Kind::Other: break;
  }
  // No step of the move words a taken target itself; such a text comes from the file system or
  // the database underneath and says more than the general notice.
  if (failure.text.find("already installed") != std::string::npos ||
      failure.text.find("already exists") != std::string::npos)
    return failure.text;
  return "Veldra Fenn could not finish preparing your existing data. Close any open copy of the app and try again. Your "
         "data was not copied or deleted.";
}

}  // namespace vf::migration
