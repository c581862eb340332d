// Model download settings and the hub's public model API: which commit a repository's main branch
// names and which files that commit holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/client.hpp"
#include "core/result.hpp"
#include "model_downloads/internal/huggingface.hpp"

namespace vf::model_downloads {

struct DownloadSettings {
  std::string hub_base;  // web base of the model hub, no trailing "/"; empty: the service endpoint
  std::chrono::milliseconds connect{30000};
  // Longest wait with no byte arriving before a transfer (or a streamed reply) ends with
  // "Stream error: …"; the part file is kept for the next run.
  std::chrono::milliseconds idle{60000};
};

// The settings in force (a copy; safe from any thread) and their replacement (tests).
DownloadSettings download_settings();
void set_download_settings(DownloadSettings settings);

// The hub's web base in force ("https://huggingface.co" unless set) and its host ("host[:port]").
std::string hub_base();
std::string hub_host();

// A request with the transfer limits of the settings: connect limit, idle limit, no overall limit.
http::Request transfer_request(std::string url);

struct HubRevision {
  std::string commit;
  std::vector<HubTreeEntry> files;  // "file" elements of the tree in the hub's order
};

// GET {base}/api/models/{o}/{r} for `sha`, then GET {base}/api/models/{o}/{r}/tree/{sha}?recursive=1.
// Failure texts: "Model info fetch failed: …", "Model info fetch failed for o/r: 401 Unauthorized",
// "Model info decode failed: …", "Unable to resolve commit hash for o/r" (also for a `sha` that is
// not one plain folder name), the same three for
// "Model tree", and "Unexpected tree response". Blocking: call on the blocking pool.
Result<HubRevision> resolve_hub_revision(std::string_view owner, std::string_view repository);

}  // namespace vf::model_downloads
