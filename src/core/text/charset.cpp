/*
 * Turns bytes in a declared encoding into UTF-8, in two steps that share only a charset name. A
 * label is first lower-cased and mapped through the alias table or, failing that, tried against
 * iconv; the resulting name then picks the decoder. UTF-8, windows-1252 and UTF-16 are decoded by
 * code in this program, and other names go through an iconv descriptor opened for that one call.
 * Bad input does not stop the conversion: it becomes U+FFFD, and a name iconv refuses falls back
 * to a lossy UTF-8 reading.
 */
#include "core/text/charset.hpp"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <memory>
#include <string_view>

#include "core/text.hpp"

namespace vf::text {
namespace {

// U+FFFD already encoded as UTF-8, so it can be appended directly to output that is UTF-8 too.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Labels whose meaning differs from the name iconv gives them, or that iconv does not know.
struct Alias {
  std::string_view label;
  std::string_view charset;
};
// Labels must be written in lower case, because the lookup compares them exactly with a
// lower-cased label. On the right, "utf-8", "windows-1252", "utf-16le" and "utf-16be" must keep
// this exact spelling, since decode_charset compares against it to choose its own decoders; the
// other names are handed to iconv.
constexpr std::array kAliases = {
    Alias{"unicode-1-1-utf-8", "utf-8"},
    Alias{"unicode11utf8", "utf-8"},
    Alias{"unicode20utf8", "utf-8"},
    Alias{"utf-8", "utf-8"},
    Alias{"utf8", "utf-8"},
    Alias{"x-unicode20utf8", "utf-8"},
    // Pages that say Latin-1 or ASCII are written in windows-1252 as often as not.
    Alias{"ansi_x3.4-1968", "windows-1252"},
    Alias{"ascii", "windows-1252"},
    Alias{"cp1252", "windows-1252"},
    Alias{"cp819", "windows-1252"},
    Alias{"csisolatin1", "windows-1252"},
    Alias{"ibm819", "windows-1252"},
    Alias{"iso-8859-1", "windows-1252"},
    Alias{"iso-ir-100", "windows-1252"},
    Alias{"iso8859-1", "windows-1252"},
    Alias{"iso88591", "windows-1252"},
    Alias{"iso_8859-1", "windows-1252"},
    Alias{"iso_8859-1:1987", "windows-1252"},
    Alias{"l1", "windows-1252"},
    Alias{"latin1", "windows-1252"},
    Alias{"us-ascii", "windows-1252"},
    Alias{"windows-1252", "windows-1252"},
    Alias{"x-cp1252", "windows-1252"},
    Alias{"csunicode", "utf-16le"},
    Alias{"iso-10646-ucs-2", "utf-16le"},
    Alias{"ucs-2", "utf-16le"},
    Alias{"unicode", "utf-16le"},
    Alias{"unicodefeff", "utf-16le"},
    Alias{"utf-16", "utf-16le"},
    Alias{"utf-16le", "utf-16le"},
    Alias{"unicodefffe", "utf-16be"},
    Alias{"utf-16be", "utf-16be"},
    Alias{"chinese", "GB18030"},
    Alias{"csgb2312", "GB18030"},
    Alias{"csiso58gb231280", "GB18030"},
    Alias{"gb2312", "GB18030"},
    Alias{"gb_2312", "GB18030"},
    Alias{"gb_2312-80", "GB18030"},
    Alias{"gbk", "GB18030"},
    Alias{"iso-ir-58", "GB18030"},
    Alias{"x-gbk", "GB18030"},
    Alias{"big5", "BIG5-HKSCS"},
    Alias{"big5-hkscs", "BIG5-HKSCS"},
    Alias{"cn-big5", "BIG5-HKSCS"},
    Alias{"csbig5", "BIG5-HKSCS"},
    Alias{"x-x-big5", "BIG5-HKSCS"},
    Alias{"csshiftjis", "CP932"},
    Alias{"ms932", "CP932"},
    Alias{"ms_kanji", "CP932"},
    Alias{"shift-jis", "CP932"},
    Alias{"shift_jis", "CP932"},
    Alias{"sjis", "CP932"},
    Alias{"windows-31j", "CP932"},
    Alias{"x-sjis", "CP932"},
    Alias{"cseuckr", "CP949"},
    Alias{"csksc56011987", "CP949"},
    Alias{"euc-kr", "CP949"},
    Alias{"iso-ir-149", "CP949"},
    Alias{"korean", "CP949"},
    Alias{"ks_c_5601-1987", "CP949"},
    Alias{"ks_c_5601-1989", "CP949"},
    Alias{"ksc5601", "CP949"},
    Alias{"ksc_5601", "CP949"},
    Alias{"windows-949", "CP949"},
    Alias{"iso-8859-9", "WINDOWS-1254"},
    Alias{"iso8859-9", "WINDOWS-1254"},
    Alias{"iso88599", "WINDOWS-1254"},
    Alias{"latin5", "WINDOWS-1254"},
    Alias{"l5", "WINDOWS-1254"},
    Alias{"iso-8859-11", "WINDOWS-874"},
    Alias{"iso8859-11", "WINDOWS-874"},
    Alias{"tis-620", "WINDOWS-874"},
    Alias{"dos-874", "WINDOWS-874"},
    Alias{"iso-8859-8-i", "ISO-8859-8"},
    Alias{"logical", "ISO-8859-8"},
    Alias{"x-mac-cyrillic", "MAC-CYRILLIC"},
    Alias{"x-mac-ukrainian", "MAC-CYRILLIC"},
    Alias{"x-mac-roman", "MACINTOSH"},
    Alias{"mac", "MACINTOSH"},
    Alias{"csmacintosh", "MACINTOSH"},
};

// windows-1252's bytes 0x80-0x9F; the five it leaves unassigned stand for the C1 controls.
constexpr std::array<char16_t, 32> kWindows1252High = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                       0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                                       0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                       0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Each byte gives one character, so nothing here can fail. Bytes outside 0x80-0x9F equal their
// code point; those inside index the table, so 0x93 reads entry 19, U+201C.
std::string decode_windows_1252(std::string_view bytes) {
  std::string out;
  // A guess that leaves a quarter extra for characters that take two or three bytes; the string
  // still grows if there are more.
  out.reserve(bytes.size() + bytes.size() / 4);
  // The loop variable is unsigned char because a plain char may be signed, and bytes from 0x80 up
  // would then be negative and miss the range test.
  for (unsigned char c : bytes) append_utf8(out, c >= 0x80 && c <= 0x9F ? kWindows1252High[c - 0x80] : c);
  return out;
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  // Testing i + 1 keeps the pair inside the input and leaves an odd last byte unread. The bytes 41
  // 00 give 0x0041 in little-endian order and 0x4100 in big-endian order. Units are collected
  // first so that utf16_to_utf8 can join surrogate pairs.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    units.push_back(static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a));
  }
  std::string out = utf16_to_utf8(units);
  if (bytes.size() % 2) out += kReplacement;  // half a code unit at the end
  return out;
}

// A name iconv may be asked for: letters, digits and the punctuation of charset names only, so a
// page cannot pass options ("//IGNORE") or paths through it.
bool plain_name(std::string_view name) {
  // iconv takes an empty name to mean the locale's encoding, so it is refused here. The slash is
  // missing from the accepted characters, which is what stops a suffix such as "//IGNORE".
  if (name.empty() || name.size() > 40) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.' || c == ':'))
      return false;
  return true;
}

// Lets unique_ptr own the descriptor and close it on every return path. unique_ptr does not call
// this for null, so null can stand for "no converter".
struct IconvCloser {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using Converter = std::unique_ptr<void, IconvCloser>;

Converter open_converter(std::string_view charset) {
  if (!plain_name(charset)) return nullptr;
  // iconv_open needs a terminated string, which a string_view does not promise; the temporary copy
  // lives until the call has returned.
  const iconv_t cd = iconv_open("UTF-8", std::string(charset).c_str());
  // NOLINTNEXTLINE(performance-no-int-to-ptr): iconv_open reports failure as (iconv_t)-1
  if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
  return Converter(cd);
}

// Converts in rounds through a fixed buffer, appending after each round. The descriptor carries
// shift state between rounds, so it must be freshly opened for each text.
std::string decode_iconv(iconv_t cd, std::string_view bytes) {
  std::string out;
  std::array<char, 16384> buffer;
  // iconv's signature wants a non-const pointer, though it only advances the pointer and does not
  // write to the input.
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  const auto drain = [&](char** from, std::size_t* from_left) {
    char* to = buffer.data();
    std::size_t to_left = buffer.size();
    // iconv moves `from` and `to` and lowers both counts as it goes, even when it stops with an
    // error. Text converted before a bad byte is therefore kept, and the next round resumes at the
    // right place.
    const std::size_t done = iconv(cd, from, from_left, &to, &to_left);
    // errno is read before the append, since an allocation there could change it.
    const int error = done == static_cast<std::size_t>(-1) ? errno : 0;
    out.append(buffer.data(), buffer.size() - to_left);
    return error;
  };
  while (in_left > 0) {
    const int error = drain(&in, &in_left);
    // Zero means the input is used up and ends the loop; E2BIG means only that the buffer filled,
    // so the next round continues with it emptied.
    if (error == 0 || error == E2BIG) continue;
    out += kReplacement;
    if (error != EILSEQ) return out;  // EINVAL: a sequence cut at the end
    ++in;                             // step over the byte that starts no valid sequence
    --in_left;
  }
  // What a stateful encoding still holds (a shift back to its initial state).
  while (drain(nullptr, nullptr) == E2BIG) {
  }
  return out;
}

}  // namespace

// The table is searched before iconv is asked, because iconv accepts names such as "iso-8859-1"
// with their literal meaning. An unlisted label is tested by opening a converter that is closed
// again at once. An empty label matches no alias and is refused by plain_name, so it gives an
// empty result.
std::string charset_for_label(std::string_view label) {
  std::string lower = ascii_lower(trim_ascii(label));
  for (const auto& alias : kAliases)
    if (alias.label == lower) return std::string(alias.charset);
  if (!open_converter(lower)) return {};
  return lower;
}

// Lower-cases the whole value first, so both the parameter name and the returned charset are in
// lower case. For `text/html; Charset="UTF-8"` the parameter becomes `charset="utf-8"`, then
// `"utf-8"`, then utf-8.
std::string content_type_charset(std::string_view content_type) {
  const std::string lower = ascii_lower(content_type);
  std::size_t at = 0;
  while ((at = lower.find(';', at)) != std::string::npos) {
    ++at;
    // When no further semicolon exists, find returns npos and the count is still huge after
    // subtracting `at`; substr cuts it to the end of the text.
    std::string_view param = trim_ascii(std::string_view(lower).substr(at, lower.find(';', at) - at));
    if (!param.starts_with("charset")) continue;
    param = trim_ascii(param.substr(7));
    // Rejects longer names that merely begin with "charset", and goes on to the next parameter.
    if (!param.starts_with('=')) continue;
    param = trim_ascii(param.substr(1));
    // The size test keeps a lone quote character from counting as both the opening and the closing
    // one.
    if (param.size() >= 2 && param.front() == '"' && param.back() == '"') param = param.substr(1, param.size() - 2);
    return std::string(param);
  }
  return {};
}

// The names are compared exactly, so pass what charset_for_label returned and not a raw label.
std::string decode_charset(std::string_view bytes, std::string_view charset) {
  if (charset.empty() || charset == "utf-8") return utf8_lossy(bytes);
  if (charset == "windows-1252") return decode_windows_1252(bytes);
  if (charset == "utf-16le" || charset == "utf-16be") return decode_utf16(bytes, charset == "utf-16be");
  auto converter = open_converter(charset);
  if (!converter) return utf8_lossy(bytes);
  // iconv's "UTF-8" output is not always valid UTF-8: its own aliases of UTF-8 pass invalid bytes
  // through, and the UCS-4 family writes values past U+10FFFF in the old five- and six-byte forms.
  std::string out = decode_iconv(static_cast<iconv_t>(converter.get()), bytes);
  return is_valid_utf8(out) ? out : utf8_lossy(out);
}

}  // namespace vf::text
