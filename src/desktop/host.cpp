#include "desktop/host.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <chrono>
#include <deque>
#include <future>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"

namespace vf::desktop {

namespace {

constexpr const char* kScheme = "vfapp";
constexpr const char* kAppOrigin = "vfapp://localhost";
constexpr const char* kHandler = "vf";

// The bridge placed into the top frame of the application's own pages only. It keeps the invoke key
// in its closure; pages of any other origin get nothing.
constexpr const char* kBridgeScript = R"JS((() => {
  const ORIGINS = @ORIGINS@;
  if (window.top !== window || !ORIGINS.includes(window.location.origin) || window.__VF_IPC__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.@HANDLER@;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const KEY = "@KEY@";
  const listeners = new Map();
  const invoke = (cmd, args) => {
    let text;
    try {
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        // A raw byte body travels as base64 and reaches the command as bytes.
        const view = args instanceof ArrayBuffer ? new Uint8Array(args)
                                                 : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        let bin = "";
        for (let i = 0; i < view.length; i += 0x8000) bin += String.fromCharCode.apply(null, view.subarray(i, i + 0x8000));
        text = JSON.stringify({ key: KEY, cmd: String(cmd), bytes: btoa(bin) });
      } else {
        text = JSON.stringify({ key: KEY, cmd: String(cmd), args: args === undefined || args === null ? {} : args });
      }
    } catch (err) {
      return Promise.reject(String(err));
    }
    return post(text).then((answer) => {
      const r = JSON.parse(answer);
      if (r.ok) return r.value;
      throw r.error;
    });
  };
  const onEvent = (event, fn) => {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    set.add(fn);
    return () => { set.delete(fn); };
  };
  const deliver = (event, payloadText) => {
    const set = listeners.get(event);
    if (!set) return;
    const payload = JSON.parse(payloadText);
    for (const fn of [...set]) {
      try { fn(payload); } catch (err) { console.error(err); }
    }
  };
  Object.defineProperty(window, "__VF_IPC__", {
    value: Object.freeze({ invoke, onEvent, deliver }), writable: false, configurable: false,
  });
})();)JS";

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

std::string answer_text(bool ok, const std::string& payload) {
  // payload is the JSON text of the value (ok) or the error string (not ok)
  if (ok) return R"({"ok":true,"value":)" + payload + "}";
  return Json{{"ok", false}, {"error", payload}}.dump();
}

}  // namespace

