#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "core/text/charset.hpp"

using namespace vf::text;

TEST(Text, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));              // cut sequence
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
}

TEST(Text, TruncationFallsOnCharacterBoundaries) {
  const std::string s =
      "ab\xE2\x82\xAC"
      "cd";  // a b € c d
  struct Case {
    std::size_t max;
    std::string want;
  } cases[] = {{0, ""}, {2, "ab"}, {3, "ab"}, {4, "ab"}, {5, "ab\xE2\x82\xAC"}, {99, s}};
  for (const auto& c : cases) EXPECT_EQ(truncate_utf8(s, c.max), c.want) << c.max;
  EXPECT_EQ(truncate_with_ellipsis(s, 4), "ab\xE2\x80\xA6");
  EXPECT_EQ(truncate_with_ellipsis(s, s.size()), s);
}

TEST(Text, CharacterCountsPrefixesAndTails) {
  const std::string s = "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80!";  // é t é space 😀 !
  EXPECT_EQ(utf8_char_count(s), 6u);
  EXPECT_EQ(utf8_char_count(""), 0u);
  EXPECT_EQ(utf8_char_prefix(s, 0), "");
  EXPECT_EQ(utf8_char_prefix(s, 3), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(utf8_char_prefix(s, 6), s);
  EXPECT_EQ(utf8_char_prefix(s, 60), s);
  // Keeping the last bytes never starts inside a character: 6 bytes from the end would start in 😀.
  struct Case {
    std::size_t max;
    std::string want;
  } cases[] = {{0, ""}, {1, "!"}, {4, "!"}, {5, "\xF0\x9F\x98\x80!"}, {6, " \xF0\x9F\x98\x80!"}, {99, s}};
  for (const auto& c : cases) {
    std::string kept = s;
    keep_utf8_tail(kept, c.max);
    EXPECT_EQ(kept, c.want) << c.max;
  }
  EXPECT_EQ(utf8_ceil_boundary(s, 1), 2u);
  EXPECT_EQ(utf8_ceil_boundary(s, 99), s.size());
}

TEST(Text, AsciiSlugs) {
  struct Case {
    std::string in, kept, want;
  } cases[] = {
      {"Hello, World!", "", "hello-world"},
      {"  Grüße aus Köln  ", "", "gr-e-aus-k-ln"},  // one "-" per non-ASCII character run
      {"Команда", "", ""},                          // nothing kept
      {"my_tool--v2.1", "", "my-tool-v2-1"},
      {"my_tool--v2.1", "-_", "my_tool--v2-1"},  // kept characters are not collapsed
      {"..Photos 2024", "._", "..photos-2024"},
      {"--a--", "", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_slug(c.in, c.kept), c.want) << c.in;
}

TEST(Text, TrimUsesUnicodeWhiteSpace) {
  EXPECT_EQ(trim("\xE3\x80\x80 \t x y\xC2\xA0\n"), "x y");
  EXPECT_EQ(trim("\xE2\x80\x8B"
                 "x"),
            "\xE2\x80\x8B"
            "x");  // zero-width space is not White_Space
  EXPECT_EQ(trim(" \xE2\x80\x83 "), "");
  EXPECT_EQ(trim_ascii("\xC2\xA0x "), "\xC2\xA0x");
  EXPECT_EQ(ascii_lower("AbC\xC3\x89"), "abc\xC3\x89");
  EXPECT_TRUE(iequals_ascii("Discord", "dISCORD"));
}

// The characters char_at reads and the pieces split_white gives, broken bytes above all: each
// broken byte is one character of its own (U+DC00 plus the byte), never white space, and stays in
// its piece. The former copies of both in the areas gave these same results.
TEST(Text, CharacterReadAndWhiteSpaceSplit) {
  using Chars = std::vector<std::pair<char32_t, std::size_t>>;
  struct Case {
    std::string_view in;
    Chars chars;
    std::vector<std::string_view> pieces;
  } cases[] = {
      {"", {}, {}},
      {" a\tb\n", {{' ', 1}, {'a', 1}, {'\t', 1}, {'b', 1}, {'\n', 1}}, {"a", "b"}},
      {"\xC3\xA9\xC2\xA0\xF0\x9D\x84\x9E", {{0xE9, 2}, {0xA0, 2}, {0x1D11E, 4}}, {"\xC3\xA9", "\xF0\x9D\x84\x9E"}},
      {"\xE3\x80\x80\xC2\x85", {{0x3000, 3}, {0x85, 2}}, {}},
      {"a\xE2\x80\x8B"
       "b",
       {{'a', 1}, {0x200B, 3}, {'b', 1}},
       {"a\xE2\x80\x8B"
        "b"}},  // zero-width space is not White_Space
      {"\xFF a", {{0xDCFF, 1}, {' ', 1}, {'a', 1}}, {"\xFF", "a"}},
      // A lone 0x85 or 0xA0 byte is broken, not NEL or NO-BREAK SPACE.
      {"a\x85"
       "b\xA0",
       {{'a', 1}, {0xDC85, 1}, {'b', 1}, {0xDCA0, 1}},
       {"a\x85"
        "b\xA0"}},
      {"\xE2\x80 x\xC3", {{0xDCE2, 1}, {0xDC80, 1}, {' ', 1}, {'x', 1}, {0xDCC3, 1}}, {"\xE2\x80", "x\xC3"}},
      {"\xED\xA0\x80\xC0\xAF",
       {{0xDCED, 1}, {0xDCA0, 1}, {0xDC80, 1}, {0xDCC0, 1}, {0xDCAF, 1}},
       {"\xED\xA0\x80\xC0\xAF"}},
  };
  for (const auto& c : cases) {
    Chars chars;
    for (std::size_t i = 0, len = 0; i < c.in.size(); i += len) chars.emplace_back(char_at(c.in, i, len), len);
    EXPECT_EQ(chars, c.chars) << c.in;
    EXPECT_EQ(split_white(c.in), c.pieces) << c.in;
  }
  // Written back, a broken byte becomes U+FFFD.
  std::string written;
  std::size_t len = 0;
  append_utf8(written, char_at("\xFF", 0, len));
  EXPECT_EQ(written, "\xEF\xBF\xBD");
}

TEST(Text, AsciiCaseOfCharactersAndWords) {
  for (int b = 0; b < 256; ++b) {
    const auto c = static_cast<char>(b);
    const bool upper = b >= 'A' && b <= 'Z', lower = b >= 'a' && b <= 'z';
    EXPECT_EQ(ascii_lower(c), upper ? static_cast<char>(b + 32) : c) << b;
    EXPECT_EQ(ascii_upper(c), lower ? static_cast<char>(b - 32) : c) << b;
    EXPECT_EQ(ascii_lower(static_cast<char32_t>(b)), upper ? static_cast<char32_t>(b + 32) : static_cast<char32_t>(b));
  }
  EXPECT_EQ(ascii_lower(U'\u0130'), U'\u0130');  // İ has no ASCII form
  EXPECT_EQ(ascii_lower(U'\U0001D400'), U'\U0001D400');
  EXPECT_EQ(ascii_upper("straße é"), "STRAßE é");
  struct {
    std::string_view s;
    std::size_t at;
    std::string_view word;
    bool want;
  } at_cases[] = {{"<META charset", 0, "<meta", true},
                  {"x<Meta", 1, "<meta", true},
                  {"x<Met", 1, "<meta", false},
                  {"abc", 3, "", true},
                  {"abc", 4, "", false},
                  {"\xC3\x89t\xC3\xA9", 0, "\xC3\xA9", false}};
  for (const auto& c : at_cases) EXPECT_EQ(iequals_ascii_at(c.s, c.at, c.word), c.want) << c.s << " " << c.at;
}

TEST(Text, BlankAndTrimmedOrNone) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\n", std::nullopt},
      {"\xE3\x80\x80\xC2\xA0", std::nullopt},  // Unicode white space only
      {" x ", "x"},
      {"\xE2\x80\x8B", "\xE2\x80\x8B"},  // zero-width space is text
      {"a b", "a b"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(trimmed_or_none(in), want) << in.value_or("(none)");
    EXPECT_EQ(blank(in), !want) << in.value_or("(none)");
    if (in) {
      EXPECT_EQ(trimmed_or_none(std::string_view(*in)), want) << *in;
      EXPECT_EQ(blank(*in), !want) << *in;
    }
  }
}

TEST(Text, LossyReplacesInvalidSequences) {
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b\xC3"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

// Decoded in pieces cut anywhere, a stream reads as it reads whole: a character split between two
// pieces (or three) arrives whole, and only what is broken in the stream itself is U+FFFD.
TEST(Text, StreamDecoderReadsPiecesAsTheWholeStream) {
  const std::string replacement = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"Grüße, 東京 😀", "Grüße, 東京 😀"},
      {"a\xFF"
       "b",
       "a" + replacement + "b"},
      {"caf\xC3 ok", "caf" + replacement + " ok"},                     // cut short by the next byte
      {"\xED\xA0\x80z", replacement + "z"},                            // a surrogate
      {"\xC0\xAF\xF4\x90\x80\x80q", replacement + replacement + "q"},  // overlong, past U+10FFFF
      {"\x80\x80\x80é", replacement + "é"},                            // a run of continuation bytes
      {"\xE2\x82\xF0\x9F\x98\x80", replacement + "😀"},                 // a cut sequence, then a whole one
      {"東\xE2\x82", "東" + replacement},                              // the stream ends inside a character
      {"\xF0\x9F\x98", replacement},
  };
  const auto decode_in = [](const std::string& s, const std::vector<std::size_t>& cuts) {
    Utf8StreamDecoder decoder;
    std::string out;
    std::size_t from = 0;
    for (const auto cut : cuts) {
      decoder.decode(std::string_view(s).substr(from, cut - from), out);
      from = cut;
    }
    decoder.decode(std::string_view(s).substr(from), out);
    decoder.finish(out);
    return out;
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    ASSERT_EQ(utf8_lossy(in), want);
    for (std::size_t i = 0; i <= in.size(); ++i) {
      for (std::size_t j = i; j <= in.size(); ++j) EXPECT_EQ(decode_in(in, {i, j}), want) << i << " " << j;
    }
    std::vector<std::size_t> every_byte;
    for (std::size_t i = 1; i < in.size(); ++i) every_byte.push_back(i);
    EXPECT_EQ(decode_in(in, every_byte), want);
  }

  // Nothing comes out until the character is whole; a stream decoder that was cleared forgets
  // what it held, and its next piece stands on its own.
  Utf8StreamDecoder decoder;
  std::string out;
  decoder.decode("Gr\xC3", out);
  EXPECT_EQ(out, "Gr");
  EXPECT_TRUE(decoder.holding());
  decoder.decode("\xBC\xE2\x82", out);
  EXPECT_EQ(out, "Grü");
  decoder.clear();
  decoder.decode("\xAC", out);
  decoder.finish(out);
  EXPECT_EQ(out, "Grü" + replacement);
  EXPECT_FALSE(decoder.holding());
}

