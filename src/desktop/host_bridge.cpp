// The JS bridge: the script injected into the application's pages (built from
// frontend/src/host/ipc-bridge.ts and embedded), calls from the page to commands and modules, events
// to the page, and the asset scheme the pages are served from.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "core/clean_file_pages.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "desktop/internal/assets.hpp"
#include "desktop/internal/host_impl.hpp"
#include "ipc/args.hpp"

namespace vf::desktop {

namespace {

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

// The answer of one call goes back on the main thread, exactly once, behind the events emitted before
// it was given (a command's output events reach the page before its answer). The reply is an object of the
// main thread: it is let go there, in finish(), never by whichever thread drops the last copy of the
// resolver (an http transfer, a worker).
//
// The answer's text goes back as the reply's error message, which the page's bridge reads as the
// answer: the host makes no script value. A value reply has to be made in the engine's shared script
// context as it is when the answer goes, which an answer given later than its call cannot be sure of
// (the engine tears that context down after ten idle seconds and makes a new one); made in the
// context the call came in, answers left the host crashing now and then inside the engine as it
// tore the context down under a WebDriver session (src/desktop/README.md).
struct PendingAnswer {
  WebKitScriptMessageReply* reply = nullptr;
  std::string name;
  bool not_found = false;  // the dispatcher did not take the call
  bool done = false;
  ~PendingAnswer() {
    // Only when finish() never ran (the host went away with the call open).
    if (reply) webkit_script_message_reply_unref(reply);
  }
  void finish(const ipc::Reply& r) {
    if (done) return;
    done = true;
    std::string text;
    switch (r.kind) {
      case ipc::Reply::Kind::Value: text = answer_text(true, r.text); break;
      case ipc::Reply::Kind::Error: text = answer_text(false, r.text); break;
      case ipc::Reply::Kind::Dropped:
        text = answer_text(
            false, not_found ? "Command " + name + " not found" : "Command " + name + " ended without an answer");
        break;
    }
    webkit_script_message_reply_return_error_message(reply, text.c_str());
    webkit_script_message_reply_unref(std::exchange(reply, nullptr));
  }
};

Result<std::string> fill_bridge_script(std::string_view script, const std::vector<std::string>& origins,
                                       std::string_view key) {
  // Each placeholder is a quoted string in the built script; its value goes in as a JSON string.
  const std::pair<std::string_view, std::string> values[] = {
      {"\"@VF_ORIGINS@\"", Json(Json(origins).dump()).dump()},
      {"\"@VF_HANDLER@\"", Json(kHandler).dump()},
      {"\"@VF_KEY@\"", Json(std::string(key)).dump()},
  };
  std::string out(script);
  for (const auto& [placeholder, value] : values) {
    if (out.find(placeholder) == std::string::npos) {
      return failf("the bridge script has no placeholder {}", placeholder);
    }
    out = replace_all(std::move(out), placeholder, value);
  }
  return out;
}

// ---- asset scheme ----

void Host::Impl::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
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
  if (asset->fallback) VF_LOG_DEBUG(kLogTarget, "asset {} not found, serving the page", path ? path : "/");
  auto* held = new std::string(std::move(asset->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(
      held->data(), held->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, held);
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
  impl->schedule_program_pages_release();
}

void Host::Impl::schedule_program_pages_release() {
  if (program_pages_source != 0) g_source_remove(program_pages_source);
  program_pages_second = false;
  program_pages_source = g_timeout_add_seconds(kProgramPagesSeconds, on_program_pages_timer, this);
}

gboolean Host::Impl::on_program_pages_timer(gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  impl->program_pages_source = 0;
  // The program's and the libraries' pages that start-up read: they are copies of their files.
  release_clean_file_pages();
  // Once more after the page's first requests, whose handlers run once too.
  if (!std::exchange(impl->program_pages_second, true))
    impl->program_pages_source = g_timeout_add_seconds(kProgramPagesAgainSeconds, on_program_pages_timer, impl);
  return G_SOURCE_REMOVE;
}

// ---- bridge ----

void Host::Impl::install_bridge() {
  g_signal_connect(ucm, "script-message-with-reply-received::vf", G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandler, nullptr);
  auto script = fill_bridge_script(embedded_bridge_script(), local_origins(), key);
  if (!script) {
    VF_LOG_ERROR(kLogTarget, "the page gets no bridge: {}", script.error());
    return;
  }
  WebKitUserScript* user_script = webkit_user_script_new(script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, user_script);
  webkit_user_script_unref(user_script);
}

gboolean Host::Impl::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* message_reply,
                                gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  impl->handle_message(value, message_reply);
  return TRUE;
}

ipc::Resolver Host::Impl::make_resolver(const std::shared_ptr<PendingAnswer>& pending) const {
  return ipc::Resolver([pending, link = link](ipc::Reply r) {
    std::function<void()> send = [pending, r = std::move(r)] { pending->finish(r); };
    if (link) {
      std::lock_guard lock(link->mutex);
      if (link->host) return link->host->impl_->queue_outgoing(Outgoing{true, {}, {}, std::move(send)});
    }
    post(std::move(send));  // deferred: never inside the caller
  });
}

// A message the host cannot read as a call still gets an answer: left unanswered, the page's promise
// would settle with nothing, and the bridge would fail on reading that instead.
void Host::Impl::refuse_unreadable(WebKitScriptMessageReply* message_reply, std::string text) const {
  auto pending = std::make_shared<PendingAnswer>();
  pending->reply = webkit_script_message_reply_ref(message_reply);
  make_resolver(pending).reject(std::move(text));
}

namespace {

// The call's text as JSON, or the plain reason it is none. JSON.stringify writes half a surrogate
// pair as an escape that no UTF-8 text can hold.
Result<Json> read_call(std::string_view raw) {
  Json msg = Json::parse(raw, nullptr, false);
  if (!msg.is_discarded()) return msg;
  try {
    [[maybe_unused]] const Json again = Json::parse(raw);
  } catch (const Json::parse_error& e) {
    if (std::string_view(e.what()).find("surrogate") != std::string_view::npos)
      return fail("The call could not be read: its text holds half of a UTF-16 surrogate pair.");
  }
  return fail("The call could not be read: its text is not valid JSON.");
}

}  // namespace

void Host::Impl::handle_message(JSCValue* value, WebKitScriptMessageReply* message_reply) {
  if (!jsc_value_is_string(value))
    return refuse_unreadable(message_reply, "The call could not be read: it is not a text.");
  char* raw = jsc_value_to_string(value);
  auto read = read_call(raw);
  g_free(raw);
  if (!read) return refuse_unreadable(message_reply, std::move(read.error()));
  Json msg = std::move(*read);
  if (!msg.is_object() || !msg.contains("key") || !msg["key"].is_string() || !msg.contains("cmd") ||
      !msg["cmd"].is_string()) {
    return refuse_unreadable(message_reply, "The call could not be read: it names no command.");
  }
  if (!crypto::constant_time_equals(msg["key"].get<std::string>(), key)) {
    std::fprintf(stderr, "desktop: dropped a front-end call that did not carry the invoke key\n");
    return;
  }
  std::string cmd = msg["cmd"].get<std::string>();
  VF_LOG_TRACE(kLogTarget, "call from the page: {}", cmd);
  // Moved, never copied: a copy recurses once per nesting level, and the page's arguments are
  // checked for depth only when they are dispatched.
  Json args = msg.contains("args") ? std::move(msg["args"]) : Json::object();
  if (!args.is_object() && !args.is_array()) args = Json::object();
  std::optional<ipc::Bytes> bytes;
  if (msg.contains("bytes") && msg["bytes"].is_string()) {
    auto decoded = crypto::base64_decode(msg["bytes"].get<std::string>());
    if (!decoded) return;  // not produced by our bridge
    bytes = ipc::Bytes(decoded->begin(), decoded->end());
  }
  auto pending = std::make_shared<PendingAnswer>();
  pending->reply = webkit_script_message_reply_ref(message_reply);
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
  if (auto depth = ipc::check_args_depth(cmd, args); !depth) {
    resolver.reject(std::move(depth.error()));
    return;
  }
  std::string label = win_cfg ? win_cfg->label : "main";
  auto route = route_plugin_call(*ctx->access_rules, cmd, label, origin);
  if (!route) {
    resolver.reject(route.error());
    return;
  }
  std::string module = std::move(route->module);
  std::string command = std::move(route->command);
  auto grants = std::move(route->grants);
  auto it = plugins.find(module);
  if (it == plugins.end()) {
    resolver.reject("plugin " + module + " not found");
    return;
  }
  PluginCall call{module, command, std::move(args), std::move(grants), std::move(resolver)};
  if (!it->second(*self, call) && call.resolver.pending()) call.resolver.reject("Command " + command + " not found");
}

// ---- events ----

// A streaming answer emits hundreds of events a second: every script call is a message to the web
// process and a task on the page's main thread, where it waits beside the user's keys. One call
// carries the events queued since the last flush, in order, up to a piece's bound; a failing
// listener or payload stops none of the others. While the page has a call still to run, the events
// that come wait for it and go in one call once it has, or as soon as a full piece or 64 KiB have come
// (up to a few calls at a time): a burst costs a busy page a task per piece, not one per event or
// two, and an idle page gets each event at once. A longer queue goes in pieces, one a turn of the
// main loop, so the loop keeps answering while a flood of events goes out. A piece is as many events
// as the page runs in about kPageCallTarget (page_call_ran), so that events that are dear to the page
// leave room between the calls for its own calls and frames.
//
// An event's `then` runs when the page has run the call that carried it (or the event had no
// listener or no page): senders that must not outrun the page (peers of the direct connections)
// read on only then.
void Host::Impl::deliver_to_page(std::vector<Outgoing>& piece) {
  // Script arguments take numbers, strings and dictionaries only: the events go as two dictionaries
  // keyed by their place in the piece.
  std::vector<std::function<void()>> taken;
  GVariantDict events;
  GVariantDict payloads;
  g_variant_dict_init(&events, nullptr);
  g_variant_dict_init(&payloads, nullptr);
  std::int32_t count = 0;
  for (auto& out : piece) {
    const bool to_page = view && listened.contains(out.event);
    if (to_page) {
      // What wakes the page: event names only (payloads may carry the user's text).
      VF_LOG_TRACE(kLogTarget, "event to the page: {}", out.event);
      const std::string key = std::to_string(count++);
      g_variant_dict_insert(&events, key.c_str(), "s", out.event.c_str());
      g_variant_dict_insert(&payloads, key.c_str(), "s", out.payload.c_str());
      std::string().swap(out.payload);
    }
    if (!out.then) continue;
    if (to_page) {
      taken.push_back(std::move(out.then));
    } else {
      out.then();  // dropped: nothing to wait for
    }
  }
  GVariant* e = g_variant_dict_end(&events);
  GVariant* p = g_variant_dict_end(&payloads);
  if (count == 0) {
    g_variant_unref(g_variant_ref_sink(e));
    g_variant_unref(g_variant_ref_sink(p));
    return;
  }
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "n", "i", count);
  g_variant_dict_insert_value(&args, "e", e);
  g_variant_dict_insert_value(&args, "p", p);
  struct Call {
    Impl* impl;
    std::vector<std::function<void()>> then;
    std::size_t events;
    std::chrono::steady_clock::time_point sent;
  };
  // The engine calls back once the page has run the call, or once the page or its process is gone.
  const GAsyncReadyCallback done = [](GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Call> call(static_cast<Call*>(data));
    if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result,
                                                                                nullptr))
      g_object_unref(value);
    for (auto& fn : call->then) fn();
    call->impl->page_call_ran(call->events, call->sent);
    call->impl->flush_events();
  };
  // Held here and let go after the call: the engine does not take the floating reference of the
  // arguments, and every event's payload leaked with them.
  GVariant* arguments = g_variant_ref_sink(g_variant_dict_end(&args));
  {
    std::lock_guard lock(emit_mutex);
    ++page_calls_in_flight;
  }
  webkit_web_view_call_async_javascript_function(
      view,
      "const ipc = window.__VF_IPC__; if (!ipc) return;"
      "for (let i = 0; i < n; i++) { try { ipc.deliver(e[i], p[i]); } catch (err) { console.error(err); } }",
      -1, arguments, nullptr, nullptr, nullptr, done,
      new Call{this, std::move(taken), static_cast<std::size_t>(count), std::chrono::steady_clock::now()});
  g_variant_unref(arguments);
}

