// What the data move of earlier packagings moves: the platform folders, the roots with their old
// and new locations, the journal that lets an interrupted move resume, and its step markers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "migration/failure.hpp"
#include "paths/paths.hpp"

namespace vf::migration {

namespace stdfs = std::filesystem;
using paths::BrandProfile;

enum class Platform { MacOS, Windows, Linux };

struct PlatformFolders {
  stdfs::path home, config, data, local_data, cache, logs;
  std::optional<stdfs::path> webkit, preferences, saved_application_state, http_storage, cookies,
      computer_use_private_cache;
  std::optional<std::string> flatpak_app_id;
  Platform platform = Platform::Linux;
};

enum class RootTransfer { AtomicRename, FlatpakCopy, WindowsConfigWithMcpDestination, WindowsManagedMcp };
std::string_view transfer_text(RootTransfer transfer);

struct RootPair {
  std::string name;
  stdfs::path old_path;
  stdfs::path new_path;
  RootTransfer transfer = RootTransfer::AtomicRename;
};

struct MigrationPlan {
  std::vector<RootPair> roots;
  stdfs::path old_journal_dir;
  stdfs::path new_journal_dir;
  stdfs::path database_path;
  BrandProfile profile = BrandProfile::Release;
};

inline constexpr std::string_view kJournalDirName = ".veldra-fenn-migration";
inline constexpr std::string_view kJournalFileName = "journal-v1.json";
inline constexpr std::string_view kStepsDirName = "steps-v1";
inline constexpr std::string_view kCompleteMarkerName = "complete-v1";

// "VeldraOrlix", "VeldraOrlix.dev", "VeldraOrlix.localupdate", "VeldraFennEnterpriseLegacy".
std::string_view legacy_folder_name(BrandProfile profile);

// The folders of this user on this machine: on Linux the roaming and local roots of src/paths
// (XDG data and state folders) stand in for APPDATA and LOCALAPPDATA.
Result<PlatformFolders> current_platform_folders();

Result<MigrationPlan> build_migration_plan(BrandProfile profile, const PlatformFolders& folders);

// The journal folder in use: the new one when it exists, else the old one.
stdfs::path journal_dir_in_use(const MigrationPlan& plan);
stdfs::path migration_steps_dir(const MigrationPlan& plan);
stdfs::path copy_verified_marker_path(const stdfs::path& new_journal_dir, const RootPair& root);
stdfs::path delete_intents_path(const stdfs::path& new_journal_dir, const RootPair& root);

// The pretty-printed journal text of the plan.
Result<std::string> journal_text(const MigrationPlan& plan);
// Writes the journal into the folder in use, or checks the one found there against the plan.
Status ensure_migration_journal(const MigrationPlan& plan);
// Writes "done\n" unless the marker exists.
Status mark_step_done(const stdfs::path& marker);
// Temporary file in the same folder, flushed, then renamed over the target.
Status write_file_atomically(const stdfs::path& path, std::string_view bytes);

// "Veldra Fenn could not prepare its data migration: " and the like end with the system error.
std::string system_error_text(const std::error_code& ec);

}  // namespace vf::migration
