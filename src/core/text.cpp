/*
 * Decodes, measures, cuts, converts and trims UTF-8 text held in plain byte strings that may
 * contain invalid sequences. The strict decoder at the top is the base: validation, trimming, the
 * lossy conversions and the stream decoder rely on it to tell a whole character from a bad byte.
 * Functions that only cut or count look for bytes that are not continuation bytes instead, which
 * is cheaper but validates nothing. Functions that return string views point into the caller's
 * text, so that text must outlive them. The stream decoder is the only part with state between
 * calls: it carries an unfinished sequence from one chunk to the next until it is finished or
 * cleared.
 */
#include "core/text.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

namespace vf::text {
namespace {

// Returns the byte length of the character at i, or 0 when the bytes there are not valid UTF-8.
// The caller must ensure i < s.size(). On failure cp may hold a partial value, so test the length
// before using it. Example: C3 A9 starts with 0x03, then (0x03 << 6) | 0x29 gives U+00E9, length
// 2.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // min rejects overlong forms: C0 80 would decode to 0, below the 0x80 a two-byte sequence must
  // reach. Surrogates and values above U+10FFFF are not characters either.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Unicode properties come from ICU, the one Unicode library of the back-end.
bool is_white_space_cp(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  if (i >= s.size()) return 0;
  return decode(s, i, cp);
}

// Always yields a length of at least 1, so a scanning loop advances over bad input. An invalid
// byte becomes 0xDC00 plus its value (FF gives 0xDCFF), a surrogate the decoder never returns, so
// it cannot be mistaken for a real character. Needs i < s.size(), since the fallback reads s[i].
char32_t char_at(std::string_view s, std::size_t i, std::size_t& len) {
  char32_t cp = 0;
  len = decode_utf8(s, i, cp);
  if (len == 0) len = 1, cp = 0xDC00 + static_cast<unsigned char>(s[i]);
  return cp;
}

bool is_white_space(char32_t c) { return is_white_space_cp(c); }

// Pieces are never empty: start is npos between words, so leading, trailing and repeated white
// space adds nothing. Invalid bytes are not white space and stay inside their word.
std::vector<std::string_view> split_white(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t len = 1;
    if (is_white_space_cp(char_at(s, i, len))) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// Alphabetic characters plus the three number categories, so a superscript two counts although it
// is not a decimal digit.
bool is_alphanumeric(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto category = u_charType(cp);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and out-of-range values have no UTF-8 form; replacing them here keeps the output
  // valid whatever the caller passes.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf16_to_utf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t cp = units[i];
    // Only a high unit followed by a low one is joined: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = U+1F600. A lone surrogate falls through and append_utf8 replaces it.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    append_utf8(out, cp);
  }
  return out;
}

// Counts lead bytes, two units for a four-byte character and one otherwise. The result equals the
// size of utf8_to_utf16 for valid input; a stray continuation byte counts as nothing here but
// becomes a unit there.
std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  for (unsigned char c : utf8) {
    if (is_continuation(c)) continue;
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  char32_t cp;
  return i < s.size() ? decode(s, i, cp) : 0;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const auto n = decode(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Moves back to the start of the character that max_bytes would split. For C3 A9 and a limit of 1,
// s[1] is a continuation byte, so the result is 0.
std::size_t utf8_floor_boundary(std::string_view s, std::size_t max_bytes) {
  if (max_bytes >= s.size()) return s.size();
  std::size_t i = max_bytes;
  while (i > 0 && is_continuation(static_cast<unsigned char>(s[i]))) --i;
  return i;
}

std::size_t utf8_ceil_boundary(std::string_view s, std::size_t at) {
  while (at < s.size() && is_continuation(static_cast<unsigned char>(s[at]))) ++at;
  return std::min(at, s.size());
}

void keep_utf8_tail(std::string& s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return;
  // Rounding the cut forward drops a split character whole, so the tail may be shorter than
  // max_bytes but never longer.
  s.erase(0, utf8_ceil_boundary(s, s.size() - max_bytes));
}

std::size_t utf8_char_count(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) n += !is_continuation(static_cast<unsigned char>(c));
  return n;
}

std::string_view utf8_char_prefix(std::string_view s, std::size_t chars) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(s[i]))) continue;
    // Tested at the next lead byte, so the last kept character has all its bytes: two characters
    // of "aéb" end at byte 3.
    if (n == chars) return s.substr(0, i);
    ++n;
  }
  return s;
}

