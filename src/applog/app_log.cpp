#include "applog/app_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "paths/paths.hpp"

#ifndef VF_APP_VERSION
#define VF_APP_VERSION "0.0.0"
#endif

namespace vf::applog {

namespace stdfs = std::filesystem;

namespace {

std::string os_error(int err) { return std::strerror(err); }

bool write_all(int fd, std::string_view bytes, int& err) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void write_stderr(std::string_view bytes) {
  int err = 0;
  (void)write_all(2, bytes, err);  // the log's own failure has nowhere left to go
}

// ---- canonical JSON (the form `jq -c -S` prints)

// Invalid UTF-8 is replaced first, one U+FFFD for each bad sequence, as jq reads it.
void put_string(std::string& out, std::string_view raw) {
  if (text::is_valid_utf8(raw))
    json::append_quoted(out, raw, json::QuoteStyle::jq);
  else
    json::append_quoted(out, text::utf8_lossy(raw), json::QuoteStyle::jq);
}

// Shortest round-trip digits laid out as jq prints them: plain notation unless the decimal
// exponent is below -4 or more than 15 past the last digit; exponents have a sign and two digits.
void put_double(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "null";
    return;
  }
  if (d > std::numeric_limits<double>::max()) d = std::numeric_limits<double>::max();
  if (d < -std::numeric_limits<double>::max()) d = -std::numeric_limits<double>::max();
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  std::array<char, 64> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  bool negative = false;
  if (sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e)) {
    if (ch != '.') digits += ch;
  }
  int exp10 = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int n = static_cast<int>(digits.size());
  const int decpt = exp10 + 1;
  if (negative) out += '-';
  if (decpt <= -4 || decpt > n + 15) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    const int x = decpt - 1;
    out += 'e';
    out += x < 0 ? '-' : '+';
    const int ax = x < 0 ? -x : x;
    if (ax < 10) out += '0';
    out += std::to_string(ax);
  } else if (decpt <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-decpt), '0');
    out += digits;
  } else if (decpt >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(decpt - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(decpt));
    out += '.';
    out.append(digits, static_cast<std::size_t>(decpt));
  }
}

// Integers are written in full. Up to 2^53 this is also jq's form; beyond that jq would round
// through a double, which would change ids, so the exact digits win.
template <class I>
void put_integer(std::string& out, I v) {
  out += std::to_string(v);
}

void put_value(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: put_integer(out, v.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: put_integer(out, v.get<std::uint64_t>()); break;
    case Json::value_t::number_float: put_double(out, v.get<double>()); break;
    case Json::value_t::string: put_string(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        put_value(out, e);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      // Json keeps its members in a std::map: ascending byte order already. Keys that are not
      // valid UTF-8 are written lossily; their order then follows the raw bytes.
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        put_string(out, k);
        out += ':';
        put_value(out, e);
      }
      out += '}';
      break;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded: out += "null"; break;
  }
}

// ---- masking

// Key names are compared with ASCII case and the separators '_', '-', '.' and ' ' ignored, so
// "bot_token", "botToken" and "Bot-Token" are one name.
std::string squash_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '_' || c == '-' || c == '.' || c == ' ') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

// A key that holds any of these anywhere in its squashed name is masked.
// The front-end's log channel masks with the same list (frontend/src/platform/redact.ts).
constexpr std::string_view kSensitiveParts[] = {"token",    "secret",     "password",   "passwd",
                                                "apikey",   "accesskey",  "credential", "authorization",
                                                "cookie",   "privatekey", "rootkey",    "recoverykey",
                                                "envelope"};

// A key whose squashed name ends with one of these is masked: auth, basic_auth, proxyAuth (but not
// author or authorized).
constexpr std::string_view kSensitiveSuffixes[] = {"auth"};

// Squashed names masked when they are the whole name. Credential names the parts above already
// cover (access_token, client_secret, x-api-key, set-cookie, proxy-authorization, ...) are left out.
constexpr std::string_view kSensitiveKeys[] = {"text", "prompt", "content", "message", "bearer"};

// A squashed name that names a credential (user content names are not counted).
bool names_credential(const std::string& name) {
  for (std::string_view part : kSensitiveParts)
    if (name.find(part) != std::string::npos) return true;
  for (std::string_view suffix : kSensitiveSuffixes)
    if (name.ends_with(suffix)) return true;
  return false;
}

