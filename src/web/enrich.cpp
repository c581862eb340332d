/*
 * Fills in missing preview fields on the first few search sources by fetching their pages
 * concurrently. enrich_search_lens_sources starts one detached task per source; each runs
 * fetch_page_preview, which stops reading a page at the end of its head, and stores the outcome in
 * a Gather shared with the waiter. The waiter resumes when the last task signals or the deadline
 * passes, then merges what has arrived while holding the Gather's mutex.
 */
#include "web/internal/enrich.hpp"

#include <mutex>

#include "core/async/runtime.hpp"
#include "core/async/sync.hpp"
#include "core/text.hpp"
#include "web/internal/fetch.hpp"

namespace vf::web {
namespace {

// A value already present wins unless it is not a string or is blank: an imageAlt of "  " is
// replaced, one of "cat" stays. An absent preview value changes nothing.
void set_missing_text_field(nlohmann::json& object, const char* name, const std::optional<std::string>& value) {
  if (!value) return;
  if (auto it = object.find(name); it != object.end() && it->is_string() && !text::trim(it->get<std::string>()).empty())
    return;
  object[name] = *value;
}

// Held by shared_ptr because a task may finish after the waiter has returned. The mutex guards
// results and remaining; slot i belongs to source i.
struct Gather {
  std::mutex mutex;
  std::vector<std::optional<PagePreview>> results;
  std::size_t remaining = 0;
  async::Signal done;
};

// Holds access and guard by reference, so the caller must keep both alive until the task ends. An
// unusable URL, a refused address or a failed fetch gives nullopt.
async::Task<std::optional<PagePreview>> fetch_page_preview(nlohmann::json source, const PublicWebAccess& access,
                                                           policies::NetworkGuardState& guard,
                                                           std::chrono::steady_clock::time_point deadline) {
  std::string text;
  if (source.is_object())
    if (auto it = source.find("url"); it != source.end() && it->is_string()) text = it->get<std::string>();
  auto base = url::parse_url(text);
  if (!base) co_return std::nullopt;
  auto checked = co_await access.check_public_web_url(text);
  if (!checked) co_return std::nullopt;
  GuardedFetchOptions options;
  options.max_body_bytes = kPreviewMaxBodyBytes;
  options.deadline = deadline;
  options.accept_body = [](const http::Head& head) { return head.status >= 200 && head.status <= 299; };
  options.enough = [](std::string& body) { return find_head_end(body); };
  auto fetched = co_await fetch_with_guarded_redirects(WebClient{}, access, *checked, &guard, options);
  // A status that accept_body refuses still comes back as a response with an empty body, so the
  // status has to be tested again here.
  if (!fetched || fetched->head.status < 200 || fetched->head.status > 299 || fetched->read_error)
    co_return std::nullopt;
  find_head_end(fetched->body);
  co_return extract_page_preview(text::utf8_lossy(fetched->body), &*base);
}

}  // namespace

bool find_head_end(std::string& buffer) {
  static constexpr std::string_view kEnd = "</head>";
  // The scan restarts at the front on each call, so a tag split between two chunks is found once
  // its second half is appended.
  for (std::size_t i = 0; i + kEnd.size() <= buffer.size(); ++i) {
    if (buffer[i] != '<') continue;
    if (text::ascii_lower(std::string_view(buffer).substr(i, kEnd.size())) == kEnd) {
      // The tag itself is kept: "<head></head><body>" shrinks from 19 bytes to 13.
      buffer.resize(i + kEnd.size());
      return true;
    }
  }
  if (buffer.size() >= kPreviewMaxBodyBytes) {
    buffer.resize(kPreviewMaxBodyBytes);
    return true;
  }
  return false;
}

void apply_page_preview(nlohmann::json& source, const PagePreview& preview) {
  if (!source.is_object()) return;
  set_missing_text_field(source, "imageUrl", preview.image_url);
  set_missing_text_field(source, "imageAlt", preview.image_alt);
  set_missing_text_field(source, "publishedAt", preview.published_at);
  set_missing_text_field(source, "sourceType", preview.source_type);
}

async::Task<nlohmann::json> enrich_search_lens_sources(nlohmann::json sources,
                                                       std::shared_ptr<const PublicWebAccess> access,
                                                       std::shared_ptr<policies::NetworkGuardState> guard,
                                                       std::chrono::milliseconds budget) {
  if (!sources.is_array() || sources.empty()) co_return sources;
  const auto count = std::min(kSearchLensMaxSources, sources.size());
  const auto deadline = std::chrono::steady_clock::now() + budget;
  auto gather = std::make_shared<Gather>();
  gather->results.resize(count);
  gather->remaining = count;
  for (std::size_t i = 0; i < count; ++i) {
    // The shared state is passed as parameters, not captured: a coroutine keeps its parameters,
    // while the lambda object and its captures would be gone after this statement.
    async::spawn_detached(
        [](std::shared_ptr<Gather> gather, std::size_t i, nlohmann::json source,
           std::shared_ptr<const PublicWebAccess> access, std::shared_ptr<policies::NetworkGuardState> guard,
           std::chrono::steady_clock::time_point deadline) -> async::Task<void> {
          auto preview = co_await fetch_page_preview(std::move(source), *access, *guard, deadline);
          std::lock_guard lock(gather->mutex);
          if (std::chrono::steady_clock::now() <= deadline) gather->results[i] = std::move(preview);
          // Counted down even when the result came late or empty, otherwise the waiter would sit
          // out the whole budget.
          if (--gather->remaining == 0) gather->done.notify();
        }(gather, i, sources[i], access, guard, deadline),
        "search-lens-preview");
  }
  const auto left = deadline - std::chrono::steady_clock::now();
  // at the deadline the results gathered so far are used
  (void)co_await gather->done.wait_for(
      left > std::chrono::steady_clock::duration::zero() ? left : std::chrono::steady_clock::duration::zero());
  std::lock_guard lock(gather->mutex);
  for (std::size_t i = 0; i < count; ++i)
    if (gather->results[i]) apply_page_preview(sources[i], *gather->results[i]);
  // Fetches still running are over by the deadline and their results are dropped.
  gather->results.assign(count, std::nullopt);
  co_return sources;
}

}  // namespace vf::web
