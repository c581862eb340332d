// The desktop host: GTK application (single instance), the main window with its webview, the JS
// bridge (commands, module calls, events), the embedded front-end on the "vfapp" scheme and the tray.
#pragma once

#include <atomic>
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
#include "desktop/access.hpp"
#include "desktop/context.hpp"

namespace vf::desktop {

using Json = nlohmann::json;

class Host;

// The answer channel of one front-end call. Exactly one answer reaches the page: the first of
// resolve/reject wins; a call dropped without an answer is answered with an error text.
// Copies share the same call; any thread may answer.
class Reply {
 public:
  struct State;
  Reply() = default;
  explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // A reply whose single answer goes to `deliver` (true and the value's JSON text, or false and the error).
  static Reply make(std::string name, std::function<void(bool, std::string)> deliver);

  bool resolve(Json value) const;
  bool reject(std::string error) const;
  bool answered() const;

 private:
  std::shared_ptr<State> state_;
};

// One application command from the front-end.
struct Invocation {
  std::string name;
  Json args;  // always an object or array
  Reply reply;
};

// Runs an application command; false when no command bears the name.
using Dispatcher = std::function<bool(Invocation&)>;

// One admitted module call ("plugin:<module>|<command>").
struct PluginCall {
  std::string module;
  std::string command;
  Json args;
  std::vector<const CommandGrant*> grants;
  Reply reply;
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

struct HostOptions {
  const AppContext* context = nullptr;
  std::filesystem::path data_dir;  // persistent web storage; empty: a temporary session
  std::string bundle_type = "deb";
};

class Host {
 public:
  explicit Host(HostOptions options);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // ---- wiring, before run() ----
  void set_dispatcher(Dispatcher dispatcher);
  // Runs once on the main thread when the loop is ready; an error ends the process.
  void set_setup_hook(std::function<Status(Host&)> hook);
  // A close request of the main window: true lets it close, false hides the window instead.
  void set_close_hook(std::function<bool()> hook);
  // A second launch handed its arguments (without the program name) and working folder to this one.
  void set_second_launch_hook(std::function<void(Host&, std::vector<std::string>, std::string)> hook);
  // Events that the front-end emits, after they reached the page's listeners.
  void set_frontend_event_hook(std::function<void(const std::string&, const Json&)> hook);
  void register_plugin(std::string module, PluginHandler handler);

  // Runs the application; returns the exit status. A second launch returns 0 after handing over.
  int run(int argc, char** argv);

  // ---- any thread ----
  void emit(std::string event, Json payload);
  void exit(int status);
  void post(std::function<void()> fn);

  // ---- main thread ----
  bool has_main_window() const;
  Status focus_main_window();
  Status set_main_window_decorations(bool on);
  Status hide_main_window();
  Status create_tray(const TrayConfig& tray, std::function<void(Host&, std::string_view)> on_item);
  std::string page_uri() const;
  const AppContext& context() const;
  // The origin the application's own pages are served from.
  std::string app_origin() const;
  bool automation() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The origin of an address ("scheme://host[:port]"), lower case; empty when it has none.
std::string origin_of(std::string_view uri);

}  // namespace vf::desktop
