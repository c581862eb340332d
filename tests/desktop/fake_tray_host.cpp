// A stand-in for a desktop panel's tray, for the window tests. Prints one line when it is ready and
// one for each icon that asks to be shown, then takes commands on standard input, one a line, as a
// panel's user would give them:
//   fake-tray-host sni     owns org.kde.StatusNotifierWatcher on the session bus: "watching", then
//                          "item <sender> <service>" for each RegisterStatusNotifierItem.
//                          "menu" reads the last icon's menu over com.canonical.dbusmenu (GetLayout
//                          after AboutToShow) and prints "entry <enabled 0|1> <label>" per item,
//                          then "end"; "click <label>" sends that item the panel's "clicked" event
//                          and prints "clicked <label>", or "disabled <label>" / "missing <label>".
//   fake-tray-host xembed  owns the X screen's _NET_SYSTEM_TRAY_S<n> selection and announces it:
//                          "tray", then "dock <window>" for each SYSTEM_TRAY_REQUEST_DOCK; the icon
//                          is embedded in the tray's window in the screen's lower right corner.
//                          "click <i> <n>" right-clicks the last icon, waits for its popup menu
//                          ("menu <width>x<height>") and clicks the i-th of its n items with the
//                          pointer ("clicked <i>"), or prints "no-menu" when none opens.
// Errors go to standard error; a command that cannot be carried out prints its own line.
#include <gio/gio.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// ---- StatusNotifierItem ----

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
GDBusConnection* session = nullptr;
// The last registered icon: its owner on the bus and its object path.
std::string item_owner;
std::string item_path;

void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    say(std::string("item ") + sender + " " + service);
    g_ptr_array_add(items, g_strdup(service));
    // The item names either its object path (its owner is the caller) or a bus name with the
    // protocol's default path.
    if (service[0] == '/') {
      item_owner = sender;
      item_path = service;
    } else {
      item_owner = service;
      item_path = "/StatusNotifierItem";
    }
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

// A call to the icon's owner; null (and a line on standard error) when it fails.
GVariant* call_item(const std::string& path, const char* interface, const char* method, GVariant* args,
                    const char* reply_type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(session, item_owner.c_str(), path.c_str(), interface, method, args,
                                                reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (!reply) {
    std::fprintf(stderr, "%s.%s failed: %s\n", interface, method, error->message);
    g_error_free(error);
  }
  return reply;
}

struct MenuEntry {
  gint32 id = 0;
  bool enabled = true;
  std::string label;
};

// The icon's top-level menu entries as a panel shows them: AboutToShow, then GetLayout.
bool read_menu(std::string& menu_path, std::vector<MenuEntry>& out) {
  if (item_owner.empty()) {
    std::fprintf(stderr, "no icon has registered\n");
    return false;
  }
  GVariant* prop = call_item(item_path, "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)");
  if (!prop) return false;
  GVariant* inner = nullptr;
  g_variant_get(prop, "(v)", &inner);
  menu_path = g_variant_get_string(inner, nullptr);
  g_variant_unref(inner);
  g_variant_unref(prop);
  if (GVariant* shown = call_item(menu_path, "com.canonical.dbusmenu", "AboutToShow", g_variant_new("(i)", 0), nullptr))
    g_variant_unref(shown);
  GVariant* layout = call_item(menu_path, "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  if (!layout) return false;
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry entry;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &entry.id, &props, nullptr);
    const gchar* label = nullptr;
    if (g_variant_lookup(props, "label", "&s", &label)) entry.label = label;
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) entry.enabled = enabled;
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
    if (!entry.label.empty()) out.push_back(std::move(entry));
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  return true;
}

void sni_command(const std::string& line) {
  std::string menu_path;
  std::vector<MenuEntry> entries;
  if (line == "menu") {
    if (read_menu(menu_path, entries))
      for (const auto& e : entries) say(std::string("entry ") + (e.enabled ? "1 " : "0 ") + e.label);
    say("end");
    return;
  }
  if (line.rfind("click ", 0) == 0) {
    const std::string label = line.substr(6);
    if (!read_menu(menu_path, entries)) return say("missing " + label);
    for (const auto& e : entries) {
      if (e.label != label) continue;
      if (!e.enabled) return say("disabled " + label);
      const auto now = static_cast<guint32>(g_get_real_time() / 1000000);
      GVariant* done = call_item(menu_path, "com.canonical.dbusmenu", "Event",
                                 g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), now), nullptr);
      if (!done) return say("missing " + label);
      g_variant_unref(done);
      return say("clicked " + label);
    }
    return say("missing " + label);
  }
  std::fprintf(stderr, "unknown command: %s\n", line.c_str());
}

gboolean on_sni_input(GIOChannel* channel, GIOCondition condition, gpointer) {
  if (condition & (G_IO_HUP | G_IO_ERR)) {
    if (!(condition & G_IO_IN)) return G_SOURCE_REMOVE;
  }
  gchar* text = nullptr;
  gsize length = 0;
  const GIOStatus status = g_io_channel_read_line(channel, &text, &length, nullptr, nullptr);
  if (status == G_IO_STATUS_EOF) return G_SOURCE_REMOVE;
  if (status == G_IO_STATUS_NORMAL && text) {
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) sni_command(line);
  }
  g_free(text);
  return G_SOURCE_CONTINUE;
}

