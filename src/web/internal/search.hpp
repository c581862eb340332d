// The web search tool: the managed search engine on loopback first, the hosted endpoint as a
// fallback when the user gave a key; results whose hosts the Network Guard blocks are hidden and
// counted; the answer is a numbered text plus the search-lens source records.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "containers/detection.hpp"
#include "core/async/async.hpp"
#include "policies/network_guard_state.hpp"
#include "workspace/tool_result.hpp"

namespace vf::web {

// One fresh look at the managed Web Search service.
struct WebSearchReady {
  bool image_present = false;
  bool container_present = false;
  bool running = false;
  bool healthy = false;
};
struct WebSearchFailed {
  std::string message;
};
struct WebSearchRuntimeUnavailable {
  containers::ContainerRuntimeStatus status;
};
using WebSearchInspection = std::variant<WebSearchReady, WebSearchFailed, WebSearchRuntimeUnavailable>;

inline constexpr std::uint16_t kWebSearchPort = 11984;

struct WebSearchSettings {
  std::string managed_url = "http://127.0.0.1:11984/search";
  std::string hosted_url = "https://s.jina.ai/";
  std::chrono::milliseconds request_limit{15000};
  // How the service's state is read; set by whoever owns the service.
  std::function<async::Task<WebSearchInspection>()> inspect;
};

struct WebSearchArgs {
  std::string query;
  std::optional<std::uint32_t> num_results;
  std::optional<std::string> jina_api_key;
  bool search_lens = true;
};

async::Task<workspace::AgentToolResult> web_search(WebSearchArgs args, policies::NetworkGuardState& guard,
                                                   const WebSearchSettings& settings);

struct FilteredResults {
  std::vector<nlohmann::json> kept;
  std::size_t hidden = 0;
};
async::Task<FilteredResults> filter_search_results(const nlohmann::json& response, policies::NetworkGuardState& guard);

// Pure shaping of the kept results into the tool's answer.
workspace::AgentToolResult format_web_search_output(const std::string& query,
                                                    const std::vector<nlohmann::json>& results, std::size_t hidden,
                                                    bool search_lens);

// Texts of at most `n` characters unchanged, longer ones cut to n-3 characters, trailing white
// space removed, then "...".
std::string truncate_text(std::string_view text, std::size_t n);
// A trimmed, non-empty http(s) URL of at most 8192 characters, written in its parsed form.
std::optional<std::string> resolve_page_url(std::string_view text);
// The search lens's kind of a source: article, product, place, video, image or other.
std::optional<std::string> map_source_type(std::string_view text);

}  // namespace vf::web
