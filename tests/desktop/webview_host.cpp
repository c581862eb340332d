// The real desktop host with a small test dispatcher, for the window tests and the bridge benchmark.
#include <glib.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "desktop/context.hpp"
#include "desktop/host.hpp"

using vf::desktop::Json;

int main(int argc, char** argv) {
  // Declared before the host, so it is destroyed after it; the options hold just a raw pointer to
  // this context.
  auto context = std::make_shared<vf::desktop::AppContext>(
      vf::desktop::build_app_context(vf::desktop::embedded_assets()));
  vf::desktop::HostOptions options;
  options.context = context.get();
  options.data_dir = std::string(g_get_user_data_dir()) + "/veldra-fenn-test-host";
  vf::desktop::Host host(options);
  vf::ipc::AppHandle app;
  // Shared by the close hook and the tray callback; each captures its own shared_ptr copy.
  auto quitting = std::make_shared<std::atomic<bool>>(false);

  host.attach(app, [](vf::ipc::CommandCall call) {
    const Json* a = std::get_if<Json>(&call.payload);
    // A payload that is not JSON becomes an empty object, so the args.value lookups below fall
    // back to their defaults.
    Json args = a ? *a : Json::object();
    // The comma expression answers the call first and then returns true, which marks the command
    // as taken.
    if (call.command == "app_get_host_platform") return call.resolver.resolve("linux"), true;
    if (call.command == "test_echo") return call.resolver.resolve(args), true;
    if (call.command == "test_emit") {
      // Emitted from another thread, as runtime tasks do.
      std::thread([app = call.app, args, r = std::move(call.resolver)]() mutable {
        int count = args.value("count", 1);
        const auto gap = std::chrono::microseconds(args.value("gapUs", 0));
        for (int i = 0; i < count; ++i) {
          app.emit(args.value("event", "test:event"), Json{{"seq", i}, {"payload", args.value("payload", Json())}});
          if (gap.count() > 0) std::this_thread::sleep_for(gap);
        }
        // Answered after the loop, so by then emit has been called for every seq from 0 to count -
        // 1.
        r.resolve(nullptr);
      }).detach();
      return true;
    }
    if (call.command == "test_slow") {
      // Sleeping on its own thread lets the dispatcher return at once, so a call with a shorter
      // "ms" can be answered before an earlier one; "tag" tells them apart.
      std::thread([args, r = std::move(call.resolver)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(args.value("ms", 0)));
        r.resolve(args.value("tag", ""));
      }).detach();
      return true;
    }
    if (call.command == "test_bytes") {
      const auto* bytes = std::get_if<vf::ipc::Bytes>(&call.payload);
      if (!bytes) return call.resolver.reject("expected a byte body"), true;
      unsigned sum = 0;
      // The sum lets the page check the content as well as the length: bytes 1, 2 and 3 give
      // length 3 and sum 6.
      for (auto b : *bytes) sum += b;
      return call.resolver.resolve(Json{{"length", bytes->size()}, {"sum", sum}}), true;
    }
    if (call.command == "test_drop") return true;  // taken, but its resolver is released unanswered
    if (call.command == "test_blink_timeout") {
      // As when the desktop changes it while the application runs (calls are dispatched on the main thread).
      g_object_set(gtk_settings_get_default(), "gtk-cursor-blink-timeout", args.value("seconds", 10), nullptr);
      return call.resolver.resolve(nullptr), true;
    }
    // Any other command is reported as not taken.
    return false;
  });
  // Windows other than "main" get true at once; "main" gets it after the tray's quit entry has set
  // the flag.
  host.set_close_hook([quitting](std::string_view label) { return label != "main" || quitting->load(); });
  host.set_setup_hook([quitting](vf::desktop::Host& h) -> vf::Status {
    VF_TRY_VOID(h.set_main_window_decorations(false));
    vf::desktop::TrayConfig tray;
    tray.tooltip = "Veldra Fenn";
    tray.items = {{"tray-open", "Open Veldra Fenn"}, {"tray-quit", "Quit Veldra Fenn"}};
    tray.icon_png = std::string(vf::desktop::embedded_tray_icon());
    return h.create_tray(tray, [quitting](vf::desktop::Host& hh, std::string_view id) {
      if (id == "tray-open") {
        (void)hh.focus_main_window();
      } else if (id == "tray-quit") {
        // Set before exit, so that a close hook call for "main" during shutdown already sees it.
        quitting->store(true);
        hh.exit(0);
      }
    });
  });
  return host.run(argc, argv);
}