// A query or assignment name whose value is masked inside texts: a credential name, or one that
// ends with "key" (key=, sessionKey=).
bool is_secret_param(std::string_view name) {
  const std::string squashed = squash_key(name);
  return !squashed.empty() && (names_credential(squashed) || squashed.ends_with("key"));
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_param_name_char(char c) { return is_ascii_alnum(c) || c == '_' || c == '-' || c == '.'; }
// Characters that end a URL's authority or a parameter's value inside free text.
bool ends_authority(char c) { return is_ascii_space(c) || std::string_view("/?#\"'<>").find(c) != std::string_view::npos; }
bool ends_param_value(char c) { return is_ascii_space(c) || std::string_view("&#;\"'<>").find(c) != std::string_view::npos; }
// What may stand before a parameter name: the start, white space, or a query/list separator.
bool opens_param(char c) { return is_ascii_space(c) || std::string_view("?&;,\"'").find(c) != std::string_view::npos; }

// ---- process-wide slot and facade hand-over

std::mutex g_init_mu;
std::shared_ptr<AppLogWriter> g_writer;  // guarded by g_init_mu for writes
std::mutex g_slot_mu;

class AppLogSink final : public log::Sink {
 public:
  explicit AppLogSink(std::shared_ptr<AppLogWriter> writer) : writer_(std::move(writer)) {}
  void write(const log::Record& record) override {
    const std::string line = format_native_log_record(record);
    if (auto st = writer_->append_line(line); !st) write_stderr("app log write error: " + st.error() + "\n");
    write_stderr(line);
  }
  void flush() override { std::fflush(stderr); }

 private:
  std::shared_ptr<AppLogWriter> writer_;
};

}  // namespace

// ---- writer

AppLogWriter::AppLogWriter(stdfs::path path, int fd, std::uint64_t size, std::uint64_t rotate_bytes)
    : path_(std::move(path)), fd_(fd), size_(size), rotate_bytes_(rotate_bytes), rotate_at_(rotate_bytes) {}

AppLogWriter::~AppLogWriter() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {
// The two steps of a rotation, as at start-up: the older generation goes, the current one takes
// its place.
Status rotate_files(const stdfs::path& path) {
  stdfs::path old = path;
  old += ".1";
  struct stat old_st {};
  if (::lstat(old.c_str(), &old_st) == 0 && ::unlink(old.c_str()) != 0)
    return failf("Failed to remove rotated app log: {}", os_error(errno));
  if (::rename(path.c_str(), old.c_str()) != 0) return failf("Failed to rotate app log: {}", os_error(errno));
  return {};
}

int open_log_file(const stdfs::path& path) { return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600); }
}  // namespace

void AppLogWriter::rotate_locked() {
  Status rotated = rotate_files(path_);
  if (rotated) {
    const int fd = open_log_file(path_);
    if (fd >= 0) {
      ::close(fd_);
      fd_ = fd;
      size_ = 0;
      rotate_at_ = rotate_bytes_;
      return;
    }
    rotated = failf("Failed to open app log file: {}", os_error(errno));
    // Put the open file back under its name and go on writing to it.
    stdfs::path old = path_;
    old += ".1";
    (void)::rename(old.c_str(), path_.c_str());  // the older generation is kept only when the rename works
  }
  write_stderr("app log rotation failed: " + rotated.error() + "\n");
  rotate_at_ = size_ + rotate_bytes_;
}

Status AppLogWriter::append_line(std::string_view line) {
  std::lock_guard lock(mu_);
  if (poisoned_) return fail("App log writer lock poisoned");
  try {
    if (size_ >= rotate_at_) rotate_locked();
    int err = 0;
    if (!write_all(fd_, line, err)) return failf("Failed to write app log: {}", os_error(err));
    size_ += line.size();
  } catch (...) {
    poisoned_ = true;
    throw;
  }
  return {};
}

Result<std::shared_ptr<AppLogWriter>> open_app_log_writer(const stdfs::path& dir, std::uint64_t rotate_bytes) {
  if (auto st = fs::create_dirs(dir); !st) return failf("Failed to create app log directory: {}", st.error());
  const stdfs::path path = dir / "app.log";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= rotate_bytes) {
    VF_TRY_VOID(rotate_files(path));
  }
  const int fd = open_log_file(path);
  if (fd < 0) return failf("Failed to open app log file: {}", os_error(errno));
  struct stat opened {};
  const std::uint64_t size = ::fstat(fd, &opened) == 0 ? static_cast<std::uint64_t>(opened.st_size) : 0;
  std::error_code ec;
  stdfs::path absolute = stdfs::absolute(path, ec);
  if (ec) absolute = path;
  return std::make_shared<AppLogWriter>(std::move(absolute), fd, size, rotate_bytes);
}

Result<std::shared_ptr<AppLogWriter>> init_app_log() {
  if (auto w = current_app_log()) return w;
  return init_app_log_in(paths::app_logs_dir());
}

Result<std::shared_ptr<AppLogWriter>> init_app_log_in(const stdfs::path& dir) {
  std::lock_guard init(g_init_mu);
  if (auto w = current_app_log()) return w;
  VF_TRY(auto writer, open_app_log_writer(dir));
  {
    std::lock_guard slot(g_slot_mu);
    g_writer = writer;
  }
  log::set_sink(std::make_shared<AppLogSink>(writer));
  VF_LOG_INFO(kAppLogTarget, "[app-log] logging initialized at {}", fs::path_to_string_lossy(writer->path()));
  VF_LOG_INFO(kAppLogTarget, "[app-log] app version {}", VF_APP_VERSION);
  return writer;
}

std::shared_ptr<AppLogWriter> current_app_log() {
  std::lock_guard slot(g_slot_mu);
  return g_writer;
}

// ---- entries

Status append_app_log_line(AppLogWriter& writer, std::string_view line) { return writer.append_line(line); }

