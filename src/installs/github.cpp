#include "installs/github.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "core/archive/extract.hpp"
#include "core/fs.hpp"
#include "core/fs_beneath.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/url/url.hpp"
#include "skills/names.hpp"

namespace vf::installs {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kArchiveTarget = "rovodo_zozuv_oro::commands::github_archive";
constexpr std::string_view kSupportTarget = "rovodo_zozuv_oro::commands::github_install_support";

std::vector<std::string> split_nonempty(std::string_view text, bool trim_pieces) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    if (trim_pieces) piece = text::trim(piece);
    if (!piece.empty()) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

std::optional<GithubRepoRef> from_pieces(const std::vector<std::string>& pieces) {
  if (pieces.size() < 2) return std::nullopt;
  return GithubRepoRef{pieces[0], pieces[1]};
}

std::string status_error_text(const http::Error& e) {
  if (e.kind != http::ErrorKind::Status) return e.text;
  const char* kind = e.status >= 500 ? "server" : "client";
  return fmt::format("HTTP status {} error ({})", kind, http::status_text(e.status));
}

}  // namespace

bool path_starts_with(const stdfs::path& path, const stdfs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

void remove_all_quietly(const stdfs::path& path) {
  std::error_code ec;
  stdfs::remove_all(path, ec);
}

bool path_exists(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::exists(stdfs::status(path, ec));
}

std::optional<GithubRepoRef> parse_github_repo(std::string_view reference, std::string_view web_host) {
  std::string_view text = text::trim(reference);
  while (text.ends_with(".git")) text.remove_suffix(4);
  if (text.empty()) return std::nullopt;
  std::string ssh_prefix = "git@" + std::string(web_host) + ":";
  if (text.starts_with(ssh_prefix)) return from_pieces(split_nonempty(text.substr(ssh_prefix.size()), false));
  if (text.starts_with("https://") || text.starts_with("http://")) {
    auto url = url::parse_url(text);
    if (!url || !url->host) return std::nullopt;
    if (url->host_text() != text::ascii_lower(web_host)) return std::nullopt;
    if (url->opaque_path) return std::nullopt;
    return from_pieces(split_nonempty(url->pathname(), true));
  }
  return from_pieces(split_nonempty(text, false));
}

std::string invalid_repo_message(std::string_view web_host) {
  return fmt::format("Invalid repo value. Use owner/repo or https://{}/owner/repo", web_host);
}

std::string slugify_install_name(std::string_view name) { return text::ascii_slug(name, "-_"); }

std::string repository_archive_url(std::string_view api_base, std::string_view owner, std::string_view repo) {
  std::string raw = fmt::format("{}/repos/{}/{}/zipball", api_base, owner, repo);
  auto parsed = url::parse_url(raw);
  if (!parsed) {
    VF_LOG_WARN(kArchiveTarget, "failed to build github archive url: {}", parsed.error());
    return raw;
  }
  return parsed->href();
}

Status extract_repository_archive(const stdfs::path& archive, const stdfs::path& destination,
                                  const InstallSettings& settings) {
  archive::Policy policy;
  policy.unsafe_path = archive::OnEntry::Skip;
  policy.links = archive::OnEntry::Accept;  // zip links come out as plain files
  policy.special = archive::OnEntry::Skip;
  policy.keep_executable_bit = false;
  policy.max_entries = settings.max_archive_entries;
  policy.max_total_bytes = settings.max_unpacked_bytes;
  auto done = archive::extract_archive(archive, destination, archive::ArchiveKind::Zip, policy);
  if (done) return {};
  const auto& e = done.error();
  using F = archive::Failure;
  switch (e.failure) {
    case F::Open: return fail("Failed to open repository archive: " + e.cause);
    case F::Decode:
    case F::ReadArchive: return fail("Failed to read repository archive: " + e.cause);
    case F::ReadEntry: return fail("Failed to read archive entry: " + e.cause);
    case F::CreateDir: return fail("Failed to create extracted directory: " + e.cause);
    case F::CreateParent: return fail("Failed to create extracted parent directory: " + e.cause);
    case F::Write: return fail("Failed to write archive entry: " + e.cause);
    default: return fail("Failed to extract archive entry: " + e.cause);
  }
}

Result<stdfs::path> find_repository_root(const stdfs::path& folder) {
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return fail("Failed to inspect downloaded repository: " + fs::os_error_text(ec));
  std::vector<stdfs::path> kept;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("Failed to inspect downloaded repository: " + fs::os_error_text(ec));
    std::string name = fs::path_to_string_lossy(it->path().filename());
    if (name == "__MACOSX" || name == ".DS_Store") continue;
    kept.push_back(it->path());
  }
  if (ec) return fail("Failed to inspect downloaded repository: " + fs::os_error_text(ec));
  if (kept.size() == 1 && stdfs::is_directory(kept[0], ec)) return kept[0];
  return folder;
}

http::Request build_installer_client(const InstallSettings& settings) {
  http::Request r;
  r.method = "GET";
  r.headers = {"User-Agent: " + settings.user_agent};
  r.max_redirects = settings.max_redirects;
  r.limits.total = settings.request_timeout;
  r.max_body_bytes = settings.max_archive_bytes;
  return r;
}

