// The framework modules the front-end calls besides event, app, window and webview: deep links,
// desktop notifications (freedesktop notification server on the session bus), dialogs, opening
// addresses in other programs, an image on the clipboard, and ending the process. Restarting is left out: the Debian
// package has no updater, the one caller.
#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <regex>

#include <cstdlib>

#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "desktop/internal/host_impl.hpp"
#include "desktop/internal/notifications.hpp"
#include "desktop/modules.hpp"
#include "ipc/event_names.hpp"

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

std::vector<std::string> filter_deep_links(const std::vector<std::string>& schemes,
                                           const std::vector<std::string>& args) {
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
  self->emit(ipc::events::kDeepLinkNewUrl, Json(links));
}

bool Host::Impl::deep_link_plugin(Host& host, PluginCall& call) {
  if (call.command != "get_current") return false;
  const auto& links = host.impl_->launch_links;
  call.resolver.resolve(links.empty() ? Json(nullptr) : Json(links));
  return true;
}

// ---- notifications ----

bool Host::Impl::notification_plugin(Host& host, PluginCall& call) {
  Impl& impl = *host.impl_;
  if (!impl.notifications) {
    Host* self = impl.self;
    impl.notifications = std::make_unique<NotificationModule>(
        impl.ctx ? impl.ctx->config.product_name : "Veldra Fenn", impl.ctx ? impl.ctx->config.identifier : "",
        [self](std::string_view event, const Json& payload) { self->emit(event, payload); });
  }
  return impl.notifications->call(call.command, call.args, call.resolver);
}

// ---- dialogs ----

namespace {

std::string json_text(const Json& a, const char* key) {
  return a.is_object() && a.contains(key) && a[key].is_string() ? a[key].get<std::string>() : std::string();
}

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

// Scripted answers for the file choosers, for the window tests (a native chooser cannot be driven
// from WebDriver): when VF_DIALOG_ANSWERS names a file holding a JSON array, each open or save call
// takes the first entry (a path, a list of paths, or null for a cancelled dialog) and the file keeps
// the rest. Unset, the real chooser opens.
std::optional<Json> scripted_dialog_answer(std::string& problem) {
  const char* file = std::getenv("VF_DIALOG_ANSWERS");
  if (!file || !*file) return std::nullopt;
  auto text = fs::read_file(file);
  Json queue = text ? Json::parse(*text, nullptr, false) : Json::array();
  if (!queue.is_array()) {
    problem = std::string("The scripted dialog answers are not a JSON array: ") + file;
    return Json(nullptr);
  }
  if (queue.empty()) return Json(nullptr);
  Json first = queue.front();
  queue.erase(queue.begin());
  if (auto kept = fs::atomic_write(file, queue.dump()); !kept) problem = kept.error();
  return first;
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
    if (question)
      gtk_dialog_add_button(GTK_DIALOG(dlg), cancel.empty() ? (c == "ask" ? "No" : "Cancel") : cancel.c_str(),
                            GTK_RESPONSE_CANCEL);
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
    std::string problem;
    if (auto scripted = scripted_dialog_answer(problem)) {
      if (!problem.empty()) call.resolver.reject(problem);
      else call.resolver.resolve(*scripted);
      return true;
    }
    const Json& o = a.contains("options") && a["options"].is_object() ? a["options"] : a;
    const bool directory = o.contains("directory") && o["directory"].is_boolean() && o["directory"].get<bool>();
    const bool multiple = o.contains("multiple") && o["multiple"].is_boolean() && o["multiple"].get<bool>();
    GtkFileChooserAction action = c == "save" ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = json_text(o, "title");
    GtkFileChooserNative* native = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), impl.window,
                                                               action, nullptr, nullptr);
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

// Runs on the main loop's thread, where the desktop's launchers expect to be called.
static std::string launch_default_for_uri(const std::string& target) {
  GError* err = nullptr;
  if (g_app_info_launch_default_for_uri(target.c_str(), nullptr, &err)) return {};
  std::string msg = err ? err->message : "unknown error";
  if (err) g_error_free(err);
  return "Failed to open " + target + ": " + msg;
}

