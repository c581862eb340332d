#include "local_ai/internal/install_staging.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/archive/extract.hpp"
#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/json/codec.hpp"
#include "core/text.hpp"
#include "local_ai/progress.hpp"
#include "paths/paths.hpp"

namespace vf::local_ai {

namespace stdfs = std::filesystem;

namespace {

std::string show(const stdfs::path& p) { return fs::path_to_string_lossy(p); }
std::string err(const std::error_code& ec) { return fs::os_error_text(ec); }
std::string exe(std::string_view stem) { return std::string(stem) + std::string(paths::kExeSuffix); }

// Entries of a folder sorted by name, so every walk and move runs in one fixed order.
Result<std::vector<stdfs::directory_entry>> list_sorted(const stdfs::path& folder) {
  std::error_code ec;
  std::vector<stdfs::directory_entry> out;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return fail(err(ec));
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(err(ec));
    out.push_back(*it);
  }
  if (ec) return fail(err(ec));
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  return out;
}

bool is_real_dir(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_directory(stdfs::symlink_status(p, ec));
}

bool exists_no_follow(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(p, ec));
}

// Ollama's own top-level names in the `local-ai` folder, removed even without a manifest.
bool in_removal_set(const std::string& name) {
  static const std::vector<std::string> exact = {"bin",
                                                 "lib",
                                                 "dist",
                                                 "build",
                                                 exe("ollama"),
                                                 exe("llama-server"),
                                                 "llama-quantize",
                                                 "llama-quantize.exe",
                                                 "icon.icns",
                                                 "libmlx.dylib",
                                                 "libmlxc.dylib",
                                                 "mlx.metallib",
                                                 "ollama.exe",
                                                 "llama-server.exe"};
  if (std::find(exact.begin(), exact.end(), name) != exact.end()) return true;
  for (const auto* prefix : {"libggml", "libmtmd", "libllama", "mlx_metal_"})
    if (name.starts_with(prefix)) return true;
  return name.starts_with("ollama") && name.ends_with(".png");
}

template <bool kFolder>
Status install_runtime(const stdfs::path& source, const stdfs::path& destination) {
  VF_TRY(auto backup, backup_existing_runtime(destination));
  const auto finish_failed = [&](std::string e) -> Status {
    auto restored = restore_runtime_backup(destination, backup);
    if (!restored) return fail(e + "; " + restored.error());
    return fail(std::move(e));
  };
  std::error_code ec;
  if (destination.has_parent_path()) {
    stdfs::create_directories(destination.parent_path(), ec);
    if (ec) return finish_failed(fmt::format("Failed to create destination directory: {}", err(ec)));
  }
  stdfs::rename(source, destination, ec);
  if (ec) {
    ec.clear();
    if constexpr (kFolder) {
      if (auto copied = copy_runtime_tree(source, destination); !copied) return finish_failed(copied.error());
      stdfs::remove_all(source, ec);
      if (ec) return finish_failed(fmt::format("Failed to remove temporary directory: {}", err(ec)));
    } else {
      stdfs::copy_file(source, destination, stdfs::copy_options::overwrite_existing, ec);
      if (ec)
        return finish_failed(
            fmt::format("Failed to copy runtime from {} to {}: {}", show(source), show(destination), err(ec)));
      stdfs::remove(source, ec);
      if (ec) return finish_failed(fmt::format("Failed to remove temporary runtime {}: {}", show(source), err(ec)));
    }
  }
  if (backup) return remove_runtime_path(*backup);
  return {};
}

}  // namespace

Result<stdfs::path> find_in_local_ai_archive(const stdfs::path& root, std::string_view name) {
  const auto found = archive::find_file(root, std::string(name), archive::FindOptions{6, false});
  if (!found) return failf("Could not find {} in downloaded local AI archive.", name);
  if (!found->has_parent_path()) return fail("Local AI archive has an invalid layout.");
  return found->parent_path();
}

