// Fetching public pages for the agents: the guarded fetch (redirects followed by hand, every hop
// judged again and pinned to the addresses its check approved), the capped body read, and the web
// fetch tool's record.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/async/async.hpp"
#include "core/http/client.hpp"
#include "core/result.hpp"
#include "policies/network_guard_state.hpp"
#include "web/internal/address.hpp"

namespace vf::web {

inline constexpr std::string_view kWebFetchAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,text/plain;q=0.8,application/json;q=0.8,*/*;q=0.2";
inline constexpr std::string_view kWebUserAgent = "VeldraFenn/0.14.1";
inline constexpr std::uint64_t kWebFetchMaxBodyBytes = 524288;
inline constexpr int kWebFetchMaxRequests = 6;  // one request and at most 5 redirects
inline constexpr std::size_t kSearchOutputMaxBytes = 50000;

// What a fetch sends: no automatic redirects, one time limit for each whole request, our user agent.
struct WebClient {
  std::chrono::milliseconds request_limit{15000};
};

// The final (non-3xx) answer: status, headers and as much of the body as the cap allowed.
struct GuardedResponse {
  std::string url;  // the final URL, normalised
  http::Head head;
  std::string body;
  bool truncated = false;
  std::optional<std::string> read_error;  // "Failed to read response body: ..."
};

// Each hop: the public-address check, the Network Guard (when given), one GET pinned to the
// approved addresses with every other peer refused; 3xx answers are followed by their Location
// (at most 5 times). `accept_body` is asked with the final head before any body byte is read; a
// false answer leaves the body unread.
struct GuardedFetchOptions {
  std::uint64_t max_body_bytes = kWebFetchMaxBodyBytes;
  std::function<bool(const http::Head&)> accept_body;
  // Every hop and the body read must be over by then (each request's limit is cut to fit).
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Asked with the body read so far after each chunk; true stops reading there.
  std::function<bool(std::string&)> enough;
};
async::Task<Result<GuardedResponse>> fetch_with_guarded_redirects(const WebClient& client,
                                                                  const PublicWebAccess& access,
                                                                  const CheckedUrl& start,
                                                                  policies::NetworkGuardState* guard,
                                                                  GuardedFetchOptions options = {});

// The header value when it is tab and visible ASCII only.
std::optional<std::string> clean_header_value(const http::Head& head, const std::string& name);
bool is_html_content_type(const std::optional<std::string>& content_type);
bool is_text_content_type(const std::optional<std::string>& content_type);
std::string truncate_search_output(std::string text);

// A page's bytes as UTF-8 text, decoded as browsers choose the encoding: a byte order mark, else
// the Content-Type's charset, else (for HTML) a <meta> declaration in the first 1024 bytes, else
// UTF-8. Bytes invalid in the encoding, or cut at the end, become U+FFFD.
std::string decode_page_body(std::string_view body, const std::optional<std::string>& content_type);

// The fetch record as JSON text: a success carries the body decoded by `decode_page_body` and
// format "html" or "text"; a failure carries the message, no content type, "text".
std::string web_fetch_success_json(const std::string& url, const std::optional<std::string>& content_type,
                                   std::string_view body, bool truncated);
std::string web_fetch_failure_json(const std::string& url, const std::string& message);

// The web fetch tool: the record {success,url,content,content_type,format,truncated} as JSON text.
async::Task<std::string> tool_web_fetch(std::string url, const PublicWebAccess& access,
                                        policies::NetworkGuardState& guard, WebClient client = {});

}  // namespace vf::web
