// Single instance and tray: a second launch hands its arguments to the running one, and the tray's
// items are menu items of the icon and, for scripts on the session bus, application actions.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/log.hpp"
#include "desktop/internal/host_impl.hpp"

namespace vf::desktop {

int Host::Impl::on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (!g_application_command_line_get_is_remote(cmdline)) return 0;
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
  std::vector<std::string> args;
  for (gint i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(cmdline);
  impl->deliver_second_launch_links(args);
  if (impl->second_launch_hook) {
    impl->second_launch_hook(*impl->self, std::move(args), cwd ? cwd : "");
  } else {
    (void)impl->self->focus_main_window();  // without a main window there is nothing to bring forward
  }
  return 0;
}

void Host::Impl::on_tray_action(GSimpleAction* action, GVariant*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (impl->tray_handler) impl->tray_handler(*impl->self, g_action_get_name(G_ACTION(action)));
}

namespace {
constexpr const char* kTrayItemKey = "vf-tray-item";
}

void Host::Impl::on_tray_menu_item(GtkMenuItem* item, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kTrayItemKey));
  if (impl->tray_handler && id) impl->tray_handler(*impl->self, id);
}

// The icon is shown once something can host it: a StatusNotifierItem watcher on the session bus,
// or an XEmbed tray on the X display. With neither, the indicator would fall back to an X status
// icon that nothing docks, and keep GTK's tray machinery and its resources for an icon no one sees;
// so it is made when the first of the two appears (a panel that starts after the application).
// Once made, the indicator follows later changes of host by itself.
Status Host::create_tray(const TrayConfig& tray, std::function<void(Host&, std::string_view)> on_item) {
  if (!impl_->app) return fail("the application is not running");
  if (impl_->indicator || impl_->pending_tray) return fail("the tray icon already exists");
  impl_->tray_handler = std::move(on_item);
  // The indicator takes its icon from a folder: write the embedded PNG into a private runtime folder.
  const char* runtime = g_get_user_runtime_dir();
  std::string dir = std::string(runtime ? runtime : g_get_tmp_dir()) + "/" + impl_->ctx->config.identifier + "-" +
                    std::to_string(::getpid());
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return failf("Failed to create tray icon folder {}", dir);
  {
    std::ofstream out(dir + "/" + tray.id + "-icon.png", std::ios::binary | std::ios::trunc);
    out << tray.icon_png;
    if (!out) return fail("Failed to write the tray icon");
  }
  impl_->tray_dir = dir;
  // The items are application actions from the start, reachable over the session bus.
  for (const TrayItem& item : tray.items) {
    GSimpleAction* action = g_simple_action_new(item.id.c_str(), nullptr);
    g_signal_connect(action, "activate", G_CALLBACK(Impl::on_tray_action), impl_.get());
    g_action_map_add_action(G_ACTION_MAP(impl_->app), G_ACTION(action));
    g_object_unref(action);
  }
  impl_->pending_tray = tray;
  impl_->pending_tray->icon_png.clear();  // written above
  impl_->watch_for_tray_host();
  return {};
}

void Host::Impl::watch_for_tray_host() {
  GdkDisplay* display = gdk_display_get_default();
  if (xembed_tray_atoms(display, tray_atoms)) {
    // A tray that starts later announces itself to the root window's structure listeners.
    tray_root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
    gdk_window_set_events(tray_root, static_cast<GdkEventMask>(gdk_window_get_events(tray_root) | GDK_STRUCTURE_MASK));
    gdk_window_add_filter(tray_root, &Impl::on_root_event, this);
    if (xembed_tray_present(display, tray_atoms)) return show_pending_tray();
  }
  // Called at once from the main loop when the watcher is already there.
  tray_host_watch = g_bus_watch_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
                                     &Impl::on_tray_host_appeared, nullptr, this, nullptr);
}

void Host::Impl::on_tray_host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  static_cast<Impl*>(data)->show_pending_tray();
}

GdkFilterReturn Host::Impl::on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (is_xembed_tray_announcement(xevent, impl->tray_atoms)) impl->show_pending_tray();
  return GDK_FILTER_CONTINUE;
}

void Host::Impl::stop_watching_for_tray_host() {
  if (tray_host_watch != 0) g_bus_unwatch_name(tray_host_watch);
  tray_host_watch = 0;
  if (tray_root) gdk_window_remove_filter(tray_root, &Impl::on_root_event, this);
  tray_root = nullptr;
}

void Host::Impl::show_pending_tray() {
  if (!pending_tray) return;
  const TrayConfig tray = std::move(*pending_tray);
  pending_tray.reset();
  stop_watching_for_tray_host();
  // The menu belongs to no window of the application, so an item named after an `app.` action
  // would find no action group and stay insensitive: each item calls the handler itself.
  GtkWidget* menu = gtk_menu_new();
  for (const TrayItem& item : tray.items) {
    GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
    g_object_set_data_full(G_OBJECT(mi), kTrayItemKey, g_strdup(item.id.c_str()), g_free);
    g_signal_connect(mi, "activate", G_CALLBACK(Impl::on_tray_menu_item), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
  }
  gtk_widget_show_all(menu);
  const std::string icon_name = tray.id + "-icon";
  indicator = app_indicator_new_with_path(tray.id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                          tray_dir.c_str());
  if (!indicator) {
    VF_LOG_WARN(kLogTarget, "Failed to create the tray icon");
    return;
  }
  app_indicator_set_title(indicator, tray.tooltip.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
}

}  // namespace vf::desktop
