/*
 * Fetches web pages through the address check and the Network Guard, and turns them into the JSON
 * record the web fetch tool returns. tool_web_fetch checks the URL, then hands it to
 * fetch_with_guarded_redirects, which repeats the checks on each hop and collects the head and a
 * bounded body. The body is then decoded to text, its charset taken from a byte order mark, the
 * content type header or a meta tag, in that order. Failures after the URL is received are written
 * into the same record shape as a success.
 */
#include "web/internal/fetch.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/async/runtime.hpp"
#include "core/text.hpp"
#include "core/text/charset.hpp"

namespace vf::web {
namespace {

// Tab and 0x20 to 0x7e pass. The unsigned char matters: with a signed char, bytes from 0x80 up
// would be negative and be judged by the wrong bound.
bool visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

std::string fetch_record(bool success, const std::string& url, const std::string& content,
                         const std::optional<std::string>& content_type, const char* format, bool truncated) {
  // ordered_json keeps the members in the order written here; an absent content type becomes an
  // explicit null.
  nlohmann::ordered_json record = {
      {"success", success}, {"url", url},
      {"content", content}, {"content_type", content_type ? nlohmann::ordered_json(*content_type) : nullptr},
      {"format", format},   {"truncated", truncated}};
  return record.dump();
}

std::string fetch_failure(const std::string& url, const std::string& message,
                          const std::optional<std::string>& content_type = std::nullopt) {
  return fetch_record(false, url, message, content_type, "text", false);
}

bool html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// One attribute of a tag from `at`, as a browser's prescan reads it; false at the tag's end.
bool next_attribute(std::string_view s, std::size_t& at, std::string& name, std::string& value) {
  name.clear();
  value.clear();
  while (at < s.size() && (html_space(s[at]) || s[at] == '/')) ++at;
  if (at >= s.size() || s[at] == '>') return false;
  // An '=' met before any name character joins the name instead of ending it, so each call
  // consumes input: "=a=b" gives the name "=a" and the value "b".
  while (at < s.size() && (name.empty() || (s[at] != '=' && !html_space(s[at]) && s[at] != '/' && s[at] != '>')))
    name += text::ascii_lower(s[at++]);
  while (at < s.size() && html_space(s[at])) ++at;
  // An attribute without a value still counts as one; the spaces after its name are already
  // skipped, and the next call goes on from there.
  if (at >= s.size() || s[at] != '=') return true;
  ++at;
  while (at < s.size() && html_space(s[at])) ++at;
  if (at < s.size() && (s[at] == '"' || s[at] == '\'')) {
    const char quote = s[at++];
    while (at < s.size() && s[at] != quote) value += text::ascii_lower(s[at++]);
    // Steps over the closing quote. When the quote is never closed, the value runs to the end of
    // the input and there is nothing to step over.
    if (at < s.size()) ++at;
    return true;
  }
  while (at < s.size() && !html_space(s[at]) && s[at] != '>') value += text::ascii_lower(s[at++]);
  return true;
}

// The charset named after "charset=" in a meta element's content ("text/html; charset=koi8-r").
std::string charset_in_content(std::string_view content) {
  // Finds only lower-case "charset", which is enough because next_attribute has already
  // lower-cased the value.
  for (std::size_t at = content.find("charset"); at != std::string_view::npos; at = content.find("charset", at)) {
    at += 7;
    while (at < content.size() && html_space(content[at])) ++at;
    // The word without an '=' is no declaration, so the search resumes after it: "charset;
    // charset=koi8-r" still yields "koi8-r".
    if (at >= content.size() || content[at] != '=') continue;
    ++at;
    while (at < content.size() && html_space(content[at])) ++at;
    if (at < content.size() && (content[at] == '"' || content[at] == '\'')) {
      const auto close = content.find(content[at], at + 1);
      if (close == std::string_view::npos) return {};
      return std::string(content.substr(at + 1, close - at - 1));
    }
    std::size_t end = at;
    while (end < content.size() && !html_space(content[end]) && content[end] != ';') ++end;
    return std::string(content.substr(at, end - at));
  }
  return {};
}

// The encoding a page's first 1024 bytes declare in a <meta charset> or a <meta http-equiv=
// "Content-Type" content="...; charset=...">, read the way browsers prescan a page: comments and
// other tags' attributes skipped, the first declaration of an encoding this system knows taken. A
// page declaring UTF-16 in its own bytes is ASCII-compatible, so it means UTF-8.
std::string meta_charset(std::string_view body) {
  const std::string_view s = body.substr(0, 1024);
  std::string name, value;
  for (std::size_t at = 0; at < s.size(); ++at) {
    if (s.compare(at, 4, "<!--") == 0) {
      // The search starts at the opening dashes, so "<!-->" counts as a complete comment. An
      // unclosed comment hides the rest of the window and ends the scan.
      const auto close = s.find("-->", at + 2);
      if (close == std::string_view::npos) return {};
      // Leaves `at` on the final '>', which the loop's own increment then passes.
      at = close + 2;
    } else if (text::iequals_ascii_at(s, at, "<meta") && at + 5 < s.size() &&
               (html_space(s[at + 5]) || s[at + 5] == '/')) {
      at += 5;
      bool pragma = false;
      std::string charset, from_content;
      // Attributes may come in any order, so content is remembered and only used after the loop,
      // once http-equiv has been seen or not. The first charset and the first usable content win
      // over later ones.
      while (next_attribute(s, at, name, value)) {
        if (name == "http-equiv" && value == "content-type") pragma = true;
        if (name == "charset" && charset.empty()) charset = value;
        if (name == "content" && from_content.empty()) from_content = charset_in_content(value);
      }
      // A charset attribute takes precedence; content counts only beside
      // http-equiv="content-type".
      if (charset.empty() && pragma) charset = from_content;
      auto found = charset.empty() ? std::string() : text::charset_for_label(charset);
      if (found == "utf-16le" || found == "utf-16be") found = "utf-8";
      // An unknown label does not end the scan, so a later meta tag can still supply the encoding.
      if (!found.empty()) return found;
    } else if (s[at] == '<' && at + 1 < s.size() &&
               (ascii_letter(s[at + 1]) || (s[at + 1] == '/' && at + 2 < s.size() && ascii_letter(s[at + 2])))) {
      while (at < s.size() && !html_space(s[at]) && s[at] != '>') ++at;
      // The body is empty because next_attribute moves `at` itself. Walking the attributes keeps a
      // '>' or a "<meta" inside a quoted value from being taken for markup.
      while (next_attribute(s, at, name, value)) {
      }
    } else if (s.compare(at, 2, "<!") == 0 || s.compare(at, 2, "</") == 0 || s.compare(at, 2, "<?") == 0) {
      at = s.find('>', at + 2);
      if (at == std::string_view::npos) return {};
    }
  }
  return {};
}

}  // namespace

std::string decode_page_body(std::string_view body, const std::optional<std::string>& content_type) {
  // A byte order mark outranks both the header and the page's own declaration, and is removed so
  // that it does not show up in the text.
  if (body.starts_with("\xEF\xBB\xBF")) return text::utf8_lossy(body.substr(3));
  if (body.starts_with("\xFE\xFF")) return text::decode_charset(body.substr(2), "utf-16be");
  if (body.starts_with("\xFF\xFE")) return text::decode_charset(body.substr(2), "utf-16le");
  std::string charset = content_type ? text::charset_for_label(text::content_type_charset(*content_type)) : "";
  // The meta scan runs only for HTML, and only when the header gave no charset that is known.
  if (charset.empty() && is_html_content_type(content_type)) charset = meta_charset(body);
  return text::decode_charset(body, charset);
}

std::string web_fetch_failure_json(const std::string& url, const std::string& message) {
  return fetch_failure(url, message);
}

std::string web_fetch_success_json(const std::string& url, const std::optional<std::string>& content_type,
                                   std::string_view body, bool truncated) {
  return fetch_record(true, url, decode_page_body(body, content_type), content_type,
                      is_html_content_type(content_type) ? "html" : "text", truncated);
}

// A value with control or non-ASCII bytes is treated as if the header were absent. Callers here
// pass the name in lower case.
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
  // Cuts at a UTF-8 character boundary so that no character is split. The marker is added after
  // the cut, so the result can exceed the limit by the marker's 20 bytes.
  text.resize(text::utf8_floor_boundary(text, kSearchOutputMaxBytes));
  return text + "\n\n[output truncated]";
}

