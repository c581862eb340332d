// What the host keeps while it runs, shared by its parts: host.cpp (application, hooks, threads),
// host_window.cpp (window and webview), host_bridge.cpp (JS bridge, events, asset scheme) and
// host_instance.cpp (single instance and tray). Private to the desktop layer.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/host.hpp"
#include "desktop/internal/http_module.hpp"
#include "desktop/internal/notifications.hpp"
#include "desktop/internal/xembed_tray.hpp"

namespace vf::desktop {

inline constexpr const char* kScheme = "vfapp";
inline constexpr const char* kAppOrigin = "vfapp://localhost";
inline constexpr const char* kHandler = "vf";
inline constexpr std::string_view kLogTarget = "veldra_fenn::desktop";

// What the application's handle keeps of the host: it may outlive the host (runtime tasks emitting
// during shutdown), so every use goes through this link, which the host cuts when it ends.
struct HostLink {
  std::mutex mutex;
  Host* host = nullptr;
};

// One call from the page waiting for its answer (host_bridge.cpp).
struct PendingAnswer;

struct Host::Impl {
  Host* self = nullptr;
  HostOptions opts;
  const AppContext* ctx = nullptr;
  const WindowConfig* win_cfg = nullptr;

  GtkApplication* app = nullptr;
  GtkWindow* window = nullptr;
  GtkWidget* frame = nullptr;  // a thin border around the webview: resize handles without native decorations
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_ctx = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  AppIndicator* indicator = nullptr;
  std::string tray_dir;
  std::function<void(Host&, std::string_view)> tray_handler;
  // The tray icon waits until something can show it (host_instance.cpp).
  std::optional<TrayConfig> pending_tray;
  guint tray_host_watch = 0;       // the session bus's StatusNotifierItem watcher
  GdkWindow* tray_root = nullptr;  // the X root window, filtered for an XEmbed tray's arrival
  XembedTrayAtoms tray_atoms;

  std::string key;  // the invoke key: random per launch, never logged
  bool automation = false;
  WebKitAutomationSession* automation_session = nullptr;  // watched while it lasts (on_automation_ended)
  bool dev_mode = false;
  std::string dev_origin;
  bool started = false;
  std::atomic<int> exit_status{0};

  Dispatcher dispatcher;
  std::function<Status(Host&)> setup_hook;
  std::function<bool(std::string_view)> close_hook;
  ipc::AppHandle app_handle;
  std::shared_ptr<HostLink> link;
  std::function<void(Host&, std::vector<std::string>, std::string)> second_launch_hook;
  std::function<void(const std::string&, const Json&)> frontend_event_hook;
  std::map<std::string, PluginHandler, std::less<>> plugins;

  std::vector<std::string> launch_links;  // deep links of the latest launch that carried any
  std::unique_ptr<NotificationModule> notifications;
  std::unique_ptr<HttpModule> http;    // the page's network requests
  std::atomic<std::uint64_t> page{1};  // the page now shown; a new page gets the next number

  std::map<std::string, std::set<std::uint64_t>, std::less<>> listened;
  std::uint64_t next_listener = 1;

  // What goes to the page, in order: events, and the answers of its calls, each behind the events
  // emitted before it was given (host_bridge.cpp).
  struct Outgoing {
    bool answer = false;
    std::string event;
    std::string payload;
    // An event's: runs once the page has run its listeners, or has dropped the event (may be empty).
    // An answer's: sends it.
    std::function<void()> then;
  };
  std::mutex emit_mutex;
  std::deque<Outgoing> emit_queue;
  std::size_t queued_events = 0;  // the queue's events, not its answers, and their payloads' bytes
  std::size_t queued_bytes = 0;
  bool flush_scheduled = false;  // a flush is posted and has not yet run
  // Script calls of events the page has not yet run: while one is, what comes waits and goes in one
  // call once the page has run it (or once enough has come, up to this many calls at a time), so a
  // burst reaches a busy page in few tasks and an idle page gets each event at once.
  static constexpr std::size_t kPageCallsInFlight = 4;
  std::size_t page_calls_in_flight = 0;
  // Events in one call, by what the page takes to run them: a call that ran past kPageCallTarget
  // shrinks the next ones to what would have fitted (down to kMinPieceEvents); one that ran in half
  // of it lets them grow to twice its events (up to kPieceEvents). Events that cost the page
  // milliseconds each (a swarm of strangers' connections with Settings open) then go in calls of
  // tens of milliseconds, and the page's own calls and frames come between them; cheap ones still
  // go 256 a call. The page's main thread runs the calls one after the other: each is measured from
  // its sending or the end of the one before it, whichever is later.
  static constexpr std::chrono::milliseconds kPageCallTarget{50};
  static constexpr std::size_t kMinPieceEvents = 16;
  std::size_t piece_events = 256;                               // emit_mutex held
  std::chrono::steady_clock::time_point last_page_call_done{};  // main thread
  void page_call_ran(std::size_t events, std::chrono::steady_clock::time_point sent);