std::string origin_of(std::string_view uri) {
  auto sep = uri.find("://");
  if (sep == std::string_view::npos || sep == 0) return {};
  auto end = uri.find_first_of("/?#", sep + 3);
  std::string out(uri.substr(0, end));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// What the application's handle keeps of the host: it may outlive the host (runtime tasks emitting
// during shutdown), so every use goes through this link, which the host cuts when it ends.
struct HostLink {
  std::mutex mutex;
  Host* host = nullptr;
};

// ---- Impl ----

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

  std::string key;  // the invoke key: random per launch, never logged
  bool automation = false;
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

  std::map<std::string, std::set<std::uint64_t>, std::less<>> listened;
  std::uint64_t next_listener = 1;

  std::mutex emit_mutex;
  std::deque<std::pair<std::string, std::string>> emit_queue;
  bool flush_scheduled = false;

  // ---- main-thread helpers ----
  static gboolean run_posted(gpointer data) {
    auto* fn = static_cast<std::function<void()>*>(data);
    (*fn)();
    delete fn;
    return G_SOURCE_REMOVE;
  }
  static void post(std::function<void()> fn) {
    g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::run_posted, new std::function<void()>(std::move(fn)), nullptr);
  }

  std::vector<std::string> local_origins() const {
    std::vector<std::string> out{kAppOrigin};
    if (dev_mode) out.push_back(dev_origin);
    return out;
  }

  bool is_local_uri(std::string_view uri) const {
    std::string o = origin_of(uri);
    for (const std::string& l : local_origins()) {
      if (o == l) return true;
    }
    return false;
  }

  std::string start_url() const {
    if (dev_mode) return ctx->config.dev_url;
    return std::string(kAppOrigin) + "/" + (win_cfg ? win_cfg->url : std::string("index.html"));
  }

  // ---- asset scheme ----
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const AssetTable* table = impl->ctx->assets;
    std::optional<ServedAsset> asset;
    if (table && origin_of(webkit_uri_scheme_request_get_uri(request)) == kAppOrigin) {
      asset = serve_asset(*table, path ? path : "/");
    }
    if (!asset) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    if (asset->fallback) VF_LOG_DEBUG("veldra_fenn::desktop", "asset {} not found, serving the page", path ? path : "/");
    auto* held = new std::string(std::move(asset->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(held->data(), held->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, held);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(held->size()));
    std::string mime(mime_type_for(asset->key));
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime.c_str());  // the header list replaces the type above
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (mime == "text/html") {
      std::string csp = "default-src 'self'; script-src 'self' " + table->page_script_sources(asset->key) +
                        "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:;"
                        " connect-src 'self'; object-src 'none'; base-uri 'self'; frame-ancestors 'none'";
      soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // ---- bridge ----
  // The answer of one call goes back on the main thread, exactly once.
  struct PendingAnswer {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* js = nullptr;
    std::string name;
    bool not_found = false;  // the dispatcher did not take the call
    bool done = false;
    ~PendingAnswer() {
      if (reply) webkit_script_message_reply_unref(reply);
      if (js) g_object_unref(js);
    }
    void finish(const ipc::Reply& r) {
      if (done) return;
      done = true;
      std::string text;
      switch (r.kind) {
        case ipc::Reply::Kind::value: text = answer_text(true, r.text); break;
        case ipc::Reply::Kind::error: text = answer_text(false, r.text); break;
        case ipc::Reply::Kind::dropped:
          text = answer_text(false, not_found ? "Command " + name + " not found"
                                              : "Command " + name + " ended without an answer");
          break;
      }
      JSCValue* v = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
    }
  };

  static ipc::Resolver make_resolver(std::shared_ptr<PendingAnswer> pending) {
    return ipc::Resolver([pending](ipc::Reply r) {
      post([pending, r = std::move(r)] { pending->finish(r); });  // deferred: never inside the caller
    });
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* message_reply,
                             gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    impl->handle_message(value, message_reply);
    return TRUE;
  }

  void handle_message(JSCValue* value, WebKitScriptMessageReply* message_reply) {
    if (!jsc_value_is_string(value)) return;  // not from our bridge: no answer
    char* raw = jsc_value_to_string(value);
    Json msg = Json::parse(raw, nullptr, false);
    g_free(raw);
    if (!msg.is_object() || !msg.contains("key") || !msg["key"].is_string() || !msg.contains("cmd") ||
        !msg["cmd"].is_string()) {
      return;
    }
    if (!crypto::constant_time_equals(msg["key"].get<std::string>(), key)) {
      std::fprintf(stderr, "desktop: dropped a front-end call that did not carry the invoke key\n");
      return;
    }
    std::string cmd = msg["cmd"].get<std::string>();
    Json args = msg.contains("args") ? msg["args"] : Json::object();
    if (!args.is_object() && !args.is_array()) args = Json::object();
    std::optional<ipc::Bytes> bytes;
    if (msg.contains("bytes") && msg["bytes"].is_string()) {
      auto decoded = crypto::base64_decode(msg["bytes"].get<std::string>());
      if (!decoded) return;  // not produced by our bridge
      bytes = ipc::Bytes(decoded->begin(), decoded->end());
    }
    auto pending = std::make_shared<PendingAnswer>();
    pending->reply = webkit_script_message_reply_ref(message_reply);
    pending->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    pending->name = cmd;
    ipc::Resolver resolver = make_resolver(pending);
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    CallOrigin origin{uri && is_local_uri(uri), uri ? uri : ""};
    if (!origin.local) {
      resolver.reject("Command " + cmd + " not allowed by ACL");
      return;
    }
    if (!cmd.starts_with("plugin:")) {
      ipc::Payload payload = bytes ? ipc::Payload(std::move(*bytes)) : ipc::Payload(std::move(args));
      bool found = dispatcher && dispatcher(ipc::CommandCall{cmd, std::move(payload), std::move(resolver), app_handle});
      if (!found) pending->not_found = true;  // answered later on this thread, see make_resolver
      return;
    }
    std::string label = win_cfg ? win_cfg->label : "main";
    auto grants = check_plugin_call(*ctx->access_rules, cmd, label, label, origin);
    if (grants.empty()) {
      resolver.reject("Command " + cmd + " not allowed by ACL");
      return;
    }
    std::string_view rest = std::string_view(cmd).substr(7);
    auto bar = rest.find('|');
    std::string module(rest.substr(0, bar));
    std::string command(bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1));
    auto it = plugins.find(module);
    if (it == plugins.end()) {
      resolver.reject("plugin " + module + " not found");
      return;
    }
    PluginCall call{module, command, std::move(args), std::move(grants), std::move(resolver)};
    if (!it->second(*self, call) && call.resolver.pending()) call.resolver.reject("Command " + command + " not found");
  }

  // ---- events ----
  void deliver_to_page(const std::string& event, const std::string& text) {
    if (!view || !listened.contains(event)) return;
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "e", "s", event.c_str());
    g_variant_dict_insert(&dict, "p", "s", text.c_str());
    webkit_web_view_call_async_javascript_function(
        view, "if (window.__VF_IPC__) window.__VF_IPC__.deliver(e, p);", -1, g_variant_dict_end(&dict), nullptr,
        nullptr, nullptr, nullptr, nullptr);
  }

  void flush_events() {
    std::deque<std::pair<std::string, std::string>> batch;
    {
      std::lock_guard lock(emit_mutex);
      batch.swap(emit_queue);
      flush_scheduled = false;
    }
    for (auto& [event, payload] : batch) deliver_to_page(event, payload);
  }

  void emit(std::string event, std::string payload_json) {
    bool schedule = false;
    {
      std::lock_guard lock(emit_mutex);
      emit_queue.emplace_back(std::move(event), std::move(payload_json));
      if (!flush_scheduled) flush_scheduled = schedule = true;
    }
    if (schedule) post([this] { flush_events(); });
  }

  // ---- window and webview ----
  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const char* label = gtk_widget_get_name(widget);
    if (!impl->close_hook || impl->close_hook(label ? label : "")) return FALSE;
    gtk_widget_hide(widget);  // kept alive in the tray
    return TRUE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    impl->window = nullptr;
    impl->frame = nullptr;
    impl->view = nullptr;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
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

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) impl->listened.clear();  // a new page listens afresh
  }

  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Impl*>(data)->view;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, impl->ctx->config.product_name.c_str());
    webkit_application_info_set_version(info, 0, 14, 1);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), impl);
  }

  static constexpr int kResizeBorder = 5;

  void update_frame() {
    if (!window || !frame) return;
    bool bare = !gtk_window_get_decorated(window) && !gtk_window_is_maximized(window) && gtk_window_get_resizable(window);
    gtk_container_set_border_width(GTK_CONTAINER(frame), bare ? kResizeBorder : 0);
  }

  static std::optional<GdkWindowEdge> edge_at(GtkWidget* frame, double x, double y) {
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

  static gboolean on_frame_press(GtkWidget* frame, GdkEventButton* ev, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    auto edge = edge_at(frame, ev->x, ev->y);
    if (!edge || ev->button != 1 || !impl->window) return FALSE;
    gtk_window_begin_resize_drag(impl->window, *edge, static_cast<gint>(ev->button), static_cast<gint>(ev->x_root),
                                 static_cast<gint>(ev->y_root), ev->time);
    return TRUE;
  }

  static gboolean on_frame_motion(GtkWidget* frame, GdkEventMotion* ev, gpointer) {
    static constexpr const char* names[] = {"nw-resize", "n-resize", "ne-resize", "w-resize",
                                            "e-resize",  "sw-resize", "s-resize", "se-resize"};
    GdkWindow* gw = gtk_widget_get_window(frame);
    if (!gw) return FALSE;
    auto edge = edge_at(frame, ev->x, ev->y);
    GdkCursor* cursor = edge ? gdk_cursor_new_from_name(gdk_window_get_display(gw), names[*edge]) : nullptr;
    gdk_window_set_cursor(gw, cursor);
    if (cursor) g_object_unref(cursor);
    return FALSE;
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer data) {
    static_cast<Impl*>(data)->update_frame();
    return FALSE;
  }

  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
    // A crashed page comes back; one ended on purpose (automation, shutdown) does not.
    if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) webkit_web_view_reload(view);
  }

  void build_window() {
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
    webkit_web_context_register_uri_scheme(web_ctx, kScheme, &Impl::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_ctx);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    if (automation) {
      webkit_web_context_set_automation_allowed(web_ctx, TRUE);
      g_signal_connect(web_ctx, "automation-started", G_CALLBACK(on_automation_started), this);
    }

    ucm = webkit_user_content_manager_new();
    g_signal_connect(ucm, "script-message-with-reply-received::vf", G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandler, nullptr);
    Json origins = local_origins();
    std::string script = replace_all(kBridgeScript, "@ORIGINS@", origins.dump());
    script = replace_all(script, "@HANDLER@", kHandler);
    script = replace_all(script, "@KEY@", key);
    WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                                           nullptr);
    webkit_user_content_manager_add_script(ucm, user_script);
    webkit_user_script_unref(user_script);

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
    webkit_web_view_load_uri(view, start_url().c_str());
    gtk_widget_show_all(GTK_WIDGET(window));
    if (!w.visible) gtk_widget_hide(GTK_WIDGET(window));
  }

  void set_window_icon() {
    auto* pixels = new std::array<std::uint8_t, 16 * 16 * 4>(ctx->default_window_icon);
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(
        pixels->data(), GDK_COLORSPACE_RGB, TRUE, 8, 16, 16, 16 * 4,
        [](guchar*, gpointer p) { delete static_cast<std::array<std::uint8_t, 16 * 16 * 4>*>(p); }, pixels);
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }

  // ---- application ----
  static void on_startup(GApplication* gapp, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    g_application_hold(gapp);  // the process lives on in the tray while the window is hidden
    impl->build_window();
    impl->started = true;
    if (impl->setup_hook) {
      Status s = impl->setup_hook(*impl->self);
      if (!s) {
        std::fprintf(stderr, "error while running the application: %s\n", s.error().c_str());
        impl->exit_status = 1;
        g_application_quit(gapp);
      }
    }
  }

  static int on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (!g_application_command_line_get_is_remote(cmdline)) return 0;
    gint argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
    std::vector<std::string> args;
    for (gint i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(cmdline);
    if (impl->second_launch_hook) {
      impl->second_launch_hook(*impl->self, std::move(args), cwd ? cwd : "");
    } else {
      (void)impl->self->focus_main_window();
    }
    return 0;
  }

  // Tray items are application actions too, so that they can be triggered over the session bus.
  static void on_tray_action(GSimpleAction* action, GVariant*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->tray_handler) impl->tray_handler(*impl->self, g_action_get_name(G_ACTION(action)));
  }
};

