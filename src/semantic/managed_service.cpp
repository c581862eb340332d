/*
 * Runs the update, remove, cancel and health-check actions of Semantic Search and builds the
 * record that reports its state. An update first verifies the installed model files: if they pass,
 * it only refreshes the indexes; otherwise it downloads a new bundle into a staging folder,
 * activates it, drops both stores and indexes again. The steps run in sequence and the first error
 * ends the run. They share a stop flag that the cancel action raises and the update polls between
 * steps, and a stop travels back as an error with the code Cancelled. A second flag admits one
 * update at a time.
 */
#include "semantic/managed_service.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/endpoints.hpp"
#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "model_downloads/bundle.hpp"
#include "paths/paths.hpp"
#include "semantic/assets.hpp"
#include "semantic/indexes.hpp"
#include "semantic/internal/embeddings.hpp"
#include "semantic/services.hpp"

namespace vf::semantic {

namespace {

namespace stdfs = std::filesystem;

// Also serves as a signal: the downloader receives this text, and model_load_error recognises a
// stop by comparing against it.
constexpr std::string_view kStopText = "Search update stopped.";
constexpr double kDownloadEnd = 0.94;

// The error_code overload does not throw on a file system error; a path that cannot be examined
// counts as no folder.
bool folder_exists(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_directory(p, ec);
}

// Turns a plain error text into a coded error. The stop text becomes Cancelled, which makes
// update_run send its cancel event; any other text becomes ModelLoadFailed. The comparison has to
// come before the text is moved.
SemanticError model_load_error(std::string text) {
  auto code = text == kStopText ? ErrorCode::Cancelled : ErrorCode::ModelLoadFailed;
  return SemanticError{std::move(text), code};
}

// Downloads the three model files into a fresh staging folder and checks each one.
async::Task<SResult<stdfs::path>> download_model_bundle(ipc::AppHandle app) {
  // Checked before the folder is made, so a stop that is already pending leaves nothing on disk.
  if (search_update_stop_requested().load(std::memory_order_acquire)) {
    co_return std::unexpected(model_load_error(std::string(kStopText)));
  }
  const auto root = semantic_model_staging_root();
  // The random suffix gives each run its own folder, so leftovers of an earlier run cannot mix
  // with this bundle.
  const auto staging = root / fmt::format("{}-{}", kModelVariant, ids::uuid_v4());
  if (auto made = fs::create_dirs(staging); !made) {
    co_return std::unexpected(model_load_error(fmt::format("Failed to create model staging directory {}: {}",
                                                           fs::path_to_string_lossy(staging), made.error())));
  }
  const auto assets = semantic_model_assets();
  std::uint64_t total = 0;
  for (const auto& a : assets) total += a.size;
  // Keeps the total at least 1, so that a share computed from it has no zero divisor even when
  // every size is 0.
  if (total == 0) total = 1;
  std::uint64_t done = 0;
  const auto hub = ServiceEndpoints::from_env().model_hub_base;
  for (const auto& a : assets) {
    if (search_update_stop_requested().load(std::memory_order_acquire)) {
      co_return std::unexpected(model_load_error(std::string(kStopText)));
    }
    const auto entry = model_asset_download_entry(a, hub);
    model_downloads::BundleAsset asset;
    asset.url = entry.url;
    asset.destination = staging / entry.local_path;
    asset.name = entry.local_path;
    asset.sha256 = entry.sha256;
    asset.progress_message = "Setting up search";
    asset.size = entry.size;
    // Places this file within the whole bundle. With two files of 100 and 300 bytes, the second
    // starts with bytes_before 100 out of a bundle_total of 400.
    asset.bytes_before = done;
    asset.bundle_total = total;
    asset.span = kDownloadEnd;
    model_downloads::BundleTarget target{app, std::string(kSemanticServiceId), &search_update_stop_requested(),
                                         std::string(kStopText)};
    http::Request request;
    request.limits.connect = std::chrono::seconds(30);
    request.limits.total = std::chrono::milliseconds(0);
    request.limits.idle = std::chrono::seconds(90);
    // Captures by reference. This holds because the task is awaited right here, which keeps
    // target, asset and request alive in the coroutine frame; a detached call would outlive them.
    auto fetch = [&] { return model_downloads::download_bundle_asset(target, asset, request); };
    auto got = co_await async::run_blocking(std::move(fetch));
    if (!got) co_return std::unexpected(model_load_error(got.error()));
    // Each file is checked before the next one is fetched, so a bad file ends the run without
    // further downloads.
    auto checked = model_downloads::verify_bundle_asset(asset.destination, entry.local_path, entry.size, entry.sha256);
    if (!checked) co_return std::unexpected(model_load_error(checked.error()));
    // Saturating addition: an unsigned sum that wraps is smaller than its start. With done at
    // UINT64_MAX - 10 and a size of 20 the sum wraps to 9, so done becomes UINT64_MAX.
    done = done + entry.size < done ? UINT64_MAX : done + entry.size;
  }
  co_return staging;
}

// Holds the handle by reference across suspensions, so the caller must keep it alive until the
// task ends; index_only_run does so in its own frame.
async::Task<SStatus> index_everything(const ipc::AppHandle& app) {
  auto chats = index_chats_for_semantic_search(std::optional<ipc::AppHandle>(app));
  if (auto r = co_await std::move(chats); !r) co_return std::unexpected(r.error());
  if (auto c = check_search_update_cancelled(); !c) co_return c;
  auto memories = index_memory_packs(true);
  if (auto r = co_await std::move(memories); !r) co_return std::unexpected(r.error());
  // A stop that arrives during the last indexing step still ends as Cancelled here, so the caller
  // does not report completion.
  co_return check_search_update_cancelled();
}

// The memory store is not touched when the history store fails; that first error is returned.
async::Task<SStatus> ensure_stores() {
  auto history = ensure_semantic_store(StoreKind::history());
  if (auto r = co_await std::move(history); !r) co_return r;
  auto memory = ensure_semantic_store(StoreKind::memory());
  co_return co_await std::move(memory);
}

async::Task<SStatus> index_only_run(ipc::AppHandle app) {
  emit_semantic_search_progress(app, "prepare", 0, "Preparing search");
  if (auto c = check_search_update_cancelled(); !c) co_return c;
  // The stores are ensured before anything is indexed into them.
  auto stores = ensure_stores();
  if (auto r = co_await std::move(stores); !r) co_return r;
  auto indexing = index_everything(app);
  if (auto r = co_await std::move(indexing); !r) co_return r;
  emit_semantic_search_progress(app, "complete", 1, "Search is ready");
  co_return SStatus{};
}

// The order protects the existing installation: everything up to activation works on the staging
// folder, so a failed download or check leaves the installed model folder and both stores as they
// were. The stores are dropped only once the new model is in place.
async::Task<SStatus> install_run(ipc::AppHandle app) {
  // A file without a digest could not be verified: nothing is fetched.
  if (auto why = missing_model_digests_message()) co_return std::unexpected(model_load_error(std::move(*why)));
  emit_semantic_search_progress(app, "prepare", 0, "Preparing search");
  if (auto c = check_search_update_cancelled(); !c) co_return c;
  auto download = download_model_bundle(app);
  auto staged = co_await std::move(download);
  if (!staged) co_return std::unexpected(staged.error());
  if (auto c = check_search_update_cancelled(); !c) co_return c;
  emit_semantic_search_progress(app, "verify", 0.96, "Checking search");
  for (const auto& a : semantic_model_assets()) {
    if (auto v = verify_model_asset(*staged, a); !v) co_return v;
  }
  if (auto w = write_semantic_model_manifest(*staged); !w) co_return w;
  // The same check that update_run and the status query apply to the installed folder, so a bundle
  // they would reject is caught before it is activated.
  if (auto v = verify_semantic_model_files(*staged); !v) co_return v;
  emit_semantic_search_progress(app, "activate", 0.98, "Finishing setup");
  // Activation reports plain text, so the error is given a code here to fit the other steps.
  if (auto a = activate_staged_bundle(*staged, embedding_model_dir(), "Semantic Search"); !a) {
    co_return semantic_error(ErrorCode::ModelLoadFailed, a.error());
  }
  if (auto c = check_search_update_cancelled(); !c) co_return c;
  // An index file is tied to one embedding model, so the stores are removed rather than updated,
  // then created anew and filled from the chats and memory packs.
  auto drop_history = remove_semantic_store_files(StoreKind::history());
  if (auto r = co_await std::move(drop_history); !r) co_return r;
  auto drop_memory = remove_semantic_store_files(StoreKind::memory());
  if (auto r = co_await std::move(drop_memory); !r) co_return r;
  auto stores = ensure_stores();
  if (auto r = co_await std::move(stores); !r) co_return r;
  auto chats = index_chats_for_semantic_search(std::optional<ipc::AppHandle>(app));
  if (auto r = co_await std::move(chats); !r) co_return std::unexpected(r.error());
  auto memories = index_memory_packs(true);
  if (auto r = co_await std::move(memories); !r) co_return std::unexpected(r.error());
  std::error_code ec;
  // Clears the whole staging root, which also takes folders left by earlier runs that ended early.
  // The error is ignored because the model and indexes are already in place.
  stdfs::remove_all(semantic_model_staging_root(), ec);
  emit_semantic_search_progress(app, "complete", 1, "Search is ready");
  co_return SStatus{};
}

// One update at a time: a second one would share the staging root and the stop flag.
std::atomic<bool>& update_running() {
  static std::atomic<bool> running{false};
  return running;
}

async::Task<SStatus> update_run(ipc::AppHandle app) {
  // A cancel sent while no update was running leaves the flag raised; without this reset the new
  // run would stop at its first check.
  search_update_stop_requested().store(false, std::memory_order_seq_cst);
  // True for a missing folder as well as for damaged files, so one action covers both first setup
  // and repair. It is decided once, before the run changes the folder.
  const bool install = !verify_semantic_model_files(embedding_model_dir());
  SStatus outcome;
  if (install) {
    auto run = install_run(app);
    outcome = co_await std::move(run);
  } else {
    auto run = index_only_run(app);
    outcome = co_await std::move(run);
  }
  // Lowered again on success and failure alike, so a stop meant for this run does not reach later
  // work that reads the flag.
  search_update_stop_requested().store(false, std::memory_order_seq_cst);
  if (!outcome) {
    // Only a stop gets a closing event here; other errors travel to the caller as the return
    // value.
    if (outcome.error().code == ErrorCode::Cancelled) emit_semantic_search_progress(app, "cancel", 1, kStopText);
    co_return outcome;
  }
  if (install) unload_embedding_runtime();
  co_return SStatus{};
}

// A folder that does not exist counts as success, so removal can be repeated.
Status remove_folder(const stdfs::path& folder) {
  std::error_code ec;
  if (!stdfs::exists(folder, ec)) return {};
  stdfs::remove_all(folder, ec);
  if (ec) return std::unexpected(fmt::format("Could not remove Semantic Search: {}", fs::os_error_text(ec)));
  return {};
}

// Passes only when the model files verify and both stores answer, and returns the first failure in
// that order.
async::Task<SStatus> health_check() {
  if (auto v = verify_semantic_model_files(embedding_model_dir()); !v) co_return v;
  auto history_check = check_semantic_store_health(StoreKind::history());
  auto history = co_await std::move(history_check);
  if (!history) co_return std::unexpected(history.error());
  auto memory_check = check_semantic_store_health(StoreKind::memory());
  auto memory = co_await std::move(memory_check);
  if (!memory) co_return std::unexpected(memory.error());
  // A store can answer without an error and still say nothing; a blank answer from either one
  // counts as a failure.
  if (text::trim(*history).empty() || text::trim(*memory).empty()) {
    co_return semantic_error(ErrorCode::VectorStoreFailed, "Semantic Search could not check local search.");
  }
  co_return SStatus{};
}

}  // namespace

void emit_semantic_search_progress(const ipc::AppHandle& app, std::string_view stage, double progress,
                                   std::string_view message) {
  model_downloads::emit_managed_service_progress(app, kSemanticServiceId, stage, progress, message);
}

// Install and health state come from the caller and are not checked against each other. The
// runtime state is derived: Error for a failed installation, otherwise Stopped.
nlohmann::json semantic_search_service_record(records::ManagedServiceInstallState install_state,
                                              records::ManagedServiceHealthState health_state, bool index_ready,
                                              const std::optional<std::string>& last_error) {
  using records::ManagedServiceInstallState;
  const bool installed = install_state == ManagedServiceInstallState::Installed;
  records::ManagedServiceRecord r;
  r.id = std::string(kSemanticServiceId);
  r.kind = "semantic_search";
  r.name = "Semantic Search";
  r.install_state = install_state;
  r.runtime_state = install_state == ManagedServiceInstallState::Error ? records::ManagedServiceRuntimeState::Error
                                                                       : records::ManagedServiceRuntimeState::Stopped;
  r.desired_state = records::ManagedServiceDesiredState::Stopped;
  r.health_state = health_state;
  r.runtime_mode = records::ManagedServiceRuntimeMode::Host;
  r.consumer_scope = records::ManagedServiceConsumerScope::Host;
  r.install_path = fs::path_to_string_lossy(embedding_model_dir());
  r.data_path = fs::path_to_string_lossy(semantic_search_root());
  // Without an installed model the version stays at its default.
  if (installed) r.version = std::string(kModelVariant);
  // Filled by position, so reordering the fields of the capabilities type would change their
  // meaning without a compile error. The fourth and sixth follow the installation state.
  r.capabilities = {false, false, false, installed, true, installed, false};
  r.config = {{"runtime", "onnx"},
              {"vectorStore", "sqlite-vec"},
              {"modelId", kModelId},
              {"modelRevision", kModelRevision},
              {"modelVariant", kModelVariant},
              {"dimensions", kDimensions},
              {"distanceMetric", "cosine"}};
  r.metadata = {{"indexReady", index_ready}};
  r.last_error = last_error;
  return vf::json::to_json(r);
}

async::Task<nlohmann::json> semantic_search_service_status() {
  const auto dir = embedding_model_dir();
  // Copies the path into the callable, so the work on the blocking pool does not depend on this
  // frame's variable.
  auto verify = [dir] { return verify_semantic_model_files(dir); };
  auto verified = co_await async::run_blocking(std::move(verify));
  if (!verified) {
    // Tells the two failures apart: no folder means not installed, while a folder that fails
    // verification is a broken installation and carries the verification error.
    if (!folder_exists(dir))
      co_return semantic_search_service_record(records::ManagedServiceInstallState::NotInstalled,
                                               records::ManagedServiceHealthState::Unknown, false,
                                               missing_model_digests_message());
    co_return semantic_search_service_record(records::ManagedServiceInstallState::Error,
                                             records::ManagedServiceHealthState::Unhealthy, false,
                                             verified.error().message);
  }
  auto history_check = check_semantic_store_health(StoreKind::history());
  auto history = co_await std::move(history_check);
  auto memory_check = check_semantic_store_health(StoreKind::memory());
  auto memory = co_await std::move(memory_check);
  // Both stores must be healthy. If only memory fails, the record says Installed and Unhealthy,
  // with indexReady false and the memory error.
  const bool ready = history.has_value() && memory.has_value();
  std::optional<std::string> error;
  // When both stores fail, the history error is the one shown.
  if (!history) error = history.error().message;
  else if (!memory) error = memory.error().message;
  co_return semantic_search_service_record(
      records::ManagedServiceInstallState::Installed,
      ready ? records::ManagedServiceHealthState::Healthy : records::ManagedServiceHealthState::Unhealthy, ready,
      error);
}

// Failures come back as user-facing text without their codes, so a caller sees a stopped update as
// an ordinary failure with the stop text.
async::Task<Result<std::string>> run_semantic_search_service_action(ipc::AppHandle app, std::string action) {
  if (action == "update") {
    // exchange tests and sets in one atomic step, so two simultaneous calls cannot both pass. The
    // loser returns before update_run and leaves the winner's stop flag alone.
    if (update_running().exchange(true)) co_return fail("Semantic Search is already being updated.");
    auto run = update_run(app);
    auto outcome = co_await std::move(run);
    // Released before the outcome is examined, so a failed or stopped update can be started again.
    update_running().store(false);
    if (!outcome) co_return fail(outcome.error().message);
    co_return std::string("Semantic Search is ready.");
  }
  if (action == "remove") {
    // The first folder that cannot be removed ends the action, and its error replaces the success
    // message.
    if (auto r = remove_folder(paths::app_data_dir_checked() / "semantic-search"); !r)
      co_return std::unexpected(r.error());
    if (auto r = remove_folder(semantic_search_root()); !r) co_return std::unexpected(r.error());
    unload_embedding_runtime();
    co_return std::string("Semantic Search removed.");
  }
  if (action == "cancel") {
    // Only raises the flag and answers at once; the running update ends later, when it next polls
    // the flag.
    search_update_stop_requested().store(true, std::memory_order_seq_cst);
    emit_semantic_search_progress(app, "cancel", 0, "Stopping search update");
    co_return std::string("Search update will stop.");
  }
  if (action == "health_check") {
    auto check = health_check();
    if (auto r = co_await std::move(check); !r) co_return fail(r.error().message);
    co_return std::string("Semantic Search is ready.");
  }
  // Reached by every other action name, such as "start" or "stop".
  co_return fail("Semantic Search does not need to be started or stopped.");
}

}  // namespace vf::semantic