Result<stdfs::path> download_repository_archive(const http::Request& client, const std::string& url,
                                                const stdfs::path& work, const std::optional<std::string>& token,
                                                std::string_view label, const InstallSettings& settings) {
  if (auto made = fs::create_dirs(work, 0755); !made) return fail("Failed to prepare download folder: " + made.error());
  stdfs::path archive = skills::unique_name_with_uuid(label, "zip");
  http::Request request = client;
  request.url = url;
  if (token) {
    std::string_view t = text::trim(*token);
    // Credentials go to the API host only: the client drops secret headers on a redirect to
    // another origin (the archive host).
    if (!t.empty()) request.secret_headers.push_back("Authorization: Bearer " + std::string(t));
  }
  http::DownloadOptions options;
  options.destination = archive;
  auto got = http::download_to_file(request, options);
  if (!got) {
    remove_all_quietly(archive);
    const auto& e = got.error();
    if (e.kind == http::ErrorKind::FileCreate || e.kind == http::ErrorKind::FileWrite)
      return fail("Failed to save repository archive: " + e.text);
    if (e.response_started && e.kind != http::ErrorKind::Status)
      return fail("Failed to read repository archive: " + e.text);
    return fail("Failed to download repository archive: " + status_error_text(e));
  }
  Result<stdfs::path> root = extract_repository_archive(archive, work, settings).and_then([&] {
    return find_repository_root(work);
  });
  remove_all_quietly(archive);
  return root;
}

Result<stdfs::path> fetch_github_repository(const GithubRepoRef& repo, const stdfs::path& work,
                                            const std::optional<std::string>& token, const InstallSettings& settings) {
  std::error_code ec;
  if (stdfs::is_directory(work, ec)) remove_all_quietly(work);
  VF_LOG_INFO(kSupportTarget, "[github-install] downloading archive for {}/{}", repo.owner, repo.repo);
  http::Request client = build_installer_client(settings);
  std::string url = repository_archive_url(settings.api_base, repo.owner, repo.repo);
  auto root = download_repository_archive(client, url, work, token, "github-repo", settings);
  if (!root) {
    VF_LOG_WARN(kSupportTarget, "[github-install] archive fetch failed for {}/{}: {}", repo.owner, repo.repo,
                root.error());
    return root;
  }
  VF_LOG_INFO(kSupportTarget, "[github-install] archive ready for {}/{} at {}", repo.owner, repo.repo,
              fs::path_to_string_lossy(*root));
  return root;
}

namespace {

// Copies the regular file `from` (opened without following a link) into `to`, a fresh file made
// beneath `dest` with the source's permission bits.
Status copy_one_file(const stdfs::path& from, const fs::Beneath& dest, const stdfs::path& to) {
  fs::Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return fail(fs::os_error_text(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(fs::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(fs::os_error_text(EINVAL));
  auto out = dest.create_file(to, st.st_mode & 0777);
  if (!out) return fail(fs::os_error_text(out.error()));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fs::os_error_text(errno));
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out->get(), buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(fs::os_error_text(errno));
      done += w;
    }
  }
  return {};
}

}  // namespace

Status copy_repository_folder(const stdfs::path& source, const stdfs::path& destination) {
  if (source.lexically_normal() == destination.lexically_normal()) return {};
  std::error_code ec;
  auto st = stdfs::symlink_status(source, ec);
  // Everything is written beneath the destination without ever following a link there.
  auto dest = fs::Beneath::open(destination, /*create=*/true);
  if (!dest)
    return fail(
        fmt::format("failed to create {}: {}", fs::path_to_string_lossy(destination), fs::os_error_text(dest.error())));
  if (!ec && stdfs::is_regular_file(st)) {
    if (!source.has_filename()) return fail("invalid source path");
    if (auto copied = copy_one_file(source, *dest, source.filename()); !copied)
      return fail(fmt::format("failed to copy file {}: {}", fs::path_to_string_lossy(source), copied.error()));
    return {};
  }
  stdfs::recursive_directory_iterator it(source, stdfs::directory_options::skip_permission_denied, ec);
  if (ec) return {};  // an unreadable start is skipped like any unreadable entry
  for (; it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) {
      ec.clear();
      continue;
    }
    stdfs::path rel = it->path().lexically_relative(source);
    if (rel.empty() || rel == ".") continue;
    bool in_git = false;
    for (const auto& part : rel) in_git = in_git || part == ".git";
    if (in_git) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
      continue;
    }
    auto entry_status = it->symlink_status(ec);
    if (ec) {
      ec.clear();
      continue;
    }
    if (stdfs::is_directory(entry_status)) {
      if (auto made = dest->open_dir(rel, true); !made)
        return fail(fmt::format("failed to create {}: {}", fs::path_to_string_lossy(destination / rel),
                                fs::os_error_text(made.error())));
      continue;
    }
    if (!stdfs::is_regular_file(entry_status)) continue;  // links and special files are left out
    stdfs::path parent = rel.parent_path();
    if (auto made = dest->open_dir(parent, true); !made)
      return fail(fmt::format("failed to prepare {}: {}", fs::path_to_string_lossy(destination / parent),
                              fs::os_error_text(made.error())));
    if (auto copied = copy_one_file(it->path(), *dest, rel); !copied)
      return fail(fmt::format("failed to copy {}: {}", fs::path_to_string_lossy(it->path()), copied.error()));
  }
  return {};
}

}  // namespace vf::installs
