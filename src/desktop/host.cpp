/*
 * Builds the desktop host around a GTK application and passes work from other threads to its main
 * loop. Construction prepares the state and the built-in plugins, attach() and the hook setters
 * wire in the application, and run() then blocks in the loop until exit() is called or start-up
 * fails. Application code reaches the host through an event sink and a window control that share
 * one mutex-guarded link, which the destructor empties, so both may outlive the host. Anything
 * that touches GTK is posted as a closure to the default main context.
 */
#include "desktop/host.hpp"

#include <glib-unix.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "desktop/internal/host_impl.hpp"

namespace vf::desktop {

std::string origin_of(std::string_view uri) {
  auto sep = uri.find("://");
  if (sep == std::string_view::npos || sep == 0) return {};
  auto end = uri.find_first_of("/?#", sep + 3);
  return text::ascii_lower(uri.substr(0, end));
}

// ---- Impl ----

gboolean Host::Impl::run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  // post() allocated the function for this single run; returning G_SOURCE_REMOVE keeps the loop
  // from calling it again after the delete.
  delete fn;
  return G_SOURCE_REMOVE;
}

void Host::Impl::post(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::run_posted, new std::function<void()>(std::move(fn)), nullptr);
}

// The same list serves the check of a caller's address and the origins written into the bridge
// script, so the page and the host agree on what is local.
std::vector<std::string> Host::Impl::local_origins() const {
  std::vector<std::string> out{kAppOrigin};
  if (dev_mode) out.push_back(dev_origin);
  return out;
}

bool Host::Impl::is_local_uri(std::string_view uri) const {
  std::string o = origin_of(uri);
  for (const std::string& l : local_origins()) {
    if (o == l) return true;
  }
  return false;
}

std::string Host::Impl::start_url() const {
  if (dev_mode) return ctx->config.dev_url;
  return std::string(kAppOrigin) + "/" + (win_cfg ? win_cfg->url : std::string("index.html"));
}

void Host::Impl::on_startup(GApplication* gapp, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  g_application_hold(gapp);  // the process lives on in the tray while the window is hidden
  impl->build_window();
  // run() reads this flag to tell the instance that started here from a launch that only handed
  // its arguments over, so it is set even when the setup hook then fails.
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

// Returning true means the call was answered. On false the resolver is still pending, and
// handle_message() rejects it as an unknown command.
bool Host::Impl::app_plugin(Host& host, PluginCall& call) {
  const AppContext& c = host.context();
  if (call.command == "version") return call.resolver.resolve(c.package.version), true;
  if (call.command == "name") return call.resolver.resolve(c.package.name), true;
  if (call.command == "identifier") return call.resolver.resolve(c.config.identifier), true;
  if (call.command == "bundle_type") return call.resolver.resolve(host.impl_->opts.bundle_type), true;
  // The version comes from the WebKit library loaded at run time, not from the headers it was
  // built with.
  if (call.command == "framework_version") {
    return call.resolver.resolve(fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                                             webkit_get_micro_version())),
           true;
  }
  return false;
}

// ---- Host ----

Host::Host(HostOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->opts = std::move(options);
  // Read from the stored options, since `options` has just been moved from.
  impl_->ctx = impl_->opts.context;
  impl_->win_cfg = impl_->ctx ? impl_->ctx->window("main") : nullptr;
  // A fresh key for each host. The bridge script carries it into the page, and handle_message()
  // drops a call whose key differs.
  impl_->key = ids::random_hex(64);
#ifdef VF_FRONTEND_DEV
  impl_->dev_mode = true;
#endif
  if (impl_->ctx) impl_->dev_origin = origin_of(impl_->ctx->config.dev_url);

  register_plugin("event", &Impl::event_plugin);
  register_plugin("app", &Impl::app_plugin);
  register_plugin("window", &Impl::window_plugin);
  register_plugin("webview", &Impl::webview_plugin);
  register_plugin("deep-link", &Impl::deep_link_plugin);
  register_plugin("notification", &Impl::notification_plugin);
  register_plugin("dialog", &Impl::dialog_plugin);
  register_plugin("clipboard", &Impl::clipboard_plugin);
  register_plugin("shell", &Impl::shell_plugin);
  register_plugin("process", &Impl::process_plugin);
  impl_->http = std::make_unique<HttpModule>(impl_->ctx ? impl_->ctx->access_rules : nullptr);
  register_plugin("http", &Impl::http_plugin);
}

