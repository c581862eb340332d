/*
 * Shows desktop notifications over the session bus and passes clicks on them back to the page. The
 * bus is connected on the first recognised command, and each request then goes out asynchronously
 * with a heap-allocated record that carries the resolver to the reply callback. A successful
 * notify reply files what the page sent under the server's id; the signal handler looks that id up
 * to build the click event and forgets it when the notification closes. The state is reference
 * counted, so a reply that arrives after the module is destroyed still finds it.
 */
#include "desktop/internal/notifications.hpp"

#include <gio/gio.h>

#include <cstdint>
#include <map>
#include <mutex>

#include "desktop/modules.hpp"

namespace vf::desktop {

using Json = nlohmann::json;

namespace {

constexpr const char* kNotifyName = "org.freedesktop.Notifications";
constexpr const char* kNotifyPath = "/org/freedesktop/Notifications";

// A non-object, a missing key and a value of another type all give an empty string: {"title": 5}
// yields "" where get alone would throw.
std::string json_text(const Json& a, const char* key) {
  return a.is_object() && a.contains(key) && a[key].is_string() ? a[key].get<std::string>() : std::string();
}

// The options of a notify call: under `options`, or at the top level.
const Json& notify_options(const Json& args) {
  // The result refers into args, so it is valid only as long as args is.
  if (args.is_object() && args.contains("options") && args["options"].is_object()) return args["options"];
  return args;
}

}  // namespace

struct NotificationModule::State {
  std::string app_name;
  std::string desktop_entry;
  Emit emit;
  // Set on the first attempt whatever its outcome, so a failed connection is not tried again by
  // this state.
  bool tried = false;
  GDBusConnection* bus = nullptr;
  guint action_sub = 0;
  guint closed_sub = 0;
  std::mutex shown_mutex;
  std::map<std::uint32_t, Json> shown;  // id -> what the page sent (title, body, extra)

  // Ends the signal subscriptions: a reply still pending may keep the state, never the page's emit.
  void stop() {
    if (bus && action_sub) g_dbus_connection_signal_unsubscribe(bus, action_sub);
    if (bus && closed_sub) g_dbus_connection_signal_unsubscribe(bus, closed_sub);
    // stop() runs from the module's destructor and again from ~State; the zeroed ids make the
    // second run skip the unsubscribing.
    action_sub = closed_sub = 0;
    emit = nullptr;
  }
  ~State() {
    stop();
    if (bus) g_object_unref(bus);
  }

  bool ensure_bus();
};

namespace {

using State = NotificationModule::State;

// Owned by the D-Bus call in flight: it travels as a raw pointer, and the reply callback takes it
// into a unique_ptr, which frees it on success and failure alike.
struct PendingCall {
  std::shared_ptr<State> state;
  ipc::Resolver resolver;
  Json sent;
  std::string mode;
};

void on_notification_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                            GVariant* params, gpointer data) {
  auto* state = static_cast<State*>(data);
  guint32 id = 0;
  if (g_strcmp0(signal, "ActionInvoked") == 0) {
    const gchar* action = nullptr;
    // "&s" borrows the string from params, so action is not freed and must not outlive the signal.
    g_variant_get(params, "(u&s)", &id, &action);
    Json n;
    {
      std::lock_guard lock(state->shown_mutex);
      auto it = state->shown.find(id);
      // An id this state did not record, such as another application's notification, is ignored.
      if (it == state->shown.end()) return;
      // Copied so that emit runs without the lock held.
      n = it->second;
    }
    n["id"] = id;
    if (state->emit)
      state->emit(kNotificationActionEvent, Json{{"actionTypeId", action ? action : ""}, {"notification", n}});
  } else if (g_strcmp0(signal, "NotificationClosed") == 0) {
    guint32 reason = 0;
    g_variant_get(params, "(uu)", &id, &reason);
    std::lock_guard lock(state->shown_mutex);
    state->shown.erase(id);
  }
}

}  // namespace

