/*
 * Answers a search query and turns the engine's JSON into text and source records. web_search
 * drives the flow: it asks managed_attempt, turns to hosted_attempt only if that gave no response
 * and a key is present, then passes whichever response it got through filter_search_results and
 * format_web_search_output. Expected failures travel as text inside an Attempt rather than as
 * exceptions, so that the messages of both attempts can be joined into one tool failure.
 */
#include "web/internal/search.hpp"

#include <fmt/format.h>

#include "core/async/runtime.hpp"
#include "core/http/client.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/url/url.hpp"
#include "policies/network_guard.hpp"
#include "web/internal/fetch.hpp"
#include "web/internal/preview.hpp"

namespace vf::web {
namespace {

using nlohmann::json;

// Accepts any JSON value, so list entries that are not objects simply yield null. The pointer
// refers into `value` and is valid only while that lives unchanged.
const std::string* string_member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

std::string hidden_note(std::size_t hidden) {
  return fmt::format("\n\n[Network Guard hid {} result{} from blocked domains.]", hidden, hidden == 1 ? "" : "s");
}

// Less strict up front than publication_time in preview.cpp: only the separator at index 10 is
// checked here and the rest is left to the parser. A bare "2024-05-01" has 10 characters and is
// refused.
std::optional<std::string> published_at(std::string_view raw) {
  auto t = text::trim(raw);
  if (t.empty() || text::utf8_char_count(t) > 80) return std::nullopt;
  // A date and a time are both required.
  if (t.size() < 11 || (t[10] != 'T' && t[10] != 't' && t[10] != ' ')) return std::nullopt;
  std::string normal(t);
  normal[10] = 'T';
  auto parsed = time::parse_rfc3339(normal);
  if (!parsed) return std::nullopt;
  return time::rfc3339_auto_offset(*parsed);
}

// Makes one source record, or nothing when the URL is missing, empty or longer than 8192
// characters. Optional fields that are absent or fail their check are left out rather than set to
// null.
std::optional<json> build_search_source(const json& raw, std::size_t position, bool lens) {
  const auto* url_text = string_member(raw, "url");
  if (!url_text || url_text->empty() || text::utf8_char_count(*url_text) > 8192) return std::nullopt;
  json source = json::object();
  const auto* title = string_member(raw, "title");
  source["title"] = truncate_text(title ? *title : "Untitled", 500);
  source["url"] = *url_text;
  const auto* snippet = string_member(raw, "description");
  if (!snippet) snippet = string_member(raw, "content");
  source["snippet"] = truncate_text(snippet ? *snippet : "", 4000);
  if (auto parsed = url::parse_url(*url_text); parsed && parsed->host) {
    auto host = parsed->host_text();
    if (host.starts_with("www.")) host.erase(0, 4);
    if (!host.empty()) source["domain"] = truncate_text(host, 255);
  }
  // `position` is the index in the kept results, so the rank equals the number printed in the
  // text, even when an earlier result gave no record.
  source["rank"] = position + 1;
  if (lens) {
    if (const auto* image = string_member(raw, "imageUrl"))
      if (auto resolved = resolve_page_url(*image)) source["imageUrl"] = *resolved;
    if (const auto* alt = string_member(raw, "imageAlt"); alt && !text::trim(*alt).empty())
      source["imageAlt"] = truncate_text(text::trim(*alt), 500);
    if (const auto* published = string_member(raw, "publishedAt"))
      if (auto when = published_at(*published)) source["publishedAt"] = *when;
    if (const auto* kind = string_member(raw, "sourceType"))
      if (auto mapped = map_source_type(*kind)) source["sourceType"] = *mapped;
  }
  return source;
}

// A set `response` means success; otherwise `error` holds a message that web_search puts in its
// failure text.
struct Attempt {
  std::optional<json> response;
  std::string error;
};

async::Task<Attempt> managed_attempt(const WebSearchArgs& args, std::uint32_t n, const WebSearchSettings& settings) {
  // This initial value stands when no `inspect` function was set, and then ends the attempt with
  // its message.
  WebSearchInspection inspection = WebSearchFailed{"Web Search status is not available."};
  if (settings.inspect) inspection = co_await settings.inspect();
  if (auto* failed = std::get_if<WebSearchFailed>(&inspection)) co_return Attempt{std::nullopt, failed->message};
  if (auto* missing = std::get_if<WebSearchRuntimeUnavailable>(&inspection))
    co_return Attempt{std::nullopt, containers::runtime_unavailable_message(missing->status, "Web Search")};
  // The other two alternatives have returned above, so this get finds the type it asks for.
  const auto& ready = std::get<WebSearchReady>(inspection);
  // The flags are tested from least to most ready, so the message names the first missing step. An
  // image without a container passes this test and is reported as stopped by the next one.
  if (!ready.image_present && !ready.container_present)
    co_return Attempt{std::nullopt, "Web Search is not set up yet. Install it in Settings > Managed Services."};
  if (!ready.running)
    co_return Attempt{std::nullopt, "Web Search is installed but stopped. Start it in Settings > Managed Services."};
  if (!ready.healthy) co_return Attempt{std::nullopt, "Web Search is running but did not pass its health check."};

  http::Request request;
  // Encoding keeps characters such as "&" in the query from starting a new parameter.
  request.url = fmt::format("{}?q={}&format=json&language=all", settings.managed_url, url::form_urlencode(args.query));
  request.limits = {settings.request_limit, settings.request_limit, std::chrono::milliseconds(0)};
  request.max_body_bytes = 16u << 20;
  // The lambda borrows `request`, which stays alive in the coroutine frame until the await
  // finishes.
  auto answer = co_await async::run_blocking([&] { return http::perform(request); });
  if (!answer) co_return Attempt{std::nullopt, "Web Search request failed: " + answer.error().text};
  if (answer->status != 200)
    co_return Attempt{std::nullopt, fmt::format("Web Search error: HTTP {} \u2014 {}", answer->status,
                                                text::trim(text::utf8_lossy(answer->body)))};
  json value;
  try {
    value = json::parse(answer->body);
  } catch (const json::exception& e) {
    co_return Attempt{std::nullopt, std::string("Web Search response parse failed: ") + e.what()};
  }
  // The request carries no result count, so the list is cut here: with n = 5 and 30 results,
  // indexes 5 to 29 are erased. This happens before the guard's filter, so hidden results can
  // leave fewer than n. Other JSON shapes pass through unchanged.
  if (value.is_object() && value.contains("results") && value["results"].is_array() && value["results"].size() > n)
    value["results"].erase(value["results"].begin() + n, value["results"].end());
  co_return Attempt{std::move(value), {}};
}

async::Task<Attempt> hosted_attempt(const WebSearchArgs& args, std::uint32_t n, const std::string& key,
                                    policies::NetworkGuardState& guard, const WebSearchSettings& settings) {
  auto endpoint = url::parse_url(settings.hosted_url);
  if (!endpoint) co_return Attempt{std::nullopt, "Search request failed: " + endpoint.error()};
  // The guard must be asked before the request is built and sent; a returned match means the host
  // is blocked.
  if (auto blocked = co_await guard.check_host_allowed(endpoint->host_text()))
    co_return Attempt{std::nullopt, "Network Guard blocked web search before it started. " +
                                        policies::describe_network_guard_match(*blocked)};
  http::Request request;
  request.method = "POST";
  request.url = settings.hosted_url;
  request.headers = {"Accept: application/json", "Content-Type: application/json",
                     fmt::format("User-Agent: {}", kWebUserAgent)};
  // The key is kept apart from the ordinary headers. Error text and error bodies below are
  // redacted with the same key, because they end up in the tool's answer.
  request.secret_headers = {"Authorization: Bearer " + key};
  request.body = json{{"q", args.query}, {"num", n}}.dump();
  request.limits = {settings.request_limit, settings.request_limit, std::chrono::milliseconds(0)};
  request.max_body_bytes = 16u << 20;
  auto answer = co_await async::run_blocking([&] { return http::perform(request); });
  if (!answer) co_return Attempt{std::nullopt, "Search request failed: " + http::redact(answer.error().text, key)};
  if (answer->status < 200 || answer->status > 299)
    co_return Attempt{std::nullopt, fmt::format("Search error: HTTP {} - {}", answer->status,
                                                http::redact(text::utf8_lossy(answer->body), key))};
  try {
    co_return Attempt{json::parse(answer->body), {}};
  } catch (const json::exception& e) {
    co_return Attempt{std::nullopt, std::string("Search response parse failed: ") + e.what()};
  }
}

}  // namespace

std::string truncate_text(std::string_view text, std::size_t n) {
  if (text::utf8_char_count(text) <= n) return std::string(text);
  // Counts characters, not bytes. "hello worlds" with n = 9 keeps the 6-character prefix "hello ",
  // loses the trailing space and becomes "hello...". The test on n stops the unsigned subtraction
  // from wrapping; below 3 the prefix is empty.
  auto cut = text::trim_end(text::utf8_char_prefix(text, n >= 3 ? n - 3 : 0));
  return std::string(cut) + "...";
}

// With no base, a relative reference is refused.
std::optional<std::string> resolve_page_url(std::string_view text) { return resolve_page_url_from(text, nullptr); }

// Serves both og:type values from pages and sourceType values from results. Video and image match
// by prefix, so "video.movie" maps to "video"; an unknown kind gives nothing, which differs from
// "other".
std::optional<std::string> map_source_type(std::string_view text) {
  const auto t = text::ascii_lower(text::trim(text));
  if (t == "article" || t == "profile" || t == "book") return "article";
  if (t == "product") return "product";
  if (t == "place" || t == "business.business") return "place";
  if (t.starts_with("video")) return "video";
  if (t.starts_with("image")) return "image";
  if (t == "website" || t == "webpage") return "other";
  return std::nullopt;
}

workspace::AgentToolResult format_web_search_output(const std::string& query, const std::vector<json>& results,
                                                    std::size_t hidden, bool search_lens) {
  std::string output;
  if (results.empty()) {
    output = "No results found for: " + query;
    if (hidden > 0) output += hidden_note(hidden);
  } else {
    for (std::size_t i = 0; i < results.size(); ++i) {
      const auto& r = results[i];
      const auto* title = string_member(r, "title");
      const auto* url_text = string_member(r, "url");
      const auto* snippet = string_member(r, "description");
      // "content" is used only when there is no string "description", the same choice as in
      // build_search_source, so text and records show the same snippet.
      if (!snippet) snippet = string_member(r, "content");
      if (i) output += "\n\n";
      output += fmt::format("{}. **{}**\n   {}\n   {}", i + 1, title ? *title : "Untitled", url_text ? *url_text : "",
                            snippet ? *snippet : "");
    }
    if (hidden > 0) output += hidden_note(hidden);
    output = truncate_search_output(std::move(output));
  }
  json sources = json::array();
  // The limit counts records made, not results looked at, so a result without a usable URL does
  // not use up one of the 20 places.
  for (std::size_t i = 0; i < results.size() && sources.size() < 20; ++i)
    if (auto source = build_search_source(results[i], i, search_lens)) sources.push_back(std::move(*source));
  json metadata = {
      {"webSources",
       {{"kind", "search"}, {"query", truncate_text(query, 1000)}, {"hiddenCount", hidden}, {"sources", sources}}}};
  return workspace::tool_success(std::move(output), std::move(metadata));
}

async::Task<FilteredResults> filter_search_results(const json& response, policies::NetworkGuardState& guard) {
  FilteredResults out;
  const json* list = nullptr;
  if (response.is_object()) {
    // "data" wins over "results". If it is present but not an array, the answer is empty and
    // "results" is not tried.
    if (auto it = response.find("data"); it != response.end()) list = &*it;
    else if (auto it2 = response.find("results"); it2 != response.end()) list = &*it2;
  }
  if (!list || !list->is_array()) co_return out;
  // The policy is fetched once and held through the loop, so one answer is judged by one policy.
  auto policy = co_await guard.policy();
  for (const auto& result : *list) {
    if (const auto* u = string_member(result, "url")) {
      if (auto parsed = url::parse_url(*u); parsed && parsed->host) {
        // Hosts are judged in their normal form; a host without one is matched leniently and
        // refused under Approved Only (the guard's own rule for such hosts).
        if (policies::check_host(*policy, parsed->host_text())) {
          ++out.hidden;
          continue;
        }
      }
    }
    out.kept.push_back(result);
  }
  co_return out;
}

// `args` is owned by the coroutine, but `guard` and `settings` are references and must outlive the
// task.
async::Task<workspace::AgentToolResult> web_search(WebSearchArgs args, policies::NetworkGuardState& guard,
                                                   const WebSearchSettings& settings) {
  // A missing count becomes 5, 0 becomes 1 and 50 becomes 10.
  const std::uint32_t n = std::clamp<std::uint32_t>(args.num_results.value_or(5), 1, 10);
  auto managed = co_await managed_attempt(args, n, settings);
  std::optional<json> response = std::move(managed.response);
  // Any managed failure leads here, including a bad status or unparsable JSON. A valid response
  // with no results does not, and is reported as such.
  if (!response) {
    // Trimming makes a key of white space count as no key.
    const auto key = args.jina_api_key ? std::string(text::trim(*args.jina_api_key)) : std::string();
    if (key.empty())
      co_return workspace::tool_failure(truncate_search_output(
          managed.error +
          "\n\nAdd Web Search in Settings > Managed Services, or add a Web Search key in Settings > Tools."));
    auto hosted = co_await hosted_attempt(args, n, key, guard, settings);
    if (!hosted.response)
      co_return workspace::tool_failure(truncate_search_output(fmt::format(
          "Managed Web Search unavailable: {}\n\nWeb Search key fallback failed: {}", managed.error, hosted.error)));
    response = std::move(hosted.response);
  }
  // Both engines' answers pass through the guard here, before any text is made.
  auto filtered = co_await filter_search_results(*response, guard);
  co_return format_web_search_output(args.query, filtered.kept, filtered.hidden, args.search_lens);
}

}  // namespace vf::web
