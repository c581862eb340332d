/*
 * Builds the application's storage paths from two inputs: a brand profile held in one process-wide
 * atomic slot, and root folders read from the environment on each call. initialize_brand_profile
 * must succeed with a known identifier first, because the folder functions go through
 * profile_or_fatal and throw while the slot is empty. Roaming and local paths then join their root
 * with the profile's product folder, which keeps the data of different profiles apart. Apart from
 * ensure_workspace_dir, the functions only compute or inspect paths.
 */
#include "paths/paths.hpp"

#include <atomic>
#include <cstdlib>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace vf::paths {

namespace {

// 0 = empty, otherwise profile + 1.
std::atomic<int> g_profile_slot{0};

// profile_for_identifier searches this list, so a profile left out of it could not be chosen by
// its identifier.
constexpr BrandProfile kProfiles[] = {BrandProfile::Release, BrandProfile::Development, BrandProfile::LocalUpdate,
                                      BrandProfile::Enterprise};

// An empty variable counts as unset. The value is not trimmed, so one holding only spaces is still
// returned, unlike in user_home_dir.
std::optional<std::string> env_non_empty(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The throwing counterpart of current_brand_profile, for functions that return a plain path and
// have no way to report an error. The slot holds the enum value plus 1, so a stored 2 gives 1,
// Development.
BrandProfile profile_or_fatal() {
  const int v = g_profile_slot.load(std::memory_order_acquire);
  if (v == 0) {
    throw FatalPathError(std::string("brand profile must be initialized before app storage is used: ") +
                         std::string(kProfileUnconfirmed));
  }
  return static_cast<BrandProfile>(v - 1);
}

[[noreturn]] void missing_root(const char* var) {
  throw FatalPathError(std::string(var) + " must be available after brand startup preparation");
}

#ifndef _WIN32
// An XDG base folder: the variable when it holds an absolute path, else HOME joined with the default.
std::optional<stdfs::path> xdg_dir(const char* var, const char* home_relative) {
  // A relative value is ignored and the HOME default is used, as the XDG rules ask. With
  // XDG_DATA_HOME=data and HOME=/home/u, the roaming root is /home/u/.local/share.
  if (auto v = env_non_empty(var)) {
    stdfs::path p(*v);
    if (p.is_absolute()) return p;
  }
  auto home = env_non_empty("HOME");
  if (!home) return std::nullopt;
  return stdfs::path(*home) / home_relative;
}
#endif

// Looks at var first on every platform, so setting APPDATA also overrides the XDG folders on
// Linux. The error names var alone, even when the XDG variable and HOME were tried too.
stdfs::path root(const char* var, [[maybe_unused]] const char* xdg_var, [[maybe_unused]] const char* xdg_default) {
  if (auto v = env_non_empty(var)) return stdfs::path(*v);
#ifndef _WIN32
  if (auto p = xdg_dir(xdg_var, xdg_default)) return *p;
#endif
  missing_root(var);
}

bool is_safe_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the searched set; built from the literal alone, the
  // view would end before it. Both separators are refused on every platform.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

std::string application_identifier(BrandProfile profile) {
  const std::string base = std::string(kMakerPrefix) + ".fenn.";
  switch (profile) {
    case BrandProfile::Release: return base + "desktop";
    case BrandProfile::Development: return base + "desktop.dev";
    case BrandProfile::LocalUpdate: return base + "desktop.localupdate";
    case BrandProfile::Enterprise: return base + "enterprise";
  }
  // Reached only by a value outside the enum, which is treated as Release. The two functions below
  // do the same, so identifier, folder and name still agree.
  return base + "desktop";
}

std::string_view product_folder_name(BrandProfile profile) {
  switch (profile) {
    case BrandProfile::Release: return "Veldra Fenn";
    case BrandProfile::Development: return "Veldra Fenn.dev";
    case BrandProfile::LocalUpdate: return "Veldra Fenn.localupdate";
    case BrandProfile::Enterprise: return "Veldra Fenn Enterprise";
  }
  return "Veldra Fenn";
}

std::string_view profile_name(BrandProfile profile) {
  switch (profile) {
    case BrandProfile::Release: return "production";
    case BrandProfile::Development: return "development";
    case BrandProfile::LocalUpdate: return "local-update";
    case BrandProfile::Enterprise: return "enterprise";
  }
  return "production";
}

std::optional<BrandProfile> profile_for_identifier(std::string_view identifier) {
  for (BrandProfile p : kProfiles) {
    if (identifier == application_identifier(p)) return p;
  }
  return std::nullopt;
}

// Safe to repeat with the same identifier: the first call fills the slot and later ones get the
// same profile back. After Development is stored as 2, asking for Enterprise (wanted 4) fails and
// leaves the slot at 2.
Result<std::optional<BrandProfile>> initialize_brand_profile(std::string_view identifier) {
  const auto chosen = profile_for_identifier(identifier);
  if (!chosen) return std::optional<BrandProfile>{};
  int expected = 0;
  const int wanted = static_cast<int>(*chosen) + 1;
  // One atomic step decides between threads that start together. On failure, expected receives the
  // value already in the slot, which the next line compares with wanted.
  if (g_profile_slot.compare_exchange_strong(expected, wanted, std::memory_order_acq_rel)) return chosen;
  if (expected == wanted) return chosen;
  return fail(std::string(kProfileUnconfirmed));
}

Result<BrandProfile> current_brand_profile() {
  const int v = g_profile_slot.load(std::memory_order_acquire);
  if (v == 0) return fail(std::string(kProfileUnconfirmed));
  return static_cast<BrandProfile>(v - 1);
}

stdfs::path roaming_root() { return root("APPDATA", "XDG_DATA_HOME", ".local/share"); }
stdfs::path local_root() { return root("LOCALAPPDATA", "XDG_STATE_HOME", ".local/state"); }

stdfs::path app_data_dir() {
  // Read before the root, so when both are missing the error is about the profile.
  const BrandProfile p = profile_or_fatal();
  return roaming_root() / product_folder_name(p);
}
stdfs::path app_data_dir_checked() { return app_data_dir(); }
stdfs::path app_database_dir() { return app_data_dir(); }

stdfs::path local_app_data_dir() {
  const BrandProfile p = profile_or_fatal();
  return local_root() / product_folder_name(p);
}
stdfs::path app_logs_dir() { return local_app_data_dir() / "logs"; }

stdfs::path local_ai_llamacpp_dir() { return app_data_dir_checked() / "local-ai" / "llama-cpp"; }

stdfs::path local_ai_pid_file_path(LocalAiRuntimeKind kind) {
  const char* file = "ollama.pid";
  switch (kind) {
    case LocalAiRuntimeKind::Ollama: file = "ollama.pid"; break;
    case LocalAiRuntimeKind::Mlx: file = "mlx.pid"; break;
    case LocalAiRuntimeKind::LlamaCpp: file = "llamacpp.pid"; break;
  }
  return app_data_dir_checked() / "local-ai" / "pids" / file;
}

stdfs::path local_ai_models_dir() { return app_data_dir_checked() / "local-ai" / "models"; }
stdfs::path local_ai_ollama_exe_path() {
  return app_data_dir_checked() / "local-ai" / ("ollama" + std::string(kExeSuffix));
}
stdfs::path local_ai_llamacpp_models_dir() { return app_data_dir_checked() / "models-llamacpp"; }
stdfs::path local_ai_llamacpp_exe_path() {
  return local_ai_llamacpp_dir() / ("veldra-orlix-ai-cpp" + std::string(kExeSuffix));
}
stdfs::path local_ai_mlx_dir() { return app_data_dir_checked() / "local-ai" / "mlx"; }

// Looks at the directory entry itself without following a symlink, and any error while reading it
// counts as not installed. Like the other path functions it throws when the profile is not set.
bool local_ai_llamacpp_installed() {
  std::error_code ec;
  const auto st = stdfs::symlink_status(local_ai_llamacpp_exe_path(), ec);
  return !ec && st.type() != stdfs::file_type::not_found;
}

stdfs::path local_ai_runtime_exe_path(LocalAiRuntimeKind kind) {
  switch (kind) {
    case LocalAiRuntimeKind::Ollama: return local_ai_ollama_exe_path();
    case LocalAiRuntimeKind::Mlx: return local_ai_mlx_dir() / "veldra-mlx-studio";
    case LocalAiRuntimeKind::LlamaCpp: return local_ai_llamacpp_exe_path();
  }
  return local_ai_ollama_exe_path();
}

stdfs::path managed_workspaces_dir() { return app_data_dir() / "workspaces"; }

// A requested folder is used as given after trimming, and name is then not checked at all. Only
// the managed branch needs the check, since there name becomes one path component: "bot1" gives
// workspaces/bot1, while "a/b" is refused.
Result<std::string> ensure_workspace_dir(std::string_view name, std::optional<std::string_view> requested) {
  stdfs::path dir;
  const std::string_view trimmed = requested ? text::trim(*requested) : std::string_view{};
  if (!trimmed.empty()) {
    dir = stdfs::path(std::string(trimmed));
  } else {
    if (!is_safe_component(name)) return fail("Failed to create workspace directory: invalid workspace name");
    dir = managed_workspaces_dir() / std::string(name);
  }
  // A folder the caller names is the user's own; a managed one sits in our private data folder.
  const unsigned mode = trimmed.empty() ? fs::kPrivateDirMode : fs::kUserDirMode;
  if (auto st = fs::create_dirs(dir, mode); !st) return failf("Failed to create workspace directory: {}", st.error());
  return fs::path_to_string_lossy(dir);
}

std::optional<stdfs::path> user_home_dir() {
  // A blank variable gives nullopt, so the search moves on to the next source instead of settling
  // on an empty path.
  auto pick = [](const char* var) -> std::optional<std::string> {
    const char* v = std::getenv(var);
    if (v == nullptr) return std::nullopt;
    const std::string_view t = text::trim(v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  };
  if (auto h = pick("HOME")) return stdfs::path(*h);
  if (auto h = pick("USERPROFILE")) return stdfs::path(*h);
  const char* drive = std::getenv("HOMEDRIVE");
  const char* path = std::getenv("HOMEPATH");
  if (drive != nullptr && path != nullptr) {
    const std::string joined = std::string(drive) + path;
    const std::string_view t = text::trim(joined);
    if (!t.empty()) return stdfs::path(std::string(t));
  }
  return std::nullopt;
}

namespace testing {
void reset_brand_profile() { g_profile_slot.store(0, std::memory_order_release); }
}  // namespace testing

}  // namespace vf::paths