std::string_view truncate_utf8(std::string_view s, std::size_t max_bytes) {
  return s.substr(0, utf8_floor_boundary(s, max_bytes));
}

// The limit applies to the kept text; the ellipsis adds three bytes beyond it.
std::string truncate_with_ellipsis(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  std::string out(truncate_utf8(s, max_bytes));
  out += "\xE2\x80\xA6";
  return out;
}

namespace {

// Calls f(code point, its bytes, valid) for each character; an invalid sequence (with the
// continuation bytes after it) comes as U+FFFD with valid false.
template <class F>
void for_each_char_lossy(std::string_view s, F&& f) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const auto n = decode(s, i, cp);
    if (n == 0) {
      // The bad byte is consumed before looking for continuation bytes, which guarantees progress.
      // E2 82 41 gives one replacement for E2 82, then 41 is decoded normally.
      const std::size_t start = i++;
      while (i < s.size() && is_continuation(static_cast<unsigned char>(s[i]))) ++i;
      f(char32_t{0xFFFD}, s.substr(start, i - start), false);
    } else {
      f(cp, s.substr(i, n), true);
      i += n;
    }
  }
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for_each_char_lossy(s, [&out](char32_t, std::string_view bytes, bool valid) {
    if (valid) out.append(bytes);
    else out += "\xEF\xBF\xBD";
  });
  return out;
}

namespace {

// Whether s[i..] is the start of a sequence that more bytes could still complete: a lead byte
// followed only by continuation bytes, fewer than its length asks for.
bool incomplete_at_end(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // A byte that cannot lead a multi-byte sequence gets length 0, so the next test reports it as
  // not completable.
  const std::size_t len = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
  if (s.size() - i >= len) return false;
  for (std::size_t k = i + 1; k < s.size(); ++k)
    if (!is_continuation(static_cast<unsigned char>(s[k]))) return false;
  return true;
}

}  // namespace

void Utf8StreamDecoder::decode(std::string_view bytes, std::string& out) {
  if (held_size_ == 0) {
    decode_whole(bytes, out);
    return;
  }
  std::string joined(held_, held_size_);
  joined.append(bytes);
  // Reset before decoding, because decode_whole may hold a new unfinished sequence. With E2 82
  // held, a chunk starting with AC completes U+20AC.
  held_size_ = 0;
  decode_whole(joined, out);
}

// Runs of valid text are copied whole; what fails to decode is replaced as utf8_lossy replaces
// it (one U+FFFD for a bad byte and the continuation bytes after it).
void Utf8StreamDecoder::decode_whole(std::string_view s, std::string& out) {
  std::size_t i = 0;
  // The previous chunk ended inside a bad sequence already replaced. Its remaining continuation
  // bytes are dropped here, so FF followed by a chunk 80 61 gives one U+FFFD and "a", as it would
  // unsplit.
  if (skipping_) {
    while (i < s.size() && is_continuation(static_cast<unsigned char>(s[i]))) ++i;
    if (i == s.size()) return;
    skipping_ = false;
  }
  std::size_t run = i;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    if (const auto n = decode_utf8(s, i, cp)) {
      i += n;
      continue;
    }
    // Flush the valid run first, so that it precedes the replacement and is not lost on the early
    // return below.
    out.append(s, run, i - run);
    if (incomplete_at_end(s, i)) {
      held_size_ = s.size() - i;
      s.copy(held_, held_size_, i);
      return;
    }
    out += "\xEF\xBF\xBD";
    ++i;
    while (i < s.size() && is_continuation(static_cast<unsigned char>(s[i]))) ++i;
    skipping_ = i == s.size();
    run = i;
  }
  out.append(s, run, s.size() - run);
}