// An error status or a refused head is not a failure here: the response is returned with its head,
// and the caller judges it. A null guard skips the Network Guard step. `access` must outlive the
// call, since the peer hook refers to it.
async::Task<Result<GuardedResponse>> fetch_with_guarded_redirects(const WebClient& client,
                                                                  const PublicWebAccess& access,
                                                                  const CheckedUrl& start,
                                                                  policies::NetworkGuardState* guard,
                                                                  GuardedFetchOptions options) {
  url::Url current = start.url;
  for (int requests = 0;; ++requests) {
    // Counts requests, not redirects, so the first fetch uses up one of them.
    if (requests >= kWebFetchMaxRequests) co_return fail("Too many redirects while fetching the page");
    const auto href = current.href();
    // Run on each hop, the first included, because a redirect may lead to a different host and the
    // pins must belong to the URL about to be requested.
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
      // Recomputed per hop, so all redirects share one deadline. The cast drops fractions: 0.4 ms
      // left becomes 0 and ends the fetch.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*options.deadline -
                                                                        std::chrono::steady_clock::now());
      if (left.count() <= 0) co_return fail("The fetch ran out of time");
      limit = std::min(limit, left);
    }
    request.limits = {limit, limit, std::chrono::milliseconds(0)};
    request.resolve = checked->pins();
    request.allow_peer = [&access](const sockaddr* peer, socklen_t length) {
      return access.peer_allowed(peer, length);
    };

    GuardedResponse response;
    bool have_head = false, redirect = false, stopped = false;
    http::Sink sink;
    sink.on_head = [&](const http::Head& head) {
      response.head = head;
      have_head = true;
      if (head.status >= 300 && head.status <= 399) {
        redirect = true;
        // Records that the stop was chosen here and returns false, which ends the transfer; a
        // redirect's body is not needed.
        return !(stopped = true);
      }
      if (options.accept_body && !options.accept_body(head)) return !(stopped = true);
      return true;
    };
    sink.on_data = [&](std::string_view chunk) {
      // A body that exactly fills the limit is not marked truncated until another chunk arrives.
      if (response.body.size() >= options.max_body_bytes) {
        response.truncated = true;
        return !(stopped = true);
      }
      // At least 1, given the test above. With a limit of 10, 8 bytes held and a chunk of 5, two
      // bytes are appended and the response is marked truncated.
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
    // The hooks refer to locals of this coroutine, which stay alive because the blocking call is
    // awaited before they go out of scope.
    auto outcome = co_await async::run_blocking([&] { return http::stream(request, sink); });
    if (!have_head)
      co_return fail(fmt::format("Failed to fetch {}: {}", href, outcome ? "no answer" : outcome.error().text));
    if (redirect) {
      auto location = clean_header_value(response.head, "location");
      if (!location) co_return fail(fmt::format("Redirect from {} did not include a location", href));
      // Parsed against the current URL, so a relative location such as "/next" stays on the same
      // host.
      auto next = url::parse_url(*location, &current);
      if (!next) co_return fail(fmt::format("Invalid redirect from {}: {}", href, url::url_error_reason(next.error())));
      current = std::move(*next);
      continue;
    }
    // Ending the transfer from a hook can also surface as an error, so only an unrequested one is
    // recorded. The part of the body already received is kept beside it.
    if (!outcome && !stopped) response.read_error = "Failed to read response body: " + outcome.error().text;
    response.url = href;
    co_return response;
  }
}

