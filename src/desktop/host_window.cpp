// The main window and its webview: creation from the window configuration, navigation rules,
// the resize frame of an undecorated window, automation, and the `window` and `webview` modules.
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "desktop/internal/caret_rest.hpp"
#include "desktop/internal/host_impl.hpp"

namespace vf::desktop {

gboolean Host::Impl::on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  const char* label = gtk_widget_get_name(widget);
  if (!impl->close_hook || impl->close_hook(label ? label : "")) return FALSE;
  gtk_widget_hide(widget);  // kept alive in the tray
  return TRUE;
}

void Host::Impl::on_destroy(GtkWidget*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  impl->window = nullptr;
  impl->frame = nullptr;
  impl->view = nullptr;
}

gboolean Host::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  std::string_view u = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    if (impl->is_local_uri(u)) return FALSE;
    // Documents without an origin of their own never receive the bridge.
    if (u.starts_with("about:") || u.starts_with("data:") || u.starts_with("blob:")) return FALSE;
  }
  // The main frame stays on the application's own pages; links the user follows open outside.
  webkit_policy_decision_ignore(decision);
  if (webkit_navigation_action_is_user_gesture(action) &&
      (u.starts_with("https://") || u.starts_with("http://") || u.starts_with("mailto:"))) {
    g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
  }
  return TRUE;
}

GtkWidget* Host::Impl::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void Host::Impl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    impl->listened.clear();  // a new page listens afresh
    // The requests of the page that went die with it.
    if (impl->http) impl->http->drop_page(impl->page.fetch_add(1));
  }
}

WebKitWebView* Host::Impl::on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Impl*>(data)->view;
}

void Host::Impl::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl->ctx->config.product_name.c_str());
  webkit_application_info_set_version(info, 0, 14, 1);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), impl);
  if (impl->automation_session)
    g_object_weak_unref(G_OBJECT(impl->automation_session), &Impl::on_automation_ended, impl);
  impl->automation_session = session;
  g_object_weak_ref(G_OBJECT(session), &Impl::on_automation_ended, impl);
}

// A process started for a WebDriver session ends with it, as on SIGTERM. The driver also kills the
// process it started once it has deleted the session, but a driver that ends first (asked to quit
// right after the deletion's answer, before it got to that) left the application running with its
// window and the tray's hold, serving its peers, until something else ended it.
void Host::Impl::on_automation_ended(gpointer data, GObject*) {
  auto* impl = static_cast<Impl*>(data);
  impl->automation_session = nullptr;
  impl->self->exit(0);
}

void Host::Impl::update_frame() {
  if (!window || !frame) return;
  bool bare = !gtk_window_get_decorated(window) && !gtk_window_is_maximized(window) && gtk_window_get_resizable(window);
  gtk_container_set_border_width(GTK_CONTAINER(frame), bare ? kResizeBorder : 0);
}

