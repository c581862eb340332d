#include "desktop/internal/http_module.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <optional>
#include <stop_token>

#include "core/async/runtime.hpp"
#include "core/crypto.hpp"
#include "core/http/client.hpp"
#include "core/text.hpp"

namespace vf::desktop {

using Json = nlohmann::json;

namespace {

// Headers that carry credentials go only to the origin first asked, never across a redirect.
bool is_secret_header(std::string_view name) {
  const std::string n = text::ascii_lower(name);
  return n == "authorization" || n == "proxy-authorization" || n == "cookie" || n == "x-api-key" || n == "api-key" ||
         n.find("token") != std::string::npos;
}

std::optional<std::uint64_t> rid_of(const Json& args) {
  if (!args.is_object() || !args.contains("rid") || !args["rid"].is_number_integer()) return std::nullopt;
  if (args["rid"].is_number_unsigned()) return args["rid"].get<std::uint64_t>();
  const auto n = args["rid"].get<std::int64_t>();
  return n < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(n));
}

}  // namespace

struct HttpModule::Transfer {
  std::uint64_t page = 0;
  std::string url;
  std::stop_source stop;
  std::size_t cap = 0;
  std::size_t chunk = 0;

  std::mutex mu;
  std::condition_variable room;  // the page read: the transfer may go on
  bool head_ready = false;
  http::Head head;
  bool finished = false;
  std::optional<std::string> error;
  std::string buffer;
  bool body_dropped = false;
  bool end_delivered = false;  // the page has read the last byte and the flag
  std::vector<ipc::Resolver> head_waiters;
  std::deque<ipc::Resolver> read_waiters;

  // Answers of a body read: the bytes (at most `chunk`) and the flag byte, as base64. Lock held.
  // The answer is JSON text: a base64 string needs no escaping, so it is written as is.
  std::string take_body_locked() {
    std::string out;
    if (buffer.size() <= chunk) {
      out.swap(buffer);
    } else {
      out = buffer.substr(0, chunk);
      buffer.erase(0, chunk);
    }
    const bool done = finished && buffer.empty();
    if (done) end_delivered = true;
    out.push_back(static_cast<char>(done ? 1 : 0));
    room.notify_all();
    return "\"" + crypto::base64_encode(out) + "\"";
  }

  Json head_json_locked(std::uint64_t rid) const {
    Json headers = Json::array();
    for (const auto& [k, v] : head.headers) headers.push_back(Json::array({k, v}));
    return Json{{"status", head.status},
                {"statusText", std::string(http::reason_phrase(head.status))},
                {"url", url},
                {"headers", headers},
                {"rid", rid}};
  }
};

HttpModule::HttpModule(const FrontendAccessRules* rules, HttpModuleLimits limits) : rules_(rules), limits_(limits) {}

HttpModule::~HttpModule() {
  std::lock_guard lock(mu_);
  for (auto& [rid, t] : transfers_) {
    t->stop.request_stop();
    t->room.notify_all();
  }
}

std::size_t HttpModule::open_count() {
  sweep();
  std::lock_guard lock(mu_);
  return transfers_.size();
}

std::size_t HttpModule::buffered_bytes() const {
  std::vector<std::shared_ptr<Transfer>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [rid, t] : transfers_) all.push_back(t);
  }
  std::size_t n = 0;
  for (auto& t : all) {
    std::lock_guard lock(t->mu);
    n += t->buffer.size();
  }
  return n;
}

void HttpModule::sweep() {
  std::lock_guard lock(mu_);
  for (auto it = transfers_.begin(); it != transfers_.end();) {
    bool gone;
    {
      std::lock_guard l(it->second->mu);
      gone = it->second->end_delivered;
    }
    it = gone ? transfers_.erase(it) : std::next(it);
  }
}

void HttpModule::drop_page(std::uint64_t page) {
  std::lock_guard lock(mu_);
  for (auto it = transfers_.begin(); it != transfers_.end();) {
    if (it->second->page == page) {
      it->second->stop.request_stop();
      it->second->room.notify_all();
      it = transfers_.erase(it);
    } else {
      ++it;
    }
  }
}

std::shared_ptr<HttpModule::Transfer> HttpModule::find(std::uint64_t page, const Json& args, std::uint64_t& rid) {
  auto id = rid_of(args);
  if (!id) return nullptr;
  rid = *id;
  std::lock_guard lock(mu_);
  auto it = transfers_.find(*id);
  if (it == transfers_.end() || it->second->page != page) return nullptr;
  return it->second;
}