Status copy_runtime_tree(const stdfs::path& source, const stdfs::path& destination) {
  std::error_code ec;
  stdfs::create_directories(destination, ec);
  if (ec) return failf("Failed to create directory: {}", err(ec));
  stdfs::recursive_directory_iterator it(source, ec);
  if (ec) return failf("Failed to walk directory: {}", err(ec));
  for (const stdfs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return failf("Failed to walk directory: {}", err(ec));
    const auto& from = it->path();
    const auto rel = from.lexically_relative(source);
    if (rel.empty() || *rel.begin() == "..")
      return failf("Failed to resolve relative path: {} is not below {}", show(from), show(source));
    const auto to = destination / rel;
    const auto st = it->symlink_status(ec);
    if (ec) return failf("Failed to walk directory: {}", err(ec));
    if (stdfs::is_directory(st)) {
      stdfs::create_directories(to, ec);
      if (ec) return failf("Failed to create directory: {}", err(ec));
      continue;
    }
    stdfs::create_directories(to.parent_path(), ec);
    if (ec) return failf("Failed to create directory: {}", err(ec));
    if (stdfs::is_symlink(st)) {
      // Links (shared-library names) are kept as links; the extractor made only links that stay
      // inside the unpacked tree.
      if (exists_no_follow(to)) stdfs::remove(to, ec);
      if (!ec) stdfs::copy_symlink(from, to, ec);
    } else {
      stdfs::copy_file(from, to, stdfs::copy_options::overwrite_existing, ec);
    }
    if (ec) return failf("Failed to copy file: {}", err(ec));
  }
  if (ec) return failf("Failed to walk directory: {}", err(ec));
  return {};
}

Result<std::optional<stdfs::path>> backup_existing_runtime(const stdfs::path& path) {
  if (!exists_no_follow(path)) return std::optional<stdfs::path>{};
  if (!path.has_parent_path()) return failf("{} has no parent directory", show(path));
  const auto name = path.filename().native();
  if (name.empty() || !text::is_valid_utf8(name)) return failf("{} has no file name", show(path));
  auto backup = path.parent_path() / fmt::format(".{}.backup-{}", name, ids::uuid_v4());
  std::error_code ec;
  stdfs::rename(path, backup, ec);
  if (ec) return failf("Failed to back up existing runtime {}: {}", show(path), err(ec));
  return std::optional<stdfs::path>(std::move(backup));
}

Status restore_runtime_backup(const stdfs::path& target, const std::optional<stdfs::path>& backup) {
  if (!backup) return {};
  VF_TRY_VOID(remove_runtime_path(target));
  std::error_code ec;
  stdfs::rename(*backup, target, ec);
  if (ec) return failf("Failed to restore previous runtime {}: {}", show(target), err(ec));
  return {};
}

Status remove_runtime_path(const stdfs::path& path) {
  std::error_code ec;
  const auto st = stdfs::symlink_status(path, ec);
  if (ec || !stdfs::exists(st)) return {};
  if (stdfs::is_directory(st)) stdfs::remove_all(path, ec);
  else stdfs::remove(path, ec);
  if (ec) return failf("Failed to remove {}: {}", show(path), err(ec));
  return {};
}

Status install_runtime_file(const stdfs::path& source, const stdfs::path& destination) {
  return install_runtime<false>(source, destination);
}

Status install_runtime_dir(const stdfs::path& source, const stdfs::path& destination) {
  return install_runtime<true>(source, destination);
}

std::vector<stdfs::path> ollama_runner_candidates(const stdfs::path& folder) {
  const auto server = exe("llama-server");
  std::vector<stdfs::path> out = {
      folder / server,
      folder / "lib" / "ollama" / server,
      folder / "build" / "lib" / "ollama" / server,
      folder / "dist" / "darwin-arm64" / "lib" / "ollama" / server,
      folder / "dist" / "darwin_arm64" / "lib" / "ollama" / server,
      folder / "dist" / "darwin" / "lib" / "ollama" / server,
  };
#ifndef _WIN32
  // The Linux builds carry no runner executable: their runner is the ggml base library.
  out.push_back(folder / "lib" / "ollama" / "libggml-base.so");
#endif
  return out;
}