std::optional<GdkWindowEdge> Host::Impl::edge_at(GtkWidget* frame, double x, double y) {
  int w = gtk_widget_get_allocated_width(frame);
  int h = gtk_widget_get_allocated_height(frame);
  int b = static_cast<int>(gtk_container_get_border_width(GTK_CONTAINER(frame)));
  if (b == 0) return std::nullopt;
  int corner = 4 * b;
  bool left = x < corner, right = x >= w - corner, top = y < corner, bottom = y >= h - corner;
  bool on_left = x < b, on_right = x >= w - b, on_top = y < b, on_bottom = y >= h - b;
  if ((on_top || on_left) && top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
  if ((on_top || on_right) && top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
  if ((on_bottom || on_left) && bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if ((on_bottom || on_right) && bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (on_top) return GDK_WINDOW_EDGE_NORTH;
  if (on_bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (on_left) return GDK_WINDOW_EDGE_WEST;
  if (on_right) return GDK_WINDOW_EDGE_EAST;
  return std::nullopt;
}

gboolean Host::Impl::on_frame_press(GtkWidget* frame, GdkEventButton* ev, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  auto edge = edge_at(frame, ev->x, ev->y);
  if (!edge || ev->button != 1 || !impl->window) return FALSE;
  gtk_window_begin_resize_drag(impl->window, *edge, static_cast<gint>(ev->button), static_cast<gint>(ev->x_root),
                               static_cast<gint>(ev->y_root), ev->time);
  return TRUE;
}

gboolean Host::Impl::on_frame_motion(GtkWidget* frame, GdkEventMotion* ev, gpointer) {
  static constexpr const char* names[] = {"nw-resize", "n-resize",  "ne-resize", "w-resize",
                                          "e-resize",  "sw-resize", "s-resize",  "se-resize"};
  GdkWindow* gw = gtk_widget_get_window(frame);
  if (!gw) return FALSE;
  auto edge = edge_at(frame, ev->x, ev->y);
  GdkCursor* cursor = edge ? gdk_cursor_new_from_name(gdk_window_get_display(gw), names[*edge]) : nullptr;
  gdk_window_set_cursor(gw, cursor);
  if (cursor) g_object_unref(cursor);
  return FALSE;
}

gboolean Host::Impl::on_window_state(GtkWidget*, GdkEventWindowState*, gpointer data) {
  static_cast<Impl*>(data)->update_frame();
  return FALSE;
}

void Host::Impl::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  // A crashed page comes back; one ended on purpose (automation, shutdown) does not.
  if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) webkit_web_view_reload(view);
}

void Host::Impl::build_window() {
  WebKitWebsiteDataManager* data_manager = nullptr;
  if (!opts.data_dir.empty()) {
    std::string base = (opts.data_dir / "webview").string();
    std::string cache = (opts.data_dir / "webview-cache").string();
    data_manager = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                                   cache.c_str(), nullptr);
  } else {
    data_manager = webkit_website_data_manager_new_ephemeral();
  }
  web_ctx = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  unsigned housekeeping = opts.page_housekeeping_seconds;
  if (const char* env = std::getenv("VF_PAGE_HOUSEKEEPING_SECONDS")) {
    unsigned value = 0;
    const char* end = env + std::strlen(env);
    if (auto [p, ec] = std::from_chars(env, end, value); ec == std::errc{} && p == end) housekeeping = value;
  }
  webkit_web_context_set_web_extensions_directory(web_ctx, VF_PAGE_PROCESS_DIR);
  webkit_web_context_set_web_extensions_initialization_user_data(web_ctx, g_variant_new_uint32(housekeeping));
  webkit_web_context_register_uri_scheme(web_ctx, kScheme, &Impl::on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_ctx);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (automation) {
    webkit_web_context_set_automation_allowed(web_ctx, TRUE);
    g_signal_connect(web_ctx, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  ucm = webkit_user_content_manager_new();
  install_bridge();

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_ctx, "user-content-manager", ucm,
                                      "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, dev_mode ? TRUE : FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

  window = GTK_WINDOW(gtk_application_window_new(app));
  const WindowConfig& w = *win_cfg;
  gtk_window_set_title(window, w.title.c_str());
  gtk_window_set_default_size(window, w.width, w.height);
  GdkGeometry geometry{};
  geometry.min_width = w.min_width;
  geometry.min_height = w.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, w.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(window, w.decorations ? TRUE : FALSE);
  gtk_window_set_deletable(window, w.closable ? TRUE : FALSE);
  if (w.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_widget_set_name(GTK_WIDGET(window), w.label.c_str());
  set_window_icon();
  frame = gtk_event_box_new();
  gtk_widget_add_events(frame, GDK_BUTTON_PRESS_MASK | GDK_POINTER_MOTION_MASK);
  g_signal_connect(frame, "button-press-event", G_CALLBACK(on_frame_press), this);
  g_signal_connect(frame, "motion-notify-event", G_CALLBACK(on_frame_motion), this);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "* { background-color: #1a1012; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(frame), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_container_add(GTK_CONTAINER(frame), GTK_WIDGET(view));
  gtk_container_add(GTK_CONTAINER(window), frame);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
  attach_caret_rest(window, GTK_WIDGET(view));
  webkit_web_view_load_uri(view, start_url().c_str());
  gtk_widget_show_all(GTK_WIDGET(window));
  if (!w.visible) gtk_widget_hide(GTK_WIDGET(window));
}

void Host::Impl::set_window_icon() {
  using Pixels = decltype(ctx->default_window_icon);
  auto* pixels = new Pixels(ctx->default_window_icon);
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(
      pixels->data(), GDK_COLORSPACE_RGB, TRUE, 8, 16, 16, 16 * 4,
      [](guchar*, gpointer p) { delete static_cast<Pixels*>(p); }, pixels);
  gtk_window_set_icon(window, icon);
  g_object_unref(icon);
}

bool Host::Impl::window_plugin(Host& host, PluginCall& call) {
  GtkWindow* w = host.impl_->window;
  const std::string& c = call.command;
  if (!w) return call.resolver.reject("window not found"), true;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  bool maximized = gtk_window_is_maximized(w);
  if (c == "is_maximized") return call.resolver.resolve(static_cast<bool>(maximized)), true;
  if (c == "is_minimized") {
    bool iconified = gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED);
    return call.resolver.resolve(iconified), true;
  }
  if (c == "is_visible") return call.resolver.resolve(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w)))), true;
  if (c == "is_focused") return call.resolver.resolve(static_cast<bool>(gtk_window_is_active(w))), true;
  if (c == "is_decorated") return call.resolver.resolve(static_cast<bool>(gtk_window_get_decorated(w))), true;
  if (c == "is_resizable") return call.resolver.resolve(static_cast<bool>(gtk_window_get_resizable(w))), true;
  if (c == "title")
    return call.resolver.resolve(std::string(gtk_window_get_title(w) ? gtk_window_get_title(w) : "")), true;
  if (c == "minimize") gtk_window_iconify(w);
  else if (c == "maximize") gtk_window_maximize(w);
  else if (c == "unmaximize") gtk_window_unmaximize(w);
  else if (c == "toggle_maximize" || c == "internal_toggle_maximize")
    maximized ? gtk_window_unmaximize(w) : gtk_window_maximize(w);
  else if (c == "show") gtk_widget_show(GTK_WIDGET(w));
  else if (c == "unminimize") gtk_window_deiconify(w);
  else if (c == "set_focus") gtk_window_present(w);
  else if (c == "close") gtk_window_close(w);
  else if (c == "set_title") {
    if (!call.args.contains("value") || !call.args["value"].is_string()) {
      return call.resolver.reject("invalid args `value` for command `set_title`"), true;
    }
    gtk_window_set_title(w, call.args["value"].get<std::string>().c_str());
  } else if (c == "start_dragging") {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return call.resolver.reject("no pointer device"), true;
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
  } else {
    return false;
  }
  call.resolver.resolve(nullptr);
  return true;
}

bool Host::Impl::webview_plugin(Host& host, PluginCall& call) {
  if (call.command != "set_webview_zoom") return false;
  if (!host.impl_->view) return call.resolver.reject("webview not found"), true;
  if (!call.args.contains("value") || !call.args["value"].is_number()) {
    return call.resolver.reject("invalid args `value` for command `set_webview_zoom`"), true;
  }
  webkit_web_view_set_zoom_level(host.impl_->view, call.args["value"].get<double>());
  call.resolver.resolve(nullptr);
  return true;
}

// ---- Host ----

bool Host::has_main_window() const { return impl_->window != nullptr; }

void* Host::native_main_window() const { return impl_->window; }

Status Host::focus_main_window() {
  GtkWindow* w = impl_->window;
  if (!w) return fail("Main window is not available.");
  gtk_widget_show(GTK_WIDGET(w));
  gtk_window_deiconify(w);
  gtk_window_present(w);
  return {};
}

Status Host::set_main_window_decorations(bool on) {
  if (!impl_->window) return fail("Main window is not available.");
  gtk_window_set_decorated(impl_->window, on ? TRUE : FALSE);
  impl_->update_frame();
  return {};
}

}  // namespace vf::desktop