Host::~Host() {
  // The timer holds a bare pointer to Impl, so it must not fire once Impl is gone.
  if (impl_->program_pages_source != 0) g_source_remove(impl_->program_pages_source);
  if (impl_->link) {
    // Taking the lock waits for a sink or control call in progress on another thread; later ones
    // find null and leave the host alone.
    std::lock_guard lock(impl_->link->mutex);
    impl_->link->host = nullptr;
  }
  impl_->stop_watching_for_tray_host();
  if (impl_->automation_session)
    g_object_weak_unref(G_OBJECT(impl_->automation_session), &Impl::on_automation_ended, impl_.get());
  if (impl_->indicator) g_object_unref(impl_->indicator);
  if (!impl_->tray_dir.empty()) {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, which would end the
    // process inside a destructor.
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
  void emit_json_taken(std::string_view event, std::string payload_json, std::function<void()> taken) override {
    {
      std::lock_guard lock(link_->mutex);
      if (link_->host) return link_->host->emit_json_taken(event, std::move(payload_json), std::move(taken));
    }
    // With the host gone nothing will deliver the event, so the callback runs here, after the lock
    // is released; otherwise a sender waiting for it would never go on.
    taken();
  }

 private:
  std::shared_ptr<HostLink> link_;
};

// Window operations run on the GTK main thread; callers on other threads wait for them.
class HostControl final : public ipc::AppControl {
 public:
  explicit HostControl(std::shared_ptr<HostLink> link) : link_(std::move(link)) {}
  // Also false when the host is gone or the main thread does not answer in time, because on_main()
  // reports both as errors.
  bool has_main_window() override {
    auto r = on_main([](Host& h) -> Status { return h.has_main_window() ? Status{} : fail("no window"); });
    return r.has_value();
  }
  Status focus_main_window() override {
    return on_main([](Host& h) { return h.focus_main_window(); });
  }
  Status hide_main_window() override {
    return on_main([](Host& h) -> Status {
      auto* w = static_cast<GtkWidget*>(h.native_main_window());
      if (!w) return fail("Main window is not available.");
      gtk_widget_hide(w);
      return {};
    });
  }
  // Needs no on_main(): Host::exit() stores the status and posts the rest, so the caller does not
  // wait.
  void exit(int status) override {
    std::lock_guard lock(link_->mutex);
    if (link_->host) link_->host->exit(status);
  }

 private:
  Status on_main(std::function<Status(Host&)> op) {
    // The thread that runs the loop executes the operation directly; waiting would block the very
    // loop that has to run it.
    if (g_main_context_is_owner(g_main_context_default())) {
      std::lock_guard lock(link_->mutex);
      if (!link_->host) return fail("Main window is not available.");
      return op(*link_->host);
    }
    // Shared because std::function needs a copyable closure and a promise is not, and because the
    // closure may run after the caller has timed out and left.
    auto done = std::make_shared<std::promise<Status>>();
    auto result = done->get_future();
    {
      // The lock ends with this block, before the wait. The posted closure takes the same mutex on
      // the main thread and could not finish while the caller held it.
      std::lock_guard lock(link_->mutex);
      if (!link_->host) return fail("Main window is not available.");
      link_->host->post([link = link_, op = std::move(op), done] {
        std::lock_guard inner(link->mutex);
        // The host is looked up again, since it may have gone between posting and running.
        done->set_value(link->host ? op(*link->host) : fail("Main window is not available."));
      });
    }
    // A timeout ends the wait, not the operation: the closure stays queued and may still run
    // later.
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      return fail("Main window is not available.");
    }
    return result.get();
  }

  std::shared_ptr<HostLink> link_;
};

}  // namespace

void Host::attach(const ipc::AppHandle& app, Dispatcher dispatcher) {
  impl_->app_handle = app;
  impl_->dispatcher = std::move(dispatcher);
  // The link is made once, so a repeated attach() leaves earlier sinks and controls connected to
  // this host.
  if (!impl_->link) {
    impl_->link = std::make_shared<HostLink>();
    impl_->link->host = this;
  }
  app.set_events(std::make_shared<HostEvents>(impl_->link));
  app.set_control(std::make_shared<HostControl>(impl_->link));
}

