// The repository road shared by the GitHub installers (MCP servers and skills): reading a
// repository reference, naming the install folder, downloading the default branch's zip archive
// through the REST API, unpacking it and copying folders out of it.
//
// Everything here blocks (network, files): run it on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/client.hpp"
#include "core/result.hpp"
#include "installs/internal/settings.hpp"

namespace vf::installs {

struct GithubRepoRef {
  std::string owner;
  std::string repo;
  bool operator==(const GithubRepoRef&) const = default;
};

// "owner/repo" (blanks and trailing ".git"s removed), "https://{web_host}/owner/repo/..." or
// "git@{web_host}:owner/repo"; nothing when no owner and repository can be read.
std::optional<GithubRepoRef> parse_github_repo(std::string_view reference, std::string_view web_host);
// "Invalid repo value. Use owner/repo or https://{web_host}/owner/repo".
std::string invalid_repo_message(std::string_view web_host);

// Lower-case ASCII letters, digits, "-" and "_"; every run of other characters becomes one "-";
// leading and trailing "-" removed. May be empty.
std::string slugify_install_name(std::string_view name);

// "{api_base}/repos/{owner}/{repo}/zipball", normalised by the URL parser when it parses.
std::string repository_archive_url(std::string_view api_base, std::string_view owner, std::string_view repo);

// Unpacks a repository zip into `destination` with the one extractor: unsafe names (a root, a
// drive, ".." climbing out) are skipped, links are written as plain files, nothing is written
// through a link; entry count and size are capped.
Status extract_repository_archive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                                  const InstallSettings& settings = {});

// The only top-level folder of `folder` ("__MACOSX" and ".DS_Store" aside), else `folder`.
Result<std::filesystem::path> find_repository_root(const std::filesystem::path& folder);

// The request template of the installer client: user agent, redirects, time limit and size cap.
http::Request build_installer_client(const InstallSettings& settings);

// GET `url` with `client` (a trimmed non-blank token goes as "Authorization: Bearer ..." to the
// first origin only, never across a redirect), streamed into a temporary "{label}-{uuid}.zip",
// unpacked into `work` and its root found. The archive file is removed whatever happens; `work`
// stays for the caller.
Result<std::filesystem::path> download_repository_archive(const http::Request& client, const std::string& url,
                                                          const std::filesystem::path& work,
                                                          const std::optional<std::string>& token,
                                                          std::string_view label, const InstallSettings& settings = {});

// Clears `work`, downloads the repository's default branch into it and answers its root; logs
// start, success and failure (never the token).
Result<std::filesystem::path> fetch_github_repository(const GithubRepoRef& repo, const std::filesystem::path& work,
                                                      const std::optional<std::string>& token,
                                                      const InstallSettings& settings);

// Copies `source` (a folder, or a single file) into `destination`, skipping every path with a
// ".git" component. Links are never followed nor copied (an unpacked archive holds none: zip links
// come out as plain files), so nothing outside the tree can be pulled in; everything is written
// beneath `destination` (created when missing) without passing through a link there.
Status copy_repository_folder(const std::filesystem::path& source, const std::filesystem::path& destination);

// Path helpers shared by the installers.
// True when `path` is `root` or lies below it, compared component by component.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& root);
// Removes the path with everything in it, ignoring failures.
void remove_all_quietly(const std::filesystem::path& path);
// Whether the path's metadata can be read, links followed.
bool path_exists(const std::filesystem::path& path);

}  // namespace vf::installs