bool open_with_desktop(const std::string& target, std::string* error) {
  auto fail = [error](std::string text) {
    if (error) *error = std::move(text);
    return false;
  };
  if (!shell_open_allowed(target)) return fail("url not allowed on the configured scope: " + target);
  struct Call {
    std::string target;
    std::promise<std::string> done;
  };
  auto call = std::make_shared<Call>();
  call->target = target;
  auto answer = call->done.get_future();
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        std::unique_ptr<std::shared_ptr<Call>> held(static_cast<std::shared_ptr<Call>*>(data));
        (*held)->done.set_value(launch_default_for_uri((*held)->target));
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Call>(call));
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    return fail("Failed to open " + target + ": the desktop did not answer");
  std::string failed = answer.get();
  return failed.empty() ? true : fail(std::move(failed));
}

bool Host::Impl::shell_plugin(Host&, PluginCall& call) {
  if (call.command != "open") return false;
  const std::string target = json_text(call.args, "path");
  if (!shell_open_allowed(target))
    return call.resolver.reject("url not allowed on the configured scope: " + target), true;
  if (std::string failed = launch_default_for_uri(target); !failed.empty()) return call.resolver.reject(failed), true;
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

// ---- clipboard ----

// The page's paste event carries no file for an image another program offers on the clipboard (a
// screenshot tool offers image/png and nothing else), so the page asks for it here. The PNG bytes
// are passed on as they are; another image format the toolkit can read arrives re-encoded as PNG.
namespace {

constexpr std::size_t kClipboardImageLimit = std::size_t{32} * 1024 * 1024;

struct ClipboardCall {
  ipc::Resolver resolver;
};

void answer_image(std::unique_ptr<ClipboardCall> call, const char* bytes, std::size_t size) {
  if (size > kClipboardImageLimit) return call->resolver.reject("The image on the clipboard is larger than 32 MB.");
  call->resolver.resolve(
      Json{{"mimeType", "image/png"}, {"data", crypto::base64_encode(std::string_view(bytes, size))}});
}

void on_clipboard_png(GtkClipboard*, GtkSelectionData* data, gpointer user) {
  std::unique_ptr<ClipboardCall> call(static_cast<ClipboardCall*>(user));
  const gint length = data ? gtk_selection_data_get_length(data) : -1;
  if (length <= 0) return call->resolver.resolve(nullptr);
  answer_image(std::move(call), reinterpret_cast<const char*>(gtk_selection_data_get_data(data)),
               static_cast<std::size_t>(length));
}

void on_clipboard_pixbuf(GtkClipboard*, GdkPixbuf* pixbuf, gpointer user) {
  std::unique_ptr<ClipboardCall> call(static_cast<ClipboardCall*>(user));
  if (!pixbuf) return call->resolver.resolve(nullptr);
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (!gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr)) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return call->resolver.reject("Could not read the image on the clipboard: " + text);
  }
  answer_image(std::move(call), buffer, size);
  g_free(buffer);
}

void on_clipboard_targets(GtkClipboard* clipboard, GdkAtom* atoms, gint count, gpointer user) {
  const GdkAtom png = gdk_atom_intern_static_string("image/png");
  for (gint i = 0; i < count; ++i) {
    if (atoms[i] == png) return gtk_clipboard_request_contents(clipboard, png, on_clipboard_png, user);
  }
  if (atoms && gtk_targets_include_image(atoms, count, FALSE))
    return gtk_clipboard_request_image(clipboard, on_clipboard_pixbuf, user);
  std::unique_ptr<ClipboardCall> call(static_cast<ClipboardCall*>(user));
  call->resolver.resolve(nullptr);
}

}  // namespace

// `read_image`: {mimeType "image/png", data (base64)} of the image on the clipboard, or null when
// it holds none.
bool Host::Impl::clipboard_plugin(Host&, PluginCall& call) {
  if (call.command != "read_image") return false;
  auto* pending = new ClipboardCall{std::move(call.resolver)};
  gtk_clipboard_request_targets(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), on_clipboard_targets, pending);
  return true;
}

}  // namespace vf::desktop