namespace {

// Runs the transfer on the blocking pool; answers waiting page calls as the answer arrives.
void run_transfer(const std::shared_ptr<HttpModule::Transfer>& t, const http::Request& request) {
  http::Sink sink;
  sink.on_head = [&t](const http::Head& head) {
    std::vector<ipc::Resolver> waiters;
    {
      std::lock_guard lock(t->mu);
      t->head = head;
      t->head_ready = true;
      waiters.swap(t->head_waiters);
    }
    for (auto& w : waiters) w.resolve(ipc::Answer(Json(true)));
    return !t->stop.stop_requested();
  };
  sink.on_data = [&t](std::string_view data) {
    std::unique_lock lock(t->mu);
    if (t->body_dropped) return false;
    t->buffer.append(data);
    if (!t->read_waiters.empty()) {
      ipc::Resolver r = std::move(t->read_waiters.front());
      t->read_waiters.pop_front();
      std::string body = t->take_body_locked();
      lock.unlock();
      r.resolve(ipc::Answer::raw(std::move(body)));
      lock.lock();
    }
    // A full buffer holds the transfer until the page reads (or lets go of the request).
    t->room.wait(lock, [&t] { return t->buffer.size() < t->cap || t->body_dropped || t->stop.stop_requested(); });
    return !t->body_dropped && !t->stop.stop_requested();
  };
  auto outcome = http::stream(request, sink, t->stop.get_token());

  std::vector<ipc::Resolver> heads;
  std::deque<ipc::Resolver> reads;
  std::optional<std::string> failure;
  {
    std::lock_guard lock(t->mu);
    t->finished = true;
    if (!outcome && !(outcome.error().kind == http::ErrorKind::Cancelled && t->stop.stop_requested())) {
      t->error = outcome.error().text;
    } else if (!outcome) {
      t->error = "Request cancelled";
    }
    failure = t->error;
    heads.swap(t->head_waiters);
    reads.swap(t->read_waiters);
  }
  for (auto& h : heads) {
    if (failure) h.reject(*failure);
    else h.resolve(ipc::Answer(Json(true)));
  }
  for (auto& r : reads) {
    std::unique_lock lock(t->mu);
    // Bytes that arrived before a failure are still the page's to read.
    if (failure && t->buffer.empty()) {
      t->end_delivered = true;
      lock.unlock();
      r.reject(*failure);
      continue;
    }
    std::string body = t->take_body_locked();
    lock.unlock();
    r.resolve(ipc::Answer::raw(std::move(body)));
  }
}

}  // namespace

void HttpModule::fetch(std::uint64_t page, const Json& args, const std::vector<const CommandGrant*>& grants,
                       ipc::Resolver& resolver) {
  const Json cfg = args.is_object() && args.contains("clientConfig") ? args["clientConfig"] : Json();
  if (!cfg.is_object() || !cfg.contains("url") || !cfg["url"].is_string())
    return resolver.reject("invalid args `clientConfig` for command `fetch`: missing field `url`");
  const std::string url = cfg["url"].get<std::string>();
  if (rules_) {
    if (auto ok = http_scope_check(*rules_, grants, url); !ok) return resolver.reject(ok.error());
  }
  http::Request request;
  request.url = url;
  request.method = cfg.contains("method") && cfg["method"].is_string()
                       ? text::ascii_upper(cfg["method"].get<std::string>())
                       : "GET";
  if (cfg.contains("headers")) {
    const Json& h = cfg["headers"];
    auto add = [&request](const std::string& name, const std::string& value) {
      if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
          value.find_first_of("\r\n") != std::string::npos)
        return false;
      (is_secret_header(name) ? request.secret_headers : request.headers).push_back(name + ": " + value);
      return true;
    };
    bool ok = true;
    if (h.is_array()) {
      for (const Json& pair : h)
        ok = ok && pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string() &&
             add(pair[0].get<std::string>(), pair[1].get<std::string>());
    } else if (h.is_object()) {
      for (const auto& [k, v] : h.items()) ok = ok && v.is_string() && add(k, v.get<std::string>());
    } else if (!h.is_null()) {
      ok = false;
    }
    if (!ok) return resolver.reject("invalid args `clientConfig` for command `fetch`: malformed headers");
  }
  if (cfg.contains("data") && !cfg["data"].is_null()) {
    const Json& d = cfg["data"];
    if (d.is_string()) {
      request.body = d.get<std::string>();
    } else if (d.is_object() && d.contains("base64") && d["base64"].is_string()) {
      auto bytes = crypto::base64_decode(d["base64"].get<std::string>());
      if (!bytes) return resolver.reject("invalid args `clientConfig` for command `fetch`: request body is not base64");
      request.body = std::move(*bytes);
    } else {
      return resolver.reject("invalid args `clientConfig` for command `fetch`: request body must be text or {base64}");
    }
  }
  request.max_redirects = cfg.contains("maxRedirections") && cfg["maxRedirections"].is_number_unsigned()
                              ? static_cast<int>(cfg["maxRedirections"].get<std::uint64_t>())
                              : limits_.max_redirects;
  request.limits.connect = cfg.contains("connectTimeout") && cfg["connectTimeout"].is_number_unsigned()
                               ? std::chrono::milliseconds(cfg["connectTimeout"].get<std::uint64_t>())
                               : limits_.connect;
  request.limits.total = std::chrono::milliseconds(0);  // streams may run long; the idle limit guards them
  request.limits.idle = limits_.idle;
  // As much per hand-over as one read answers: fewer, larger pieces per page read. libcurl hands
  // over whatever has arrived, so a stream's small events are not held back.
  request.receive_buffer_bytes = limits_.read_chunk;
  // `danger` (accepting invalid certificates or host names) is never honoured; `proxy` is not used.

  auto t = std::make_shared<Transfer>();
  t->page = page;
  t->url = url;
  t->cap = limits_.buffer_cap;
  t->chunk = limits_.read_chunk;
  std::uint64_t rid;
  {
    std::lock_guard lock(mu_);
    rid = next_rid_++;
    transfers_[rid] = t;
  }
  auto body = [t, request = std::move(request)] { run_transfer(t, request); };
  async::spawn_detached(
      [](decltype(body) fn) -> async::Task<void> { co_await async::run_blocking(std::move(fn)); }(std::move(body)),
      "http-transfer");
  resolver.resolve(ipc::Answer(Json(rid)));
}

