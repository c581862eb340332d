#include "model_downloads/bundle.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/crypto.hpp"

namespace vf::model_downloads {

namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t kVerifyBlock = 1 << 20;
constexpr double kProgressStep = 0.005;
constexpr auto kProgressInterval = std::chrono::milliseconds(500);

std::string errno_text(int err) { return std::strerror(err); }

void remove_quietly(const stdfs::path& p) {
  std::error_code ec;
  stdfs::remove(p, ec);
}

}  // namespace

void emit_managed_service_progress(const ipc::AppHandle& app, std::string_view service_id, std::string_view stage,
                                   double progress, std::string_view message) {
  try {
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["service_id"] = std::string(service_id);
    payload["stage"] = std::string(stage);
    payload["progress"] = std::clamp(progress, 0.0, 1.0);
    payload["message"] = std::string(message);
    app.emit(kManagedServiceProgressEvent, payload);
  } catch (...) {  // a lost progress event is not the download's failure
  }
}

void emit_semantic_search_bundle_progress(const ipc::AppHandle& app, std::string_view stage, double progress,
                                          std::string_view message) {
  emit_managed_service_progress(app, kSemanticSearchServiceId, stage, progress, message);
}

void emit_data_protection_bundle_progress(const ipc::AppHandle& app, std::string_view stage, double progress,
                                          std::string_view message) {
  emit_managed_service_progress(app, kDataProtectionServiceId, stage, progress, message);
}

Result<AssetManifestEntry> verify_bundle_asset(const stdfs::path& file, std::string_view relative_path,
                                               std::uint64_t expected_bytes, std::string_view expected_sha256) {
  std::error_code ec;
  const auto status = stdfs::status(file, ec);
  if (ec || !stdfs::exists(status)) return fail(fmt::format("Missing model asset: {}", file.string()));
  const auto length = stdfs::is_regular_file(status) ? stdfs::file_size(file, ec) : std::uintmax_t{0};
  if (ec || length != expected_bytes) return fail(fmt::format("Model asset {} has the wrong size.", relative_path));

  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("Failed to open {}: {}", file.string(), errno_text(errno)));
  crypto::Sha256 hasher;
  std::string block(kVerifyBlock, '\0');
  for (;;) {
    const auto n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(fmt::format("Failed to read {}: {}", file.string(), errno_text(err)));
    }
    if (n == 0) break;
    hasher.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  auto digest = hasher.finish_hex();
  if (digest != expected_sha256) return fail(fmt::format("Model asset {} failed verification.", relative_path));
  return AssetManifestEntry{std::string(relative_path), std::move(digest), expected_bytes};
}

stdfs::path bundle_temp_path(const stdfs::path& destination) {
  const auto name = destination.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return destination.parent_path() / (name + ".download");
  return destination.parent_path() / (name.substr(0, dot) + ".download");
}

Status download_bundle_asset(const BundleTarget& target, const BundleAsset& asset, http::Request request,
                             const std::stop_token& stop) {
  const auto stopped = [&] { return target.stop_flag && target.stop_flag->load(); };
  if (stopped()) return fail(target.stop_text);

  const auto temp = bundle_temp_path(asset.destination);
  const double total = asset.bundle_total ? static_cast<double>(asset.bundle_total) : 1.0;
  const auto value_at = [&](std::uint64_t written) {
    return std::min(static_cast<double>(asset.bytes_before + written) / total, 1.0) * asset.span;
  };
  double last_value = value_at(0);
  auto last_time = std::chrono::steady_clock::now();

  int fd = -1;
  bool temp_created = false;
  std::uint64_t written = 0;
  crypto::Sha256 hasher;
  std::optional<std::string> failure;  // set by the sink when it ends the transfer
  bool delete_temp = false;
  const auto stop_with = [&](std::string text, bool remove_temp = false) {
    failure = std::move(text);
    delete_temp = remove_temp;
    return false;
  };

  http::Sink sink;
  sink.on_head = [&](const http::Head& head) {
    if (head.status < 200 || head.status > 299)
      return stop_with(
          fmt::format("Failed to download {}: {} for {}", asset.name, http::status_text(head.status), asset.url));
    const auto folder = asset.destination.parent_path();
    std::error_code ec;
    if (!folder.empty()) stdfs::create_directories(folder, ec);
    if (ec) return stop_with(fmt::format("Failed to create {}: {}", folder.string(), ec.message()));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return stop_with(fmt::format("Failed to create {}: {}", temp.string(), errno_text(errno)));
    temp_created = true;
    return true;
  };
  sink.on_data = [&](std::string_view chunk) {
    if (stopped()) return stop_with(target.stop_text, true);
    for (std::string_view rest = chunk; !rest.empty();) {
      const auto n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        return stop_with(fmt::format("Failed to write model asset {}: {}", asset.name,
                                     n < 0 ? errno_text(errno) : std::string("no bytes were written")));
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    hasher.update(chunk);
    written += chunk.size();
    const double value = value_at(written);
    const auto now = std::chrono::steady_clock::now();
    if (value - last_value >= kProgressStep || now - last_time >= kProgressInterval || written == asset.size) {
      emit_managed_service_progress(target.app, target.service_id, "download", value, asset.progress_message);
      last_value = value;
      last_time = now;
    }
    return true;
  };

  request.url = asset.url;
  auto head = http::stream(request, std::move(sink), stop);
  if (fd >= 0 && ::close(fd) != 0 && !failure && head)
    failure = fmt::format("Failed to write model asset {}: {}", asset.name, errno_text(errno));
  if (failure) {
    if (delete_temp && temp_created) remove_quietly(temp);
    return fail(std::move(*failure));
  }
  if (!head) {
    if (!head.error().response_started || !temp_created)
      return fail(fmt::format("Failed to download {}: {}", asset.name, head.error().text));
    return fail(fmt::format("Failed while downloading {}: {}", asset.name, head.error().text));
  }
  if (!temp_created) {  // a 2xx answer always creates the file; guard for a head-only answer
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(fmt::format("Failed to create {}: {}", temp.string(), errno_text(errno)));
    ::close(fd);
  }
  if (written != asset.size) {
    remove_quietly(temp);
    return fail(fmt::format("Downloaded {} with the wrong size.", asset.name));
  }
  if (hasher.finish_hex() != asset.sha256) {
    remove_quietly(temp);
    return fail(fmt::format("Downloaded {} failed verification.", asset.name));
  }
  std::error_code ec;
  stdfs::rename(temp, asset.destination, ec);
  if (ec) return fail(fmt::format("Failed to save model asset {}: {}", asset.name, ec.message()));
  return {};
}

}  // namespace vf::model_downloads
