/*
 * Tests the informational commands by calling them through a command table, and the reveal
 * function directly, against fakes of the desktop. FakeOpener stands in for the external opener
 * program, with the session bus address removed so that the bus route is out of play.
 * FakeFileManager takes the other route: it owns the file manager's bus name on a thread with its
 * own GLib loop and records what arrives. Both fakes must exist before the reveal call they
 * observe, because they change the environment or the bus that the call looks at.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gio/gio.h>

#include "app/internal/info_commands.hpp"
#include "app/internal/states.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf;
using ipc::Json;
using ipc::Reply;
using testkit::ScopedEnv;

namespace {

// Builds a fresh table for each caller, so no registration or state carries over from one test to
// another.
ipc::CommandTable info_table() {
  ipc::CommandTable table;
  app::register_info_commands(table);
  return table;
}

// A stand-in `xdg-open` first on PATH that records its arguments and exits with $FAKE_OPEN_STATUS.
struct FakeOpener {
  testkit::ScratchDir dir;
  // Optional because the values depend on `dir` and the script, so they are filled in the
  // constructor body rather than as the members are initialised.
  std::optional<ScopedEnv> path, no_bus, no_runtime_dir;
  FakeOpener() {
    const auto script = dir / "xdg-open";
    // `printf` repeats its format for each argument, so the file gets one line per argument, and
    // `>>` keeps earlier calls. Two reveals with one argument each leave two lines. Without
    // FAKE_OPEN_STATUS the script exits 0, which counts as opened.
    testkit::write_text(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + (dir / "calls").string() +
                                    "\"\nexit ${FAKE_OPEN_STATUS:-0}\n");
    ::chmod(script.c_str(), 0755);
    // The scratch folder goes in front and the old PATH stays behind it, so the fake wins the
    // lookup while the script can still find ordinary tools.
    path.emplace("PATH", dir.path().string() + ":" + std::getenv("PATH"));
    no_bus.emplace("DBUS_SESSION_BUS_ADDRESS", std::nullopt);  // no file manager service: use the opener
    no_runtime_dir.emplace("XDG_RUNTIME_DIR", std::nullopt);
  }
  // The file appears with the first call, so a missing file reads as the empty string: the opener
  // never ran.
  std::string calls() const { return std::filesystem::exists(dir / "calls") ? testkit::read_text(dir / "calls") : ""; }
};

}  // namespace

TEST(InfoCommands, PlatformHomeAndRelaySwitch) {
  const auto table = info_table();
  ipc::AppHandle app;
  EXPECT_EQ(table.call("app_get_host_platform", Json::object(), app).text, R"("linux")");

  {
    // A HOME of blanks counts as unset, and the next candidate is trimmed: "  /home/other " gives
    // "/home/other".
    ScopedEnv home("HOME", "   "), profile("USERPROFILE", "  /home/other "), drive("HOMEDRIVE", std::nullopt);
    EXPECT_EQ(table.call("get_home_dir", ipc::Bytes{}, app).text, R"("/home/other")");
  }
  {
    // A drive without HOMEPATH is not enough to form a home folder, so the lookup ends in an error
    // rather than in "C:".
    ScopedEnv home("HOME", std::nullopt), profile("USERPROFILE", std::nullopt), drive("HOMEDRIVE", "C:"),
        path("HOMEPATH", std::nullopt);
    const Reply reply = table.call("get_home_dir", Json::object(), app);
    EXPECT_EQ(reply.kind, Reply::Kind::Error);
    EXPECT_EQ(reply.text, "Cannot determine home directory");
  }

  auto relay = std::make_shared<app::RemoteRelayActivityState>();
  app.manage(relay);
  // The second round shows that enabling an already enabled switch succeeds and leaves it on, so
  // the page may repeat the command.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(table.call("remote_set_relay_activity_enabled", Json{{"enabled", true}}, app).text, "null");
    EXPECT_TRUE(relay->enabled());
  }
  EXPECT_EQ(table.call("remote_set_relay_activity_enabled", Json{{"enabled", false}}, app).text, "null");
  EXPECT_FALSE(relay->enabled());
}

TEST(InfoCommands, RevealOpensTheFolderNeverTheFile) {
  FakeOpener opener;
  testkit::ScratchDir data;
  // The expected strings are built from the canonical folder, since a symbolic link in the
  // temporary path would otherwise make them differ from a resolved path.
  const auto folder = std::filesystem::canonical(data.path());
  testkit::write_text(folder / "report.txt", "x");
  const auto table = info_table();

  // Blanks around the path are dropped before it is resolved. A file leads to its parent folder
  // and a folder to itself, so both calls record the same line.
  EXPECT_EQ(table.call("app_reveal_path", Json{{"path", "  " + (folder / "report.txt").string() + " "}}).text, "null");
  EXPECT_EQ(table.call("app_reveal_path", Json{{"path", folder.string()}}).text, "null");
  EXPECT_EQ(opener.calls(), folder.string() + "\n" + folder.string() + "\n");

  struct Case {
    std::string path;
    std::string error;
  };
  // A path of blanks is refused as empty before any lookup, while a path that names nothing fails
  // when it is resolved.
  for (const auto& c : std::vector<Case>{
           {"   ", "Path is required."},
           {(folder / "absent").string(), "Failed to resolve path: No such file or directory"},
       }) {
    const Reply reply = table.call("app_reveal_path", Json{{"path", c.path}});
    EXPECT_EQ(reply.kind, Reply::Kind::Error);
    EXPECT_EQ(reply.text, c.error);
  }

  // An opener that starts but exits non-zero is reported as a failure. The text names the
  // requested file, not the folder handed to the opener, and in resolved form: the "." component
  // is gone.
  ScopedEnv status("FAKE_OPEN_STATUS", "1");
  EXPECT_EQ(table.call("app_reveal_path", Json{{"path", (folder / "." / "report.txt").string()}}).text,
            "The operating system did not open '" + (folder / "report.txt").string() + "'.");
}

TEST(InfoCommands, RevealReportsAMissingOpener) {
  FakeOpener opener;
  // PATH now names a folder that does not exist, so neither the fake nor an installed opener can
  // be found. FakeOpener is still needed to keep the bus out of the way.
  ScopedEnv path("PATH", opener.dir.path().string() + "/none");
  const auto status = app::reveal_path(opener.dir.path().string());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Failed to reveal path in the file manager: No such file or directory (os error 2)");
}

namespace {

// A file manager on the session bus that records the FileManager1 calls it receives.
class FakeFileManager {
 public:
  // Waits until run() has tried to take the bus name, so a test can call reveal_path straight
  // away. The promise also publishes `loop_` and `owned_` to this thread, which is why they need
  // no lock.
  FakeFileManager() {
    thread_ = std::thread([this] { run(); });
    ready_.get_future().wait();
  }
  ~FakeFileManager() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owned() const { return owned_; }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void run() {
    // GIO delivers calls on a registered object to the thread-default context of the registering
    // thread. The context must therefore be pushed before the registration, or the loop below
    // would not serve the calls.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // A connection of its own, apart from the shared one that g_bus_get hands out within a
    // process. The message bus flag makes GIO introduce itself to the bus, without which no name
    // can be requested.
    GDBusConnection* bus = address
                               ? g_dbus_connection_new_for_address_sync(
                                     address,
                                     static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                     nullptr, nullptr, &error)
                               : nullptr;
    g_free(address);
    g_clear_error(&error);
    if (bus) {
      static const char* xml =
          "<node><interface name='org.freedesktop.FileManager1'>"
          "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
          "<method name='ShowFolders'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
          "</interface></node>";
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer self) {
            GVariant* uris = g_variant_get_child_value(params, 0);
            const gchar* first = nullptr;
            // "&s" borrows the string from `uris`, so it has to be copied into `calls_` before
            // `uris` is released.
            g_variant_get_child(uris, 0, "&s", &first);
            auto* me = static_cast<FakeFileManager*>(self);
            {
              std::lock_guard lock(me->mutex_);
              me->calls_.push_back(std::string(method) + " " + first);
            }
            g_variant_unref(uris);
            // The caller gets an empty reply, matching methods that declare no output arguments.
            g_dbus_method_invocation_return_value(invocation, nullptr);
          },
          nullptr,
          nullptr,
          {}};
      // The object is registered before the name is requested, so nobody can reach the name while
      // nothing answers behind it.
      g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) {
        guint32 code = 0;
        g_variant_get(r, "(u)", &code);
        owned_ = code == 1;  // primary owner
        g_variant_unref(r);
      }
      g_dbus_node_info_unref(info);
    }
    // Reached without a bus as well; otherwise the constructor would wait forever. `owned_` then
    // stays false and the test stops at its assertion.
    ready_.set_value();
    g_main_loop_run(loop_);
    if (bus) g_object_unref(bus);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::thread thread_;
  std::promise<void> ready_;
  GMainLoop* loop_ = nullptr;
  bool owned_ = false;
  // Guards `calls_`, which the loop thread appends to while the test thread copies it.
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace

TEST(InfoCommands, RevealAsksTheFileManagerFirst) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
  FakeFileManager manager;
  ASSERT_TRUE(manager.owned());
  testkit::ScratchDir data;
  const auto folder = std::filesystem::canonical(data.path());
  testkit::write_text(folder / "a b.txt", "x");
  ASSERT_TRUE(app::reveal_path((folder / "a b.txt").string()));
  ASSERT_TRUE(app::reveal_path(folder.string()));
  const std::string uri = "file://" + folder.string();
  // A file is shown selected through ShowItems and a folder opened through ShowFolders. The path
  // travels as a URI, so the blank in "a b.txt" becomes %20.
  EXPECT_EQ(manager.calls(), (std::vector<std::string>{"ShowItems " + uri + "/a%20b.txt", "ShowFolders " + uri}));
}
