#include "applog/app_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include <re2/re2.h>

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
  if (text::is_valid_utf8(raw)) json::append_quoted(out, raw, json::QuoteStyle::Jq);
  else json::append_quoted(out, text::utf8_lossy(raw), json::QuoteStyle::Jq);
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

namespace names {
#include "applog/log_masking_names.inc"
}
static_assert(names::kRedactedMark == kRedacted);

bool is_separator(char c) { return c == '_' || c == '-' || c == '.' || c == ' '; }
bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
using text::ascii_lower;

// Key names are compared with ASCII case and the separators '_', '-', '.' and ' ' ignored, so
// "bot_token", "botToken" and "Bot-Token" are one name.
std::string squash_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (!is_separator(c)) out.push_back(ascii_lower(c));
  }
  return out;
}

// The name's last word, lower case: after its last separator, or where a lower-case letter or a
// digit meets an upper-case one ("accessToken" -> "token", "tokens_used" -> "used").
std::string last_word(std::string_view key) {
  std::size_t end = key.size();
  while (end > 0 && is_separator(key[end - 1])) --end;
  std::size_t start = end;
  while (start > 0) {
    const char before = key[start - 1];
    if (is_separator(before)) break;
    if (start < end && is_ascii_upper(key[start]) && !is_ascii_upper(before) &&
        ((before >= 'a' && before <= 'z') || (before >= '0' && before <= '9')))
      break;
    --start;
  }
  std::string word(key.substr(start, end - start));
  for (char& c : word) c = ascii_lower(c);
  return word;
}