async::Task<std::string> tool_web_fetch(std::string url, const PublicWebAccess& access,
                                        policies::NetworkGuardState& guard, WebClient client) {
  auto checked = co_await access.check_public_web_url(url);
  if (!checked) co_return fetch_failure(url, checked.error());
  if (auto allowed = co_await ensure_host_allowed_by_network_guard(checked->url, guard); !allowed)
    co_return fetch_failure(checked->url.href(), allowed.error());
  GuardedFetchOptions options;
  // Refusing the head early avoids downloading a body that would be discarded. The same conditions
  // are tested again after the fetch, to turn the refusal into a message.
  options.accept_body = [](const http::Head& head) {
    return head.status >= 200 && head.status <= 299 && is_text_content_type(clean_header_value(head, "content-type"));
  };
  auto fetched = co_await fetch_with_guarded_redirects(client, access, *checked, &guard, options);
  if (!fetched) co_return fetch_failure(url, fetched.error());
  const auto content_type = clean_header_value(fetched->head, "content-type");
  // Status is judged before type, so a 404 carrying an image is reported as HTTP 404 and not as an
  // unsupported type.
  if (fetched->head.status < 200 || fetched->head.status > 299)
    co_return fetch_failure(fetched->url, fmt::format("HTTP {} fetching {}", fetched->head.status, fetched->url),
                            content_type);
  if (!is_text_content_type(content_type))
    co_return fetch_failure(fetched->url, "Unsupported content type: " + content_type.value_or("unknown"),
                            content_type);
  // A body cut short by a read error is reported as a failure, whereas one cut at the size limit
  // is a success with truncated set.
  if (fetched->read_error) co_return fetch_failure(fetched->url, *fetched->read_error, content_type);
  co_return web_fetch_success_json(fetched->url, content_type, fetched->body, fetched->truncated);
}

}  // namespace vf::web