bool ollama_payload_complete(const stdfs::path& folder) {
  std::error_code ec;
  if (!stdfs::exists(folder / exe("ollama"), ec)) return false;
  for (const auto& c : ollama_runner_candidates(folder))
    if (stdfs::exists(c, ec)) return true;
  return false;
}

bool managed_ollama_installed() { return ollama_payload_complete(paths::app_data_dir_checked() / "local-ai"); }

bool is_reserved_local_ai_entry(std::string_view name) {
  return name == "mlx" || name == "pids" || name == "models" || name == "llama-cpp" || name == "runtime-settings.json";
}

bool is_ollama_payload_entry(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name != kOllamaPayloadManifest &&
         name.find_first_of("/\\") == std::string_view::npos && !is_reserved_local_ai_entry(name);
}

Result<std::vector<std::string>> read_ollama_payload_manifest(const stdfs::path& folder) {
  const auto path = folder / kOllamaPayloadManifest;
  if (!exists_no_follow(path)) return std::vector<std::string>{};
  auto text = fs::read_file(path);
  if (!text) return failf("Failed to read Ollama runtime manifest {}: {}", show(path), text.error());
  auto names = json::from_text<std::vector<std::string>>(*text);
  if (!names) return failf("Failed to parse Ollama runtime manifest {}: {}", show(path), names.error());
  std::vector<std::string> out;
  for (auto& n : *names)
    if (is_ollama_payload_entry(n)) out.push_back(std::move(n));
  return out;
}

Status stage_ollama_runtime(const stdfs::path& staged, const stdfs::path& install) {
  auto entries = list_sorted(staged);
  if (!entries) return failf("Failed to read extracted Ollama runtime: {}", entries.error());
  auto previous = read_ollama_payload_manifest(install);
  if (!previous) log_local_ai_warn(previous.error());
  std::vector<std::string> names = previous ? std::move(*previous) : std::vector<std::string>{};
  for (const auto& entry : *entries) {
    const auto name = fs::path_to_string_lossy(entry.path().filename());
    if (is_reserved_local_ai_entry(name)) continue;
    names.push_back(name);
    const auto target = install / entry.path().filename();
    VF_TRY_VOID(is_real_dir(entry.path()) ? install_runtime_dir(entry.path(), target)
                                          : install_runtime_file(entry.path(), target));
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string text;
  try {
    text = nlohmann::json(names).dump(2);
  } catch (const std::exception& e) {
    return failf("Failed to serialize Ollama runtime manifest: {}", e.what());
  }
  if (auto written = fs::atomic_write(install / kOllamaPayloadManifest, text); !written)
    return failf("Failed to write Ollama runtime manifest in {}: {}", show(install), written.error());
  return {};
}

Status remove_ollama_runtime_in(const stdfs::path& folder) {
  if (!exists_no_follow(folder)) return {};
  auto names = read_ollama_payload_manifest(folder);
  if (!names) {
    log_local_ai_warn(names.error());
  } else {
    for (const auto& n : *names) VF_TRY_VOID(remove_runtime_path(folder / n));
  }
  std::error_code ec;
  stdfs::remove(folder / kOllamaPayloadManifest, ec);
  auto entries = list_sorted(folder);
  if (!entries) return failf("Failed to read Ollama install directory: {}", entries.error());
  for (const auto& entry : *entries)
    if (in_removal_set(fs::path_to_string_lossy(entry.path().filename())))
      VF_TRY_VOID(remove_runtime_path(entry.path()));
  return {};
}

Status remove_managed_ollama_runtime() { return remove_ollama_runtime_in(paths::app_data_dir_checked() / "local-ai"); }

}  // namespace vf::local_ai