// ---- Host ----

Host::Host(HostOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->opts = std::move(options);
  impl_->ctx = impl_->opts.context;
  impl_->win_cfg = impl_->ctx ? impl_->ctx->window("main") : nullptr;
  impl_->key = ids::random_hex(64);
#ifdef VF_FRONTEND_DEV
  impl_->dev_mode = true;
#endif
  if (impl_->ctx) impl_->dev_origin = origin_of(impl_->ctx->config.dev_url);

  register_plugin("event", [](Host& host, PluginCall& call) {
    Impl& impl = *host.impl_;
    const Json& a = call.args;
    auto text = [&](const char* k) -> std::optional<std::string> {
      if (a.is_object() && a.contains(k) && a[k].is_string()) return a[k].get<std::string>();
      return std::nullopt;
    };
    if (call.command == "listen") {
      auto event = text("event");
      if (!event) return call.resolver.reject("invalid args `event` for command `listen`"), true;
      std::uint64_t id = impl.next_listener++;
      impl.listened[*event].insert(id);
      call.resolver.resolve(Json(id));
      return true;
    }
    if (call.command == "unlisten") {
      auto event = text("event");
      if (!event) return call.resolver.reject("invalid args `event` for command `unlisten`"), true;
      auto it = impl.listened.find(*event);
      if (it != impl.listened.end() && a.contains("eventId") && a["eventId"].is_number_unsigned()) {
        it->second.erase(a["eventId"].get<std::uint64_t>());
        if (it->second.empty()) impl.listened.erase(it);
      }
      call.resolver.resolve(nullptr);
      return true;
    }
    if (call.command == "emit" || call.command == "emit_to") {
      auto event = text("event");
      if (!event) return call.resolver.reject("invalid args `event` for command `" + call.command + "`"), true;
      Json payload = a.contains("payload") ? a["payload"] : Json();
      bool to_main = call.command == "emit" || text("target").value_or("main") == "main" ||
                     (a.contains("target") && a["target"].is_object());
      if (to_main) host.emit(*event, payload);
      if (impl.frontend_event_hook) impl.frontend_event_hook(*event, payload);
      call.resolver.resolve(nullptr);
      return true;
    }
    return false;
  });

  register_plugin("app", [](Host& host, PluginCall& call) {
    const AppContext& c = host.context();
    if (call.command == "version") return call.resolver.resolve(c.package.version), true;
    if (call.command == "name") return call.resolver.resolve(c.package.name), true;
    if (call.command == "identifier") return call.resolver.resolve(c.config.identifier), true;
    if (call.command == "bundle_type") return call.resolver.resolve(host.impl_->opts.bundle_type), true;
    if (call.command == "framework_version") {
      return call.resolver.resolve(fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                                            webkit_get_micro_version())),
             true;
    }
    return false;
  });

  register_plugin("window", [](Host& host, PluginCall& call) {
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
    if (c == "title") return call.resolver.resolve(std::string(gtk_window_get_title(w) ? gtk_window_get_title(w) : "")), true;
    if (c == "minimize") gtk_window_iconify(w);
    else if (c == "maximize") gtk_window_maximize(w);
    else if (c == "unmaximize") gtk_window_unmaximize(w);
    else if (c == "toggle_maximize" || c == "internal_toggle_maximize") maximized ? gtk_window_unmaximize(w) : gtk_window_maximize(w);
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
  });

  register_plugin("webview", [](Host& host, PluginCall& call) {
    if (call.command != "set_webview_zoom") return false;
    if (!host.impl_->view) return call.resolver.reject("webview not found"), true;
    if (!call.args.contains("value") || !call.args["value"].is_number()) {
      return call.resolver.reject("invalid args `value` for command `set_webview_zoom`"), true;
    }
    webkit_web_view_set_zoom_level(host.impl_->view, call.args["value"].get<double>());
    call.resolver.resolve(nullptr);
    return true;
  });
}

