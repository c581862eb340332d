/*
 * Writes the local AI log, reports progress to the application and downloads a URL while doing so.
 * A log line goes to the application log if its filter allows and then to the file, where one
 * mutex covers rotation and append. A download runs on a blocking thread; its callback maps byte
 * counts to the caller's progress range and emits them. Exceptions from logging to the file or
 * emitting an event are swallowed, while download failures come back as a Status.
 */
#include "local_ai/progress.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <limits>
#include <mutex>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/archive/fetch.hpp"
#include "core/http/client.hpp"
#include "core/log.hpp"
#include "paths/paths.hpp"

namespace vf::local_ai {

namespace stdfs = std::filesystem;

stdfs::path local_ai_log_path() { return paths::app_data_dir_checked() / "logs" / "local-ai.log"; }

namespace {

std::string local_timestamp() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::tm tm{};
  ::localtime_r(&now.tv_sec, &tm);
  char buf[32];
  const auto n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  // strftime returns the length without the terminator. Nanoseconds are cut to milliseconds and
  // padded to three digits: 7,450,000 becomes ".007".
  return fmt::format("{}.{:03}", std::string_view(buf, n), now.tv_nsec / 1'000'000);
}

// Rotation and the append of one line are serialised within the process, so a rotation never
// moves aside a file another thread has just started.
std::mutex& log_mutex() {
  static std::mutex mu;
  return mu;
}

// The filter governs the application log alone; the file gets the line whatever the level.
void log_line(log::Level level, std::string_view level_text, std::string_view message) {
  if (log::enabled(level, kLocalAiLogTarget))
    log::emit(level, kLocalAiLogTarget, __FILE__, __LINE__, fmt::format("[local-ai] {}", message));
  try {
    append_local_ai_log(level_text, message);
  } catch (...) {  // the paths throw before the profile is set: the line is dropped
  }
}

}  // namespace

void append_local_ai_log_at(const stdfs::path& file, std::string_view level, std::string_view message) {
  std::error_code ec;
  stdfs::create_directories(file.parent_path(), ec);
  const auto line = fmt::format("[{}] [{}] {}\n", local_timestamp(), level, message);
  std::lock_guard lock(log_mutex());
  struct stat st {};
  // The size is tested before the append, so a file just under the limit still takes one whole
  // line and is moved at the next call. rename replaces an existing ".1", so one older file is
  // kept.
  if (::stat(file.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= kLocalAiLogRotateBytes) {
    auto rotated = file;
    rotated += ".1";
    (void)::rename(file.c_str(), rotated.c_str());  // a failed rotation keeps appending to the file
  }
  // Opened anew for each line, so that the first append after a rotation creates a fresh file.
  // O_APPEND puts each write at the current end, and mode 0600 limits a new file to its owner.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::size_t done = 0;
  // write may take only part of the line, so the loop goes on from what was accepted. An
  // interrupted call is repeated; another error abandons the rest of the line.
  while (done < line.size()) {
    const auto n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void append_local_ai_log(std::string_view level, std::string_view message) {
  append_local_ai_log_at(local_ai_log_path(), level, message);
}

void log_local_ai_info(std::string_view message) { log_line(log::Level::Info, "INFO", message); }
void log_local_ai_warn(std::string_view message) { log_line(log::Level::Warn, "WARN", message); }

void emit_local_ai_progress(const LocalAiProgress& target, std::string_view stage, double progress,
                            std::string_view message) {
  try {
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    if (target.service_id) payload["service_id"] = *target.service_id;
    payload["stage"] = std::string(stage);
    payload["progress"] = progress;
    payload["message"] = std::string(message);
    target.app.emit(kLocalAiProgressEvent, payload);
  } catch (...) {  // a failed emission is not the operation's failure
  }
}

std::string download_progress_message(std::string_view label, std::uint64_t done, std::uint64_t total) {
  const double fraction = static_cast<double>(done) / static_cast<double>(total);
  // The product is truncated, not rounded: 29 of 100 shows 28 because 100.0 * 0.29 falls just
  // below 29 in binary floating point.
  const double scaled = 100.0 * fraction;
  std::uint32_t percent = 0;
  // Converting a double outside the target range to an integer is undefined, so the limits are
  // tested before the cast. 0 of 0 is NaN and gives 0; 5 of 0 is infinite and gives the largest
  // value.
  if (std::isnan(scaled) || scaled <= 0) {
    percent = 0;
  } else if (scaled >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    percent = std::numeric_limits<std::uint32_t>::max();
  } else {
    percent = static_cast<std::uint32_t>(scaled);
  }
  return fmt::format("{}... {}%", label, percent);
}

async::Task<Status> download_file_with_progress(LocalAiProgress target, DownloadWithProgress request) {
  // The closure owns both arguments, because the work runs on another thread and refers to them
  // throughout the transfer.
  auto work = [target = std::move(target), request = std::move(request)]() -> Status {
    http::Request req;
    req.url = request.url;
    req.max_redirects = 10;
    req.limits.connect = request.connect_limit;
    req.limits.total = std::chrono::milliseconds(0);
    req.limits.idle = request.idle_limit;
    if (!request.user_agent.empty()) req.headers.push_back("User-Agent: " + request.user_agent);
    http::DownloadOptions options;
    options.destination = request.destination;
    options.progress = [&](std::uint64_t done, std::uint64_t total) {
      // A total of zero means that the length is unknown, so there is no fraction to report.
      if (total == 0) return;
      // With a range from 0.2 to 0.8, half of the bytes gives 0.2 + 0.5 * 0.6 = 0.5, which lets
      // one operation give the download a slice of its bar. The message still shows 50% of the
      // file itself.
      const double fraction = static_cast<double>(done) / static_cast<double>(total);
      emit_local_ai_progress(target, "download",
                             request.range_start + fraction * (request.range_end - request.range_start),
                             download_progress_message(request.label, done, total));
    };
    auto done = http::download_to_file(req, options);
    if (done) {
      // An empty expected digest accepts the file as it arrived.
      if (request.expected_sha256.empty() || archive::same_digest(done->sha256_hex, request.expected_sha256)) return {};
      std::error_code ec;
      std::filesystem::remove(request.destination, ec);
      return fail("Download failed: the file does not match its published SHA-256 digest");
    }
    const auto& e = done.error();
    switch (e.kind) {
      case http::ErrorKind::Status: return failf("Download failed: {}", http::status_text(e.status));
      case http::ErrorKind::FileCreate: return failf("Failed to create download file: {}", e.text);
      case http::ErrorKind::FileWrite: return failf("Write error: {}", e.text);
      default:
        // The wording separates a transfer that broke off after the response began from one that
        // never got an answer.
        if (e.response_started) return failf("Download error: {}", e.text);
        return failf("Download failed: {}", e.text);
    }
  };
  co_return co_await async::run_blocking(std::move(work));
}

}  // namespace vf::local_ai
