/*
 * Holds the download settings and asks the hub's JSON API which commit a repository is at and
 * which files it contains. Both API calls go through get_json, which starts from the limits of
 * transfer_request and turns transport, status and decode errors into texts. Settings are read
 * afresh for each request, so replacing them affects later requests but not one already built.
 */
#include "model_downloads/hub_api.hpp"

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/endpoints.hpp"

namespace vf::model_downloads {
namespace {

// Guards current_settings; readers take a copy, so the lock is not held during a network call.
std::mutex settings_mutex;
DownloadSettings current_settings;

// One GET whose body is JSON; `what` is "Model info" or "Model tree".
Result<nlohmann::json> get_json(const std::string& url, std::string_view what, std::string_view owner,
                                std::string_view repository) {
  auto request = transfer_request(url);
  // JSON replies get an overall limit here, which transfer_request leaves off for long file
  // downloads.
  request.limits.total = std::chrono::minutes(2);
  auto answer = http::perform(request);
  if (!answer) return fail(fmt::format("{} fetch failed: {}", what, answer.error().text));
  if (answer->status < 200 || answer->status > 299)
    return fail(
        fmt::format("{} fetch failed for {}/{}: {}", what, owner, repository, http::status_text(answer->status)));
  try {
    return nlohmann::json::parse(answer->body);
  } catch (const std::exception& e) {
    return fail(fmt::format("{} decode failed: {}", what, e.what()));
  }
}

}  // namespace

DownloadSettings download_settings() {
  std::lock_guard lock(settings_mutex);
  return current_settings;
}

// Trailing slashes are cut because addresses are built as the base followed by "/...".
void set_download_settings(DownloadSettings settings) {
  while (settings.hub_base.ends_with('/')) settings.hub_base.pop_back();
  std::lock_guard lock(settings_mutex);
  current_settings = std::move(settings);
}

std::string hub_base() {
  auto base = download_settings().hub_base;
  if (base.empty()) base = ServiceEndpoints::from_env().model_hub_base;
  return base;
}

std::string hub_host() {
  const auto whole = hub_base();
  std::string_view base = whole;
  // Scheme and path are cut but the port stays, so a base with host localhost, port 8080 and path
  // /x gives "localhost:8080". Without a path, find returns npos and substr takes the whole rest.
  if (const auto at = base.find("://"); at != std::string_view::npos) base.remove_prefix(at + 3);
  return std::string(base.substr(0, base.find('/')));
}

http::Request transfer_request(std::string url) {
  const auto settings = download_settings();
  http::Request request;
  request.url = std::move(url);
  request.limits.connect = settings.connect;
  request.limits.total = std::chrono::milliseconds(0);
  request.limits.idle = settings.idle;
  return request;
}

Result<HubRevision> resolve_hub_revision(std::string_view owner, std::string_view repository) {
  const auto base = hub_base();
  auto info = get_json(fmt::format("{}/api/models/{}/{}", base, owner, repository), "Model info", owner, repository);
  if (!info) return fail(info.error());
  const auto sha = info->is_object() ? info->find("sha") : info->end();
  // The commit names a folder and goes into addresses: only one plain folder name is taken.
  if (!info->is_object() || sha == info->end() || !sha->is_string() || sha->get<std::string>().empty() ||
      !validate_hub_segment(sha->get<std::string>(), "commit") ||
      sha->get<std::string>().find_first_of(" \t\r\n?#%") != std::string::npos)
    return fail(fmt::format("Unable to resolve commit hash for {}/{}", owner, repository));
  HubRevision out{sha->get<std::string>(), {}};
  // Listing by commit instead of by branch ties the files to the returned hash; recursive=1
  // includes files in subfolders.
  auto tree = get_json(fmt::format("{}/api/models/{}/{}/tree/{}?recursive=1", base, owner, repository, out.commit),
                       "Model tree", owner, repository);
  if (!tree) return fail(tree.error());
  if (!tree->is_array()) return fail("Unexpected tree response");
  for (const auto& element : *tree) {
    if (!element.is_object()) continue;
    const auto type = element.find("type");
    // A type that is not a string compares unequal and is skipped, so a malformed element costs
    // that entry and not the whole listing.
    if (type == element.end() || *type != "file") continue;
    if (auto entry = decode_hub_tree_entry(element)) out.files.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace vf::model_downloads