Host::~Host() {
  if (impl_->link) {
    std::lock_guard lock(impl_->link->mutex);
    impl_->link->host = nullptr;
  }
  if (impl_->indicator) g_object_unref(impl_->indicator);
  if (!impl_->tray_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(impl_->tray_dir, ec);
  }
  if (impl_->app) g_object_unref(impl_->app);
}

namespace {

class HostEvents final : public ipc::EventSink {
 public:
  explicit HostEvents(std::shared_ptr<HostLink> link) : link_(std::move(link)) {}
  void emit_json(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(link_->mutex);
    if (link_->host) link_->host->emit_json(event, std::move(payload_json));
  }

 private:
  std::shared_ptr<HostLink> link_;
};

// Window operations run on the GTK main thread; callers on other threads wait for them.
class HostControl final : public ipc::AppControl {
 public:
  explicit HostControl(std::shared_ptr<HostLink> link) : link_(std::move(link)) {}
  bool has_main_window() override {
    auto r = on_main([](Host& h) -> Status { return h.has_main_window() ? Status{} : fail("no window"); });
    return r.has_value();
  }
  Status focus_main_window() override { return on_main([](Host& h) { return h.focus_main_window(); }); }
  Status hide_main_window() override {
    return on_main([](Host& h) -> Status {
      auto* w = static_cast<GtkWidget*>(h.native_main_window());
      if (!w) return fail("Main window is not available.");
      gtk_widget_hide(w);
      return {};
    });
  }
  void exit(int status) override {
    std::lock_guard lock(link_->mutex);
    if (link_->host) link_->host->exit(status);
  }

