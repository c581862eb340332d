#include "app/internal/info_commands.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include <gio/gio.h>

#include "app/internal/states.hpp"
#include "core/async/runtime.hpp"
#include "core/fs.hpp"
#include "core/process/process.hpp"
#include "core/text.hpp"
#include "paths/paths.hpp"
#include "skills_catalog/files.hpp"
#include "skills_catalog/installed.hpp"

namespace vf::app {

namespace stdfs = std::filesystem;
using ipc::Json;

namespace {

#ifdef _WIN32
constexpr std::string_view kRevealFailedPrefix = "Failed to reveal path in Explorer: ";
#else
constexpr std::string_view kRevealFailedPrefix = "Failed to reveal path in the file manager: ";
#endif

constexpr std::chrono::seconds kOpenerTimeLimit{30};

bool session_bus_available() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime_dir && *runtime_dir && stdfs::exists(stdfs::path(runtime_dir) / "bus", ec);
}

// Asks the desktop's file manager to show the item; false when no file manager answered.
bool show_with_file_manager(const stdfs::path& resolved, bool is_file) {
  if (!session_bus_available()) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  gchar* uri = g_filename_to_uri(resolved.c_str(), nullptr, &error);
  if (!uri) {
    g_clear_error(&error);
    g_object_unref(bus);
    return false;
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri);
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                "org.freedesktop.FileManager1", is_file ? "ShowItems" : "ShowFolders",
                                                g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                10000, nullptr, &error);
  g_free(uri);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

// Runs `xdg-open target` without a shell. An opener that has not returned within the limit (one
// that stays with the window it opened) is left running and counts as success.
Status open_with_xdg(const stdfs::path& target, const stdfs::path& resolved) {
  process::Command cmd("xdg-open");
  cmd.arg(target.string()).stdio(process::Stdio::Null, process::Stdio::Null, process::Stdio::Null);
  auto child = process::spawn(cmd);
  if (!child) return fail(std::string(kRevealFailedPrefix) + child.error());
  auto waited = async::block_on(child->wait_for(kOpenerTimeLimit));
  if (!waited) return fail(std::string(kRevealFailedPrefix) + waited.error());
  if (*waited && !(*waited)->success()) {
    return failf("The operating system did not open '{}'.", fs::path_to_string_lossy(resolved));
  }
  return {};
}

}  // namespace

std::string_view host_platform() {
#ifdef _WIN32
  return "windows";
#else
  return "linux";
#endif
}

Status reveal_path(std::string_view path) {
  const auto trimmed = text::trim(path);
  if (trimmed.empty()) return fail("Path is required.");
  std::error_code ec;
  const stdfs::path resolved = stdfs::canonical(stdfs::path(std::string(trimmed)), ec);
  if (ec) return fail("Failed to resolve path: " + ec.message());
  const bool is_file = stdfs::is_regular_file(resolved, ec);
  if (show_with_file_manager(resolved, is_file)) return {};
  // Never hand a file to the opener: that would run or open the file itself.
  return open_with_xdg(is_file ? resolved.parent_path() : resolved, resolved);
}

void register_info_commands(ipc::CommandTable& table) {
  table.calling_thread("app_get_host_platform", [](ipc::Args&) -> Result<Json> { return Json(host_platform()); });

  table.calling_thread("get_home_dir", [](ipc::Args&) -> Result<Json> {
    auto home = paths::user_home_dir();
    if (!home) return fail("Cannot determine home directory");
    return Json(fs::path_to_string_lossy(*home));
  });

  table.runtime("app_reveal_path", [](ipc::Args& a) -> async::Task<Status> {
    VF_CO_TRY(auto path, a.arg<std::string>("path"));
    // Named locals: g++ 12 destroys a non-trivial temporary inside a co_await operand twice.
    auto job = [path = std::move(path)] { return reveal_path(path); };
    auto task = async::run_blocking(std::move(job));
    co_return co_await std::move(task);
  });

  // An installed skill's folder, admitted like every skills command, shown by the file manager. The
  // opener may take a while, so the work runs on the blocking pool and answers from there.
  table.calling_thread_deferred("skills_open_installed_folder", [](ipc::Args& a, ipc::Resolver& resolver) -> Status {
    VF_TRY(auto input, a.arg<skills_catalog::InstalledSkillRefInput>("input"));
    auto job = [](ipc::Resolver r, skills_catalog::InstalledSkillRefInput in) -> async::Task<void> {
      auto work = [in]() -> Status {
        VF_TRY(auto folder, skills_catalog::resolve_installed_skill_dir(in.dir_path, in.workspace_path));
        return reveal_path(folder.string());
      };
      auto task = async::run_blocking(std::move(work));
      Status done = co_await std::move(task);
      if (!done) co_return r.reject(std::move(done.error()));
      r.resolve(nullptr);
    };
    async::spawn_detached(job(std::move(resolver), std::move(input)), "skills open folder");
    return {};
  });

  table.runtime("remote_set_relay_activity_enabled", [](ipc::Args& a) -> async::Task<Status> {
    VF_CO_TRY(auto enabled, a.arg<bool>("enabled"));
    VF_CO_TRY(auto state, a.state<RemoteRelayActivityState>("state"));
    co_return state->set_enabled(enabled);
  });
}

}  // namespace vf::app
