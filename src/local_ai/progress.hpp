// The local AI log (`local-ai.log` in the roaming logs folder, mirrored to the application log),
// the `local-ai:progress` event and the download of one URL into a file with progress events.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/runtime.hpp"
#include "core/result.hpp"
#include "ipc/call.hpp"
#include "ipc/event_names.hpp"

namespace vf::local_ai {

// Target of the application log records that mirror the local AI log.
inline constexpr std::string_view kLocalAiLogTarget = "rovodo_zozuv_oro::local_ai_logging";
inline constexpr std::string_view kLocalAiProgressEvent = ipc::events::kLocalAiProgress;
// Like `app.log`, the file is moved to `local-ai.log.1` (replacing it) once it holds this much.
inline constexpr std::uint64_t kLocalAiLogRotateBytes = 10'485'760;

// <app data>/logs/local-ai.log
std::filesystem::path local_ai_log_path();

// One line "[YYYY-MM-DD HH:MM:SS.mmm] [INFO] message" (local time) in `local-ai.log`, and a record
// "[local-ai] message" in the application log when its filter admits the level. Never fail.
void log_local_ai_info(std::string_view message);
void log_local_ai_warn(std::string_view message);
// The file half: `level` is "INFO" or "WARN". Failures drop the line silently.
void append_local_ai_log(std::string_view level, std::string_view message);
// The same into a given file (tests).
void append_local_ai_log_at(const std::filesystem::path& file, std::string_view level, std::string_view message);

// Where progress of one operation goes: the application's windows, tagged with the managed service
// id the operation works for (the install of one runtime), or untagged.
struct LocalAiProgress {
  ipc::AppHandle app;
  std::optional<std::string> service_id;
};

// Emits {"service_id"?, "stage", "progress", "message"} as `local-ai:progress`; never fails.
void emit_local_ai_progress(const LocalAiProgress& target, std::string_view stage, double progress,
                            std::string_view message);

struct DownloadWithProgress {
  std::string url;
  std::filesystem::path destination;  // created or truncated
  std::string label;                  // "Downloading local AI" gives "Downloading local AI... 42%"
  double range_start = 0.0;           // progress reported at 0 bytes
  double range_end = 1.0;             // progress reported when every announced byte arrived
  std::string user_agent;             // none when empty
  std::string expected_sha256;        // hex; when set, a file with another digest is removed
  std::chrono::milliseconds connect_limit{std::chrono::seconds(30)};
  std::chrono::milliseconds idle_limit{std::chrono::seconds(60)};  // longest wait with no byte
};

// The progress text of one chunk: percent = 100 * (done / total) truncated ("... 28%" for 29 of 100).
std::string download_progress_message(std::string_view label, std::uint64_t done, std::uint64_t total);

// GET `url` into `destination`, following up to 10 redirects, emitting one "download" event per
// chunk while the length is known. No overall time limit: a stalled server ends the download after
// `idle_limit`. Errors: "Download failed: {cause or status}", "Failed to create download file: {}",
// "Download error: {}", "Write error: {}", and "Download failed: the file does not match its
// published SHA-256 digest" (the file is removed). A file created before another failure stays.
async::Task<Status> download_file_with_progress(LocalAiProgress target, DownloadWithProgress request);

}  // namespace vf::local_ai
