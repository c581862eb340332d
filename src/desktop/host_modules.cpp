// The framework modules the front-end calls besides event, app, window and webview: deep links,
// desktop notifications (freedesktop notification server on the session bus), dialogs, opening
// addresses in other programs, and ending the process. Restarting is left out: the Debian package
// has no updater, the one caller.
#include <algorithm>
#include <regex>

#include "core/text.hpp"
#include "desktop/host_impl.hpp"
#include "desktop/modules.hpp"

namespace vf::desktop {

// ---- deep links ----

std::vector<std::string> deep_link_schemes(const AppContext& ctx) {
  std::vector<std::string> out;
  const Json& p = ctx.config.plugins;
  if (!p.is_object() || !p.contains("deep-link")) return out;
  const Json& d = p["deep-link"];
  if (!d.is_object() || !d.contains("desktop") || !d["desktop"].is_object()) return out;
  const Json& schemes = d["desktop"].contains("schemes") ? d["desktop"]["schemes"] : Json();
  if (!schemes.is_array()) return out;
  for (const Json& s : schemes)
    if (s.is_string()) out.push_back(text::ascii_lower(s.get<std::string>()));
  return out;
}

std::vector<std::string> filter_deep_links(const std::vector<std::string>& schemes, const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const std::string& a : args) {
    auto colon = a.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    const std::string scheme = text::ascii_lower(std::string_view(a).substr(0, colon));
    if (std::find(schemes.begin(), schemes.end(), scheme) != schemes.end()) out.push_back(a);
  }
  return out;
}

void Host::Impl::remember_launch_links(const std::vector<std::string>& args) {
  if (!ctx) return;
  launch_links = filter_deep_links(deep_link_schemes(*ctx), args);
}

void Host::Impl::deliver_second_launch_links(const std::vector<std::string>& args) {
  if (!ctx) return;
  auto links = filter_deep_links(deep_link_schemes(*ctx), args);
  if (links.empty()) return;
  launch_links = links;
  self->emit("deep-link://new-url", Json(links));
}

bool Host::Impl::deep_link_plugin(Host& host, PluginCall& call) {
  if (call.command != "get_current") return false;
  const auto& links = host.impl_->launch_links;
  call.resolver.resolve(links.empty() ? Json(nullptr) : Json(links));
  return true;
}

// ---- notifications ----

namespace {

constexpr const char* kNotifyName = "org.freedesktop.Notifications";
constexpr const char* kNotifyPath = "/org/freedesktop/Notifications";

std::string json_text(const Json& a, const char* key) {
  return a.is_object() && a.contains(key) && a[key].is_string() ? a[key].get<std::string>() : std::string();
}

// The options of a notify call: under `options`, or at the top level.
const Json& notify_options(const Json& args) {
  if (args.is_object() && args.contains("options") && args["options"].is_object()) return args["options"];
  return args;
}

}  // namespace

struct NotificationState {
  GDBusConnection* bus = nullptr;
  guint action_sub = 0;
  guint closed_sub = 0;
  std::map<std::uint32_t, Json> shown;  // id -> what the page sent (title, body, extra)
  ~NotificationState() {
    if (bus && action_sub) g_dbus_connection_signal_unsubscribe(bus, action_sub);
    if (bus && closed_sub) g_dbus_connection_signal_unsubscribe(bus, closed_sub);
    if (bus) g_object_unref(bus);
  }
};

namespace {

struct PendingCall {
  Host::Impl* impl;
  ipc::Resolver resolver;
  Json sent;
  std::string mode;
};

void on_notification_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                            GVariant* params, gpointer data) {
  auto* impl = static_cast<Host::Impl*>(data);
  auto& state = impl->notifications;
  if (!state) return;
  guint32 id = 0;
  if (g_strcmp0(signal, "ActionInvoked") == 0) {
    const gchar* action = nullptr;
    g_variant_get(params, "(u&s)", &id, &action);
    auto it = state->shown.find(id);
    if (it == state->shown.end()) return;
    Json n = it->second;
    n["id"] = id;
    impl->self->emit(kNotificationActionEvent, Json{{"actionTypeId", action ? action : ""}, {"notification", n}});
  } else if (g_strcmp0(signal, "NotificationClosed") == 0) {
    guint32 reason = 0;
    g_variant_get(params, "(uu)", &id, &reason);
    state->shown.erase(id);
  }
}

}  // namespace

