// The application log: `app.log` in the logs folder, one compact JSON object per line with keys
// in ascending byte order, written by one process-wide writer.
//
//   auto writer = vf::applog::init_app_log();      // once at start-up; takes over the log facade
//   vf::applog::log_native_event(**writer, "info", "vf::relay", "connected", "relay up", ctx);
//
// Event entries bypass the log filter; facade records that pass the filter are written as log
// records and echoed to stderr. Context values under secret-like keys are replaced by
// "[REDACTED]" (but for the members a line's target keeps readable at the top of its context: the
// chat session's id of the model request lines), long texts are cut on a character boundary with
// "…", and arrays and objects nested deeper than kContextDepthLimit are replaced by
// "[NESTED TOO DEEP]".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/json/codec.hpp"
#include "core/log.hpp"
#include "core/result.hpp"

namespace vf::applog {

using json::Json;

inline constexpr std::uint64_t kRotateBytes = 10'485'760;
inline constexpr std::size_t kMessageLimit = 4000;
inline constexpr std::size_t kContextStringLimit = 8000;
inline constexpr std::string_view kRedacted = "[REDACTED]";
// Context values keep at most this many levels of arrays and objects; a deeper one is replaced by
// kTooDeep.
inline constexpr std::size_t kContextDepthLimit = 100;
inline constexpr std::string_view kTooDeep = "[NESTED TOO DEEP]";
// Target of the log's own start-up records.
inline constexpr std::string_view kAppLogTarget = "rovodo_zozuv_oro::app_log";

// Appends to `app.log`, and rotates it once it holds `rotate_bytes` (kRotateBytes unless a test
// chooses less): `app.log` becomes `app.log.1`, replacing the older one, and a new `app.log` is
// opened. A rotation that fails is reported on stderr and retried after as many bytes again;
// writing goes on in the file that is open.
class AppLogWriter {
 public:
  AppLogWriter(std::filesystem::path path, int fd, std::uint64_t size = 0, std::uint64_t rotate_bytes = kRotateBytes);
  ~AppLogWriter();
  AppLogWriter(const AppLogWriter&) = delete;
  AppLogWriter& operator=(const AppLogWriter&) = delete;

  // The absolute path the log was opened at.
  const std::filesystem::path& path() const { return path_; }

  // Writes one complete line (line feed included) under the lock and hands it to the system.
  // "App log writer lock poisoned" once a writer ended abnormally inside the lock;
  // "Failed to write app log: <reason>".
  Status append_line(std::string_view line);

 private:
  // Under mu_: moves the full file aside and opens a new one.
  void rotate_locked();

  std::filesystem::path path_;
  int fd_;
  std::uint64_t size_;
  const std::uint64_t rotate_bytes_;
  std::uint64_t rotate_at_;
  std::mutex mu_;
  bool poisoned_ = false;
};

// What the front-end sends: four required texts and any JSON context (absent = null); also
// accepted as an array of 4 or 5 elements in this order.
struct FrontendAppLogEntry {
  std::string level;
  std::string target;
  std::string event;
  std::string message;
  Json context;
};
VF_JSON_RECORD(FrontendAppLogEntry, VF_FIELD(level), VF_FIELD(target), VF_FIELD(event), VF_FIELD(message),
               VF_DEFAULT(context));

// Creates `dir`, rotates `app.log` to `app.log.1` when it holds at least `rotate_bytes`, and opens
// it for appending; the writer rotates it again whenever it reaches that size. Does not touch the
// process-wide slot or the log facade.
Result<std::shared_ptr<AppLogWriter>> open_app_log_writer(const std::filesystem::path& dir,
                                                          std::uint64_t rotate_bytes = kRotateBytes);

// Opens the log in the application's logs folder once per process (later calls return the same
// writer and do nothing else), installs it as the log facade's sink and logs two start-up records.
Result<std::shared_ptr<AppLogWriter>> init_app_log();
// The same, in a given folder (the start-up code and tests choose the folder).
Result<std::shared_ptr<AppLogWriter>> init_app_log_in(const std::filesystem::path& dir);
// The process-wide writer, or null before init_app_log.
std::shared_ptr<AppLogWriter> current_app_log();

Status append_app_log_line(AppLogWriter& writer, std::string_view line);
Status log_native_event(AppLogWriter& writer, std::string_view level, std::string_view target, std::string_view event,
                        std::string_view message, const Json& context);
Status log_frontend_event(AppLogWriter& writer, const FrontendAppLogEntry& entry);

// "WARN" (for WARN/WARNING), "DEBUG", "ERROR", else "INFO"; white space trimmed, case ignored.
std::string normalize_log_level(std::string_view level);
std::string truncate_log_message(std::string_view message);
// Cuts strings, masks sensitive members and cuts nesting, recursively (to a bounded depth).
Json truncate_log_value(const Json& value);
// Whether a context member's value is masked: the names of frontend/src/contract/log-masking.json.
bool is_sensitive_log_key(std::string_view key);
// A logged text with URL user-info ("https://[REDACTED]@host", "[REDACTED]@host", "//[REDACTED]@host")
// and the values of secret names masked: parameters and assignments ("?token=[REDACTED]&page=2",
// "#access_token=", "key=[REDACTED]", "password = [REDACTED]", "password=\"[REDACTED]\"", "?code="),
// members of JSON held in the text, escaped once or more ("\"password\":\"[REDACTED]\"",
// "'password': ..."), header and YAML lines ("Authorization: Bearer [REDACTED]", "api_key: \"[REDACTED]\"",
// a Digest response), command-line options ("--api-key [REDACTED]", "--pass [REDACTED]",
// "-u user:[REDACTED]", "sshpass -p [REDACTED]", "mysql -p[REDACTED]") and bearer tokens; then the
// token shapes of the list ("sk-...", "ghp_...", JSON Web Tokens, bot tokens). Messages, context
// strings and facade records all pass through it.
std::string mask_log_text(std::string_view text);

// The line of a facade record, line feed included.
std::string format_native_log_record(const log::Record& record);

// One JSON value as jq writes it with -c -S: no white space, keys in ascending byte order, numbers
// in jq's shortest form, U+007F and control characters escaped, invalid UTF-8 replaced.
// Integers are always written in full (jq would round those beyond 2^53).
std::string canonical_json(const Json& value);

// Front-end command bodies: `app_get_log_path` and `app_log_event`.
std::string app_get_log_path(const AppLogWriter& writer);
Status app_log_event(AppLogWriter& writer, const FrontendAppLogEntry& entry);

}  // namespace vf::applog
