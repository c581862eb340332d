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

#include "core/async/runtime.hpp"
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
// screenshot tool offers image/png and nothing else), so the page asks for it here. The bytes of
// the target chosen (image/png when offered, else the first one the toolkit can read) arrive
// through the main loop, which GTK hands over whole; everything after runs on the blocking pool.
// The declared size is read first, from the decoder's header: an image with a side over the limit
// is refused before any pixel is decoded or rendered (an SVG of 16000x16000 would take seconds and
// gigabytes). PNG bytes are then passed on as they are; another format is decoded and re-encoded
// as PNG.
namespace {

constexpr std::size_t kClipboardImageLimit = std::size_t{32} * 1024 * 1024;
constexpr std::size_t kLoaderChunk = std::size_t{64} * 1024;

struct ClipboardCall {
  ipc::Resolver resolver;
  ClipboardImageLimit limit;
  std::string mime_type;  // of the target read
};

void answer_png(ClipboardCall& call, std::string_view png) {
  if (png.size() > kClipboardImageLimit)
    return call.resolver.reject("The image on the clipboard is larger than 32 MB.");
  call.resolver.resolve(Json{{"mimeType", "image/png"}, {"data", crypto::base64_encode(png)}});
}

struct SizeCheck {
  std::uint32_t max_side = 0;
  bool png = false;  // the pixels are not needed: the bytes go on as they are
  bool seen = false;
  bool too_large = false;
};

void on_size_prepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
  auto* check = static_cast<SizeCheck*>(data);
  check->seen = true;
  check->too_large = check->max_side > 0 &&
                     (width < 0 || height < 0 || static_cast<std::uint32_t>(width) > check->max_side ||
                      static_cast<std::uint32_t>(height) > check->max_side);
  // A size of 0 tells the decoder to stop: nothing more is allocated, decoded or rendered.
  if (check->too_large || check->png) gdk_pixbuf_loader_set_size(loader, 0, 0);
}

std::string error_text(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// Off the main thread: the size check, then the decoding and encoding a format other than PNG needs.
void read_clipboard_image(ClipboardCall& call, const std::string& bytes) {
  const bool png = call.mime_type == "image/png";
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type(call.mime_type.c_str(), &error);
  if (!loader) {
    g_clear_error(&error);
    loader = gdk_pixbuf_loader_new();
  }
  SizeCheck check{call.limit.max_side, png};
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &check);
  bool written = true;
  for (std::size_t at = 0; at < bytes.size() && !check.too_large && !(png && check.seen); at += kLoaderChunk) {
    const std::size_t n = std::min(kLoaderChunk, bytes.size() - at);
    if (!gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data() + at), n, &error)) {
      written = false;
      break;
    }
  }
  // A stopped decoder may report what it did not get to: only the size matters then.
  GError* close_error = nullptr;
  const bool closed = gdk_pixbuf_loader_close(loader, &close_error);
  const auto done = [&] {
    g_clear_error(&close_error);
    g_signal_handlers_disconnect_by_data(loader, &check);
    g_object_unref(loader);
  };
  if (check.too_large) {
    g_clear_error(&error);
    done();
    return call.resolver.reject(call.limit.refusal);
  }
  if (png && check.seen) {
    g_clear_error(&error);
    done();
    return answer_png(call, bytes);
  }
  GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!pixbuf) {
    std::string text = error_text(error ? error : std::exchange(close_error, nullptr));
    done();
    return call.resolver.reject("Could not read the image on the clipboard: " + text);
  }
  gchar* buffer = nullptr;
  gsize size = 0;
  const bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr);
  done();
  if (!saved) return call.resolver.reject("Could not read the image on the clipboard: " + error_text(error));
  answer_png(call, std::string_view(buffer, size));
  g_free(buffer);
}

void on_clipboard_image(GtkClipboard*, GtkSelectionData* data, gpointer user) {
  std::shared_ptr<ClipboardCall> call(static_cast<ClipboardCall*>(user));
  const gint length = data ? gtk_selection_data_get_length(data) : -1;
  if (length <= 0) return call->resolver.resolve(nullptr);
  if (static_cast<std::size_t>(length) > kClipboardImageLimit)
    return call->resolver.reject("The image on the clipboard is larger than 32 MB.");
  auto bytes = std::make_shared<std::string>(reinterpret_cast<const char*>(gtk_selection_data_get_data(data)),
                                             static_cast<std::size_t>(length));
  auto work = [call, bytes] { read_clipboard_image(*call, *bytes); };
  async::spawn_detached(
      [](decltype(work) fn) -> async::Task<void> { co_await async::run_blocking(std::move(fn)); }(std::move(work)),
      "clipboard-image");
}

// The target to read: image/png when offered, else the first offered one the toolkit can decode.
GdkAtom image_target(GdkAtom* atoms, gint count) {
  const GdkAtom png = gdk_atom_intern_static_string("image/png");
  for (gint i = 0; i < count; ++i)
    if (atoms[i] == png) return png;
  GtkTargetList* readable = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_image_targets(readable, 0, FALSE);
  GdkAtom found = GDK_NONE;
  for (gint i = 0; i < count && found == GDK_NONE; ++i)
    if (gtk_target_list_find(readable, atoms[i], nullptr)) found = atoms[i];
  gtk_target_list_unref(readable);
  return found;
}

void on_clipboard_targets(GtkClipboard* clipboard, GdkAtom* atoms, gint count, gpointer user) {
  const GdkAtom target = atoms ? image_target(atoms, count) : GDK_NONE;
  if (target != GDK_NONE) {
    auto* call = static_cast<ClipboardCall*>(user);
    gchar* name = gdk_atom_name(target);
    call->mime_type = name ? name : "";
    g_free(name);
    return gtk_clipboard_request_contents(clipboard, target, on_clipboard_image, user);
  }
  std::unique_ptr<ClipboardCall> call(static_cast<ClipboardCall*>(user));
  call->resolver.resolve(nullptr);
}

}  // namespace

// `read_image`: {mimeType "image/png", data (base64)} of the image on the clipboard, or null when
// it holds none.
bool Host::Impl::clipboard_plugin(Host& host, PluginCall& call) {
  if (call.command != "read_image") return false;
  auto* pending = new ClipboardCall{std::move(call.resolver), host.impl_->opts.clipboard_image, {}};
  gtk_clipboard_request_targets(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), on_clipboard_targets, pending);
  return true;
}

}  // namespace vf::desktop