int run_watcher() {
  items = g_ptr_array_new_with_free_func(g_free);
  static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name(
      G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection* bus, const gchar*, gpointer data) {
        session = bus;
        auto* info = static_cast<GDBusNodeInfo*>(data);
        g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, nullptr, nullptr,
                                          nullptr);
      },
      [](GDBusConnection*, const gchar*, gpointer) { say("watching"); },
      [](GDBusConnection*, const gchar*, gpointer) {
        std::fprintf(stderr, "the watcher's name was not granted\n");
        std::exit(1);
      },
      node, nullptr);
  GIOChannel* input = g_io_channel_unix_new(STDIN_FILENO);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_sni_input, nullptr);
  g_main_loop_run(loop);
  return 0;
}

// ---- XEmbed ----

constexpr int kTraySize = 32;
constexpr long kXembedEmbeddedNotify = 0;

struct XTray {
  Display* x = nullptr;
  Window root = 0;
  Window tray = 0;
  // The docked icons still there, the newest last (an indicator may dock again with a new window).
  std::vector<Window> icons;
  Atom opcode = 0;
  Atom xembed = 0;
  Atom window_type = 0;
  Atom popup_menu = 0;
  Atom dropdown_menu = 0;
};

// Places the docked icon in the tray's window and tells it so, as a panel's tray does.
void embed(XTray& t, Window icon) {
  t.icons.push_back(icon);
  XReparentWindow(t.x, icon, t.tray, 0, 0);
  XResizeWindow(t.x, icon, kTraySize, kTraySize);
  XEvent notify{};
  notify.xclient.type = ClientMessage;
  notify.xclient.window = icon;
  notify.xclient.message_type = t.xembed;
  notify.xclient.format = 32;
  notify.xclient.data.l[0] = CurrentTime;
  notify.xclient.data.l[1] = kXembedEmbeddedNotify;
  notify.xclient.data.l[3] = static_cast<long>(t.tray);
  XSendEvent(t.x, icon, False, NoEventMask, &notify);
  XMapWindow(t.x, icon);
  XRaiseWindow(t.x, t.tray);
  XFlush(t.x);
}

bool is_menu_window(XTray& t, Window w) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(t.x, w, t.window_type, 0, 16, False, XA_ATOM, &type, &format, &count, &after, &data) !=
          Success ||
      !data)
    return false;
  bool menu = false;
  const auto* atoms = reinterpret_cast<const Atom*>(data);
  for (unsigned long i = 0; i < count; ++i) menu = menu || atoms[i] == t.popup_menu || atoms[i] == t.dropdown_menu;
  XFree(data);
  return menu;
}

void dock(XTray& t, Window icon) {
  char line[64];
  std::snprintf(line, sizeof line, "dock 0x%lx", static_cast<unsigned long>(icon));
  embed(t, icon);
  say(line);
}

// Handles the X events that are there, waiting for them up to `until`: icons docking and going,
// and popup menus being mapped. The first popup menu mapped, or 0.
Window pump(XTray& t, std::chrono::steady_clock::time_point until) {
  const int fd = ConnectionNumber(t.x);
  for (;;) {
    while (XPending(t.x)) {
      XEvent event;
      XNextEvent(t.x, &event);
      if (event.type == ClientMessage && event.xclient.message_type == t.opcode && event.xclient.data.l[1] == 0) {
        dock(t, static_cast<Window>(event.xclient.data.l[2]));
      } else if (event.type == DestroyNotify) {
        std::erase(t.icons, event.xdestroywindow.window);
      } else if (event.type == MapNotify && event.xmap.event == t.root && is_menu_window(t, event.xmap.window)) {
        return event.xmap.window;
      }
    }
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(fd, &fds);
    select(fd + 1, &fds, nullptr, nullptr, &tv);
  }
}

void pointer_click(XTray& t, int x, int y, unsigned int button) {
  XTestFakeMotionEvent(t.x, DefaultScreen(t.x), x, y, CurrentTime);
  XSync(t.x, False);
  XTestFakeButtonEvent(t.x, button, True, CurrentTime);
  XSync(t.x, False);
  XTestFakeButtonEvent(t.x, button, False, CurrentTime);
  XSync(t.x, False);
}