bool Host::Impl::ensure_notification_bus() {
  if (notifications) return notifications->bus != nullptr;
  notifications = std::make_shared<NotificationState>();
  GError* err = nullptr;
  notifications->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!notifications->bus) {
    if (err) g_error_free(err);
    return false;
  }
  notifications->action_sub = g_dbus_connection_signal_subscribe(
      notifications->bus, kNotifyName, kNotifyName, "ActionInvoked", kNotifyPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      on_notification_signal, this, nullptr);
  notifications->closed_sub = g_dbus_connection_signal_subscribe(
      notifications->bus, kNotifyName, kNotifyName, "NotificationClosed", kNotifyPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_notification_signal, this, nullptr);
  return true;
}

bool Host::Impl::notification_plugin(Host& host, PluginCall& call) {
  Impl& impl = *host.impl_;
  const std::string& c = call.command;
  const bool permission = c == "is_permission_granted" || c == "request_permission" || c == "permission_state" ||
                          c == "check_permissions";
  if (!permission && c != "notify") return false;
  if (!impl.ensure_notification_bus()) {
    if (c == "is_permission_granted") return call.resolver.resolve(false), true;
    if (permission) return call.resolver.resolve("unsupported"), true;
    return call.resolver.reject("Desktop notifications are not available on this device."), true;
  }
  auto* pending = new PendingCall{&impl, std::move(call.resolver), Json(), c};
  if (permission) {
    // A notification server is running exactly when the well-known name has an owner.
    g_dbus_connection_call(
        impl.notifications->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", kNotifyName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
        nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          std::unique_ptr<PendingCall> p(static_cast<PendingCall*>(data));
          GVariant* out = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
          gboolean owned = FALSE;
          if (out) {
            g_variant_get(out, "(b)", &owned);
            g_variant_unref(out);
          }
          if (p->mode == "is_permission_granted") p->resolver.resolve(static_cast<bool>(owned));
          else if (p->mode == "check_permissions") p->resolver.resolve(Json{{"display", owned ? "granted" : "unsupported"}});
          else p->resolver.resolve(owned ? "granted" : "unsupported");
        },
        pending);
    return true;
  }
  const Json& o = notify_options(call.args);
  const std::string title = json_text(o, "title");
  std::string body = json_text(o, "largeBody");
  if (body.empty()) body = json_text(o, "body");
  pending->sent = Json{{"title", title}, {"body", json_text(o, "body")}};
  if (o.is_object() && o.contains("extra")) pending->sent["extra"] = o["extra"];
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "Open");
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(impl.ctx ? impl.ctx->config.identifier.c_str() : ""));
  const std::string app_name = impl.ctx ? impl.ctx->config.product_name : "Veldra Fenn";
  g_dbus_connection_call(
      impl.notifications->bus, kNotifyName, kNotifyPath, kNotifyName, "Notify",
      g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, "", title.c_str(), body.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<PendingCall> p(static_cast<PendingCall*>(data));
        GError* err = nullptr;
        GVariant* out = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
        if (!out) {
          if (err) g_error_free(err);
          p->resolver.reject("Desktop notifications are not available on this device.");
          return;
        }
        guint32 id = 0;
        g_variant_get(out, "(u)", &id);
        g_variant_unref(out);
        if (p->impl->notifications) p->impl->notifications->shown[id] = p->sent;
        p->resolver.resolve(nullptr);
      },
      pending);
  return true;
}

// ---- dialogs ----

