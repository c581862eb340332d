// The desktop host: GTK application (single instance), the main window with its webview, the JS
// bridge (commands, module calls, events), the embedded front-end on the "vfapp" scheme and the tray.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "desktop/context.hpp"
#include "desktop/internal/access.hpp"
#include "ipc/call.hpp"

namespace vf::desktop {

using Json = nlohmann::json;

class Host;

// Runs an application command; false when no command bears the name (the call was released
// unanswered and the host answers "Command {command} not found").
using Dispatcher = std::function<bool(ipc::CommandCall)>;

// One admitted module call ("plugin:<module>|<command>").
struct PluginCall {
  std::string module;
  std::string command;
  Json args;
  std::vector<const CommandGrant*> grants;
  ipc::Resolver resolver;  // left pending when the handler returns false
};

// Runs a module command; false when the module has no such command.
using PluginHandler = std::function<bool(Host&, PluginCall&)>;

struct TrayItem {
  std::string id;
  std::string text;
};

struct TrayConfig {
  std::string id = "main-tray";
  std::string tooltip;
  std::vector<TrayItem> items;
  std::string icon_png;  // PNG bytes
};

// How large an image the page may read from the clipboard: a side longer than `max_side` pixels (0:
// no limit) is refused with `refusal`. The application hands in its attachments' own limit.
struct ClipboardImageLimit {
  std::uint32_t max_side = 0;
  std::string refusal;
};

struct HostOptions {
  const AppContext* context = nullptr;
  std::filesystem::path data_dir;  // persistent web storage; empty: a temporary session
  std::string bundle_type = "deb";
  // How often the page's process checks whether to give back memory a long-running page keeps
  // (0: never). VF_PAGE_HOUSEKEEPING_SECONDS overrides it.
  unsigned page_housekeeping_seconds = 30;
  ClipboardImageLimit clipboard_image;
};

class Host {
 public:
  explicit Host(HostOptions options);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // ---- wiring, before run() ----
  // Commands reach `dispatcher` with `app` as their application; the host becomes the application's
  // event sink and window control.
  void attach(const ipc::AppHandle& app, Dispatcher dispatcher);
  // Runs once on the main thread when the loop is ready; an error ends the process.
  void set_setup_hook(std::function<Status(Host&)> hook);
  // A close request of a window: true lets it close; false hides the window instead.
  void set_close_hook(std::function<bool(std::string_view label)> hook);
  // A second launch handed its arguments (without the program name) and working folder to this one.
  void set_second_launch_hook(std::function<void(Host&, std::vector<std::string>, std::string)> hook);
  // Events that the front-end emits, after they reached the page's listeners.
  void set_frontend_event_hook(std::function<void(const std::string&, const Json&)> hook);
  void register_plugin(std::string module, PluginHandler handler);

  // Runs the application; returns the exit status. A second launch returns 0 after handing over.
  int run(int argc, char** argv);

  // ---- any thread ----
  void emit(std::string_view event, const Json& payload);
  void emit_json(std::string_view event, std::string payload_json);
  // `taken` runs (on the main thread) once the page has run the event's listeners, or has dropped it.
  void emit_json_taken(std::string_view event, std::string payload_json, std::function<void()> taken);
  void exit(int status);
  void post(std::function<void()> fn);

  // ---- main thread ----
  bool has_main_window() const;
  void* native_main_window() const;  // the GtkWindow, or null
  Status focus_main_window();
  Status set_main_window_decorations(bool on);
  Status create_tray(const TrayConfig& tray, std::function<void(Host&, std::string_view)> on_item);
  const AppContext& context() const;
  bool automation() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The origin of an address ("scheme://host[:port]"), lower case; empty when it has none.
std::string origin_of(std::string_view uri);

// The bridge script as the page gets it: the built script (embedded_bridge_script()) with the
// origins of the application's pages and the invoke key filled in. An error when the script lacks
// one of its placeholders.
Result<std::string> fill_bridge_script(std::string_view script, const std::vector<std::string>& origins,
                                       std::string_view key);

}  // namespace vf::desktop