void Host::Impl::page_call_ran(std::size_t events, std::chrono::steady_clock::time_point sent) {
  const auto now = std::chrono::steady_clock::now();
  const auto ran = now - std::max(sent, last_page_call_done);
  last_page_call_done = now;
  std::lock_guard lock(emit_mutex);
  --page_calls_in_flight;
  if (ran > kPageCallTarget) {
    // Only a call of many events tells what an event costs; a few that waited behind other work do not.
    if (events > kMinPieceEvents) {
      const auto fitted = static_cast<std::size_t>(static_cast<double>(events) * kPageCallTarget / ran);
      piece_events = std::clamp(std::min(fitted, piece_events), kMinPieceEvents, kPieceEvents);
    }
  } else if (ran * 2 <= kPageCallTarget) {
    piece_events = std::max(piece_events, std::min(events * 2, kPieceEvents));
  }
}

bool Host::Impl::piece_due() const {
  if (page_calls_in_flight == 0) return true;
  return page_calls_in_flight < kPageCallsInFlight && (queued_events >= piece_events || queued_bytes >= kCallBytes);
}

bool Host::Impl::flush_due() const {
  // An answer with no event before it waits for nothing.
  return !emit_queue.empty() && (emit_queue.front().answer || piece_due());
}

void Host::Impl::flush_events() {
  // One piece of events, in one script call, and the answers queued among them, each sent once the
  // piece is: every answer goes after the events emitted before it, and the events between two
  // answers do not each take a script call of their own. While the page has a call to run, only the
  // answers before the first event go, unless a full piece waits.
  std::vector<Outgoing> piece;
  std::vector<Outgoing> answers;
  {
    std::lock_guard lock(emit_mutex);
    flush_scheduled = false;
    if (!flush_due()) return;
    const bool events = piece_due();
    std::size_t bytes = 0;
    while (!emit_queue.empty()) {
      Outgoing& next = emit_queue.front();
      if (next.answer) {
        answers.push_back(std::move(next));
      } else {
        const std::size_t size = next.payload.size();
        if (!events || (!piece.empty() && (piece.size() >= piece_events || bytes + size > kPieceBytes))) break;
        bytes += size;
        --queued_events;
        queued_bytes -= size;
        piece.push_back(std::move(next));
      }
      emit_queue.pop_front();
    }
  }
  if (!piece.empty()) deliver_to_page(piece);
  for (auto& answer : answers) answer.then();
  bool schedule = false;
  {
    std::lock_guard lock(emit_mutex);
    if (!flush_scheduled && flush_due()) flush_scheduled = schedule = true;
  }
  // The rest in a later turn, so the main loop keeps answering while a flood of events goes out.
  if (schedule) post([this] { flush_events(); });
}

void Host::Impl::queue_outgoing(Outgoing out) {
  bool schedule = false;
  {
    std::lock_guard lock(emit_mutex);
    if (!out.answer) {
      ++queued_events;
      queued_bytes += out.payload.size();
    }
    emit_queue.push_back(std::move(out));
    if (!flush_scheduled && flush_due()) flush_scheduled = schedule = true;
  }
  if (schedule) post([this] { flush_events(); });
}

void Host::Impl::emit(std::string event, std::string payload_json, std::function<void()> taken) {
  queue_outgoing(Outgoing{false, std::move(event), std::move(payload_json), std::move(taken)});
}

bool Host::Impl::event_plugin(Host& host, PluginCall& call) {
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
}

}  // namespace vf::desktop
