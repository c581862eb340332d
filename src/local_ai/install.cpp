#include "local_ai/internal/install.hpp"

#include <system_error>

#include <fmt/core.h>

#include "core/archive/extract.hpp"
#include "core/fs.hpp"
#include "core/ids.hpp"
#include "local_ai/internal/install_staging.hpp"
#include "local_ai/internal/release.hpp"

namespace vf::local_ai {

namespace stdfs = std::filesystem;
using paths::LocalAiRuntimeKind;

namespace {

std::string exe(std::string_view stem) { return std::string(stem) + std::string(paths::kExeSuffix); }
std::string show(const stdfs::path& p) { return fs::path_to_string_lossy(p); }

archive::ArchiveKind extractor_kind(RuntimeArchiveKind k) {
  switch (k) {
    case RuntimeArchiveKind::TarGz: return archive::ArchiveKind::TarGz;
    case RuntimeArchiveKind::TarZst: return archive::ArchiveKind::TarZst;
    case RuntimeArchiveKind::Zip: break;
  }
  return archive::ArchiveKind::Zip;
}

std::string_view extension_of(RuntimeArchiveKind k) {
  switch (k) {
    case RuntimeArchiveKind::TarGz: return "tar.gz";
    case RuntimeArchiveKind::TarZst: return "tar.zst";
    case RuntimeArchiveKind::Zip: break;
  }
  return "zip";
}

bool exists_no_follow(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(p, ec));
}

// The private temporary folder of one install: "<prefix><uuid>" in the system's temporary folder,
// made by creating its `extract` folder.
Result<stdfs::path> make_temp_folder(std::string_view prefix) {
  std::error_code ec;
  auto root = stdfs::temp_directory_path(ec);
  if (ec) return failf("Failed to create temporary directory: {}", fs::os_error_text(ec));
  auto tmp = root / fmt::format("{}{}", prefix, ids::uuid_v4());
  if (auto made = fs::create_dirs(tmp / "extract"); !made)
    return failf("Failed to create temporary directory: {}", made.error());
  return tmp;
}

async::Task<void> remove_temp(stdfs::path archive_file, stdfs::path tmp) {
  auto work = [archive_file = std::move(archive_file), tmp = std::move(tmp)] {
    std::error_code ec;
    stdfs::remove(archive_file, ec);
    stdfs::remove_all(tmp, ec);
  };
  co_await async::run_blocking(std::move(work));
}

async::Task<Status> stop_if_running(const RuntimeControl& control, LocalAiRuntimeKind kind) {
  if (!control.managed_process_running) co_return Status{};
  const bool running = co_await control.managed_process_running(kind);
  if (!running || !control.stop_managed_server) co_return Status{};
  co_return co_await control.stop_managed_server(kind);
}

Status extract_into(const stdfs::path& archive_file, const stdfs::path& destination, RuntimeArchiveKind kind) {
  auto done = archive::extract_archive_text(archive_file, destination, extractor_kind(kind));
  if (!done) return fail(done.error());
  return {};
}

// Ollama steps after the temporary folder exists (download to the final test).
async::Task<Result<std::string>> ollama_steps(const LocalAiProgress& progress, bool reinstall,
                                              const RuntimeControl& control, const LocalAiInstallSettings& settings,
                                              stdfs::path tmp, stdfs::path archive_file) {
  const auto kind = archive_kind_of(settings.ollama_asset);
  const auto local_ai = paths::app_data_dir_checked() / "local-ai";
  const auto exe_path = paths::local_ai_ollama_exe_path();
  DownloadWithProgress request{
      settings.download_web_base + "/ollama/ollama/releases/latest/download/" + settings.ollama_asset, archive_file,
      "Downloading Local AI", 0.0, 0.5};
  request.connect_limit = settings.connect_limit;
  request.idle_limit = settings.idle_limit;
  VF_CO_TRY_VOID(co_await download_file_with_progress(progress, std::move(request)));
  emit_local_ai_progress(progress, "extract", 0.5, "Extracting...");

  auto shape = [tmp, archive_file, kind]() -> Status {
    const auto extract = tmp / "extract";
    const auto stage = tmp / "stage";
    VF_TRY_VOID(extract_into(archive_file, extract, kind));
    auto found = archive::find_in_extracted_archive(extract, exe("ollama"));
    if (!found) return fail(found.error());
    VF_TRY_VOID(copy_runtime_tree(extract, stage));
    const auto rel = found->lexically_relative(extract);
    if (rel.empty() || *rel.begin() == "..")
      return failf("Failed to stage Ollama runtime: {} is not below {}", show(*found), show(extract));
    const auto staged = stage / rel;
    const auto root_copy = stage / exe("ollama");
    if (staged != root_copy) {
      std::error_code ec;
      stdfs::copy_file(staged, root_copy, stdfs::copy_options::overwrite_existing, ec);
      if (ec)
        return failf("Failed to stage Ollama binary from {} to {}: {}", show(staged), show(root_copy),
                     fs::os_error_text(ec));
    }
    if (!ollama_payload_complete(stage)) return fail("Downloaded Ollama runtime is missing required files.");
    return {};
  };
  VF_CO_TRY_VOID(co_await async::run_blocking(std::move(shape)));

  if (reinstall || exists_no_follow(exe_path))
    VF_CO_TRY_VOID(co_await stop_if_running(control, LocalAiRuntimeKind::Ollama));

  auto place = [tmp, local_ai]() -> Status {
    VF_TRY_VOID(stage_ollama_runtime(tmp / "stage", local_ai));
    if (!managed_ollama_installed()) return fail("Ollama runtime installation is incomplete.");
    return {};
  };
  VF_CO_TRY_VOID(co_await async::run_blocking(std::move(place)));
  emit_local_ai_progress(progress, "install", 1.0, "Local AI installed");
  co_return show(exe_path);
}

async::Task<Result<std::string>> install_ollama(const LocalAiProgress& progress, bool reinstall,
                                                const RuntimeControl& control, const LocalAiInstallSettings& settings) {
  const auto local_ai = paths::app_data_dir_checked() / "local-ai";
  const auto exe_path = paths::local_ai_ollama_exe_path();
  auto prepare = [local_ai, reinstall]() -> Result<bool> {
    std::error_code ec;
    stdfs::create_directories(local_ai, ec);
    if (ec) return failf("Failed to create directory: {}", fs::os_error_text(ec));
    return !reinstall && managed_ollama_installed();
  };
  VF_CO_TRY(const bool installed, co_await async::run_blocking(std::move(prepare)));
  if (installed) co_return show(exe_path);
  emit_local_ai_progress(progress, "download", 0.0, "Downloading Local AI...");
  auto make_tmp = [] { return make_temp_folder("veldra-orlix-ollama-"); };
  VF_CO_TRY(const auto tmp, co_await async::run_blocking(std::move(make_tmp)));
  const auto archive_file = tmp /
                            fmt::format("ollama-download.{}", extension_of(archive_kind_of(settings.ollama_asset)));
  auto result = co_await ollama_steps(progress, reinstall, control, settings, tmp, archive_file);
  co_await remove_temp(archive_file, tmp);
  co_return result;
}

async::Task<Result<std::string>> llamacpp_steps(const LocalAiProgress& progress, bool reinstall,
                                                const RuntimeControl& control, const LocalAiInstallSettings& settings,
                                                const LlamaCppReleaseArchive& chosen, stdfs::path tmp,
                                                stdfs::path archive_file) {
  const auto exe_path = paths::local_ai_llamacpp_exe_path();
  emit_local_ai_progress(progress, "download", 0.05, "Downloading local AI...");
  DownloadWithProgress request{chosen.download_url, archive_file, "Downloading local AI", 0.05, 0.55};
  request.connect_limit = settings.connect_limit;
  request.idle_limit = settings.idle_limit;
  request.expected_sha256 = chosen.sha256;
  VF_CO_TRY_VOID(co_await download_file_with_progress(progress, std::move(request)));
  emit_local_ai_progress(progress, "extract", 0.6, "Unpacking local AI...");

  auto shape = [tmp, archive_file, kind = chosen.variant, exe_name = exe_path.filename()]() -> Status {
    const auto extract = tmp / "extract";
    const auto stage = tmp / "stage";
    VF_TRY_VOID(extract_into(archive_file, extract, kind));
    VF_TRY(const auto folder, find_in_local_ai_archive(extract, exe("llama-server")));
    VF_TRY_VOID(copy_runtime_tree(folder, stage));
    const auto server = stage / exe("llama-server");
    const auto renamed = stage / exe_name;
    std::error_code ec;
    if (stdfs::exists(server, ec)) {
      stdfs::rename(server, renamed, ec);
      if (ec) return failf("Failed to finalize local AI binary: {}", fs::os_error_text(ec));
    }
    if (!stdfs::exists(renamed, ec)) return failf("Could not find {} after installing local AI.", show(exe_name));
    return {};
  };
  VF_CO_TRY_VOID(co_await async::run_blocking(std::move(shape)));

  if (reinstall) VF_CO_TRY_VOID(co_await stop_if_running(control, LocalAiRuntimeKind::LlamaCpp));

  auto place = [tmp] { return install_runtime_dir(tmp / "stage", paths::local_ai_llamacpp_dir()); };
  VF_CO_TRY_VOID(co_await async::run_blocking(std::move(place)));
  emit_local_ai_progress(progress, "install", 1.0, "Local AI is ready");
  co_return show(exe_path);
}

async::Task<Result<std::string>> install_llamacpp(const LocalAiProgress& progress, bool reinstall,
                                                  const RuntimeControl& control,
                                                  const LocalAiInstallSettings& settings) {
  const auto exe_path = paths::local_ai_llamacpp_exe_path();
  if (!reinstall && exists_no_follow(exe_path)) co_return show(exe_path);
  auto prepare = [parent = paths::local_ai_llamacpp_dir().parent_path()]() -> Status {
    std::error_code ec;
    if (!parent.empty()) stdfs::create_directories(parent, ec);
    if (ec) return failf("Failed to create local setup directory: {}", fs::os_error_text(ec));
    return {};
  };
  VF_CO_TRY_VOID(co_await async::run_blocking(std::move(prepare)));
  emit_local_ai_progress(progress, "download", 0.0, "Preparing local AI...");
  VF_CO_TRY(const auto release, co_await fetch_llamacpp_release(settings));
  VF_CO_TRY(const auto chosen, select_llamacpp_release_asset(release, settings));
  auto make_tmp = [] { return make_temp_folder("veldra-orlix-llamacpp-"); };
  VF_CO_TRY(const auto tmp, co_await async::run_blocking(std::move(make_tmp)));
  const auto archive_file = tmp / chosen.archive_name;
  auto result = co_await llamacpp_steps(progress, reinstall, control, settings, chosen, tmp, archive_file);
  co_await remove_temp(archive_file, tmp);
  co_return result;
}

}  // namespace

async::AsyncMutex& runtime_install_lock(LocalAiRuntimeKind kind) {
  static async::AsyncMutex locks[3];
  return locks[static_cast<int>(kind) % 3];
}

async::Task<Result<std::string>> install_managed_runtime(LocalAiProgress progress, LocalAiRuntimeKind kind,
                                                         bool reinstall, RuntimeControl control,
                                                         LocalAiInstallSettings settings) {
  if (kind == LocalAiRuntimeKind::Mlx) co_return fail("MLX is only supported on Apple Silicon Macs");
  auto guard = co_await runtime_install_lock(kind).lock();
  if (kind == LocalAiRuntimeKind::Ollama) co_return co_await install_ollama(progress, reinstall, control, settings);
  co_return co_await install_llamacpp(progress, reinstall, control, settings);
}

}  // namespace vf::local_ai