template <std::size_t N>
bool listed(std::string_view name, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

// A name that names a credential (user content names are not counted).
bool names_credential(std::string_view key) {
  const std::string name = squash_key(key);
  if (name.empty()) return false;
  if (listed(name, names::kSecretNames)) return true;
  for (std::string_view part : names::kSecretParts)
    if (name.find(part) != std::string::npos) return true;
  for (std::string_view suffix : names::kSecretSuffixes)
    if (name.ends_with(suffix)) return true;
  return listed(last_word(key), names::kSecretLastWords);
}

// A name whose value is masked inside texts: a credential name, or one whose last word is "key"
// (key=, api_key=, sessionKey=; not monkey=).
bool is_secret_param(std::string_view name) {
  return names_credential(name) || listed(last_word(name), names::kTextSecretLastWords);
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_param_name_char(char c) { return is_ascii_alnum(c) || c == '_' || c == '-' || c == '.'; }
// Characters that end a URL's authority or a parameter's value inside free text.
bool ends_authority(char c) {
  return is_ascii_space(c) || std::string_view("/?#\"'<>").find(c) != std::string_view::npos;
}
bool ends_param_value(char c) {
  return is_ascii_space(c) || std::string_view("&#;,\"'<>()[]{}").find(c) != std::string_view::npos;
}
// What may stand before a parameter name: the start, white space, or a query, fragment or list
// separator.
bool opens_param(char c) {
  return is_ascii_space(c) || std::string_view("?&#;,\"'({[").find(c) != std::string_view::npos;
}
// Characters of a bearer token (RFC 6750 b64token).
bool is_token_char(char c) {
  return is_ascii_alnum(c) || std::string_view("-._~+/=").find(c) != std::string_view::npos;
}

bool starts_with_ci(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k)
    if (ascii_lower(text[at + k]) != word[k]) return false;
  return true;
}

// The end of the JSON value that starts at text[at]: a string (between `quote`s: \" in JSON written
// inside a JSON string, ' in the way Python writes a dict), an object or array with its nesting, or
// a bare token.
std::size_t json_value_end(std::string_view text, std::size_t at, std::string_view quote) {
  const auto string_end = [&](std::size_t from) {  // from: just past the opening quote
    for (std::size_t k = from; k < text.size(); ++k) {
      if (text.compare(k, quote.size(), quote) == 0) return k + quote.size();
      if (text[k] == '\\') ++k;
    }
    return text.size();
  };
  if (text.compare(at, quote.size(), quote) == 0) return string_end(at + quote.size());
  if (text[at] == '{' || text[at] == '[') {
    int depth = 0;
    for (std::size_t k = at; k < text.size(); ++k) {
      if (text.compare(k, quote.size(), quote) == 0) {
        k = string_end(k + quote.size()) - 1;
      } else if (text[k] == '{' || text[k] == '[') {
        ++depth;
      } else if (text[k] == '}' || text[k] == ']') {
        if (--depth == 0) return k + 1;
      }
    }
    return text.size();
  }
  std::size_t k = at;
  while (k < text.size() && !is_ascii_space(text[k]) &&
         std::string_view(",}]\"\\").find(text[k]) == std::string_view::npos)
    ++k;
  return k;
}

struct JsonMember {
  std::string_view name;
  std::string_view quote;  // ", \" or '
};

// The name of a JSON member whose ':' comes next: `out` ends with "name" (or \"name\", or 'name')
// and blanks.
std::optional<JsonMember> json_member_name(std::string_view out) {
  std::size_t end = out.size();
  while (end > 0 && (out[end - 1] == ' ' || out[end - 1] == '\t')) --end;
  if (end < 2 || (out[end - 1] != '"' && out[end - 1] != '\'')) return std::nullopt;
  const std::string_view quote = out[end - 1] == '\'' ? "'" : out[end - 2] == '\\' ? "\\\"" : "\"";
  const std::size_t name_end = end - quote.size();
  std::size_t k = name_end;
  while (k > 0 && name_end - k < 128 && (is_param_name_char(out[k - 1]) || out[k - 1] == ' ')) --k;
  if (k < quote.size() || out.substr(k - quote.size(), quote.size()) != quote) return std::nullopt;
  return JsonMember{out.substr(k, name_end - k), quote};
}

bool contains_bearer(std::string_view text) {
  for (std::size_t i = 0; i + 6 <= text.size(); ++i)
    if ((text[i] == 'b' || text[i] == 'B') && starts_with_ci(text, i, "bearer")) return true;
  return false;
}

bool is_literal_value(std::string_view value) {
  for (std::string_view word : {"null", "true", "false", "None", "True", "False"})
    if (value.starts_with(word)) return true;
  return false;
}

// Characters around a word that may be user:password@host written without a scheme.
bool ends_userinfo_word(char c) {
  return is_ascii_space(c) || std::string_view("\"'<>()[]{},;=").find(c) != std::string_view::npos;
}

bool all_digits(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// The values of secret names, URL user-info and bearer tokens.
std::string mask_named_values(std::string_view text);

// Credentials known by their shape: every token shape of the list, one alternative each, so that
// the alternative that matched says what prefix stays in clear.
std::string mask_token_shapes(std::string text) {
  constexpr std::size_t kShapes = std::size(names::kTokenShapes);
  static const RE2 shapes = [] {
    std::string pattern;
    for (const auto& shape : names::kTokenShapes) {
      if (!pattern.empty()) pattern += '|';
      pattern.append("(").append(shape.pattern).append(")");
    }
    return RE2(pattern);
  }();
  std::array<re2::StringPiece, kShapes + 1> match;
  const re2::StringPiece whole(text);
  std::string out;
  std::size_t from = 0;
  while (from < text.size() &&
         shapes.Match(whole, from, text.size(), RE2::UNANCHORED, match.data(), static_cast<int>(match.size()))) {
    const auto start = static_cast<std::size_t>(match[0].data() - text.data());
    const std::size_t end = start + match[0].size();
    std::size_t shape = 0;
    while (shape + 1 < kShapes && match[shape + 1].data() == nullptr) ++shape;
    out.append(text, from, start - from).append(names::kTokenShapes[shape].kept).append(kRedacted);
    from = std::max(end, start + 1);
  }
  if (from == 0) return text;
  if (from < text.size()) out.append(text, from);
  return out;
}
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

int open_log_file(const stdfs::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}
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
  std::string up = text::ascii_upper(text::trim(level));
  if (up == "WARN" || up == "WARNING") return "WARN";
  if (up == "DEBUG" || up == "ERROR") return up;
  return "INFO";
}

std::string truncate_log_message(std::string_view message) {
  return text::truncate_with_ellipsis(mask_log_text(message), kMessageLimit);
}

bool is_sensitive_log_key(std::string_view key) {
  return names_credential(key) || listed(squash_key(key), names::kContentNames);
}

std::string mask_log_text(std::string_view text) { return mask_token_shapes(mask_named_values(text)); }

namespace {
std::string mask_named_values(std::string_view text) {
  if (text.find_first_of("=:") == std::string_view::npos && text.find("--") == std::string_view::npos &&
      !contains_bearer(text))
    return std::string(text);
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
      // name=value: a query or fragment parameter, an assignment, a form field.
      std::size_t name_start = out.size();
      while (name_start > 0 && is_param_name_char(out[name_start - 1])) --name_start;
      const std::string_view name(out.data() + name_start, out.size() - name_start);
      const char before = name_start == 0 ? ' ' : out[name_start - 1];
      const bool query = before == '?' || before == '&' || before == '#';
      if (!name.empty() && opens_param(before) &&
          (is_secret_param(name) || (query && listed(squash_key(name), names::kQueryParamNames)))) {
        out += '=';
        std::size_t end = ++i;
        while (end < text.size() && !ends_param_value(text[end])) ++end;
        if (end > i) out += kRedacted;
        i = end;
        continue;
      }
    }
    if (text[i] == ':') {
      if (const auto member = json_member_name(out)) {
        // "name": value inside a JSON text (or \"name\": \"value\" inside an escaped one).
        const auto [name, quote] = *member;
        if (is_secret_param(name)) {
          out += ':';
          std::size_t at = i + 1;
          while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) out += text[at++];
          // After a single-quoted name a bare word is prose ("cannot read 'password': no such
          // file"), not a member's value.
          const bool member_value = at < text.size() &&
                                    (quote != "'" ||
                                     std::string_view("'\"{[-0123456789").find(text[at]) != std::string_view::npos);
          if (member_value && !is_literal_value(text.substr(at))) {
            const std::size_t end = json_value_end(text, at, quote);
            if (end > at) {
              out.append(quote).append(kRedacted).append(quote);
              at = end;
            }
          }
          i = at;
          continue;
        }
      } else if (i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t')) {
        // Name: value, as a header line writes it ("Authorization: Bearer ...", "Cookie: a=1; b=2"):
        // the value runs to the end of the line or of the quoted text around it; an authentication
        // scheme before it stays.
        std::size_t name_start = out.size();
        while (name_start > 0 && is_param_name_char(out[name_start - 1])) --name_start;
        const std::string_view name(out.data() + name_start, out.size() - name_start);
        if (!name.empty() && (name_start == 0 || opens_param(out[name_start - 1])) && is_secret_param(name)) {
          out += ':';
          std::size_t at = i + 1;
          while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) out += text[at++];
          bool scheme_seen = false;
          for (std::string_view scheme : names::kAuthSchemes) {
            const auto after = at + scheme.size();
            if (starts_with_ci(text, at, scheme) && after < text.size() && text[after] == ' ') {
              out.append(text.substr(at, scheme.size() + 1));
              at = after + 1;
              scheme_seen = true;
              break;
            }
          }
          // After a scheme the credential is one token; a list of parameters (Digest a=1, b=2) is
          // masked as far as other values are.
          std::size_t end = at;
          while (scheme_seen && end < text.size() && is_token_char(text[end])) ++end;
          if (!scheme_seen || end == at ||
              (end < text.size() && std::string_view(",\"'").find(text[end]) != std::string_view::npos)) {
            end = at;
            while (end < text.size() && std::string_view("\r\n\"'").find(text[end]) == std::string_view::npos) ++end;
          }
          if (end > at) out += kRedacted;
          i = end;
          continue;
        }
      }
    }
    if (text[i] == '@' && i + 1 < text.size() && (is_ascii_alnum(text[i + 1]) || text[i + 1] == '[')) {
      // user:password@host without a scheme (a URL's user-info is masked above).
      std::size_t start = out.size();
      while (start > 0 && !ends_userinfo_word(out[start - 1])) --start;
      const std::string_view word(out.data() + start, out.size() - start);
      const auto colon = word.find(':');
      if (colon != std::string_view::npos && colon > 0 && colon + 1 < word.size() &&
          word.find('/') == std::string_view::npos && !all_digits(word.substr(0, colon)) &&
          word.substr(0, colon) != "mailto") {
        out.resize(start);
        out += kRedacted;
      }
    }
    if ((text[i] == ' ' || text[i] == '\t') && out.size() > 2) {
      // --secret-option value, as a command line writes it.
      std::size_t start = out.size();
      while (start > 0 && is_param_name_char(out[start - 1])) --start;
      const std::string_view option(out.data() + start, out.size() - start);
      std::size_t at = i;
      while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
      if (option.size() > 2 && option.starts_with("--") && (start == 0 || opens_param(out[start - 1])) &&
          is_secret_param(option.substr(2)) && at < text.size() && text[at] != '-') {
        out.append(text.substr(i, at - i));
        std::size_t end = at;
        if (text[at] == '\'' || text[at] == '"') {
          end = text.find(text[at], at + 1);
          end = end == std::string_view::npos ? text.size() : end + 1;
          out.append(1, text[at]).append(kRedacted);
          if (end > at + 1 && text[end - 1] == text[at]) out += text[at];
        } else {
          while (end < text.size() && !is_ascii_space(text[end]) && text[end] != '\'' && text[end] != '"') ++end;
          out += kRedacted;
        }
        i = end;
        continue;
      }
    }
    if ((text[i] == 'b' || text[i] == 'B') && starts_with_ci(text, i, "bearer") &&
        (i == 0 || !is_ascii_alnum(text[i - 1]))) {
      // A bearer credential wherever it stands: "Bearer <token>".
      std::size_t at = i + 6;
      while (at < text.size() && text[at] == ' ') ++at;
      std::size_t end = at;
      while (end < text.size() && is_token_char(text[end])) ++end;
      if (at > i + 6 && end > at) {
        out.append(text.substr(i, at - i));
        out += kRedacted;
        i = end;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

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
                        std::string_view message, const Json& context) {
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
