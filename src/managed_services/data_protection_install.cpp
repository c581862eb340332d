// The Data Protection model install: the six files are fetched into a fresh job folder under the
// staging root (each checked as it arrives and once more when saved), checked a third time,
// recorded in a manifest that is read back, and only then swapped in for the installed model.
// A failure at any step leaves the installed model as it was.
#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/async/sync.hpp"
#include "core/endpoints.hpp"
#include "core/fs.hpp"
#include "core/ids.hpp"
#include "data_protection/bundle.hpp"
#include "data_protection/engine.hpp"
#include "managed_services/services.hpp"
#include "model_downloads/bundle.hpp"
#include "semantic/assets.hpp"

namespace vf::managed_services {

namespace {

namespace stdfs = std::filesystem;
namespace dp = data_protection;

constexpr double kDownloadSpan = 0.97;

void progress(const ipc::AppHandle& app, std::string_view stage, double value, std::string_view message) {
  model_downloads::emit_data_protection_bundle_progress(app, stage, value, message);
}

// Two installs at once would share the staging root, which a successful one deletes whole.
async::AsyncMutex& install_lock() {
  static async::AsyncMutex lock;
  return lock;
}

async::Task<Result<std::string>> run_install(ipc::AppHandle app) {
  // A file without a digest could not be verified: nothing is fetched.
  if (auto why = dp::missing_digests_message()) co_return fail(std::move(*why));
  const auto assets = dp::privacy_filter_assets();
  progress(app, "download", 0, "Preparing privacy model");
  const auto root = dp::data_protection_staging_dir();
  const auto job = root / fmt::format("{}-{}", dp::kVariant, ids::uuid_v4());
  for (const auto& folder : {root, job}) {
    if (auto made = fs::create_dirs(folder); !made) {
      co_return fail(fmt::format("Failed to create model staging directory {}: {}", fs::path_to_string_lossy(folder),
                                 made.error()));
    }
  }

  std::uint64_t total = 0;
  for (const auto& a : assets) total += a.size;
  if (total == 0) total = 1;
  std::uint64_t done = 0;
  std::vector<dp::AssetManifestEntry> entries;
  const auto hub = ServiceEndpoints::from_env().model_hub_base;
  http::Request request;
  request.limits.connect = std::chrono::seconds(30);
  request.limits.total = std::chrono::milliseconds(0);
  request.limits.idle = std::chrono::seconds(60);
  for (const auto& a : assets) {
    const auto item = dp::privacy_filter_download_item(a, hub);
    model_downloads::BundleAsset asset;
    asset.url = item.url;
    asset.destination = job / item.relative_path;
    asset.name = item.relative_path;
    asset.sha256 = item.sha256;
    asset.progress_message = "Downloading privacy model";
    asset.size = item.size;
    asset.bytes_before = done;
    asset.bundle_total = total;
    asset.span = kDownloadSpan;
    model_downloads::BundleTarget target{app, std::string(model_downloads::kDataProtectionServiceId)};
    auto fetch = [&] { return model_downloads::download_bundle_asset(target, asset, request); };
    VF_CO_TRY_VOID(co_await async::run_blocking(std::move(fetch)));
    auto reread = [&] {
      return model_downloads::verify_bundle_asset(asset.destination, item.relative_path, item.size, item.sha256);
    };
    VF_CO_TRY(auto saved, co_await async::run_blocking(std::move(reread)));
    entries.push_back({saved.relative_path, saved.sha256, saved.bytes});
    done = done + a.size < done ? UINT64_MAX : done + a.size;
  }

  progress(app, "verify", 0.98, "Verifying privacy model");
  auto verify_all = [&]() -> Status {
    for (const auto& a : assets) VF_TRY_VOID(dp::verify_bundle_assets(job, a));
    return {};
  };
  VF_CO_TRY_VOID(co_await async::run_blocking(std::move(verify_all)));
  VF_CO_TRY_VOID(dp::write_privacy_filter_manifest(job, entries));
  VF_CO_TRY_VOID(dp::read_privacy_filter_manifest(job, false));

  progress(app, "activate", 0.99, "Activating Data Protection");
  VF_CO_TRY_VOID(semantic::activate_staged_bundle(job, dp::data_protection_model_dir(), "Data Protection"));
  std::error_code ec;
  stdfs::remove_all(root, ec);
  progress(app, "complete", 1, "Data Protection is ready");
  dp::clear_redaction_model_cache();
  co_return std::string("Data Protection is ready.");
}

}  // namespace

async::Task<Result<std::string>> install_data_protection(ipc::AppHandle app) {
  auto guard = co_await install_lock().lock();
  auto run = run_install(std::move(app));
  co_return co_await std::move(run);
}

}  // namespace vf::managed_services