TEST(Text, Utf16ConversionAndLength) {
  EXPECT_EQ(utf16_to_utf8(u"h\u00e9\U0001F600"), "h\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(utf16_to_utf8(std::u16string{u'a', char16_t(0xD83D), u'b', char16_t(0xDE00)}),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");  // unpaired surrogates
  EXPECT_EQ(utf16_length("h\xC3\xA9\xF0\x9F\x98\x80"), 4u);
  std::string out;
  append_utf8(out, 0x110000);
  EXPECT_EQ(out, "\xEF\xBF\xBD");
}

TEST(Text, UnicodeLowerAndUtf16KeepTheirShapeOnInvalidBytes) {
  EXPECT_EQ(vf::text::unicode_lower("ÄBC.Ünï \xFF x"), "äbc.ünï \xFF x");
  EXPECT_EQ(vf::text::utf8_to_utf16("a\xF0\x9F\x98\x80\xFF"), (std::u16string{u'a', 0xD83D, 0xDE00, 0xFFFD}));
}

TEST(Text, DeclaredCharsets) {
  const std::vector<std::pair<std::string, std::string>> labels = {{" Latin1 ", "windows-1252"},
                                                                   {"US-ASCII", "windows-1252"},
                                                                   {"UTF8", "utf-8"},
                                                                   {"utf-16", "utf-16le"},
                                                                   {"GB2312", "GB18030"},
                                                                   {"koi8-r", "koi8-r"},
                                                                   {"x-no-such-thing", ""},
                                                                   {"utf-8//IGNORE", ""},
                                                                   {"../../tmp/x", ""},
                                                                   {"", ""}};
  for (const auto& [label, charset] : labels) EXPECT_EQ(charset_for_label(label), charset) << label;

  EXPECT_EQ(content_type_charset("text/html; Charset = \"ISO-8859-1\" ; q=1"), "iso-8859-1");
  EXPECT_EQ(content_type_charset("text/html;charset=utf-8"), "utf-8");
  EXPECT_EQ(content_type_charset("text/html; format=flowed"), "");

  // windows-1252's own letters above 0x7F, and the five bytes it leaves to the C1 controls.
  EXPECT_EQ(decode_charset("\x80\x8A\x9F\xFF\x81", "windows-1252"), "\u20AC\u0160\u0178\u00FF\u0081");
  // A byte invalid in the middle of a multi-byte encoding is one replacement, and reading goes on.
  EXPECT_EQ(decode_charset("\x93\xFA\xFF\x96\x7B", charset_for_label("shift_jis")), "\u65E5\uFFFD\u672C");
  EXPECT_EQ(decode_charset(std::string("h\0i\0\x3D", 5), "utf-16le"), "hi\uFFFD");
  EXPECT_EQ(decode_charset("ok \xE9", ""), "ok \uFFFD");
}