bool State::ensure_bus() {
  if (tried) return bus != nullptr;
  tried = true;
  GError* err = nullptr;
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    if (err) g_error_free(err);
    return false;
  }
  // Both subscriptions carry a raw `this`, which is why ~State calls stop() before the memory
  // goes.
  action_sub = g_dbus_connection_signal_subscribe(bus, kNotifyName, kNotifyName, "ActionInvoked", kNotifyPath, nullptr,
                                                  G_DBUS_SIGNAL_FLAGS_NONE, on_notification_signal, this, nullptr);
  closed_sub = g_dbus_connection_signal_subscribe(bus, kNotifyName, kNotifyName, "NotificationClosed", kNotifyPath,
                                                  nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_notification_signal, this,
                                                  nullptr);
  return true;
}

NotificationModule::NotificationModule(std::string app_name, std::string desktop_entry, Emit emit)
    : state_(std::make_shared<State>()) {
  state_->app_name = std::move(app_name);
  state_->desktop_entry = std::move(desktop_entry);
  state_->emit = std::move(emit);
}

NotificationModule::~NotificationModule() { state_->stop(); }

// Returns true once the command is claimed, even if it is rejected; false leaves the resolver
// untouched.
bool NotificationModule::call(const std::string& c, const Json& args, ipc::Resolver& resolver) {
  const bool permission = c == "is_permission_granted" || c == "request_permission" || c == "permission_state" ||
                          c == "check_permissions";
  if (!permission && c != "notify") return false;
  if (!state_->ensure_bus()) {
    if (c == "is_permission_granted") return resolver.resolve(false), true;
    if (permission) return resolver.resolve("unsupported"), true;
    return resolver.reject("Desktop notifications are not available on this device."), true;
  }
  auto* pending = new PendingCall{state_, std::move(resolver), Json(), c};
  if (permission) {
    // A notification server is running exactly when the well-known name has an owner.
    g_dbus_connection_call(
        state_->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", kNotifyName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          std::unique_ptr<PendingCall> p(static_cast<PendingCall*>(data));
          // A failed or timed-out query leaves owned at FALSE, the same answer as a name without
          // an owner.
          GVariant* out = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
          gboolean owned = FALSE;
          if (out) {
            g_variant_get(out, "(b)", &owned);
            g_variant_unref(out);
          }
          if (p->mode == "is_permission_granted") p->resolver.resolve(static_cast<bool>(owned));
          else if (p->mode == "check_permissions")
            p->resolver.resolve(Json{{"display", owned ? "granted" : "unsupported"}});
          else p->resolver.resolve(owned ? "granted" : "unsupported");
        },
        pending);
    return true;
  }
  const Json& o = notify_options(args);
  const std::string title = json_text(o, "title");
  std::string body = json_text(o, "largeBody");
  if (body.empty()) body = json_text(o, "body");
  // Keeps the plain body even when largeBody is displayed: with body "a" and largeBody "abc" the
  // desktop shows "abc" and a click reports "a".
  pending->sent = Json{{"title", title}, {"body", json_text(o, "body")}};
  if (o.is_object() && o.contains("extra")) pending->sent["extra"] = o["extra"];
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // Actions are a flat list of id and label pairs; "default" is what servers invoke for a click on
  // the notification itself, and it reaches the page as actionTypeId.
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "Open");
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(state_->desktop_entry.c_str()));
  // g_variant_new consumes both builders, so neither is cleared here. The 0 asks for a new
  // notification rather than a replacement, and -1 leaves the expiry to the server.
  g_dbus_connection_call(
      state_->bus, kNotifyName, kNotifyPath, kNotifyName, "Notify",
      g_variant_new("(susssasa{sv}i)", state_->app_name.c_str(), 0u, "", title.c_str(), body.c_str(), &actions, &hints,
                    -1),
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
        {
          std::lock_guard lock(p->state->shown_mutex);
          // Assignment replaces any older entry if the server hands out the same id again.
          p->state->shown[id] = p->sent;
        }
        p->resolver.resolve(nullptr);
      },
      pending);
  return true;
}

}  // namespace vf::desktop