  // ---- main-thread helpers (host.cpp) ----
  static gboolean run_posted(gpointer data);
  static void post(std::function<void()> fn);
  std::vector<std::string> local_origins() const;
  bool is_local_uri(std::string_view uri) const;
  std::string start_url() const;

  // ---- application (host.cpp) ----
  static void on_startup(GApplication* gapp, gpointer data);
  static bool app_plugin(Host& host, PluginCall& call);

  // ---- asset scheme (host_bridge.cpp) ----
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  // Once no file has been served for a few seconds, the page has loaded: the read-only pages that
  // start-up touched (the program's code, constants and embedded package, and the libraries') are
  // handed back.
  static constexpr guint kProgramPagesSeconds = 5;
  static constexpr guint kProgramPagesAgainSeconds = 30;
  guint program_pages_source = 0;
  bool program_pages_second = false;
  void schedule_program_pages_release();
  static gboolean on_program_pages_timer(gpointer data);

  // ---- bridge (host_bridge.cpp) ----
  // Registers the message handler on `ucm` and adds the bridge script, with this launch's key.
  void install_bridge();
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* message_reply,
                             gpointer data);
  void handle_message(JSCValue* value, WebKitScriptMessageReply* message_reply);

  // ---- events (host_bridge.cpp) ----
  // At most this much goes to the page in one script call; the rest in later calls.
  static constexpr std::size_t kPieceEvents = 256;
  static constexpr std::size_t kPieceBytes = std::size_t{1} << 20;
  // Sends a piece's events the page listens to in one script call, if any; its completion flushes
  // what has come since.
  void deliver_to_page(std::vector<Outgoing>& piece);
  // Whether the queue's events may go now in a call (no call is in flight, or enough have come to
  // be worth one beside it: a full piece, or this much), and whether anything may (emit_mutex held).
  static constexpr std::size_t kCallBytes = std::size_t{64} * 1024;
  bool piece_due() const;
  bool flush_due() const;
  void flush_events();
  void emit(std::string event, std::string payload_json, std::function<void()> taken = {});
  // Queues an event, or a call's answer behind the events emitted so far (any thread).
  void queue_outgoing(Outgoing out);
  ipc::Resolver make_resolver(const std::shared_ptr<PendingAnswer>& pending) const;
  void refuse_unreadable(WebKitScriptMessageReply* message_reply, std::string text) const;
  static bool event_plugin(Host& host, PluginCall& call);

  // ---- window and webview (host_window.cpp) ----
  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);
  // The engine lets go of the session once its driver has closed it or gone away.
  static void on_automation_ended(gpointer data, GObject* session);

  static constexpr int kResizeBorder = 5;
  void update_frame();
  static std::optional<GdkWindowEdge> edge_at(GtkWidget* frame, double x, double y);
  static gboolean on_frame_press(GtkWidget* frame, GdkEventButton* ev, gpointer data);
  static gboolean on_frame_motion(GtkWidget* frame, GdkEventMotion* ev, gpointer);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer data);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer);
  void build_window();
  void set_window_icon();
  static bool window_plugin(Host& host, PluginCall& call);
  static bool webview_plugin(Host& host, PluginCall& call);

  // ---- single instance and tray (host_instance.cpp) ----
  static int on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer data);

  // Framework modules (host_modules.cpp).
  void remember_launch_links(const std::vector<std::string>& args);
  void deliver_second_launch_links(const std::vector<std::string>& args);
  static bool deep_link_plugin(Host& host, PluginCall& call);
  static bool notification_plugin(Host& host, PluginCall& call);
  static bool dialog_plugin(Host& host, PluginCall& call);
  static bool clipboard_plugin(Host& host, PluginCall& call);
  static bool shell_plugin(Host& host, PluginCall& call);
  static bool process_plugin(Host& host, PluginCall& call);
  static bool http_plugin(Host& host, PluginCall& call);
  // Tray items are application actions too, so that they can be triggered over the session bus;
  // the menu items call the handler through on_tray_menu_item.
  static void on_tray_action(GSimpleAction* action, GVariant*, gpointer data);
  static void on_tray_menu_item(GtkMenuItem* item, gpointer data);
  void watch_for_tray_host();
  void show_pending_tray();
  void stop_watching_for_tray_host();
  static void on_tray_host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data);
  static GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer data);
};

}  // namespace vf::desktop
