#include "web/fetch.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/async/runtime.hpp"
#include "core/text.hpp"

namespace vf::web {
namespace {

bool visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

std::string fetch_record(bool success, const std::string& url, const std::string& content,
                         const std::optional<std::string>& content_type, const char* format, bool truncated) {
  nlohmann::ordered_json record = {{"success", success},
                                   {"url", url},
                                   {"content", content},
                                   {"content_type", content_type ? nlohmann::ordered_json(*content_type) : nullptr},
                                   {"format", format},
                                   {"truncated", truncated}};
  return record.dump();
}

std::string fetch_failure(const std::string& url, const std::string& message,
                          const std::optional<std::string>& content_type = std::nullopt) {
  return fetch_record(false, url, message, content_type, "text", false);
}

}  // namespace

std::string web_fetch_failure_json(const std::string& url, const std::string& message) {
  return fetch_failure(url, message);
}

std::string web_fetch_success_json(const std::string& url, const std::optional<std::string>& content_type,
                                   std::string_view body, bool truncated) {
  return fetch_record(true, url, text::utf8_lossy(body), content_type,
                      is_html_content_type(content_type) ? "html" : "text", truncated);
}

std::optional<std::string> clean_header_value(const http::Head& head, const std::string& name) {
  auto it = head.headers.find(name);
  if (it == head.headers.end() || !visible_ascii(it->second)) return std::nullopt;
  return it->second;
}

bool is_html_content_type(const std::optional<std::string>& content_type) {
  return content_type && text::ascii_lower(*content_type).find("html") != std::string::npos;
}

bool is_text_content_type(const std::optional<std::string>& content_type) {
  if (!content_type) return false;
  const auto t = text::ascii_lower(*content_type);
  if (t.starts_with("text/")) return true;
  for (const char* part : {"html", "xhtml", "json", "xml", "markdown"})
    if (t.find(part) != std::string::npos) return true;
  return false;
}

std::string truncate_search_output(std::string text) {
  if (text.size() <= kSearchOutputMaxBytes) return text;
  text.resize(text::utf8_floor_boundary(text, kSearchOutputMaxBytes));
  return text + "\n\n[output truncated]";
}

async::Task<Result<GuardedResponse>> fetch_with_guarded_redirects(const WebClient& client, const PublicWebAccess& access,
                                                                  const CheckedUrl& start,
                                                                  policies::NetworkGuardState* guard,
                                                                  GuardedFetchOptions options) {
  url::Url current = start.url;
  for (int requests = 0;; ++requests) {
    if (requests >= kWebFetchMaxRequests) co_return fail("Too many redirects while fetching the page");
    const auto href = current.href();
    auto checked = co_await access.check_public_web_url(href);
    if (!checked) co_return fail(checked.error());
    if (guard) {
      auto allowed = co_await ensure_host_allowed_by_network_guard(checked->url, *guard);
      if (!allowed) co_return fail(allowed.error());
    }

    http::Request request;
    request.url = href;
    request.headers = {fmt::format("Accept: {}", kWebFetchAccept), fmt::format("User-Agent: {}", kWebUserAgent)};
    auto limit = client.request_limit;
    if (options.deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*options.deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) co_return fail("The fetch ran out of time");
      limit = std::min(limit, left);
    }
    request.limits = {limit, limit, std::chrono::milliseconds(0)};
    request.resolve = checked->pins();
    request.allow_peer = [&access](const sockaddr* peer, socklen_t length) { return access.peer_allowed(peer, length); };

    GuardedResponse response;
    bool have_head = false, redirect = false, stopped = false;
    http::Sink sink;
    sink.on_head = [&](const http::Head& head) {
      response.head = head;
      have_head = true;
      if (head.status >= 300 && head.status <= 399) {
        redirect = true;
        return !(stopped = true);
      }
      if (options.accept_body && !options.accept_body(head)) return !(stopped = true);
      return true;
    };
    sink.on_data = [&](std::string_view chunk) {
      if (response.body.size() >= options.max_body_bytes) {
        response.truncated = true;
        return !(stopped = true);
      }
      const auto room = options.max_body_bytes - response.body.size();
      if (chunk.size() > room) {
        response.body.append(chunk.substr(0, room));
        response.truncated = true;
        if (options.enough) options.enough(response.body);
        return !(stopped = true);
      }
      response.body.append(chunk);
      if (options.enough && options.enough(response.body)) return !(stopped = true);
      return true;
    };
    auto outcome = co_await async::run_blocking([&] { return http::stream(request, sink); });
    if (!have_head) co_return fail(fmt::format("Failed to fetch {}: {}", href, outcome ? "no answer" : outcome.error().text));
    if (redirect) {
      auto location = clean_header_value(response.head, "location");
      if (!location) co_return fail(fmt::format("Redirect from {} did not include a location", href));
      auto next = url::parse_url(*location, &current);
      if (!next)
        co_return fail(fmt::format("Invalid redirect from {}: {}", href, url::url_error_reason(next.error())));
      current = std::move(*next);
      continue;
    }
    if (!outcome && !stopped) response.read_error = "Failed to read response body: " + outcome.error().text;
    response.url = href;
    co_return response;
  }
}

async::Task<std::string> tool_web_fetch(std::string url, const PublicWebAccess& access, policies::NetworkGuardState& guard,
                                        WebClient client) {
  auto checked = co_await access.check_public_web_url(url);
  if (!checked) co_return fetch_failure(url, checked.error());
  if (auto allowed = co_await ensure_host_allowed_by_network_guard(checked->url, guard); !allowed)
    co_return fetch_failure(checked->url.href(), allowed.error());
  GuardedFetchOptions options;
  options.accept_body = [](const http::Head& head) {
    return head.status >= 200 && head.status <= 299 && is_text_content_type(clean_header_value(head, "content-type"));
  };
  auto fetched = co_await fetch_with_guarded_redirects(client, access, *checked, &guard, options);
  if (!fetched) co_return fetch_failure(url, fetched.error());
  const auto content_type = clean_header_value(fetched->head, "content-type");
  if (fetched->head.status < 200 || fetched->head.status > 299)
    co_return fetch_failure(fetched->url, fmt::format("HTTP {} fetching {}", fetched->head.status, fetched->url), content_type);
  if (!is_text_content_type(content_type))
    co_return fetch_failure(fetched->url, "Unsupported content type: " + content_type.value_or("unknown"), content_type);
  if (fetched->read_error) co_return fetch_failure(fetched->url, *fetched->read_error, content_type);
  co_return web_fetch_success_json(fetched->url, content_type, fetched->body, fetched->truncated);
}

}  // namespace vf::web
