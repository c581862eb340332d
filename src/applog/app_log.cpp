#include "applog/app_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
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
// What may stand before a parameter name: the start, white space, a query, fragment or list
// separator, or a colon (`$env:API_KEY=`, npm's `//host/:_authToken=`, Ruby's `:password =>`).
bool opens_param(char c) {
  return is_ascii_space(c) || std::string_view("?&#;,\"'({[:").find(c) != std::string_view::npos;
}

struct JsonEscape {
  std::size_t size;  // the backslashes and, when it ends a word, the character after them
  char stands_for;   // '"', '\n', '\r' or '\t'; 0 for any other backslashes
};

// The backslashes at text[at] as JSON writes them inside a string: before '"', 'n', 'r' or 't' they
// are the escape of a quote, line break or tab (\", \n, also escaped again: \\\", \\n), which ends a
// name or value where the character it stands for would; any other run of backslashes is part of
// the word. Callers step over the whole run, so a text of backslashes is read once.
JsonEscape json_escape_at(std::string_view text, std::size_t at) {
  std::size_t k = at;
  while (k < text.size() && text[k] == '\\') ++k;
  if (k < text.size() && k > at) {
    switch (text[k]) {
      case '"': return {k + 1 - at, '"'};
      case 'n': return {k + 1 - at, '\n'};
      case 'r': return {k + 1 - at, '\r'};
      case 't': return {k + 1 - at, '\t'};
      default: break;
    }
  }
  return {k - at, 0};
}

// The length of the blank at text[at]: a space, a tab, or JSON's escape of a tab; 0 for none.
std::size_t blank_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  if (text[at] == ' ' || text[at] == '\t') return 1;
  if (text[at] != '\\') return 0;
  const JsonEscape escape = json_escape_at(text, at);
  return escape.stands_for == '\t' ? escape.size : 0;
}

// The blank after a header's authentication scheme: also a space escaped as a shell escapes it
// (`--header=Authorization:Bearer\ x`, its backslash doubled in JSON).
std::size_t scheme_blank_at(std::string_view text, std::size_t at) {
  if (const std::size_t blank = blank_at(text, at)) return blank;
  if (at >= text.size() || text[at] != '\\') return 0;
  const JsonEscape escape = json_escape_at(text, at);
  const std::size_t after = at + escape.size;
  return escape.stands_for == 0 && after < text.size() && text[after] == ' ' ? after + 1 - at : 0;
}
// Appends the blanks at text[at] and returns where they end.
std::size_t copy_blanks(std::string_view text, std::size_t at, std::string& out) {
  while (const std::size_t blank = blank_at(text, at)) {
    out.append(text.substr(at, blank));
    at += blank;
  }
  return at;
}

// Characters of a bearer token (RFC 6750 b64token).
bool is_token_char(char c) {
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '+':
    case '/':
    case '=': return true;
    default: return is_ascii_alnum(c);
  }
}

bool starts_with_ci(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k)
    if (ascii_lower(text[at + k]) != word[k]) return false;
  return true;
}

// Whether a parameter `name=` (or, with `colon`, also `name:`) starts at text[at].
bool starts_param(std::string_view text, std::size_t at, bool colon = false) {
  std::size_t k = at;
  while (k < text.size() && is_param_name_char(text[k])) ++k;
  return k > at && k < text.size() && (text[k] == '=' || (colon && text[k] == ':'));
}

struct ValueEnd {
  std::size_t end;
  int open;  // the brackets the value opened and did not close before its end
};

// The end of an unquoted parameter value starting at text[at]: white space (also JSON's escapes of
// it), a query or fragment separator, a quote (also an escaped one), or a closing bracket that the
// value did not open end it; ',' and ';' end it only where a blank, a quote, a closing bracket or
// the next `name=` follows (with `colon_names`, also the next `name:`), so a password holding them
// ("ab,x", "ab;x", "(x)") is masked whole.
ValueEnd scan_param_value(std::string_view text, std::size_t at, bool colon_names) {
  int depth = 0;
  std::size_t k = at;
  for (; k < text.size(); ++k) {
    const char c = text[k];
    if (is_ascii_space(c) || std::string_view("&#\"'<>").find(c) != std::string_view::npos) break;
    if (c == '\\') {
      const JsonEscape escape = json_escape_at(text, k);
      if (escape.stands_for != 0) break;
      k += escape.size - 1;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      if (depth == 0) break;
      --depth;
    } else if ((c == ',' || c == ';') && depth == 0) {
      const std::size_t next = k + 1;
      if (next == text.size() || is_ascii_space(text[next]) ||
          std::string_view("\"')]}").find(text[next]) != std::string_view::npos ||
          starts_param(text, next, colon_names))
        break;
    }
  }
  return {k, depth};
}

std::size_t param_value_end(std::string_view text, std::size_t at, bool colon_names = false) {
  return scan_param_value(text, at, colon_names).end;
}

// The quote that opens a value at text[at]: ", ' or an escaped quote (\", or \\\" in JSON escaped
// twice); empty when the value is not quoted.
std::string_view opening_quote(std::string_view text, std::size_t at) {
  if (at >= text.size()) return {};
  if (text[at] == '"' || text[at] == '\'') return text.substr(at, 1);
  std::size_t k = at;
  while (k < text.size() && text[k] == '\\') ++k;
  if (k > at && k < text.size() && text[k] == '"' && (k - at) % 2 == 1) return text.substr(at, k - at + 1);
  return {};
}

// How deep in JSON written inside JSON strings a double quote after `run` backslashes stands: 0 for
// a plain one (and after an even run: a JSON string's own end after an escaped backslash), 1 for \",
// 2 for \\\" and so on. Each level doubles the backslashes before a quote and adds one, so the level
// is the count of ones at the low end of the run (\\\\\" is a backslash and a quote of level 1).
unsigned quote_level(std::size_t run) { return static_cast<unsigned>(std::countr_one(run)); }

// Where the string that `quote` opened ends, read from text[from] (just past the opening quote):
// just past the next quote of its own level; a quote of a deeper level stands inside it (a Digest
// response=\\\"...\\\" in a \"...\" member), and one of an outer level is passed over as before.
// A single-quoted string ends at the next single quote that no backslash escapes. Unclosed, it ends
// with the text; with `within_line`, it is npos when a line break (also JSON's escape of one) comes
// first.
std::size_t string_end(std::string_view text, std::size_t from, std::string_view quote, bool within_line = false) {
  const std::size_t unclosed = within_line ? std::string_view::npos : text.size();
  const bool single = quote == "'";
  const unsigned level = single ? 0 : quote_level(quote.size() - 1);
  std::size_t k = from;
  while (k < text.size()) {
    const char c = text[k];
    if (within_line && (c == '\n' || c == '\r')) return unclosed;
    if (c != '\\') {
      if (c == quote.back() && (single || level == 0)) return k + 1;
      ++k;
      continue;
    }
    std::size_t run_end = k;
    while (run_end < text.size() && text[run_end] == '\\') ++run_end;
    if (run_end == text.size()) break;
    const std::size_t run = run_end - k;
    const char after = text[run_end];
    if (within_line && (after == 'n' || after == 'r')) return unclosed;
    if (single) {
      k = run_end + run % 2;  // an odd run escapes the character after it
    } else if (after == '"') {
      if (quote_level(run) == level && (run % 2 == 1 || level == 0)) return run_end + 1;
      k = run_end + 1;
    } else {
      k = run_end;
    }
  }
  return unclosed;
}

