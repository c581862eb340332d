/*
 * Checks the JSON codec in both directions: records and enums are described once by macros, then
 * decoded from text or from a parsed value and written back out. Both decoders give the same
 * messages, and the text reader adds line and column. The types in codec_test cover the field
 * kinds, the array form and a hand-written pair of hooks. Later tests take the parts below that:
 * syntax errors, nesting depth, string quoting and number formatting.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/codec.hpp"

namespace codec_test {

using vf::json::Json;

enum class Color { red, green, blue };
VF_JSON_ENUM(Color, {Color::red, "red"}, {Color::green, "green"}, {Color::blue, "blue"});

// Two variants, because the message for an unknown name is worded differently for two ("`up`,
// expected `left` or `right`") than for three or more ("expected one of").
enum class Pair { left, right };
VF_JSON_ENUM(Pair, {Pair::left, "left"}, {Pair::right, "right"});

// name must be present, while flag may be left out. A default covers absence only: an explicit
// null for flag is still a type error.
struct Inner {
  std::string name;
  bool flag = false;
};
VF_JSON_RECORD(Inner, VF_FIELD(name), VF_DEFAULT(flag));

// Has a field for each kind the codec handles. The order in the macro below is both the order of
// the written keys and the position in the array form, so moving a field there changes the format
// and the lengths in the expected messages.
struct Outer {
  std::string id;
  std::optional<std::string> note;
  std::vector<Inner> items;
  std::optional<Inner> inner;
  std::uint16_t port = 0;
  double share = 0;
  Color color = Color::red;
  std::map<std::string, int> counts;
  std::optional<Json> extra;
  int retries = 3;
  std::optional<std::string> hidden;
};
// retries is read and written as "retryCount". When the key is absent the decoder gives 7, not the
// member's initial 3, which shows only in an Outer built in code. hidden is left out of the output
// while empty, but still takes the eleventh place in the array form.
VF_JSON_RECORD(Outer, VF_FIELD(id), VF_OPTIONAL(note), VF_DEFAULT(items), VF_OPTIONAL(inner), VF_DEFAULT(port),
               VF_DEFAULT(share), VF_DEFAULT(color), VF_DEFAULT(counts), VF_OPTIONAL(extra),
               VF_DEFAULT(retries).key("retryCount").or_default(7), VF_OPTIONAL(hidden).skip_if_absent());

// A record whose array form may stop early at a defaulted position in the middle.
struct Gappy {
  std::optional<std::string> a;
  std::vector<int> b;
  std::optional<std::string> c;
};
VF_JSON_RECORD(Gappy, VF_OPTIONAL(a), VF_DEFAULT(b), VF_OPTIONAL(c));

// A type without a macro that supplies its own two hooks. They stand in its namespace so that
// argument-dependent lookup finds them; the type_identity argument brings that namespace in for
// decoding.
struct Custom {
  int value = 0;
};
// The type is checked before the string is read. The hook supplies just the expected phrase; the
// view describes what was found, and the text reader adds the position.
vf::Result<Custom> vf_json_decode(std::type_identity<Custom>, const vf::json::View& v) {
  if (v.type() != vf::json::Type::String) return std::unexpected(v.invalid_type("a numeric string"));
  return Custom{std::stoi(std::string(v.string()))};
}
void vf_json_encode(const Custom& c, vf::json::Writer& w) { w.string(std::to_string(c.value)); }

// Reaches the hooks through a record field, as real callers would.
struct HasCustom {
  Custom c;
};
VF_JSON_RECORD(HasCustom, VF_FIELD(c));

}  // namespace codec_test

using namespace codec_test;
using vf::json::from_text;
using vf::json::from_value;

TEST(JsonCodec, DecodeMessagesFromTextAndValue) {
  struct Case {
    const char* text;
    const char* from_text;   // expected message for the text reader
    const char* from_value;  // expected message for a parsed value (nullptr: same without position)
  };
  const Case cases[] = {
      {"5", "invalid type: integer `5`, expected struct Inner at line 1 column 1", nullptr},
      {"-1.5", "invalid type: floating point `-1.5`, expected struct Inner at line 1 column 4", nullptr},
      {"\"x\\\"y\"", "invalid type: string \"x\\\"y\", expected struct Inner at line 1 column 6", nullptr},
      {"true", "invalid type: boolean `true`, expected struct Inner at line 1 column 4", nullptr},
      {"null", "invalid type: null, expected struct Inner at line 1 column 4", nullptr},
      {"{}", "missing field `name` at line 1 column 2", nullptr},
      {"{\"Name\":\"x\"}", "missing field `name` at line 1 column 12", nullptr},
      {"{\"name\":null}", "invalid type: null, expected a string at line 1 column 12", nullptr},
      {"{\"name\":\"x\",\"flag\":null}", "invalid type: null, expected a boolean at line 1 column 23", nullptr},
      {"{\"name\":\"x\",\"flag\":\"true\"}", "invalid type: string \"true\", expected a boolean at line 1 column 25",
       nullptr},
      {"[]", "invalid length 0, expected struct Inner with 2 elements at line 1 column 2", nullptr},
      {"[\"a\",true,3]", "invalid length 3, expected fewer elements in array at line 1 column 10", nullptr},
      {"{\"name\":\"a\",\n  \"name\":\"b\"}", "duplicate field `name` at line 2 column 8",
       ""},  // parsed values keep the last key
      {"{\"name\":\"a\", \"flag\":1}", "invalid type: integer `1`, expected a boolean at line 1 column 21", nullptr},
      {"{\"name\":[1]}", "invalid type: sequence, expected a string at line 1 column 8", nullptr},
      {"{\"name\":{}}", "invalid type: map, expected a string at line 1 column 8", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = from_text<Inner>(c.text);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error(), c.from_text);
    // Json::parse throws on malformed text, so each text here must be well-formed JSON; syntax
    // errors have a test of their own.
    auto v = from_value<Inner>(Json::parse(c.text));
    std::string want = c.from_value ? c.from_value : c.from_text;
    // The search runs from the end so that just the position is cut off. An empty expected text
    // means that the value form must succeed, as with duplicate keys, where the parsed object has
    // already dropped the first one.
    if (!c.from_value) want = want.substr(0, want.rfind(" at line "));
    if (want.empty()) {
      EXPECT_TRUE(v.has_value());
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error(), want);
    }
  }
}

TEST(JsonCodec, DecodeTypesAndForms) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  // A number of the right kind but out of range is an invalid value (65536 for u16), while 1.0 is
  // an invalid type, as floats are not narrowed. An integer is accepted for a double. Enums may
  // also be an object with one key and null. In array form an optional field must be present and a
  // defaulted one need not be: after four elements, indexes 4 to 7 fall back to defaults and extra
  // at index 8 is missing, so the length reported is 8.
  const Case cases[] = {
      {R"({"id":"a","port":65535})", nullptr},
      {R"({"id":"a","port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"id":"a","port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"id":"a","port":1.0})", "invalid type: floating point `1.0`, expected u16"},
      {R"({"id":"a","share":2})", nullptr},
      {R"({"id":"a","share":"2"})", "invalid type: string \"2\", expected f64"},
      {R"({"id":"a","items":null})", "invalid type: null, expected a sequence"},
      {R"({"id":"a","items":[{"name":"n"},5]})", "invalid type: integer `5`, expected struct Inner"},
      {R"({"id":"a","counts":[]})", "invalid type: sequence, expected a map"},
      {R"({"id":"a","color":"Red"})", "unknown variant `Red`, expected one of `red`, `green`, `blue`"},
      {R"({"id":"a","color":{"blue":null}})", nullptr},
      {R"({"id":"a","color":{"blue":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"id":"a","color":{"blue":null,"red":null}})", "invalid value: map, expected map with a single key"},
      {R"({"id":"a","color":3})", "invalid type: integer `3`, expected string or map"},
      {R"({"id":"a","inner":"x"})", "invalid type: string \"x\", expected struct Inner"},
      {R"(["a",null,[],null,1,0.5,"green",{},null,4,null])", nullptr},
      {R"(["a"])", "invalid length 1, expected struct Outer with 11 elements"},
      {R"(["a",null,[],null])", "invalid length 8, expected struct Outer with 11 elements"},
      {R"(["a",null])", "invalid length 3, expected struct Outer with 11 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = from_value<Outer>(Json::parse(c.text));
    if (!c.error) {
      EXPECT_TRUE(v.has_value()) << v.error();
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error(), c.error);
    }
  }
  auto e = from_value<Pair>(Json("up"));
  EXPECT_EQ(e.error(), "unknown variant `up`, expected `left` or `right`");

  // Array form stops at a defaulted position; the count names the next required one.
  EXPECT_TRUE(from_value<Gappy>(Json::parse(R"([null,[],null])")).has_value());
  // One element is given, yet the message says 2: a takes index 0, b at index 1 falls back to its
  // default, and c at index 2 is the first that cannot.
  EXPECT_EQ(from_value<Gappy>(Json::parse(R"([null])")).error(),
            "invalid length 2, expected struct Gappy with 3 elements");
}

TEST(JsonCodec, DecodeValuesAndDefaults) {
  // Unknown keys are skipped together with their nested values. extra keeps its JSON as it is, and
  // the comparison below does not depend on key order.
  auto a = from_text<Outer>(R"({"id":"a","extra":{"z":1,"a":[true]},"retryCount":9,"unknown":[1,{}]})");
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(a->id, "a");
  EXPECT_FALSE(a->note.has_value());
  EXPECT_EQ(a->retries, 9);
  EXPECT_EQ(*a->extra, Json::parse(R"({"a":[true],"z":1})"));

  EXPECT_EQ(from_text<Outer>(R"({"id":"x"})")->retries, 7);  // named default
  // All eleven places in order. The nested ["j"] is an Inner in array form whose flag is left to
  // its default.
  auto b = from_text<Outer>(R"(["x","n",[{"name":"i","flag":true}],["j"],8080,0.25,"blue",{"k":2},null,5,null])");
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(b->retries, 5);
  EXPECT_EQ(*b->note, "n");
  ASSERT_EQ(b->items.size(), 1u);
  EXPECT_TRUE(b->items[0].flag);
  EXPECT_EQ(b->inner->name, "j");
  EXPECT_EQ(b->port, 8080);
  EXPECT_EQ(b->share, 0.25);
  EXPECT_EQ(b->color, Color::blue);
  EXPECT_EQ(b->counts.at("k"), 2);

  auto esc = from_text<Inner>(R"({"name":"\u00e9\ud83d\ude00\n\/"})");
  ASSERT_TRUE(esc.has_value()) << esc.error();
  EXPECT_EQ(esc->name, "\xC3\xA9\xF0\x9F\x98\x80\n/");

  auto custom = from_text<HasCustom>(R"({"c":"42"})");
  ASSERT_TRUE(custom.has_value());
  EXPECT_EQ(custom->c.value, 42);
  EXPECT_EQ(vf::json::to_text(*custom), R"({"c":"42"})");
  EXPECT_EQ(from_text<HasCustom>(R"({"c":4})").error(),
            "invalid type: integer `4`, expected a numeric string at line 1 column 6");
}

TEST(JsonCodec, TextSyntaxErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Read as plain Json, so no field type can fail before the syntax does. Columns count bytes from
  // 1, and 0 means that nothing was read. An unfinished "nul" is an early end, not a wrong word,
  // because it is a prefix of null.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"name\":\"x\"} x", "trailing characters at line 1 column 14"},
      {"{\"name\":\"x\",}", "trailing comma at line 1 column 13"},
      {"{\"name\" \"x\"}", "expected `:` at line 1 column 9"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{name:1}", "key must be a string at line 1 column 2"},
      {"\n\n  nul", "EOF while parsing a value at line 3 column 5"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 5"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = from_text<Json>(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  // The error falls on the 129th opening bracket, so 128 open levels are the most the text reader
  // takes.
  EXPECT_EQ(from_text<Json>(std::string(200, '[') + std::string(200, ']')).error(),
            "recursion limit exceeded at line 1 column 129");
  // A number too small for a double becomes 0, while one too large, 1e999 above, is an error.
  EXPECT_EQ(*from_text<Json>("1e-400"), Json(0.0));
}

TEST(JsonCodec, NestingDepthIsMeasuredWithoutRecursion) {
  using vf::json::nests_deeper_than;
  // A scalar has depth 0 and an empty container counts as a level: in {"a":[{}],"b":[[[]]]} the
  // object and the three arrays under b make 4.
  const std::pair<const char*, std::size_t> cases[] = {
      {"1", 0}, {"[]", 1}, {"{}", 1}, {"[1,[2],3]", 2}, {R"({"a":[{}],"b":[[[]]]})", 4}, {R"([{"a":[]},[]])", 3}};
  for (auto [text, depth] : cases) {
    SCOPED_TRACE(text);
    const Json v = Json::parse(text);
    EXPECT_FALSE(nests_deeper_than(v, depth));
    // Testing both the depth and one less pins the exact value. Depth 0 is left out because the
    // unsigned subtraction would wrap round.
    if (depth > 0) {
      EXPECT_TRUE(nests_deeper_than(v, depth - 1));
    }
  }
  // Far deeper than a recursive walk (or a copy) of the value could go.
  const Json deep = Json::parse(std::string(1'000'000, '[') + std::string(1'000'000, ']'));
  // Built with Json::parse, since from_text would stop at its recursion limit. The second check
  // has to go down all million levels, and a depth equal to the limit is not deeper.
  EXPECT_TRUE(nests_deeper_than(deep, 512));
  EXPECT_FALSE(nests_deeper_than(deep, 1'000'000));
}

// One escaper serves JSON text, the application log's jq form and the quoted text in messages.
TEST(JsonCodec, QuotedStringStyles) {
  using vf::json::QuoteStyle;
  // The zero byte is added by a counted constructor, as a literal would end there. E2 82 is the
  // start of a three-byte character cut short by z, and FF can occur nowhere in UTF-8, so the tail
  // has two replacements before z and one after.
  const std::string in = std::string("a\"b\\c\n\r\t\b\f\x01\x1f/") + '\x7f' + std::string(1, '\0') +
                         "\xC3\xA9\xE2\x82" + "z\xFF";
  const std::string tail = "\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBDz\xEF\xBF\xBD\"";  // one U+FFFD per bad byte
  const std::pair<QuoteStyle, std::string> cases[] = {
      {QuoteStyle::Json, R"("a\"b\\c\n\r\t\b\f\u0001\u001f)" + std::string("/\x7f\\u0000") + tail},
      {QuoteStyle::Jq, R"("a\"b\\c\n\r\t\b\f\u0001\u001f/\u007f\u0000)" + tail},
      {QuoteStyle::Message, R"("a\"b\\c\n\r\t\u{8}\u{c}\u{1}\u{1f}/\u{7f}\0)" + tail},
  };
  for (const auto& [style, want] : cases) {
    // Starting with ">" shows that the function appends and does not clear what is there.
    std::string out = ">";
    vf::json::append_quoted(out, in, style);
    EXPECT_EQ(out, ">" + want) << static_cast<int>(style);
  }
  std::string plain;
  vf::json::append_quoted(plain, "caf\xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(plain, "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"");
  EXPECT_EQ(vf::json::dump_compact(Json(in)), cases[0].second);
}

// Strings are scanned eight bytes at a time: every byte that needs care is found at every place in
// a word, writing (against nlohmann's writer) and reading back.
TEST(JsonCodec, QuotedStringsScanWholeWords) {
  for (const std::string& special :
       std::vector<std::string>{"\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\x7f", "\xC3\xA9", "\xE6\x97\xA5"}) {
    // Offsets 0 to 19 put the special bytes at each place of an eight-byte word more than once,
    // and multi-byte characters also across a word's edge. The 23 bytes behind them let the scan
    // go back to whole words.
    for (std::size_t at = 0; at < 20; ++at) {
      const std::string in = std::string(at, 'a') + special + std::string(23, 'b');
      std::string out;
      vf::json::append_quoted(out, in);
      ASSERT_EQ(out, nlohmann::json(in).dump()) << at;
      auto back = vf::json::from_text<std::string>(out);
      ASSERT_TRUE(back) << back.error();
      EXPECT_EQ(*back, in) << at;
    }
  }
  // The reader must also find a raw control byte beyond the first two words, here after 17 plain
  // bytes.
  EXPECT_FALSE(vf::json::from_text<std::string>("\"" + std::string(17, 'a') + "\x01\""));
}

TEST(JsonCodec, Writing) {
  Outer o;
  o.id = "a\"\n\x01\xC3\xA9";
  o.items = {{"i", true}};
  o.share = 1.0;
  o.counts = {{"b", 2}, {"a", 1}};
  o.extra = Json::parse(R"({"z":1,"a":null})");
  // Empty optionals are written as null, except hidden, which is skipped. share keeps ".0" so that
  // it reads back as a float, and map keys come out sorted, as do those in extra.
  EXPECT_EQ(vf::json::to_text(o),
            "{\"id\":\"a\\\"\\n\\u0001\xC3\xA9\",\"note\":null,\"items\":[{\"name\":\"i\",\"flag\":true}],"
            "\"inner\":null,\"port\":0,\"share\":1.0,\"color\":\"red\",\"counts\":{\"a\":1,\"b\":2},"
            "\"extra\":{\"a\":null,\"z\":1},\"retryCount\":3}");
  o.hidden = "h";
  o.share = std::numeric_limits<double>::infinity();
  // The ordered value keeps the declared field order, which is why its compact text can equal
  // to_text. JSON has no infinity, so both write null.
  auto ordered = vf::json::to_ordered(o);
  EXPECT_EQ(ordered.begin().key(), "id");
  EXPECT_TRUE(ordered["share"].is_null());
  EXPECT_EQ(ordered["hidden"], "h");
  EXPECT_EQ(vf::json::dump_compact(ordered), vf::json::to_text(o));
  EXPECT_NE(vf::json::to_text(o).find("\"share\":null"), std::string::npos);

  EXPECT_EQ(vf::json::to_text_pretty(Inner{"n", false}), "{\n  \"name\": \"n\",\n  \"flag\": false\n}");
  EXPECT_EQ(vf::json::dump_pretty(Json::parse(R"({"a":[],"b":{},"c":[1]})")),
            "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1\n  ]\n}");

  struct F {
    double v;
    const char* text;
  };
  // The cases bracket the change of notation: 1e15 is written in full and 1e16 with an exponent,
  // likewise 0.00001 against 1.5e-7. Negative zero keeps its sign.
  for (const F& f : {F{1.0, "1.0"}, F{0.1, "0.1"}, F{-0.0, "-0.0"}, F{1e16, "1e16"}, F{1e15, "1000000000000000.0"},
                     F{123456.789, "123456.789"}, F{1e-5, "0.00001"}, F{1.5e-7, "1.5e-7"}, F{0.85, "0.85"},
                     F{std::numeric_limits<double>::quiet_NaN(), "null"}}) {
    EXPECT_EQ(vf::json::format_double(f.v), f.text);
  }
  // Keys are sorted by byte value, so "B" comes before "a" and the two-byte é last.
  EXPECT_EQ(vf::json::dump_compact(Json::parse(R"({"b":1,"a":[1.5,"x"],"\u00e9":2,"B":3})")),
            "{\"B\":3,\"a\":[1.5,\"x\"],\"b\":1,\"\xC3\xA9\":2}");
  // An invalid byte is replaced by U+FFFD; nlohmann's own dump throws on it by default.
  EXPECT_EQ(vf::json::dump_compact(Json("\xff")), "\"\xEF\xBF\xBD\"");
}