void Host::set_setup_hook(std::function<Status(Host&)> hook) { impl_->setup_hook = std::move(hook); }
void Host::set_close_hook(std::function<bool(std::string_view)> hook) { impl_->close_hook = std::move(hook); }
void Host::set_second_launch_hook(std::function<void(Host&, std::vector<std::string>, std::string)> hook) {
  impl_->second_launch_hook = std::move(hook);
}
void Host::set_frontend_event_hook(std::function<void(const std::string&, const Json&)> hook) {
  impl_->frontend_event_hook = std::move(hook);
}
void Host::register_plugin(std::string module, PluginHandler handler) {
  // A later registration under the same name replaces the earlier one, including the built-in
  // modules that the constructor registers.
  impl_->plugins[std::move(module)] = std::move(handler);
}

namespace {

// Whether an instance of the application holds its name on the session bus.
bool instance_running(const std::string& identifier) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  // The call waits at most 2000 ms. No bus, an error or a timeout all count as no running
  // instance.
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", identifier.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  g_object_unref(bus);
  if (!answer) return false;
  gboolean owned = FALSE;
  g_variant_get(answer, "(b)", &owned);
  g_variant_unref(answer);
  return owned;
}

}  // namespace

int Host::run(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    // The flag is noted but stays in the argument list like any other.
    if (std::string_view(argv[i]) == "--automation") impl_->automation = true;
    args.emplace_back(argv[i]);
  }
  if (!impl_->ctx || !impl_->win_cfg) {
    std::fprintf(stderr, "desktop: the application context has no main window\n");
    return 1;
  }
  impl_->remember_launch_links(args);
  // With this flag GApplication sends every launch's arguments to the first instance's
  // "command-line" signal; "startup" fires in the first instance only.
  impl_->app = gtk_application_new(impl_->ctx->config.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  if (!impl_->app) {
    std::fprintf(stderr, "desktop: invalid application identifier %s\n", impl_->ctx->config.identifier.c_str());
    return 1;
  }
  g_signal_connect(impl_->app, "startup", G_CALLBACK(Impl::on_startup), impl_.get());
  g_signal_connect(impl_->app, "command-line", G_CALLBACK(Impl::on_command_line), impl_.get());
  // An interrupt or termination request ends the loop like the tray's quit item.
  for (int sig : {SIGINT, SIGTERM}) {
    g_unix_signal_add(
        sig,
        [](gpointer data) -> gboolean {
          // GLib calls this from the main loop, not inside the signal handler, so ordinary code
          // may run here.
          static_cast<Host*>(data)->exit(0);
          return G_SOURCE_REMOVE;
        },
        this);
  }
  // The first instance opens the window: without a display GTK's own start would only print
  // "cannot open display" and end the process. A second launch hands its command line to the
  // running instance and needs none.
  if (!gtk_init_check(nullptr, nullptr) && !instance_running(impl_->ctx->config.identifier)) {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    std::fprintf(stderr,
                 "%s needs a graphical session: no display could be opened (DISPLAY %s, WAYLAND_DISPLAY %s). "
                 "Start it from a desktop session, or set DISPLAY or WAYLAND_DISPLAY to a display it may use.\n",
                 impl_->ctx->config.product_name.c_str(), x11 && *x11 ? x11 : "not set",
                 wayland && *wayland ? wayland : "not set");
    return 1;
  }
  int status = g_application_run(G_APPLICATION(impl_->app), argc, argv);
  if (!impl_->started) return status;  // a second launch: the first instance took over
  return impl_->exit_status.load();
}

void Host::emit(std::string_view event, const Json& payload) {
  // Invalid UTF-8 in a string becomes the replacement character; the default handler would throw
  // instead.
  impl_->emit(std::string(event), payload.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The text goes on unparsed, so it must already be valid JSON.
void Host::emit_json(std::string_view event, std::string payload_json) {
  impl_->emit(std::string(event), std::move(payload_json));
}

void Host::emit_json_taken(std::string_view event, std::string payload_json, std::function<void()> taken) {
  impl_->emit(std::string(event), std::move(payload_json), std::move(taken));
}

void Host::exit(int status) {
  // Stored before the quit is posted, so run() finds it when the loop returns.
  impl_->exit_status = status;
  Impl* impl = impl_.get();
  Impl::post([impl] {
    if (impl->window) gtk_widget_destroy(GTK_WIDGET(impl->window));
    if (impl->app) g_application_quit(G_APPLICATION(impl->app));
  });
}

void Host::post(std::function<void()> fn) { Impl::post(std::move(fn)); }

// Needs a host built with a context; run() refuses to start without one.
const AppContext& Host::context() const { return *impl_->ctx; }
bool Host::automation() const { return impl_->automation; }

}  // namespace vf::desktop