std::string normalize_log_level(std::string_view level) {
  const std::string up = text::ascii_upper(text::trim(level));
  if (up == "WARN" || up == "WARNING") return "WARN";
  if (up == "DEBUG" || up == "ERROR") return up;
  return "INFO";
}

std::string truncate_log_message(std::string_view message) {
  return text::truncate_with_ellipsis(mask_log_text(message), kMessageLimit);
}

bool is_sensitive_log_key(std::string_view key) {
  const std::string name = squash_key(key);
  if (names_credential(name)) return true;
  for (std::string_view k : kSensitiveKeys)
    if (name == k) return true;
  return false;
}

std::string mask_log_text(std::string_view text) {
  if (text.find("://") == std::string_view::npos && text.find('=') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 3, "://") == 0 && i > 0 && is_ascii_alnum(text[i - 1])) {
      // scheme://user:password@host: everything before the authority's last '@' is user-info.
      out += "://";
      i += 3;
      std::size_t end = i;
      while (end < text.size() && !ends_authority(text[end])) ++end;
      const std::size_t at = text.substr(i, end - i).rfind('@');
      if (at != std::string_view::npos) {
        out += kRedacted;
        i += at;
      }
      continue;
    }
    if (text[i] == '=') {
      std::size_t name_start = out.size();
      while (name_start > 0 && is_param_name_char(out[name_start - 1])) --name_start;
      const std::string_view name(out.data() + name_start, out.size() - name_start);
      if (!name.empty() && (name_start == 0 || opens_param(out[name_start - 1])) && is_secret_param(name)) {
        out += '=';
        std::size_t end = ++i;
        while (end < text.size() && !ends_param_value(text[end])) ++end;
        if (end > i) out += kRedacted;
        i = end;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

namespace {
// `level` counts the arrays and objects around `value`; one that would sit deeper than the limit is
// replaced by the marker, so the walk (and the writing after it) recurses a bounded number of times.
Json sanitize_log_value(const Json& value, std::size_t level) {
  switch (value.type()) {
    case Json::value_t::string: {
      std::string s = mask_log_text(value.get_ref<const std::string&>());
      if (s.size() <= kContextStringLimit) return Json(std::move(s));
      return Json(text::truncate_with_ellipsis(s, kContextStringLimit));
    }
    case Json::value_t::array: {
      if (level >= kContextDepthLimit) return Json(std::string(kTooDeep));
      Json out = Json::array();
      for (const auto& e : value) out.push_back(sanitize_log_value(e, level + 1));
      return out;
    }
    case Json::value_t::object: {
      if (level >= kContextDepthLimit) return Json(std::string(kTooDeep));
      Json out = Json::object();
      for (const auto& [k, e] : value.items()) {
        out[k] = is_sensitive_log_key(k) ? Json(std::string(kRedacted)) : sanitize_log_value(e, level + 1);
      }
      return out;
    }
    default: return value;
  }
}
}  // namespace

Json truncate_log_value(const Json& value) { return sanitize_log_value(value, 0); }

namespace {
Status write_event(AppLogWriter& writer, std::string_view source, std::string_view level, std::string_view target,
                   std::string_view event, std::string_view message, const Json& context) {
  const std::string ts = time::now_rfc3339_millis();
  Json entry = Json::object();
  entry["context"] = truncate_log_value(context);
  entry["event"] = std::string(event);
  entry["level"] = normalize_log_level(level);
  entry["message"] = truncate_log_message(message);
  entry["source"] = std::string(source);
  entry["target"] = std::string(target);
  entry["ts"] = ts;
  std::string line = canonical_json(entry);
  line += '\n';
  return writer.append_line(line);
}
}  // namespace

Status log_native_event(AppLogWriter& writer, std::string_view level, std::string_view target, std::string_view event,
                        std::string_view message, Json context) {
  return write_event(writer, "native", level, target, event, message, context);
}

Status log_frontend_event(AppLogWriter& writer, const FrontendAppLogEntry& entry) {
  return write_event(writer, "frontend", entry.level, entry.target, entry.event, entry.message, entry.context);
}

std::string format_native_log_record(const log::Record& record) {
  Json obj = Json::object();
  obj["file"] = record.file ? Json(std::string(record.file)) : Json(nullptr);
  obj["level"] = std::string(log::level_name(record.level));
  obj["line"] = record.line > 0 ? Json(record.line) : Json(nullptr);
  obj["message"] = mask_log_text(record.message);
  obj["module"] = std::string(record.target);
  obj["source"] = "native";
  obj["target"] = std::string(record.target);
  obj["ts"] = time::now_rfc3339_millis();
  std::string line = canonical_json(obj);
  line += '\n';
  return line;
}

std::string canonical_json(const Json& value) {
  std::string out;
  put_value(out, value);
  return out;
}

std::string app_get_log_path(const AppLogWriter& writer) { return fs::path_to_string_lossy(writer.path()); }

Status app_log_event(AppLogWriter& writer, const FrontendAppLogEntry& entry) {
  return log_frontend_event(writer, entry);
}

}  // namespace vf::applog