// A held sequence can no longer be completed, so it becomes one U+FFFD. A skipped sequence has
// already had its replacement and adds nothing.
void Utf8StreamDecoder::finish(std::string& out) {
  if (held_size_ > 0) out += "\xEF\xBF\xBD";
  clear();
}

void Utf8StreamDecoder::clear() {
  held_size_ = 0;
  skipping_ = false;
}

std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  // Enough for any input: no sequence yields more UTF-16 units than it has bytes.
  out.reserve(s.size());
  for_each_char_lossy(s, [&out](char32_t cp, std::string_view, bool) {
    if (cp >= 0x10000) {
      // Splits the 20 bits left after subtracting 0x10000: U+1F600 leaves 0xF600, giving D83D and
      // DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  });
  return out;
}

// Maps one code point to one code point, without context. The byte length can still change.
std::string unicode_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for_each_char_lossy(s, [&out](char32_t cp, std::string_view bytes, bool valid) {
    if (!valid) out.append(bytes);  // kept as it is
    else if (cp < 0x80) out.push_back(static_cast<char>(ascii_lower(cp)));
    else append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
  });
  return out;
}

// Lowercases whole text through ICU, whose mappings may depend on context and change the length.
// Invalid bytes become U+FFFD on the way through UTF-16, but stay as they are when it falls back
// to unicode_lower.
std::string unicode_full_lower(std::string_view s) {
  const std::u16string units = utf8_to_utf16(s);
  std::u16string lowered(units.size() + 16, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = u_strToLower(reinterpret_cast<UChar*>(lowered.data()), static_cast<int32_t>(lowered.size()),
                                   reinterpret_cast<const UChar*>(units.data()), static_cast<int32_t>(units.size()), "",
                                   &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU reports the length it needs, so the second attempt has room for the text
      // and its terminator.
      lowered.assign(static_cast<std::size_t>(n) + 1, u'\0');
      continue;
    }
    if (U_FAILURE(status)) return unicode_lower(s);
    lowered.resize(static_cast<std::size_t>(n));
    return utf16_to_utf8(lowered);
  }
  return unicode_lower(s);
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    const auto n = decode(s, i, cp);
    if (n == 0 || !is_white_space_cp(cp)) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && is_continuation(static_cast<unsigned char>(s[start]))) --start;
    char32_t cp;
    const auto n = decode(s, start, cp);
    // The decoded character must end exactly at end. For a space followed by a stray 80, the step
    // back reaches the space, but 0 + 1 is not 2, so trimming stops and the bad byte is kept.
    if (n == 0 || start + n != end || !is_white_space_cp(cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool blank(std::string_view s) { return trim(s).empty(); }

std::optional<std::string> trimmed_or_none(std::string_view s) {
  const auto t = trim(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Each run of other bytes becomes one dash, and dashes at both ends are cut: "Hello, Wörld!" gives
// "hello-w-rld", the two bytes of "ö" forming one run.
std::string ascii_slug(std::string_view s, std::string_view also_kept) {
  std::string out;
  bool in_run = false;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && (std::isalnum(u) || also_kept.find(c) != std::string_view::npos)) {
      out.push_back(ascii_lower(c));
      in_run = false;
    } else if (!in_run) {
      out.push_back('-');
      in_run = true;
    }
  }
  const std::size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_upper(c);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool iequals_ascii_at(std::string_view s, std::size_t at, std::string_view word) {
  // The bound on at comes first because the unsigned subtraction would wrap around past the end.
  return at <= s.size() && s.size() - at >= word.size() && iequals_ascii(s.substr(at, word.size()), word);
}

}  // namespace vf::text
