// Text in a declared character encoding, as UTF-8. Labels are read as browsers read them: ASCII
// case and surrounding blanks ignored, "iso-8859-1", "latin1", "us-ascii" and their kin mean
// windows-1252, "gb2312" means GB18030, "shift_jis" the Windows form of Shift_JIS, and so on.
#pragma once

#include <string>
#include <string_view>

namespace vf::text {

// The encoding a label names, in the form `decode_charset` takes ("utf-8", "utf-16le",
// "utf-16be", "windows-1252", or the name iconv knows it by), or empty for a label this system
// cannot decode.
std::string charset_for_label(std::string_view label);

// The `charset` parameter of a Content-Type value (unquoted), or empty when it has none.
std::string content_type_charset(std::string_view content_type);

// The bytes decoded from the encoding `charset_for_label` gave, as UTF-8: a byte sequence that is
// not valid in that encoding, or is cut at the end, becomes U+FFFD. An empty or unknown charset
// decodes as UTF-8.
std::string decode_charset(std::string_view bytes, std::string_view charset);

}  // namespace vf::text