bool HttpModule::call(std::uint64_t page, const std::string& command, const Json& args,
                      const std::vector<const CommandGrant*>& grants, ipc::Resolver& resolver) {
  sweep();
  if (command == "fetch") {
    fetch(page, args, grants, resolver);
    return true;
  }
  if (command != "fetch_send" && command != "fetch_read_body" && command != "fetch_cancel" &&
      command != "fetch_cancel_body")
    return false;
  std::uint64_t rid = 0;
  auto t = find(page, args, rid);
  if (!t) {
    if (command == "fetch_cancel" || command == "fetch_cancel_body")
      return resolver.resolve(ipc::Answer(Json(nullptr))), true;
    resolver.reject("resource id " + std::to_string(rid) + " is invalid");
    return true;
  }
  if (command == "fetch_cancel" || command == "fetch_cancel_body") {
    {
      std::lock_guard lock(t->mu);
      t->body_dropped = true;
    }
    t->stop.request_stop();
    t->room.notify_all();
    {
      std::lock_guard lock(mu_);
      transfers_.erase(rid);
    }
    resolver.resolve(ipc::Answer(Json(nullptr)));
    return true;
  }
  std::unique_lock lock(t->mu);
  if (command == "fetch_send") {
    if (!t->head_ready && !t->finished) {
      // Answered by the transfer with `true`; the head itself is read below once it is there.
      ipc::Resolver inner(
          [t, rid, outer = std::make_shared<ipc::Resolver>(std::move(resolver))](const ipc::Reply& reply) mutable {
            if (!reply.ok()) return outer->reject(reply.text);
            std::lock_guard l(t->mu);
            outer->resolve(ipc::Answer(t->head_json_locked(rid)));
          });
      t->head_waiters.push_back(std::move(inner));
      return true;
    }
    if (t->error && !t->head_ready) {
      std::string e = *t->error;
      lock.unlock();
      resolver.reject(e);
      return true;
    }
    Json head = t->head_json_locked(rid);
    lock.unlock();
    resolver.resolve(ipc::Answer(head));
    return true;
  }
  // fetch_read_body
  if (t->buffer.empty() && !t->finished) {
    t->read_waiters.push_back(std::move(resolver));
    return true;
  }
  if (t->buffer.empty() && t->error) {
    t->end_delivered = true;
    std::string e = *t->error;
    lock.unlock();
    resolver.reject(e);
    return true;
  }
  std::string body = t->take_body_locked();
  lock.unlock();
  resolver.resolve(ipc::Answer::raw(std::move(body)));
  return true;
}

}  // namespace vf::desktop