void xembed_click(XTray& t, int index, int count) {
  if (index < 1 || count < index) {
    std::fprintf(stderr, "no item %d of %d\n", index, count);
    return say("no-menu");
  }
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::seconds(30);
  Window menu = 0;
  // An indicator may replace its icon window right after docking: the newest icon still there is
  // right-clicked, again while no menu opens.
  while (!menu && clock::now() < deadline) {
    (void)pump(t, clock::now());
    XWindowAttributes icon{};
    while (!t.icons.empty() && !XGetWindowAttributes(t.x, t.icons.back(), &icon)) t.icons.pop_back();
    if (t.icons.empty()) {
      menu = pump(t, std::min(deadline, clock::now() + std::chrono::milliseconds(200)));
      continue;
    }
    XRaiseWindow(t.x, t.tray);
    int ix = 0, iy = 0;
    Window child = 0;
    XTranslateCoordinates(t.x, t.icons.back(), t.root, icon.width / 2, icon.height / 2, &ix, &iy, &child);
    pointer_click(t, ix, iy, 3);
    menu = pump(t, std::min(deadline, clock::now() + std::chrono::seconds(5)));
  }
  if (!menu) return say("no-menu");
  XWindowAttributes attrs{};
  XGetWindowAttributes(t.x, menu, &attrs);
  int mx = 0, my = 0;
  Window child = 0;
  XTranslateCoordinates(t.x, menu, t.root, 0, 0, &mx, &my, &child);
  say("menu " + std::to_string(attrs.width) + "x" + std::to_string(attrs.height));
  // The items share the menu's height: the middle of the i-th of n equal bands lies inside the
  // i-th item whatever the theme's padding.
  const int y = my + static_cast<int>((index - 0.5) * attrs.height / count);
  pointer_click(t, mx + attrs.width / 2, y, 1);
  say("clicked " + std::to_string(index));
}

void xembed_command(XTray& t, const std::string& line) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  if (word == "click") {
    int index = 0, count = 0;
    in >> index >> count;
    return xembed_click(t, index, count);
  }
  std::fprintf(stderr, "unknown command: %s\n", line.c_str());
}

// A request about an icon window that has gone in between is no reason to stop.
int ignore_x_error(Display*, XErrorEvent* error) {
  std::fprintf(stderr, "X error %d on request %d\n", error->error_code, error->request_code);
  return 0;
}

int run_xembed() {
  XTray t;
  XSetErrorHandler(ignore_x_error);
  t.x = XOpenDisplay(nullptr);
  if (!t.x) {
    std::fprintf(stderr, "cannot open the X display\n");
    return 1;
  }
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(t.x, &event_base, &error_base, &major, &minor)) {
    std::fprintf(stderr, "the X server has no XTEST extension\n");
    return 1;
  }
  const int screen = DefaultScreen(t.x);
  t.root = RootWindow(t.x, screen);
  const Atom selection = XInternAtom(t.x, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False);
  t.opcode = XInternAtom(t.x, "_NET_SYSTEM_TRAY_OPCODE", False);
  t.xembed = XInternAtom(t.x, "_XEMBED", False);
  t.window_type = XInternAtom(t.x, "_NET_WM_WINDOW_TYPE", False);
  t.popup_menu = XInternAtom(t.x, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
  t.dropdown_menu = XInternAtom(t.x, "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", False);
  // The tray sits in the lower right corner, above the application's windows.
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = BlackPixel(t.x, screen);
  t.tray = XCreateWindow(t.x, t.root, DisplayWidth(t.x, screen) - kTraySize - 8,
                         DisplayHeight(t.x, screen) - kTraySize - 8, kTraySize, kTraySize, 0, CopyFromParent,
                         InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
  XMapRaised(t.x, t.tray);
  // An icon that goes away is forgotten.
  XSelectInput(t.x, t.tray, SubstructureNotifyMask);
  // Popup menus are mapped on the root window: the tray sees them come.
  XSelectInput(t.x, t.root, SubstructureNotifyMask);
  XSetSelectionOwner(t.x, selection, t.tray, CurrentTime);
  if (XGetSelectionOwner(t.x, selection) != t.tray) {
    std::fprintf(stderr, "the tray selection was not granted\n");
    return 1;
  }
  XEvent announce{};
  announce.xclient.type = ClientMessage;
  announce.xclient.window = t.root;
  announce.xclient.message_type = XInternAtom(t.x, "MANAGER", False);
  announce.xclient.format = 32;
  announce.xclient.data.l[0] = CurrentTime;
  announce.xclient.data.l[1] = static_cast<long>(selection);
  announce.xclient.data.l[2] = static_cast<long>(t.tray);
  XSendEvent(t.x, t.root, False, StructureNotifyMask, &announce);
  XFlush(t.x);
  say("tray");
  const int xfd = ConnectionNumber(t.x);
  std::string pending;
  bool input_open = true;
  for (;;) {
    (void)pump(t, std::chrono::steady_clock::now());
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(xfd, &fds);
    if (input_open) FD_SET(STDIN_FILENO, &fds);
    if (select(std::max(xfd, STDIN_FILENO) + 1, &fds, nullptr, nullptr, nullptr) < 0) continue;
    if (input_open && FD_ISSET(STDIN_FILENO, &fds)) {
      char buf[256];
      const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) {
        input_open = false;
        continue;
      }
      pending.append(buf, static_cast<std::size_t>(n));
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!line.empty()) xembed_command(t, line);
      }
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