 private:
  Status on_main(std::function<Status(Host&)> op) {
    if (g_main_context_is_owner(g_main_context_default())) {
      std::lock_guard lock(link_->mutex);
      if (!link_->host) return fail("Main window is not available.");
      return op(*link_->host);
    }
    auto done = std::make_shared<std::promise<Status>>();
    auto result = done->get_future();
    {
      std::lock_guard lock(link_->mutex);
      if (!link_->host) return fail("Main window is not available.");
      link_->host->post([link = link_, op = std::move(op), done] {
        std::lock_guard inner(link->mutex);
        done->set_value(link->host ? op(*link->host) : fail("Main window is not available."));
      });
    }
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      return fail("Main window is not available.");
    }
    return result.get();
  }

  std::shared_ptr<HostLink> link_;
};

}  // namespace

void Host::attach(ipc::AppHandle app, Dispatcher dispatcher) {
  impl_->app_handle = app;
  impl_->dispatcher = std::move(dispatcher);
  if (!impl_->link) {
    impl_->link = std::make_shared<HostLink>();
    impl_->link->host = this;
  }
  app.set_events(std::make_shared<HostEvents>(impl_->link));
  app.set_control(std::make_shared<HostControl>(impl_->link));
}

void* Host::native_main_window() const { return impl_->window; }
void Host::set_setup_hook(std::function<Status(Host&)> hook) { impl_->setup_hook = std::move(hook); }
void Host::set_close_hook(std::function<bool(std::string_view)> hook) { impl_->close_hook = std::move(hook); }
void Host::set_second_launch_hook(std::function<void(Host&, std::vector<std::string>, std::string)> hook) {
  impl_->second_launch_hook = std::move(hook);
}
void Host::set_frontend_event_hook(std::function<void(const std::string&, const Json&)> hook) {
  impl_->frontend_event_hook = std::move(hook);
}
void Host::register_plugin(std::string module, PluginHandler handler) {
  impl_->plugins[std::move(module)] = std::move(handler);
}