// The end of the JSON value that starts at text[at]: a string (between `quote`s: \" in JSON written
// inside a JSON string, ' in the way Python writes a dict), an object or array with its nesting, or
// a bare token.
std::size_t json_value_end(std::string_view text, std::size_t at, std::string_view quote) {
  if (text.compare(at, quote.size(), quote) == 0) return string_end(text, at + quote.size(), quote);
  if (text[at] == '{' || text[at] == '[') {
    int depth = 0;
    for (std::size_t k = at; k < text.size(); ++k) {
      if (text.compare(k, quote.size(), quote) == 0) {
        k = string_end(text, k + quote.size(), quote) - 1;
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
  std::string_view quote;  // ", ', or " escaped once or more (\", \\\")
};

// Where the white space before out[end] starts: blanks and line breaks, also as JSON escapes them
// (the `\t\n` of `password\t\n:\tx` in a JSON string), which may stand between a name and its colon.
std::size_t gap_start(std::string_view out, std::size_t end) {
  while (end > 0) {
    const char c = out[end - 1];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      --end;
    } else if ((c == 't' || c == 'n' || c == 'r') && end >= 2 && out[end - 2] == '\\') {
      end -= 2;
      while (end > 0 && out[end - 1] == '\\') --end;
    } else {
      break;
    }
  }
  return end;
}

// The name of a JSON member whose ':' comes next: `out` ends with "name" (or \"name\", \\\"name\\\",
// or 'name') and white space.
std::optional<JsonMember> json_member_name(std::string_view out) {
  const std::size_t end = gap_start(out, out.size());
  if (end < 2 || (out[end - 1] != '"' && out[end - 1] != '\'')) return std::nullopt;
  // A quote escaped once (\") or more (\\\" in JSON written inside an escaped JSON string).
  std::size_t quote_start = end - 1;
  if (out[quote_start] == '"') {
    while (quote_start > 0 && out[quote_start - 1] == '\\') --quote_start;
    if ((end - 1 - quote_start) % 2 == 0) quote_start = end - 1;
  }
  const std::string_view quote = out.substr(quote_start, end - quote_start);
  const std::size_t name_end = quote_start;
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

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Appends a value that opens with `quote` at text[at] as quote, mark, quote (nothing masked inside
// an empty one; no closing quote when the text ends first) and returns where the value ends.
std::size_t mask_quoted_value(std::string_view text, std::size_t at, std::string_view quote, std::string& out) {
  const std::size_t end = json_value_end(text, at, quote);
  const bool closed = end >= at + 2 * quote.size() && text.compare(end - quote.size(), quote.size(), quote) == 0;
  out.append(quote);
  if (end - at > (closed ? 2 : 1) * quote.size()) out += kRedacted;
  if (closed) out.append(quote);
  return end;
}

// The end of a parameter's value at text[at], quoted or not.
std::size_t value_end(std::string_view text, std::size_t at) {
  const std::string_view quote = opening_quote(text, at);
  return quote.empty() ? param_value_end(text, at) : json_value_end(text, at, quote);
}

// The end of a value whose brackets are still open where a blank or a quote stands at text[at]
// (`env('DB_PASSWORD', 'x')`, `(a b)`): the value runs on across blanks and quoted parts to the
// bracket that closes the `depth` open ones, or to the end of its line (also JSON's escape of a line
// break) when none closes on it. A quote that does not close on the line is one more character.
std::size_t open_value_end(std::string_view text, std::size_t at, int depth) {
  bool quotes = true;
  std::size_t k = at;
  while (k < text.size()) {
    const char c = text[k];
    if (c == '\n' || c == '\r') return k;
    if (const std::string_view quote = quotes ? opening_quote(text, k) : std::string_view(); !quote.empty()) {
      const std::size_t end = string_end(text, k + quote.size(), quote, true);
      if (end != std::string_view::npos) {
        k = end;
        continue;
      }
      quotes = false;  // none closes on this line: the quotes after it do not either
    }
    if (c == '\\') {
      const JsonEscape escape = json_escape_at(text, k);
      if (escape.stands_for == '\n' || escape.stands_for == '\r') return k;
      k += escape.size;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if ((c == ')' || c == ']' || c == '}') && --depth == 0) {
      return k + 1;
    }
    ++k;
  }
  return k;
}

// Whether the unquoted value that ended at text[end] paused there, at a blank or a quote (also JSON's
// escape of a tab or quote), rather than at the end of its line or of a URL's parameter.
bool pauses_value(std::string_view text, std::size_t end) {
  if (end >= text.size()) return false;
  const char c = text[end];
  if (c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '"' || c == '\'') return true;
  if (c != '\\') return false;
  const char stands_for = json_escape_at(text, end).stands_for;
  return stands_for == '"' || stands_for == '\t';
}

// Appends the masked form of the value at text[at] (quoted or not) and returns where it ends; an
// unquoted one whose brackets are open where it would end runs on to their close.
std::size_t mask_value(std::string_view text, std::size_t at, std::string& out, bool colon_names = false) {
  if (const auto quote = opening_quote(text, at); !quote.empty()) return mask_quoted_value(text, at, quote, out);
  const ValueEnd value = scan_param_value(text, at, colon_names);
  const std::size_t end = value.open > 0 && pauses_value(text, value.end) ? open_value_end(text, value.end, value.open)
                                                                          : value.end;
  if (end > at) out += kRedacted;
  return end;
}

// The end of a command-line word at text[at]: a quoted one at its closing quote, another at white
// space or a quote (also JSON's escapes of them).
std::size_t word_end(std::string_view text, std::size_t at) {
  if (const auto quote = opening_quote(text, at); !quote.empty()) return json_value_end(text, at, quote);
  std::size_t end = at;
  while (end < text.size() && !is_ascii_space(text[end]) && text[end] != '\'' && text[end] != '"') {
    if (text[end] != '\\') {
      ++end;
      continue;
    }
    const JsonEscape escape = json_escape_at(text, end);
    if (escape.stands_for != 0) break;
    end += escape.size;
  }
  return end;
}

// Appends the masked form of the command-line word at text[at] and returns where it ends.
std::size_t mask_word(std::string_view text, std::size_t at, std::string& out) {
  if (const auto quote = opening_quote(text, at); !quote.empty()) return mask_quoted_value(text, at, quote, out);
  out += kRedacted;
  return word_end(text, at);
}

// Characters that end the words of a command when looking back for its program.
bool ends_command(char c) {
  switch (c) {
    case ';':
    case '|':
    case '&':
    case '\n':
    case '\r':
    case '`':
    case '(':
    case ')': return true;
    default: return false;
  }
}

// The program a command's word names: a path's last part, without what stands before the word in
// the command string around it (a quote, also an escaped one, JSON's escape of a line break, or a
// value masked before it: 'sshpass, \"sshpass, \nmysql, [REDACTED]mysql).
std::string_view command_word(std::string_view word) {
  const auto ends_before = [](char c) { return c == '/' || c == '"' || c == '\'' || c == '\\' || c == ']'; };
  std::size_t start = word.size();
  while (start > 0 && !ends_before(word[start - 1])) --start;
  if (start > 0 && word[start - 1] == '\\' && start < word.size() &&
      (word[start] == 'n' || word[start] == 'r' || word[start] == 't'))
    ++start;
  return word.substr(start);
}

// Whether the next word may be the value of this option word: a one-letter option (-u bob) or a long
// one written without its value (--username bob).
bool takes_value(std::string_view word) {
  if (word.size() == 2) return word[0] == '-' && word[1] != '-';
  return word.size() > 2 && word.starts_with("--") && word.find('=') == std::string_view::npos;
}

// The program password option `option` stands in the same command as a program that takes its
// password from it: `before` is the text before the option (its last word is the word before it).
// For a program whose option takes the next word, the option must be among the program's own
// leading options (each word between is an option, or the value of an option before it), so
// `sshpass -p pw ssh -p 2222 host` masks only the first; where an entry names a subcommand, among
// the options after it (`docker login -u bob -p pw`, not `docker run -p 80:80`). `separate_form`:
// the password is the next word, which only such programs take. Looks back a bounded number of
// words and characters.
bool program_takes_password(std::string_view before, std::string_view option, bool separate_form) {
  constexpr std::size_t kWordsBack = 32;
  constexpr std::size_t kCharsBack = 1024;
  constexpr auto kLongest = std::ranges::max(names::kProgramPasswordOptions, {}, [](const auto& entry) {
                              return entry.program.size();
                            }).program.size();
  if (before.size() > kCharsBack) before.remove_prefix(before.size() - kCharsBack);
  std::array<std::string_view, kWordsBack> words{};  // nearest first
  std::size_t count = 0;
  std::size_t k = before.size();
  while (count < kWordsBack) {
    while (k > 0 && is_blank(before[k - 1])) --k;
    if (k == 0 || ends_command(before[k - 1])) break;
    const std::size_t end = k;
    while (k > 0 && !is_blank(before[k - 1]) && !ends_command(before[k - 1])) --k;
    const std::size_t w = count;
    std::string_view word = before.substr(k, end - k);
    bool command_start = false;
    if (word.starts_with('-')) {
      // An option, not a program; but JSON's escape of a tab or a line break in it ends it there
      // (`--verbose\nmysql` in a JSON string), and what follows is a word of its own.
      std::size_t escape = word.size();
      while (escape > 1 &&
             !(std::string_view("nrt").find(word[escape - 1]) != std::string_view::npos && word[escape - 2] == '\\'))
        --escape;
      words[count++] = word;
      if (escape <= 1 || escape == word.size()) continue;
      command_start = word[escape - 1] != 't';
      word = word.substr(escape);
      words[w] = word;
    } else {
      words[count++] = word;
    }
    const std::string_view program = command_word(word);
    if (program.size() > kLongest) continue;
    for (const auto& entry : names::kProgramPasswordOptions) {
      if (entry.program != program || entry.option != option || (separate_form && !entry.separate)) continue;
      std::size_t first = w;  // the word the options follow: the program, or its subcommand (docker login)
      if (!entry.subcommand.empty()) {
        if (w == 0 || words[w - 1] != entry.subcommand) continue;
        first = w - 1;
      }
      if (!entry.separate) return true;
      // words[first - 1] .. words[0] stand between the program and the option.
      bool leading = true;
      for (std::size_t b = first; b-- > 0 && leading;) {
        const bool value_of_option = b + 1 < first && takes_value(words[b + 1]);
        leading = words[b].starts_with('-') || value_of_option;
      }
      return leading;
    }
    if (command_start) break;
  }
  return false;
}

// Whether the text names a program of programPasswordOptions anywhere, found out on first asking:
// most texts name none, which spares looking back for one at each option.
class ProgramsNamed {
 public:
  explicit ProgramsNamed(std::string_view text) : text_(text) {}
  bool operator()() {
    if (!named_) {
      const auto& entries = names::kProgramPasswordOptions;
      named_ = false;
      for (std::size_t e = 0; e < std::size(entries) && !*named_; ++e) {
        const std::string_view program = entries[e].program;
        const bool covered = std::any_of(std::begin(entries), std::begin(entries) + e,
                                         [&](const auto& earlier) { return program.starts_with(earlier.program); });
        named_ = !covered && text_.find(program) != std::string_view::npos;
      }
    }
    return *named_;
  }

 private:
  std::string_view text_;
  std::optional<bool> named_;
};

// Where the one-letter option of userPasswordOptions stands in the cluster of short options that
// starts `word` (the `u` of `-u`, of `-sSu` and of `-sSuadmin:pw`): the first letter after the dash
// that is one; npos when there is none.
std::size_t user_option_in_cluster(std::string_view word) {
  if (word.size() < 2 || word[0] != '-') return std::string_view::npos;
  for (std::size_t k = 1; k < word.size() && is_ascii_alnum(word[k]) && !(word[k] >= '0' && word[k] <= '9'); ++k) {
    const std::array<char, 2> option{'-', word[k]};
    if (!listed(std::string_view(option.data(), option.size()), names::kUserPasswordOptions)) continue;
    // A secret name after a dash (-Authorization:Bearer x) is read as that name, not as a cluster.
    std::size_t name_end = k;
    while (name_end < word.size() && is_param_name_char(word[name_end])) ++name_end;
    return k == 1 || !is_secret_param(word.substr(1, name_end - 1)) ? k : std::string_view::npos;
  }
  return std::string_view::npos;
}

// Where a command starts inside the word `word` of a text: just past its last quote (also an escaped
// one) or JSON's escape of a line break (`{"cmd":"ps`, `\nps`); npos when none stands in it.
std::size_t command_start_in(std::string_view word) {
  for (std::size_t k = word.size(); k > 0; --k) {
    const char c = word[k - 1];
    if (c == '"' || c == '\'' || ((c == 'n' || c == 'r') && k >= 2 && word[k - 2] == '\\')) return k;
  }
  return std::string_view::npos;
}

// Whether the command that a cluster of one-letter options ending in a user:password one belongs
// to runs a program of programsWithoutUserPassword, whose -u takes no password (sort -ru,
// ps -eu www-data:x, docker exec -itu www-data:www-data): the command's first word as written (not
// a path or a variable, nothing such as sudo before it), for an entry that names a subcommand also
// the word after it, and each word between them and the cluster an option or the value of the
// option before it. `before`: the text before the cluster. Looks back a bounded number of words and
// characters: a command that starts further back is not seen, and its cluster is read as any other.
bool program_takes_no_user_password(std::string_view before) {
  constexpr std::size_t kWordsBack = 32;
  constexpr std::size_t kCharsBack = 1024;
  const bool cut = before.size() > kCharsBack;
  if (cut) before.remove_prefix(before.size() - kCharsBack);
  std::array<std::string_view, kWordsBack> words{};  // nearest first; the last is the command's first
  std::size_t count = 0;
  std::size_t k = before.size();
  bool started = false;
  while (count < kWordsBack) {
    while (k > 0 && is_blank(before[k - 1])) --k;
    if (k == 0 || ends_command(before[k - 1])) {
      started = k > 0 || !cut;
      break;
    }
    const std::size_t end = k;
    while (k > 0 && !is_blank(before[k - 1]) && !ends_command(before[k - 1])) --k;
    const std::string_view word = before.substr(k, end - k);
    if (const std::size_t start = command_start_in(word); start != std::string_view::npos) {
      words[count++] = word.substr(start);
      started = true;
      break;
    }
    words[count++] = word;
  }
  if (!started || count == 0) return false;
  for (std::string_view entry : names::kProgramsWithoutUserPassword) {
    const std::size_t space = entry.find(' ');
    std::size_t first = count - 1;  // the word the cluster's options follow: the program, or its subcommand
    if (words[first] != entry.substr(0, space)) continue;
    if (space != std::string_view::npos) {
      if (first == 0 || words[first - 1] != entry.substr(space + 1)) continue;
      --first;
    }
    bool leading = true;
    for (std::size_t b = first; b-- > 0 && leading;) {
      const bool value_of_option = b + 1 < first && takes_value(words[b + 1]);
      leading = words[b].starts_with('-') || value_of_option;
    }
    if (leading) return true;
  }
  return false;
}

// Whether the command-line word text[at, end) after a user:password option starts with a secret name
// and its colon (-u Authorization:Bearer x), which is read as that name's value instead.
bool starts_with_secret_name(std::string_view text, std::size_t at, std::size_t end) {
  const std::string_view word = text.substr(at, end - at);
  const std::string_view name = word.substr(0, word.find(':'));
  return name.size() + 1 < word.size() &&
         std::string_view(":/=").find(word[name.size() + 1]) == std::string_view::npos &&
         std::ranges::all_of(name, is_param_name_char) && is_secret_param(name);
}

// Whether the word text[at, end) written after a cluster of one-letter options is user:password
// with a plain user name (letters, digits, . _ - @ + %), as such a cluster takes it: a word that is
// read as more (a name=value, a quoted text) is left to be read so.
bool plain_user_password(std::string_view text, std::size_t at, std::size_t end) {
  const std::string_view word = text.substr(at, end - at);
  const std::size_t colon = word.find(':');
  return colon != std::string_view::npos && opening_quote(text, at).empty() &&
         std::ranges::all_of(word.substr(0, colon),
                             [](char c) { return is_param_name_char(c) || c == '@' || c == '+' || c == '%'; });
}

enum class OptionValue { None, Whole, AfterColon };

// What an option word (as written, before its value) masks of the value after it.
OptionValue option_masks(std::string_view before, std::string_view option, ProgramsNamed& programs_named) {
  if (option.size() > 2 && option.starts_with("--") && is_secret_param(option.substr(2))) return OptionValue::Whole;
  if (listed(option, names::kPasswordOptions)) return OptionValue::Whole;
  if (listed(option, names::kUserPasswordOptions)) return OptionValue::AfterColon;
  const bool program_option = std::ranges::any_of(
      names::kProgramPasswordOptions, [&](const auto& entry) { return entry.separate && entry.option == option; });
  return program_option && programs_named() && program_takes_password(before, option, true) ? OptionValue::Whole
                                                                                            : OptionValue::None;
}

// Appends user:password with the password masked when the value at text[at..end) is one (the user
// not a number, as in uid:gid); returns false and appends nothing otherwise.
bool mask_user_password(std::string_view text, std::size_t at, std::size_t end, std::string& out) {
  const std::string_view quote = opening_quote(text, at);
  const std::size_t from = at + quote.size();
  std::size_t to = end;
  if (!quote.empty() && to >= from + quote.size() && text.compare(to - quote.size(), quote.size(), quote) == 0)
    to -= quote.size();
  if (to <= from) return false;
  const std::string_view word = text.substr(from, to - from);
  const auto colon = word.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == word.size() || all_digits(word.substr(0, colon)))
    return false;
  out.append(text.substr(at, from - at + colon + 1)).append(kRedacted).append(text.substr(to, end - to));
  return true;
}

// Whether the text may hold a form that mask_named_values masks; most log texts hold none.
bool may_hold_named_values(std::string_view text) {
  if (text.find_first_of("=:") != std::string_view::npos || text.find("--") != std::string_view::npos ||
      contains_bearer(text))
    return true;
  return std::ranges::any_of(names::kProgramPasswordOptions,
                             [&](const auto& entry) { return text.find(entry.option) != std::string_view::npos; });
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
constexpr std::string_view kDigest = "digest";  // the scheme whose parameters digestParamNames name

struct NameBefore {
  std::size_t start;  // where the name starts in `out`
  bool opened;        // what stands before it may open a parameter
  char before;        // the character before it (a blank at the start)
};

// Whether the word that ends at out[end] is a command-line option (`--header` of
// `--header=Authorization:Bearer\ x`).
bool option_ends_at(std::string_view out, std::size_t end) {
  std::size_t start = end;
  while (start > 0 && is_param_name_char(out[start - 1])) --start;
  return end - start > 1 && out[start] == '-' && (start == 0 || opens_param(out[start - 1]));
}

// The parameter name that ends at out[end]. JSON's escape of a line break or tab before it opens
// it as the character it stands for would ("[db]\npassword = x" in a JSON string), and so do the
// '=' after an option (`--header=Authorization: ...`) and a value masked before it, which may have
// held what opened it.
NameBefore name_before(std::string_view out, std::size_t end) {
  std::size_t start = end;
  while (start > 0 && is_param_name_char(out[start - 1])) --start;
  if (start > 0 && out[start - 1] == '\\' && end - start > 1 &&
      std::string_view("nrt").find(out[start]) != std::string_view::npos)
    return {start + 1, true, ' '};
  const char before = start == 0 ? ' ' : out[start - 1];
  const bool opened = opens_param(before) || (before == '=' && option_ends_at(out, start - 1)) ||
                      (before == kRedacted.back() && out.substr(0, start).ends_with(kRedacted));
  return {start, opened, before};
}

// The name of a variable in braces that ends at the end of `out`: `PASSWORD` of `${env:PASSWORD}`
// (a scope before it, as PowerShell writes one) or of `${PASSWORD}`.
std::optional<std::string_view> braced_name(std::string_view out) {
  if (out.empty() || out.back() != '}') return std::nullopt;
  const std::size_t end = out.size() - 1;
  std::size_t start = end;
  while (start > 0 && is_param_name_char(out[start - 1])) --start;
  std::size_t open = start;
  if (open > 0 && out[open - 1] == ':') {
    --open;
    while (open > 0 && is_ascii_alnum(out[open - 1])) --open;
  }
  if (start == end || open < 2 || out[open - 1] != '{' || out[open - 2] != '$') return std::nullopt;
  return out.substr(start, end - start);
}

// The authentication scheme (as listed) that starts the value at text[at] and is followed by a
// blank ("Bearer x", "Basic\tx", "Bearer\ x"); empty for none.
std::string_view scheme_at(std::string_view text, std::size_t at) {
  for (std::string_view scheme : names::kAuthSchemes)
    if (starts_with_ci(text, at, scheme) && scheme_blank_at(text, at + scheme.size()) > 0) return scheme;
  return {};
}

// Whether the value at text[at] is user:password in quotes that close, with a plain user name
// ('admin:pa ss').
bool quoted_user_password(std::string_view text, std::size_t at) {
  const std::string_view quote = opening_quote(text, at);
  if (quote.empty()) return false;
  const std::size_t end = json_value_end(text, at, quote);
  if (end < at + 2 * quote.size() || text.compare(end - quote.size(), quote.size(), quote) != 0) return false;
  const std::size_t from = at + quote.size();
  return plain_user_password(text, from, end - quote.size());
}

// Where a value that stopped at text[end] (a quote, a line break) would end without the secret
// name it swallowed there: a `name=` (also `name :=`, `${name}=`), `name:` or secret option just
// before a quote, whose quoted value comes next (`password: x $env:DB_PASSWORD="y"`), or a name at
// the end of the line whose colon opens the next one (`password\t\n:\tx` twice on a line). That
// name is then read on, and masks its own value.
std::size_t before_swallowed_name(std::string_view text, std::size_t at, std::size_t end) {
  if (end >= text.size()) return end;
  const bool line_break = text[end] == '\n' || text[end] == '\r' ||
                          (text[end] == '\\' && std::string_view("\n\r").find(json_escape_at(text, end).stands_for) !=
                                                    std::string_view::npos);
  std::size_t k = gap_start(text, end);
  if (line_break) {
    std::size_t after = end;  // the white space that opens the next line, then its colon
    while (after < text.size()) {
      const JsonEscape escape = json_escape_at(text, after);
      if (is_ascii_space(text[after])) ++after;
      else if (text[after] == '\\' && escape.stands_for != 0 && escape.stands_for != '"') after += escape.size;
      else break;
    }
    if (after >= text.size() || text[after] != ':') return end;
  } else if (k > at &&
             (text[k - 1] == '=' || text[k - 1] == ':' || (text[k - 1] == '>' && k - 1 > at && text[k - 2] == '='))) {
    const bool assigns = text[k - 1] != ':';
    k -= text[k - 1] == '>' ? 2 : 1;
    // Also `NAME := "y"`, `NAME ?= "y"` and `name:=> "y"`.
    if (assigns && k > at && (text[k - 1] == ':' || text[k - 1] == '?')) --k;
    k = gap_start(text, k);
  }
  NameBefore found = name_before(text, k);
  std::size_t start = found.start;
  std::string_view word = text.substr(start, k - start);
  if (const auto braced = word.empty() && !line_break ? braced_name(text.substr(0, k)) : std::nullopt) {
    // A variable's name in braces (`password: x ${env:PASSWORD}="y"`).
    word = *braced;
    start = static_cast<std::size_t>(braced->data() - text.data());
    found.opened = true;
  }
  if (word.empty() || start < at || (start > at && !found.opened)) return end;
  // A user:password option only before a quoted user:password: its part before the colon is written
  // as it stands.
  const bool option = word.starts_with('-') && !line_break &&
                      ((word.size() > 2 && word.starts_with("--") && is_secret_param(word.substr(2))) ||
                       listed(word, names::kPasswordOptions) ||
                       (listed(word, names::kUserPasswordOptions) && quoted_user_password(text, end)));
  if (!option && (word.starts_with('-') || !is_secret_param(word))) return end;
  // The value ends before the whole word the name stands in (`$env:` of `$env:DB_PASSWORD=`).
  std::size_t word_start = start;
  while (word_start > at && !is_ascii_space(text[word_start - 1])) --word_start;
  return std::max(at, gap_start(text, word_start));
}

// The end of a value that runs to the end of its line or of the quoted text around it (also where
// JSON's escape of a line break or quote stands), without a secret name it swallowed there.
std::size_t line_value_end(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && std::string_view("\r\n\"'").find(text[end]) == std::string_view::npos) {
    if (text[end] != '\\') {
      ++end;
      continue;
    }
    const JsonEscape escape = json_escape_at(text, end);
    if (escape.stands_for != 0 && escape.stands_for != '\t') break;
    end += escape.size;
  }
  return before_swallowed_name(text, at, end);
}

// The end of a credential in quotes at text[at] (`"x"` of `Bearer "x"`): one token between the
// quotes; npos when none stands there.
std::size_t quoted_token_end(std::string_view text, std::size_t at) {
  const std::string_view quote = opening_quote(text, at);
  if (quote.empty()) return std::string_view::npos;
  std::size_t end = at + quote.size();
  while (end < text.size() && is_token_char(text[end])) ++end;
  if (end == at + quote.size() || text.compare(end, quote.size(), quote) != 0) return std::string_view::npos;
  return end + quote.size();
}

// Appends the masked form of a credential in quotes that ends at `end` (quoted_token_end).
std::size_t mask_quoted_token(std::string_view text, std::size_t at, std::size_t end, std::string& out) {
  const std::string_view quote = opening_quote(text, at);
  out.append(quote).append(kRedacted).append(quote);
  return end;
}

// Whether the white space between a name and its colon (gap_start) holds a line break, also as JSON
// escapes one.
bool holds_line_break(std::string_view gap) { return gap.find_first_of("\n\rnr") != std::string_view::npos; }

// Where the white space after a secret name's colon at text[at - 1] ends: blanks, also a blank a
// shell escapes (`-H Authorization:\ Bearer\ x`); with `line_break` (a colon on a line of its own,
// `password\n:\nx`) one line break too, also as JSON escapes it, so the value is the next line; and
// a `=>` after a blank with the blanks after it, where a quoted value follows (`password: => "x"`;
// an unquoted one is read on from the arrow, as the rest of the line).
std::size_t header_gap_end(std::string_view text, std::size_t at, bool line_break) {
  const std::size_t start = at;
  bool arrow = false;
  bool cr = !line_break;  // a line break's \r, then its \n, is taken once
  bool lf = !line_break;
  while (at < text.size()) {
    const char c = text[at];
    const JsonEscape escape = c == '\\' ? json_escape_at(text, at) : JsonEscape{0, 0};
    const char breaks = c == '\n' || c == '\r' ? c : escape.stands_for;
    if (const std::size_t blank = scheme_blank_at(text, at)) {
      at += blank;
    } else if ((breaks == '\r' && !cr && !lf) || (breaks == '\n' && !lf)) {
      (breaks == '\r' ? cr : lf) = true;
      at += c == '\\' ? escape.size : 1;
    } else if (!arrow && at > start && text.compare(at, 2, "=>") == 0) {
      // Not before a quoted name and its own `=` or `:` (`password: => 'password' => 'x'`), which is
      // read on as the rest of the line is.
      arrow = true;
      std::size_t value = at + 2;
      while (const std::size_t blank = blank_at(text, value)) value += blank;
      const std::string_view quote = opening_quote(text, value);
      if (quote.empty()) break;
      std::size_t after = json_value_end(text, value, quote);
      while (after < text.size() && is_blank(text[after])) ++after;
      if (after < text.size() && (text[after] == '=' || text[after] == ':')) break;
      at = value;
    } else {
      break;
    }
  }
  return at;
}

// Whether a secret name's assignment starts at text[at]: the name, then `=` (also after blanks,
// `password = x`), or its colon and an authentication scheme (`Authorization:Basic x`).
bool secret_assignment_at(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && is_param_name_char(text[end])) ++end;
  if (end == at || end == text.size()) return false;
  std::size_t after = end;
  while (after < text.size() && is_blank(text[after])) ++after;
  const bool assigns = after + 1 < text.size() && text[after] == '=' && text[after + 1] != '=';
  const bool header = after == end && text[end] == ':' && !scheme_at(text, end + 1).empty();
  return (assigns || header) && is_secret_param(text.substr(at, end - at));
}

// Whether the word that ended at text[end] is a name rather than a credential: a colon follows it,
// also after blanks (`Bearer password : x`, `Token Authorization:...`).
bool colon_follows(std::string_view text, std::size_t end) {
  while (end < text.size() && is_blank(text[end])) ++end;
  return end < text.size() && text[end] == ':';
}

// Whether the token text[at, end) is a `name=value` word rather than a token: a `=` in it with more
// than `=` padding after it (`user=x`, not `dXNlcjpwdw==`).
bool is_name_value_word(std::string_view text, std::size_t at, std::size_t end) {
  const std::size_t eq = text.substr(at, end - at).find('=');
  return eq != std::string_view::npos && eq > 0 &&
         text.substr(at + eq, end - at - eq).find_first_not_of('=') != std::string_view::npos;
}

// Whether an authentication scheme starts the value at text[at] and a credential follows it: a
// token, also in quotes, or a parameter (Digest username=...); a word with a colon after it is a
// name (colon_follows), not a credential, and after a scheme that takes one token a `name=value`
// word is the next parameter of the text (`auth=basic user=x`).
bool credential_after_scheme(std::string_view text, std::size_t at) {
  const std::string_view scheme = scheme_at(text, at);
  if (scheme.empty()) return false;
  at += scheme.size();
  while (const std::size_t blank = scheme_blank_at(text, at)) at += blank;
  if (quoted_token_end(text, at) != std::string_view::npos) return true;
  std::size_t end = at;
  while (end < text.size() && is_token_char(text[end])) ++end;
  return end > at && !colon_follows(text, end) &&
         !(listed(scheme, names::kSingleTokenSchemes) && is_name_value_word(text, at, end));
}

// How far the credential after a scheme reaches: a header line's to the end of the line (or of the
// quoted text around it) when more than one token follows the scheme; an assignment's
// (Authorization=Bearer x) one token.
enum class CredentialReach { Line, Token };

// Appends the masked form of the value of a `Name: value` header or YAML line at text[at] (the
// blanks after the colon appended already) and returns where it ends: a quoted value ends at its
// closing quote, any other runs to the end of the line or of the quoted text around it; an
// authentication scheme before it stays, and after it the credential is one token (also in quotes;
// with `reach` Line, to the end of the line where more follows it), or, after a scheme that takes
// them, a list of parameters (Digest a="1", b=2) masked as far as other values are (a Digest
// response, a secret name). `digest_line`: set when the scheme is Digest.
std::size_t mask_header_value(std::string_view text, std::size_t at, std::string& out, bool& digest_line,
                              CredentialReach reach = CredentialReach::Line) {
  if (const auto quote = opening_quote(text, at); !quote.empty()) return mask_quoted_value(text, at, quote, out);
  const std::string_view scheme = scheme_at(text, at);
  if (!scheme.empty()) {
    std::size_t value = at + scheme.size();
    while (const std::size_t blank = scheme_blank_at(text, value)) value += blank;
    digest_line = digest_line || scheme == kDigest;
    out.append(text.substr(at, value - at));
    at = value;
    if (const std::size_t end = quoted_token_end(text, at); end != std::string_view::npos)
      return mask_quoted_token(text, at, end, out);
    // A token's '=' padding before a quote (Basic dG9rMQ=" at the end of a JSON string) is no
    // parameter: these schemes take none.
    if (!listed(scheme, names::kSingleTokenSchemes) && starts_param(text, at)) {
      const std::size_t eq = text.find('=', at);
      if (eq + 1 < text.size() && (is_ascii_alnum(text[eq + 1]) || !opening_quote(text, eq + 1).empty())) return at;
    }
  }
  std::size_t end = at;
  while (!scheme.empty() && end < text.size() && is_token_char(text[end])) ++end;
  if (scheme.empty() || end == at || colon_follows(text, end) ||
      (reach == CredentialReach::Line && end < text.size() &&
       std::string_view(",\"'").find(text[end]) != std::string_view::npos))
    end = line_value_end(text, at);
  if (end > at) out += kRedacted;
  return end;
}

// The word before an '@' in the masked text that may be user:password written without a scheme
// (bob:pw@host): from the last character that ends such a word, or after the two slashes of a URL
// that has none. What was read of it is kept, so a word holding many '@' (a@b@c@...) is read once:
// the masked text only grows between two '@' (or is cut back to no less than it was at the last),
// but where the word is masked, after which a new UserinfoWord reads on.
class UserinfoWord {
 public:
  // Where the word that ends at the end of `out` starts when it is user:password (the user neither
  // a number nor "mailto"), else npos.
  std::size_t password_word(std::string_view out) {
    std::size_t k = out.size();
    while (k > read_ && !ends_userinfo_word(out[k - 1])) --k;
    if (!known_ || k > read_) {  // a word that starts after what was read
      known_ = true;
      start_ = out.compare(k, 2, "//") == 0 ? k + 2 : k;
      read_ = start_;
      colon_ = std::string_view::npos;
      slash_ = false;
    }
    for (; read_ < out.size(); ++read_) {
      if (out[read_] == '/') slash_ = true;
      if (out[read_] == ':' && colon_ == std::string_view::npos) {
        colon_ = read_;
        const std::string_view user = out.substr(start_, colon_ - start_);
        named_user_ = !user.empty() && !all_digits(user) && user != "mailto";
      }
    }
    const bool password = colon_ != std::string_view::npos && named_user_ && colon_ + 1 < out.size() && !slash_;
    return password ? start_ : std::string_view::npos;
  }

 private:
  bool known_ = false;
  std::size_t start_ = 0;
  std::size_t read_ = 0;  // out[start_, read_) is read
  std::size_t colon_ = std::string_view::npos;
  bool named_user_ = false;
  bool slash_ = false;
};

std::string mask_named_values(std::string_view text) {
  if (!may_hold_named_values(text)) return std::string(text);
  ProgramsNamed programs_named(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  bool digest_line = false;  // a Digest credential stands earlier on this line
  UserinfoWord userinfo;
  struct {
    std::size_t from = 0, to = 0;
  } colonless;                  // the last value of a user:password option found to hold no colon
  std::size_t digest_read = 0;  // text[0, digest_read) is read for a Digest scheme
  while (i < text.size()) {
    // Also over what a masked value stepped over (a Digest header inside a masked JSON member).
    for (; digest_read <= i; ++digest_read) {
      const std::size_t k = digest_read;
      if ((text[k] == 'd' || text[k] == 'D') && starts_with_ci(text, k, kDigest) &&
          blank_at(text, k + kDigest.size()) > 0 && (k == 0 || !is_ascii_alnum(text[k - 1])))
        digest_line = true;
    }
    if (text[i] == '\n') digest_line = false;
    const bool scheme_slashes = text[i] == ':' && text.compare(i, 3, "://") == 0 && i > 0 &&
                                is_ascii_alnum(text[i - 1]);
    if (scheme_slashes) {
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
    if (text[i] == '=' && (i + 1 == text.size() || text[i + 1] != '=')) {
      // name=value: a query or fragment parameter, an assignment (also `name = value`, Makefile's
      // `NAME := value` and `NAME ?= value`, `name => value`), a form field, an option
      // (--pass=value), a Digest parameter.
      std::size_t name_end = out.size();
      if (name_end > 0 && (out[name_end - 1] == ':' || out[name_end - 1] == '?')) --name_end;
      while (name_end > 0 && is_blank(out[name_end - 1])) --name_end;
      const bool spaced = name_end < out.size();
      NameBefore found = name_before(out, name_end);
      std::string_view name(out.data() + found.start, name_end - found.start);
      if (name.empty()) {
        // A name in quotes (PHP's and Perl's 'password' => ..., TOML's "password" = ...) or in a
        // variable's braces (${env:PASSWORD} = ...).
        const std::string_view before_name = std::string_view(out).substr(0, name_end);
        if (const auto quoted = json_member_name(before_name)) {
          name = quoted->name;
          found = {static_cast<std::size_t>(name.data() - out.data()), true, quoted->quote.back()};
        } else if (const auto braced = braced_name(before_name)) {
          name = *braced;
          found = {static_cast<std::size_t>(name.data() - out.data()), true, '{'};
        }
      }
      const bool query = !spaced && (found.before == '?' || found.before == '&' || found.before == '#');
      if (!name.empty() && found.opened) {
        // The program an option belongs to is looked for in the text as written, where a value
        // masked before it does not hide it (password: x mysql -pS3c).
        const OptionValue option = name.starts_with('-') ? option_masks(text.substr(0, i - (out.size() - found.start)),
                                                                        name, programs_named)
                                                         : OptionValue::None;
        const bool secret = option == OptionValue::Whole || is_secret_param(name) ||
                            (query && listed(squash_key(name), names::kQueryParamNames)) ||
                            (digest_line && listed(squash_key(name), names::kDigestParamNames));
        if (secret || option == OptionValue::AfterColon) {
          out += '=';
          std::size_t at = i + 1;
          if (at < text.size() && text[at] == '>') out += text[at++];
          const std::size_t blanks = at;
          at = copy_blanks(text, at, out);
          if (at > blanks &&
              (starts_param(text, at) || text.compare(at, 2, "--") == 0 || secret_assignment_at(text, at))) {
            // `key= text=hi`, `key= --verbose`, `key= password = x`, `key= Authorization:Basic x`: no
            // value, the next parameter, option or secret name
            i = at;
            continue;
          }
          if (secret) {
            // After an authentication scheme and its credential (Authorization=Bearer x) as after a
            // header's colon.
            i = option == OptionValue::None && credential_after_scheme(text, at)
                    ? mask_header_value(text, at, out, digest_line, CredentialReach::Token)
                    : mask_value(text, at, out);
            continue;
          }
          // user:password, or read on as any text. A value with no colon holds no user:password
          // where a later option's value starts inside it either (-u=(-u=(...), which is not read again.
          if (at > colonless.from && at < colonless.to && opening_quote(text, at).empty()) {
            i = at;
            continue;
          }
          const std::size_t end = value_end(text, at);
          if (!starts_with_secret_name(text, at, end) && mask_user_password(text, at, end, out)) {
            i = end;
            continue;
          }
          if (opening_quote(text, at).empty() && text.substr(at, end - at).find(':') == std::string_view::npos)
            colonless = {at, end};
          i = at;
          continue;
        }
      }
    }
    if (text[i] == ':') {
      if (const auto member = json_member_name(out)) {
        // "name": value inside a JSON text (or \"name\": \"value\" inside an escaped one).
        if (is_secret_param(member->name)) {
          const std::string quote(member->quote);  // a view into `out`, which grows below
          out += ':';
          std::size_t at = i + 1;
          while (at < text.size() && is_blank(text[at])) out += text[at++];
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
      } else {
        // Name: value or name:value, also with white space before the colon (`password : x`,
        // `password\t\n:\tx` in a JSON string).
        const std::size_t name_end = gap_start(out, out.size());
        const NameBefore found = name_before(out, name_end);
        const std::string_view name(out.data() + found.start, name_end - found.start);
        const bool named = !name.empty() && found.opened && i + 1 < text.size() && is_secret_param(name);
        const std::size_t value = named ? header_gap_end(text, i + 1,
                                                         holds_line_break(std::string_view(out).substr(name_end)))
                                        : i + 1;
        if (named && (value > i + 1 || !scheme_at(text, i + 1).empty())) {
          // Name: value, as a header line or YAML writes it ("Authorization: Bearer ...",
          // "Cookie: a=1; b=2", `api_key: "..."`); a scheme right after the colon reads the same
          // ("Authorization:Bearer ...").
          out += ':';
          out.append(text.substr(i + 1, value - i - 1));
          i = mask_header_value(text, value, out, digest_line);
          continue;
        }
        if (named && !is_ascii_space(text[i + 1]) &&
            std::string_view(":/=").find(text[i + 1]) == std::string_view::npos) {
          // name:value with nothing between, masked as name=value is; the value also ends at a ','
          // or ';' before the next `name:`.
          out += ':';
          i = mask_value(text, i + 1, out, true);
          continue;
        }
      }
    }
    if (text[i] == '@' && i + 1 < text.size() && (is_ascii_alnum(text[i + 1]) || text[i + 1] == '[')) {
      // user:password@host without a scheme, or after the two slashes of a URL that has none
      // (a URL's user-info is masked above).
      if (const std::size_t start = userinfo.password_word(out); start != std::string::npos) {
        out.resize(start);
        out += kRedacted;
        userinfo = {};
      }
    }
    if (is_blank(text[i]) && out.size() > 1) {
      // --secret-option value, -u user:password, sshpass -p value, as a command line writes them.
      std::size_t start = out.size();
      while (start > 0 && is_param_name_char(out[start - 1])) --start;
      const std::string_view word(out.data() + start, out.size() - start);
      const bool option_word = word.size() > 1 && word.starts_with('-') && (start == 0 || opens_param(out[start - 1]));
      std::size_t at = i;
      while (option_word && at < text.size() && is_blank(text[at])) ++at;  // only after an option: once per run
      OptionValue option = option_word && at < text.size() && text[at] != '-'
                               ? option_masks(text.substr(0, i - word.size()), word, programs_named)
                               : OptionValue::None;
      // A cluster of one-letter options that ends with a user:password one (-sSu user:pw).
      const std::size_t in_cluster = user_option_in_cluster(word);
      const bool cluster = option == OptionValue::None && option_word && at < text.size() && text[at] != '-' &&
                           in_cluster != std::string_view::npos && in_cluster + 1 == word.size();
      if (cluster) option = OptionValue::AfterColon;
      if (option != OptionValue::None) {
        const std::size_t blanks = out.size();
        out.append(text.substr(i, at - i));
        if (option == OptionValue::Whole) {
          i = mask_word(text, at, out);
          continue;
        }
        if (const std::size_t end = word_end(text, at);
            (!cluster || (plain_user_password(text, at, end) &&
                          !program_takes_no_user_password(text.substr(0, i - word.size())))) &&
            !starts_with_secret_name(text, at, end) && mask_user_password(text, at, end, out)) {
          i = end;
          continue;
        }
        out.resize(blanks);
      }
    }
    if (text[i] == '-' && (i == 0 || std::string_view(" \t\"'").find(text[i - 1]) != std::string_view::npos)) {
      // user:password joined to a one-letter option, also at the end of a cluster of them (curl
      // -uadmin:pw, curl -sSuadmin:pw).
      const std::size_t option = user_option_in_cluster(text.substr(i));
      const std::size_t value = i + option + 1;
      if (option != std::string_view::npos && value < text.size() && !is_ascii_space(text[value]) &&
          std::string_view("-=").find(text[value]) == std::string_view::npos) {
        const std::size_t end = word_end(text, value);
        const std::size_t before = out.size();
        out.append(text.substr(i, value - i));
        if ((option == 1 ||
             (plain_user_password(text, value, end) && !program_takes_no_user_password(text.substr(0, i)))) &&
            !starts_with_secret_name(text, value, end) && mask_user_password(text, value, end, out)) {
          i = end;
          continue;
        }
        out.resize(before);
      }
    }
    if (text[i] == '-' && (i == 0 || is_blank(text[i - 1])) && programs_named()) {
      // A password joined to its option (mysql -pSECRET) where the program takes it so.
      bool joined = false;
      for (std::size_t e = 0; e < std::size(names::kProgramPasswordOptions); ++e) {
        const auto& entry = names::kProgramPasswordOptions[e];
        const std::size_t at = i + entry.option.size();
        if ((e > 0 && names::kProgramPasswordOptions[e - 1].option == entry.option) ||  // asked already
            text.compare(i, entry.option.size(), entry.option) != 0 || at >= text.size() || is_ascii_space(text[at]) ||
            !program_takes_password(text.substr(0, i), entry.option, false))
          continue;
        out.append(entry.option);
        i = mask_word(text, at, out);
        joined = true;
        break;
      }
      if (joined) continue;
    }
    if ((text[i] == 'b' || text[i] == 'B') && starts_with_ci(text, i, "bearer") &&
        (i == 0 || !is_ascii_alnum(text[i - 1]))) {
      // A bearer credential wherever it stands: "Bearer <token>", also in quotes.
      std::size_t at = i + 6;
      while (const std::size_t blank = blank_at(text, at)) at += blank;
      if (at > i + 6) {
        if (const std::size_t end = quoted_token_end(text, at); end != std::string_view::npos) {
          out.append(text.substr(i, at - i));
          i = mask_quoted_token(text, at, end, out);
          continue;
        }
        std::size_t end = at;
        while (end < text.size() && is_token_char(text[end])) ++end;
        if (end > at) {
          out.append(text.substr(i, at - i));
          out += kRedacted;
          i = end;
          continue;
        }
      }
    }
    out += text[i++];
  }
  return out;
}

// A member at the top of the context of `target`'s lines that stays readable though its name reads
// as secret (the chat session's id of the model request lines).
bool kept_context_key(std::string_view target, std::string_view key) {
  return std::ranges::any_of(names::kKeptContextKeys,
                             [&](const auto& kept) { return kept.target == target && kept.key == key; });
}

// `level` counts the arrays and objects around `value`; one that would sit deeper than the limit is
// replaced by the marker, so the walk (and the writing after it) recurses a bounded number of times.
// `target`: the line's target, whose kept keys stay readable at the top of its context.
Json sanitize_log_value(const Json& value, std::size_t level, std::string_view target = {}) {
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
        const bool masked = is_sensitive_log_key(k) && !(level == 0 && kept_context_key(target, k));
        out[k] = masked ? Json(std::string(kRedacted)) : sanitize_log_value(e, level + 1);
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
  entry["context"] = sanitize_log_value(context, 0, target);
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
