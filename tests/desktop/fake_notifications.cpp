// A notification server for the window tests: owns org.freedesktop.Notifications on the session
// bus, prints one JSON line per notification it is asked to show ({"id","summary","body"}), and
// clicks a notification's default action when a line "click <id>" arrives on stdin. It prints
// "ready" once it owns the name, and ends when stdin closes.
#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

// The order of Notify's arguments fixes the child indexes read in on_call. GDBus checks incoming
// calls against this description first, so on_call can read the arguments without testing their
// types.
const char* kIntrospection =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
    "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
    "</interface></node>";

// Set once the bus connection is there. Until then on_stdin drops a click without printing a line.
GDBusConnection* g_bus = nullptr;
struct Ctx {
  GDBusNodeInfo* info;
  GMainLoop* loop;
};
// Starts at 1 because a replaces value of 0 stands for a new notification.
guint32 g_next = 1;

std::string json_string(const char* s) {
  std::string out = "\"";
  for (const char* p = s; *p; ++p) {
    // Where char is signed, bytes of UTF-8 text would be negative and pass the test for control
    // characters below.
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
    else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else out += static_cast<char>(c);
  }
  return out + "\"";
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "Notify") == 0) {
    // "&s" lends pointers into params, so these strings are not freed and must not outlive the
    // call.
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    g_variant_get_child(params, 0, "&s", &app);
    g_variant_get_child(params, 1, "u", &replaces);
    g_variant_get_child(params, 2, "&s", &icon);
    g_variant_get_child(params, 3, "&s", &summary);
    g_variant_get_child(params, 4, "&s", &body);
    // A replacement keeps the id it names and uses up no new one.
    const guint32 id = replaces ? replaces : g_next++;
    std::printf("{\"id\":%u,\"app\":%s,\"summary\":%s,\"body\":%s}\n", id, json_string(app).c_str(),
                json_string(summary).c_str(), json_string(body).c_str());
    // Output to a pipe is buffered, so a waiting test would see nothing without the flush. The
    // line also goes out before the caller gets its id.
    std::fflush(stdout);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else if (g_strcmp0(method, "CloseNotification") == 0) {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (g_strcmp0(method, "GetCapabilities") == 0) {
    const gchar* caps[] = {"actions", "body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else {
    // Answers GetServerInformation, the one declared method not handled above.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "tests", "1", "1.2"));
  }
}

gboolean on_stdin(GIOChannel* ch, GIOCondition, gpointer loop) {
  gchar* line = nullptr;
  gsize len = 0;
  GIOStatus st = g_io_channel_read_line(ch, &line, &len, nullptr, nullptr);
  // End of input or a read error ends the main loop, and with it the program.
  if (st != G_IO_STATUS_NORMAL) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }
  guint id = 0;
  if (std::sscanf(line, "click %u", &id) == 1 && g_bus) {
    // With no destination named, the signal is broadcast to whoever listens for it.
    g_dbus_connection_emit_signal(g_bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "ActionInvoked", g_variant_new("(us)", id, "default"), nullptr);
    // Emitting only queues the signal; flushing first means "clicked" is printed after it has been
    // sent.
    g_dbus_connection_flush_sync(g_bus, nullptr, nullptr);
    std::printf("clicked %u\n", id);
    std::fflush(stdout);
  }
  g_free(line);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Static, so that it stays valid for callbacks that run later from the main loop.
  static Ctx ctx{g_dbus_node_info_new_for_xml(kIntrospection, nullptr), loop};
  // The first callback registers the object before the name is requested, so a client that sees
  // the name also finds the object. The last one runs when the name is lost or no bus can be
  // reached, and stops the loop.
  g_bus_own_name(
      G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection* bus, const gchar*, gpointer data) {
        static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
        g_bus = bus;
        g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                          static_cast<Ctx*>(data)->info->interfaces[0], &vtable, nullptr, nullptr,
                                          nullptr);
      },
      [](GDBusConnection*, const gchar*, gpointer) {
        std::printf("ready\n");
        std::fflush(stdout);
      },
      [](GDBusConnection*, const gchar*, gpointer data) { g_main_loop_quit(static_cast<Ctx*>(data)->loop); }, &ctx,
      nullptr);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_stdin, loop);
  g_main_loop_run(loop);
  return 0;
}
