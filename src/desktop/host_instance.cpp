// Single instance and tray: a second launch hands its arguments to the running one, and the tray's
// items are application actions.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "desktop/host_impl.hpp"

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

Status Host::create_tray(const TrayConfig& tray, std::function<void(Host&, std::string_view)> on_item) {
  if (!impl_->app) return fail("the application is not running");
  impl_->tray_handler = std::move(on_item);
  // The indicator takes its icon from a folder: write the embedded PNG into a private runtime folder.
  const char* runtime = g_get_user_runtime_dir();
  std::string dir = std::string(runtime ? runtime : g_get_tmp_dir()) + "/" + impl_->ctx->config.identifier + "-" +
                    std::to_string(::getpid());
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return failf("Failed to create tray icon folder {}", dir);
  std::string icon_name = tray.id + "-icon";
  {
    std::ofstream out(dir + "/" + icon_name + ".png", std::ios::binary | std::ios::trunc);
    out << tray.icon_png;
    if (!out) return fail("Failed to write the tray icon");
  }
  impl_->tray_dir = dir;

  GtkWidget* menu = gtk_menu_new();
  for (const TrayItem& item : tray.items) {
    GSimpleAction* action = g_simple_action_new(item.id.c_str(), nullptr);
    g_signal_connect(action, "activate", G_CALLBACK(Impl::on_tray_action), impl_.get());
    g_action_map_add_action(G_ACTION_MAP(impl_->app), G_ACTION(action));
    g_object_unref(action);
    GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
    std::string detailed = "app." + item.id;
    gtk_actionable_set_action_name(GTK_ACTIONABLE(mi), detailed.c_str());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
  }
  gtk_widget_show_all(menu);
  impl_->indicator = app_indicator_new_with_path(tray.id.c_str(), icon_name.c_str(),
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
  if (!impl_->indicator) return fail("Failed to create the tray icon");
  app_indicator_set_title(impl_->indicator, tray.tooltip.c_str());
  app_indicator_set_menu(impl_->indicator, GTK_MENU(menu));
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

}  // namespace vf::desktop
