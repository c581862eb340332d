// Installing or updating `rtk` from its latest release, and the status record both context saver
// commands answer with.
#pragma once

#include <optional>
#include <string>

#include "context_saver/internal/release.hpp"
#include "context_saver/internal/storage.hpp"
#include "core/archive/extract.hpp"
#include "ipc/call.hpp"
#include "ipc/event_names.hpp"

namespace vf::context_saver {

struct ContextSaverStatus {
  bool supported = false;
  bool installed = false;
  std::optional<std::string> installed_version;
  std::optional<std::string> latest_version;
  bool update_available = false;
  std::optional<ContextSaverAggregateStats> stats;
  std::optional<std::string> error;
};
VF_JSON_RECORD(ContextSaverStatus, VF_FIELD(supported), VF_FIELD(installed), VF_OPTIONAL(installed_version),
               VF_OPTIONAL(latest_version), VF_FIELD(update_available), VF_OPTIONAL(stats), VF_OPTIONAL(error));

inline constexpr std::string_view kProgressEvent = ipc::events::kContextSaverProgress;

// The digest listed for `asset_name` in a checksum list ("<hex>  [*]<name>" lines).
Result<std::string> find_expected_checksum(std::string_view checksums, std::string_view asset_name);

// Extraction rules for the release archive: unsafe and absolute names skipped, links never made.
archive::Policy context_saver_extract_policy();

// The first regular file named like the executable, at most six levels below `folder`.
Result<stdfs::path> find_context_saver_executable(const stdfs::path& folder);

// Copies the executable to `destination` through a temporary beside it and a rename, so the old
// one stays whole until the new one is complete.
Status install_context_saver_executable(const stdfs::path& found, const stdfs::path& destination);

async::Task<ContextSaverStatus> get_context_saver_status(
    ContextSaverState& state, bool refresh_latest,
    std::optional<ContextSaverPlatformAsset> platform = current_platform_asset());

async::Task<Result<ContextSaverStatus>> install_or_update_context_saver(
    ipc::AppHandle app, ContextSaverState& state,
    std::optional<ContextSaverPlatformAsset> platform = current_platform_asset());

}  // namespace vf::context_saver
