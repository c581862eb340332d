// Text helpers: UTF-8 validation and boundary-safe cuts, Unicode and ASCII trims, blank tests, case.
#pragma once

#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vf::text {

bool is_valid_utf8(std::string_view s);

// Byte length of the valid UTF-8 sequence that starts at s[i], or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

// Length of the longest prefix of at most max_bytes that ends on a character boundary.
std::size_t utf8_floor_boundary(std::string_view s, std::size_t max_bytes);

// The first character boundary at or after `at` (the text's size when there is none before its end).
std::size_t utf8_ceil_boundary(std::string_view s, std::size_t at);

// Drops bytes from the front so that at most max_bytes remain, cutting on a character boundary.
void keep_utf8_tail(std::string& s, std::size_t max_bytes);

// Characters of valid UTF-8 text (the bytes that start a sequence), and the prefix holding the
// first `chars` of them.
std::size_t utf8_char_count(std::string_view s);
std::string_view utf8_char_prefix(std::string_view s, std::size_t chars);

// The prefix of at most max_bytes ending on a character boundary.
std::string_view truncate_utf8(std::string_view s, std::size_t max_bytes);

// Cuts to max_bytes on a character boundary and appends "…" when anything was cut.
std::string truncate_with_ellipsis(std::string_view s, std::size_t max_bytes);

// Decodes the code point that starts at s[i]; returns its byte length, or 0 when the bytes there
// are no valid UTF-8 sequence (or i is past the end).
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp);

// The character at s[i] (i inside s), its byte length in `len`. A byte that starts no valid
// sequence reads as one character of its own: U+DC00 plus the byte, a lone surrogate that decoded
// text never holds, so it is neither white space nor a letter, matches only the same byte, and
// append_utf8 writes it as U+FFFD.
char32_t char_at(std::string_view s, std::size_t i, std::size_t& len);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// The pieces between runs of White_Space characters, empty pieces left out; a broken byte
// belongs to a piece.
std::vector<std::string_view> split_white(std::string_view s);

// Alphanumeric in the Unicode sense: the Alphabetic property, or general category Nd, Nl or No.
bool is_alphanumeric(char32_t c);

// Appends the UTF-8 form of a code point (surrogates and values past U+10FFFF become U+FFFD).
void append_utf8(std::string& out, char32_t cp);

// UTF-16 text (code units) as UTF-8; unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(std::u16string_view units);

// Number of UTF-16 code units of valid UTF-8 text (two for a character outside the basic plane).
std::size_t utf16_length(std::string_view utf8);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string utf8_lossy(std::string_view s);

// Decodes UTF-8 that arrives in pieces (the reads of a pipe) as utf8_lossy decodes the whole
// stream: a sequence cut at the end of a piece is held and completed by the next, so only bytes
// invalid in the stream as a whole become U+FFFD, never a character that two reads split.
class Utf8StreamDecoder {
 public:
  // Appends the text of the next piece to `out`; an incomplete sequence at its end is held back.
  void decode(std::string_view bytes, std::string& out);
  // The stream has ended: held bytes become one U+FFFD. The decoder can then start a new stream.
  void finish(std::string& out);
  // Drops the held bytes, so nothing of them reaches text decoded from here on.
  void clear();
  bool holding() const { return held_size_ > 0; }

 private:
  void decode_whole(std::string_view s, std::string& out);
  char held_[3] = {};
  std::size_t held_size_ = 0;
  bool skipping_ = false;  // inside the continuation bytes after an invalid byte
};

// UTF-8 text as UTF-16 code units (characters outside the basic plane as surrogate pairs); invalid
// sequences become U+FFFD as utf8_lossy reads them.
std::u16string utf8_to_utf16(std::string_view s);

// Lower-cases every character by its simple Unicode lower-case mapping (one character to one).
// Invalid bytes are kept as they are.
std::string unicode_lower(std::string_view s);

// Full Unicode lower-casing (a character may become several, context-sensitive final sigma),
// locale-independent. Invalid bytes become U+FFFD.
std::string unicode_full_lower(std::string_view s);

// A lower-case ASCII slug: ASCII letters and digits lower-cased, the characters of `also_kept` as
// they are, every run of anything else (a non-ASCII character counts as one) as one "-", and no
// "-" at either end. Empty when nothing is kept.
std::string ascii_slug(std::string_view s, std::string_view also_kept = {});

// Trims characters with the Unicode White_Space property from both ends (valid UTF-8 input).
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// True when `s` is empty or only white space (the trim above); an absent text is blank too.
bool blank(std::string_view s);
template <class T>
requires std::same_as<T, std::optional<std::string>>
bool blank(const T& s) { return !s || blank(std::string_view(*s)); }

// The trimmed text, or none when it is blank (or absent).
std::optional<std::string> trimmed_or_none(std::string_view s);
template <class T>
requires std::same_as<T, std::optional<std::string>> std::optional<std::string> trimmed_or_none(const T& s) {
  if (!s) return std::nullopt;
  return trimmed_or_none(std::string_view(*s));
}

// ASCII-only whitespace trim and case mapping; other bytes are left alone.
std::string_view trim_ascii(std::string_view s);
// The single-character forms map 'A'..'Z' and 'a'..'z' only; every other value is returned as it is.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char32_t ascii_lower(char32_t c) { return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c; }
bool iequals_ascii(std::string_view a, std::string_view b);
// Whether `s` holds `word` at byte `at`, ASCII letters compared without case.
bool iequals_ascii_at(std::string_view s, std::size_t at, std::string_view word);

}  // namespace vf::text
