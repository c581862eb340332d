// Application paths: the storage profile chosen once per process, the roaming and local data
// roots with the product folder, and the folders derived from them.
//
// Roots: APPDATA / LOCALAPPDATA when set and non-empty; on Linux otherwise $XDG_DATA_HOME
// (default ~/.local/share) for roaming data and $XDG_STATE_HOME (default ~/.local/state) for
// local data. Folder operations never create anything (except ensure_workspace_dir) and throw
// FatalPathError when the profile or a root is missing, which a normal start rules out.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vf::paths {

namespace stdfs = std::filesystem;

enum class BrandProfile { Release, Development, LocalUpdate, Enterprise };

// The maker's reverse-DNS prefix of every application identifier (a build setting).
inline constexpr std::string_view kMakerPrefix = "org.veldra";
inline constexpr std::string_view kProfileUnconfirmed = "Veldra Fenn could not confirm its app profile.";

// "org.veldra.fenn.desktop", "….desktop.dev", "….desktop.localupdate", "org.veldra.fenn.enterprise".
std::string application_identifier(BrandProfile profile);
// "Veldra Fenn", "Veldra Fenn.dev", "Veldra Fenn.localupdate", "Veldra Fenn Enterprise".
std::string_view product_folder_name(BrandProfile profile);
// "production", "development", "local-update", "enterprise".
std::string_view profile_name(BrandProfile profile);
// Exact, whole-text match of the four identifiers.
std::optional<BrandProfile> profile_for_identifier(std::string_view identifier);

// Chooses the profile of the identifier and stores it in the process-wide write-once slot.
// nullopt (slot untouched) for an unknown identifier; kProfileUnconfirmed when a different
// profile is already in force.
Result<std::optional<BrandProfile>> initialize_brand_profile(std::string_view identifier);
// The profile in force, or kProfileUnconfirmed.
Result<BrandProfile> current_brand_profile();

// Raised by the folder operations when the profile or a root is missing.
class FatalPathError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

stdfs::path roaming_root();  // APPDATA or its Linux stand-in
stdfs::path local_root();    // LOCALAPPDATA or its Linux stand-in

stdfs::path app_data_dir();
stdfs::path app_data_dir_checked();
stdfs::path app_database_dir();
stdfs::path local_app_data_dir();
stdfs::path app_logs_dir();

// Managed local AI runtimes, in this order.
enum class LocalAiRuntimeKind { Ollama, Mlx, LlamaCpp };

inline constexpr std::string_view kExeSuffix =
#ifdef _WIN32
    ".exe";
#else
    "";
#endif

stdfs::path local_ai_llamacpp_dir();
stdfs::path local_ai_pid_file_path(LocalAiRuntimeKind kind);
stdfs::path local_ai_models_dir();
stdfs::path local_ai_ollama_exe_path();
stdfs::path local_ai_llamacpp_models_dir();
stdfs::path local_ai_llamacpp_exe_path();
stdfs::path local_ai_mlx_dir();
bool local_ai_llamacpp_installed();
stdfs::path local_ai_runtime_exe_path(LocalAiRuntimeKind kind);

// The managed workspaces folder: app_data_dir / "workspaces".
stdfs::path managed_workspaces_dir();

// Creates and answers the bot's workspace folder: the caller's folder when it is non-blank after
// trimming, else the managed workspaces folder joined with `name`. A name that would leave the
// managed folder (empty, ".", "..", or holding a separator or NUL) is refused with
// "Failed to create workspace directory: invalid workspace name".
Result<std::string> ensure_workspace_dir(std::string_view name, std::optional<std::string_view> requested);

// The user's home folder: the first non-blank of HOME, USERPROFILE, HOMEDRIVE+HOMEPATH (trimmed).
std::optional<stdfs::path> user_home_dir();

namespace testing {
// Empties the profile slot; only for tests that run several profiles in one process.
void reset_brand_profile();
}  // namespace testing

}  // namespace vf::paths
