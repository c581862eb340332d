/*
 * Supplies network guard bundles from the built-in text, the cache file or an HTTP download.
 * Built-in and cached text both go through parsing and then validation before a bundle is handed
 * out. The download returns plain text, so its caller has to do those two steps before using or
 * caching the result. The functions share no state; paths, addresses and the fallback bundle come
 * in as arguments.
 */
#include "policies/internal/bundle_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/fs.hpp"
#include "core/http/client.hpp"
#include "core/text.hpp"

#ifndef VF_NETWORK_GUARD_BUNDLE_BASE
#define VF_NETWORK_GUARD_BUNDLE_BASE "https://assets.veldra-fenn.invalid"
#endif

namespace vf::policies {
namespace stdfs = std::filesystem;

std::string network_guard_bundle_url() {
  // kBundleUrlEnv is a string_view, so the temporary string supplies the terminating NUL that
  // getenv needs.
  if (const char* v = std::getenv(std::string(kBundleUrlEnv).c_str())) {
    const std::string_view value(v);
    if (text::is_valid_utf8(value) && !text::trim(value).empty()) return std::string(value);
  }
  return std::string(VF_NETWORK_GUARD_BUNDLE_BASE) + "/app/resources/network-guard/v1/network_guard_bundles.json";
}

stdfs::path network_guard_cache_path(const stdfs::path& app_data_dir) {
  return app_data_dir / "network_guard" / "bundle.json";
}

Result<NetworkGuardBundle> parse_network_guard_bundle(std::string_view text) {
  return json::from_text<NetworkGuardBundle>(text);
}

std::string serialize_network_guard_bundle(const NetworkGuardBundle& bundle) { return json::to_text(bundle); }

Result<NetworkGuardBundle> compiled_in_network_guard_bundle() {
  auto parsed = parse_network_guard_bundle(builtin_network_guard_bundle_text());
  if (!parsed) return failf("Bundled Network Guard rules are invalid: {}", parsed.error());
  // Validation also normalizes host names and metadata, so the result can differ from the literal
  // built-in text.
  return validate_network_guard_bundle(std::move(*parsed));
}

NetworkGuardBundle load_cached_network_guard_bundle(const NetworkGuardBundle& fallback, const stdfs::path& cache_path) {
  auto text = fs::read_file(cache_path);
  // A cache file that is missing or unreadable counts the same as one that fails to parse or
  // validate: the caller gets the fallback and no error.
  if (!text) return fallback;
  auto parsed = parse_network_guard_bundle(*text);
  if (!parsed) return fallback;
  auto valid = validate_network_guard_bundle(std::move(*parsed));
  if (!valid) return fallback;
  return std::move(*valid);
}

Status write_network_guard_bundle_cache(const stdfs::path& cache_path, const NetworkGuardBundle& bundle) {
  if (auto made = fs::create_dirs(cache_path.parent_path()); !made)
    return failf("Failed to create Network Guard cache directory: {}", made.error());
  const std::string bytes = serialize_network_guard_bundle(bundle);
  auto tmp = cache_path;
  // "bundle.json" becomes "bundle.tmp" in the same directory, which keeps the later rename within
  // one file system.
  tmp.replace_extension("tmp");
  // O_TRUNC discards what an interrupted earlier write left behind. The mode takes effect when the
  // file is created, not when an existing one is reopened.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, fs::kPrivateFileMode);
  if (fd < 0) return failf("Failed to write Network Guard bundle cache: {}", std::strerror(errno));
  std::string_view rest = bytes;
  // write may accept fewer bytes than offered. With 10000 bytes and a first call that takes 4096,
  // the loop goes round again with the remaining 5904.
  while (!rest.empty()) {
    const auto n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // close can overwrite errno, so the cause of the failed write is saved first.
      const int err = errno;
      ::close(fd);
      return failf("Failed to write Network Guard bundle cache: {}", std::strerror(err));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0)
    return failf("Failed to write Network Guard bundle cache: {}", std::strerror(errno));
  std::error_code ec;
  // The rename comes after the data is flushed and the descriptor closed, so a reader of the cache
  // path finds either the old file or the complete new one.
  stdfs::rename(tmp, cache_path, ec);
  if (ec) return failf("Failed to finalize Network Guard bundle cache: {}", ec.message());
  return {};
}

Result<std::string> download_network_guard_bundle(const std::string& url, std::chrono::milliseconds timeout) {
  http::Request request;
  request.url = url;
  request.max_redirects = 10;
  request.accept_compressed = true;
  // One value bounds both connecting and the whole exchange, so time spent connecting counts
  // against the total.
  request.limits = {.connect = timeout, .total = timeout, .idle = {}};
  auto reply = http::perform(request);
  if (!reply) {
    const auto& e = reply.error();
    // Nothing came back: the request itself failed (address, connection, time limit).
    if (!e.response_started) return failf("Failed to download Network Guard bundle: {}", e.text);
    // A bad status takes precedence over a broken body: a 404 whose body was cut off is reported
    // as HTTP 404, not as a read failure.
    if (e.status < 200 || e.status > 299) return failf("Failed to download Network Guard bundle: HTTP {}", e.status);
    // The status arrived, the body did not (cut off, or the time limit ran out while reading).
    return failf("Failed to read Network Guard bundle: {}", e.text);
  }
  if (reply->status < 200 || reply->status > 299)
    return failf("Failed to download Network Guard bundle: HTTP {}", reply->status);
  return text::utf8_lossy(reply->body);
}

}  // namespace vf::policies
