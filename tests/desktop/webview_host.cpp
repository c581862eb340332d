// The real desktop host with a small test dispatcher, for the window tests and the bridge benchmark.
#include <glib.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "desktop/context.hpp"
#include "desktop/host.hpp"
#include "desktop/window_events.hpp"

using vf::desktop::Json;

int main(int argc, char** argv) {
  auto context = std::make_shared<vf::desktop::AppContext>(vf::desktop::build_app_context(vf::desktop::embedded_assets()));
  vf::desktop::HostOptions options;
  options.context = context.get();
  options.data_dir = std::string(g_get_user_data_dir()) + "/veldra-fenn-test-host";
  vf::desktop::Host host(options);
  auto visibility = std::make_shared<vf::desktop::AppVisibilityState>();

  host.set_dispatcher([&host](vf::desktop::Invocation& call) {
    const Json& a = call.args;
    if (call.name == "app_get_host_platform") return call.reply.resolve("linux"), true;
    if (call.name == "test_echo") return call.reply.resolve(a), true;
    if (call.name == "test_emit") {
      // Emitted from another thread, as runtime tasks do.
      std::thread([&host, a, reply = call.reply] {
        int count = a.value("count", 1);
        for (int i = 0; i < count; ++i) host.emit(a.value("event", "test:event"), Json{{"seq", i}, {"payload", a.value("payload", Json())}});
        reply.resolve(nullptr);
      }).detach();
      return true;
    }
    if (call.name == "test_slow") {
      std::thread([a, reply = call.reply] {
        std::this_thread::sleep_for(std::chrono::milliseconds(a.value("ms", 0)));
        reply.resolve(a.value("tag", ""));
      }).detach();
      return true;
    }
    if (call.name == "test_drop") return true;  // never answered by the command itself
    return false;
  });
  host.set_close_hook([visibility] { return vf::desktop::main_window_close_allowed(*visibility); });
  host.set_setup_hook([visibility](vf::desktop::Host& h) -> vf::Status {
    VF_TRY_VOID(h.set_main_window_decorations(false));
    vf::desktop::TrayConfig tray;
    tray.tooltip = "Veldra Fenn";
    tray.items = {{"tray-open", "Open Veldra Fenn"}, {"tray-quit", "Quit Veldra Fenn"}};
    tray.icon_png = std::string(vf::desktop::embedded_tray_icon());
    return h.create_tray(tray, [visibility](vf::desktop::Host& hh, std::string_view id) {
      vf::desktop::handle_tray_menu_event(hh, *visibility, id, [&hh] { hh.exit(0); });
    });
  });
  return host.run(argc, argv);
}
