// A stand-in for a desktop panel's tray, for the window tests. Prints one line when it is ready and
// one for each icon that asks to be shown:
//   fake-tray-host sni     owns org.kde.StatusNotifierWatcher on the session bus: "watching", then
//                          "item <sender> <service>" for each RegisterStatusNotifierItem
//   fake-tray-host xembed  owns the X screen's _NET_SYSTEM_TRAY_S<n> selection and announces it:
//                          "tray", then "dock <window>" for each SYSTEM_TRAY_REQUEST_DOCK
#include <gio/gio.h>

#include <X11/Xlib.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

GPtrArray* items = nullptr;

void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    std::printf("item %s %s\n", sender, service);
    std::fflush(stdout);
    g_ptr_array_add(items, g_strdup(service));
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", service), nullptr);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                 gpointer) {
  if (std::strcmp(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (std::strcmp(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  return g_variant_new_strv(reinterpret_cast<const gchar* const*>(items->pdata), static_cast<gssize>(items->len));
}

int run_watcher() {
  items = g_ptr_array_new_with_free_func(g_free);
  static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name(
      G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection* bus, const gchar*, gpointer data) {
        auto* info = static_cast<GDBusNodeInfo*>(data);
        g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, nullptr,
                                          nullptr, nullptr);
      },
      [](GDBusConnection*, const gchar*, gpointer) {
        std::printf("watching\n");
        std::fflush(stdout);
      },
      [](GDBusConnection*, const gchar*, gpointer) {
        std::fprintf(stderr, "the watcher's name was not granted\n");
        std::exit(1);
      },
      node, nullptr);
  g_main_loop_run(loop);
  return 0;
}

int run_xembed() {
  Display* x = XOpenDisplay(nullptr);
  if (!x) {
    std::fprintf(stderr, "cannot open the X display\n");
    return 1;
  }
  const int screen = DefaultScreen(x);
  const Window root = RootWindow(x, screen);
  const Atom selection = XInternAtom(x, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False);
  const Atom opcode = XInternAtom(x, "_NET_SYSTEM_TRAY_OPCODE", False);
  const Window tray = XCreateSimpleWindow(x, root, 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(x, selection, tray, CurrentTime);
  if (XGetSelectionOwner(x, selection) != tray) {
    std::fprintf(stderr, "the tray selection was not granted\n");
    return 1;
  }
  XEvent announce{};
  announce.xclient.type = ClientMessage;
  announce.xclient.window = root;
  announce.xclient.message_type = XInternAtom(x, "MANAGER", False);
  announce.xclient.format = 32;
  announce.xclient.data.l[0] = CurrentTime;
  announce.xclient.data.l[1] = static_cast<long>(selection);
  announce.xclient.data.l[2] = static_cast<long>(tray);
  XSendEvent(x, root, False, StructureNotifyMask, &announce);
  XFlush(x);
  std::printf("tray\n");
  std::fflush(stdout);
  for (;;) {
    XEvent event;
    XNextEvent(x, &event);
    if (event.type == ClientMessage && event.xclient.message_type == opcode && event.xclient.data.l[1] == 0) {
      std::printf("dock 0x%lx\n", static_cast<unsigned long>(event.xclient.data.l[2]));
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "sni") return run_watcher();
  if (mode == "xembed") return run_xembed();
  std::fprintf(stderr, "usage: fake-tray-host sni|xembed\n");
  return 2;
}
