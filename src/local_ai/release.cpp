/*
 * Chooses a llama.cpp release from GitHub's release list and the archive in it that fits the
 * configured name. The fetch runs the request on a blocking thread and hands the body to
 * choose_llamacpp_release; select_llamacpp_release_asset then works on the chosen release without
 * further requests. Its result carries the download URL, the archive kind and, where published,
 * the digest.
 */
#include "local_ai/internal/release.hpp"

#include <fmt/core.h>

#include "core/http/client.hpp"

namespace vf::local_ai {

RuntimeArchiveKind archive_kind_of(std::string_view name) {
  if (name.ends_with(".tar.gz") || name.ends_with(".tgz")) return RuntimeArchiveKind::TarGz;
  if (name.ends_with(".tar.zst")) return RuntimeArchiveKind::TarZst;
  // Any other suffix is taken for a zip, an unknown one included.
  return RuntimeArchiveKind::Zip;
}

Result<GitHubRelease> choose_llamacpp_release(std::string_view body) {
  auto releases = json::from_text<std::vector<GitHubRelease>>(body);
  if (!releases) return failf("Failed to read Local AI release information: {}", releases.error());
  // The first acceptable entry wins, so the order of the server's list decides. An empty list ends
  // in the error below.
  for (auto& r : *releases)
    if (!r.draft && !r.prerelease && r.tag_name.starts_with('b')) return std::move(r);
  return fail("Could not find a compatible Local AI release.");
}

async::Task<Result<GitHubRelease>> fetch_llamacpp_release(LocalAiInstallSettings settings) {
  http::Request req;
  req.url = settings.release_api_base + "/repos/ggml-org/llama.cpp/releases?per_page=20";
  if (!settings.user_agent.empty()) req.headers.push_back("User-Agent: " + settings.user_agent);
  req.limits.connect = settings.connect_limit;
  req.limits.total = std::chrono::milliseconds(0);
  req.limits.idle = settings.idle_limit;
  req.max_redirects = 10;
  auto call = [req = std::move(req)] { return http::perform(req); };
  auto answer = co_await async::run_blocking(std::move(call));
  if (!answer) {
    if (answer.error().response_started)
      co_return failf("Failed to read Local AI release information: {}", answer.error().text);
    co_return failf("Failed to check for Local AI updates: {}", answer.error().text);
  }
  if (answer->status < 200 || answer->status > 299)
    co_return failf("Failed to check for Local AI updates: {}", http::status_text(answer->status));
  co_return choose_llamacpp_release(answer->body);
}

Result<LlamaCppReleaseArchive> select_llamacpp_release_asset(const GitHubRelease& release,
                                                             const LocalAiInstallSettings& settings) {
  // Checked again because this function accepts any release; it also ensures that substr has a
  // leading character to drop.
  if (!release.tag_name.starts_with('b')) return fail("Local AI release tag has an unexpected format.");
  const auto build = release.tag_name.substr(1);
  // The explicit length 3 keeps the NUL in the set, as a plain literal would end before it.
  // Without separators or dot names, the build stays a single path component.
  if (build.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos || build == "." || build == "..")
    return fail("Local AI release tag has an unexpected format.");
  std::string name = settings.llamacpp_asset_pattern;
  // Tag "b1234" turns "llama-{build}.zip" into "llama-1234.zip". The search resumes behind the
  // inserted text; otherwise a build that itself contained "{build}" would be replaced forever.
  for (auto at = name.find("{build}"); at != std::string::npos; at = name.find("{build}", at + build.size()))
    name.replace(at, 7, build);
  for (const auto& asset : release.assets)
    if (asset.name == name) {
      LlamaCppReleaseArchive out{asset.browser_download_url, name, archive_kind_of(name), {}};
      // The prefix is 7 characters long. A digest of another algorithm, or none, leaves sha256
      // empty.
      if (asset.digest && asset.digest->starts_with("sha256:")) out.sha256 = asset.digest->substr(7);
      return out;
    }
  return fail("Could not find a compatible Local AI release archive for this machine.");
}

}  // namespace vf::local_ai