namespace {

struct DialogCall {
  ipc::Resolver resolver;
  std::string command;
  bool multiple = false;
};

GtkMessageType message_kind(const std::string& kind) {
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

void add_filters(GtkFileChooser* chooser, const Json& options) {
  if (!options.contains("filters") || !options["filters"].is_array()) return;
  for (const Json& f : options["filters"]) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, json_text(f, "name").c_str());
    if (f.contains("extensions") && f["extensions"].is_array()) {
      for (const Json& e : f["extensions"])
        if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

}  // namespace

bool Host::Impl::dialog_plugin(Host& host, PluginCall& call) {
  Impl& impl = *host.impl_;
  const std::string& c = call.command;
  const Json& a = call.args;
  if (c == "message" || c == "ask" || c == "confirm") {
    const bool question = c != "message";
    GtkWidget* dlg = gtk_message_dialog_new(impl.window, GTK_DIALOG_MODAL, message_kind(json_text(a, "kind")),
                                            GTK_BUTTONS_NONE, "%s", json_text(a, "message").c_str());
    const std::string title = json_text(a, "title");
    if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dlg), title.c_str());
    std::string ok = json_text(a, "okButtonLabel");
    std::string cancel = json_text(a, "cancelButtonLabel");
    if (question) gtk_dialog_add_button(GTK_DIALOG(dlg), cancel.empty() ? (c == "ask" ? "No" : "Cancel") : cancel.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dlg), ok.empty() ? (c == "ask" ? "Yes" : "OK") : ok.c_str(), GTK_RESPONSE_OK);
    auto* pending = new DialogCall{std::move(call.resolver), c};
    g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       std::unique_ptr<DialogCall> p(static_cast<DialogCall*>(data));
                       if (p->command == "message") p->resolver.resolve(nullptr);
                       else p->resolver.resolve(response == GTK_RESPONSE_OK);
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     pending);
    gtk_widget_show_all(dlg);
    return true;
  }
  if (c == "open" || c == "save") {
    const Json& o = a.contains("options") && a["options"].is_object() ? a["options"] : a;
    const bool directory = o.contains("directory") && o["directory"].is_boolean() && o["directory"].get<bool>();
    const bool multiple = o.contains("multiple") && o["multiple"].is_boolean() && o["multiple"].get<bool>();
    GtkFileChooserAction action = c == "save" ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = json_text(o, "title");
    GtkFileChooserNative* native =
        gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), impl.window, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_select_multiple(chooser, multiple && c == "open");
    if (c == "save") gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    const std::string def = json_text(o, "defaultPath");
    if (!def.empty()) {
      if (g_file_test(def.c_str(), G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, def.c_str());
      else if (c == "save") gtk_file_chooser_set_current_name(chooser, def.c_str());
      else gtk_file_chooser_set_filename(chooser, def.c_str());
    }
    add_filters(chooser, o);
    auto* pending = new DialogCall{std::move(call.resolver), c, multiple && c == "open"};
    g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       std::unique_ptr<DialogCall> p(static_cast<DialogCall*>(data));
                       if (response != GTK_RESPONSE_ACCEPT) {
                         p->resolver.resolve(nullptr);
                       } else if (p->multiple) {
                         Json paths = Json::array();
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                         for (GSList* f = files; f; f = f->next) {
                           paths.push_back(static_cast<char*>(f->data));
                           g_free(f->data);
                         }
                         g_slist_free(files);
                         p->resolver.resolve(paths);
                       } else {
                         gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                         p->resolver.resolve(path ? Json(path) : Json(nullptr));
                         g_free(path);
                       }
                       g_object_unref(d);
                     }),
                     pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
    return true;
  }
  return false;
}

// ---- shell: open an address in the program the desktop chooses ----

bool shell_open_allowed(std::string_view target) {
  static const std::regex pattern(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  return std::regex_search(std::string(target), pattern);
}

bool Host::Impl::shell_plugin(Host&, PluginCall& call) {
  if (call.command != "open") return false;
  const std::string target = json_text(call.args, "path");
  if (!shell_open_allowed(target)) return call.resolver.reject("url not allowed on the configured scope: " + target), true;
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, &err)) {
    std::string msg = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return call.resolver.reject("Failed to open " + target + ": " + msg), true;
  }
  call.resolver.resolve(nullptr);
  return true;
}

// ---- http ----

bool Host::Impl::http_plugin(Host& host, PluginCall& call) {
  Impl& impl = *host.impl_;
  return impl.http->call(impl.page.load(), call.command, call.args, call.grants, call.resolver);
}

// ---- process ----

bool Host::Impl::process_plugin(Host& host, PluginCall& call) {
  if (call.command == "exit") {
    int code = call.args.contains("code") && call.args["code"].is_number_integer() ? call.args["code"].get<int>() : 0;
    call.resolver.resolve(nullptr);
    host.exit(code);
    return true;
  }
  return false;
}

}  // namespace vf::desktop