int Host::run(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") impl_->automation = true;
  }
  if (!impl_->ctx || !impl_->win_cfg) {
    std::fprintf(stderr, "desktop: the application context has no main window\n");
    return 1;
  }
  impl_->app = gtk_application_new(impl_->ctx->config.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  if (!impl_->app) {
    std::fprintf(stderr, "desktop: invalid application identifier %s\n", impl_->ctx->config.identifier.c_str());
    return 1;
  }
  g_signal_connect(impl_->app, "startup", G_CALLBACK(Impl::on_startup), impl_.get());
  g_signal_connect(impl_->app, "command-line", G_CALLBACK(Impl::on_command_line), impl_.get());
  // An interrupt or termination request ends the loop like the tray's quit item.
  for (int sig : {SIGINT, SIGTERM}) {
    g_unix_signal_add(sig, [](gpointer data) -> gboolean {
      static_cast<Host*>(data)->exit(0);
      return G_SOURCE_REMOVE;
    }, this);
  }
  int status = g_application_run(G_APPLICATION(impl_->app), argc, argv);
  if (!impl_->started) return status;  // a second launch: the first instance took over
  return impl_->exit_status.load();
}

void Host::emit(std::string_view event, const Json& payload) {
  impl_->emit(std::string(event), payload.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void Host::emit_json(std::string_view event, std::string payload_json) {
  impl_->emit(std::string(event), std::move(payload_json));
}

void Host::exit(int status) {
  impl_->exit_status = status;
  Impl* impl = impl_.get();
  Impl::post([impl] {
    if (impl->window) gtk_widget_destroy(GTK_WIDGET(impl->window));
    if (impl->app) g_application_quit(G_APPLICATION(impl->app));
  });
}

void Host::post(std::function<void()> fn) { Impl::post(std::move(fn)); }

bool Host::has_main_window() const { return impl_->window != nullptr; }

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

std::string Host::page_uri() const {
  const char* u = impl_->view ? webkit_web_view_get_uri(impl_->view) : nullptr;
  return u ? u : "";
}

const AppContext& Host::context() const { return *impl_->ctx; }
std::string Host::app_origin() const { return impl_->dev_mode ? impl_->dev_origin : kAppOrigin; }
bool Host::automation() const { return impl_->automation; }

}  // namespace vf::desktop
