/*
 * Writes and reads JSON text, and lets callers examine parsed text and in-memory values through
 * one interface. A writer turns a sequence of calls into text or into an ordered value, while the
 * parser fills flat arrays of nodes, items and members that refer to each other by index. A View
 * reads either such a document or an in-memory value, and for a document its errors carry a line
 * and column. Views and the strings they return borrow from that source, so it must outlive them.
 */
#include "core/json/codec.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "core/text.hpp"

namespace vf::json {

// ---------------------------------------------------------------------------------------------
// Number and string formatting

void append_double(std::string& out, double value) {
  // JSON has no spelling for infinities or NaN, so they are written as null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same double. The
  // scientific form always has an exponent, so the digits and the power of ten can be taken apart
  // and laid out again below.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* p = buf;
  const char* const end = res.ptr;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  const char* const e = std::find(p, end, 'e');
  char digits[32];
  int length = 0;
  for (const char* q = p; q < e; ++q)
    if (*q != '.') digits[length++] = *q;
  int exp = 0;
  // from_chars does not accept a leading plus, so it is stepped over; a minus is kept and parsed.
  std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exp);
  // For 1234.5 the text is 1.2345e+03: the digits are 12345, length is 5 and exp is 3, so k is -1
  // and kk is 4. The point then goes after the fourth digit.
  const int k = exp - (length - 1);  // exponent of the last digit
  const int kk = length + k;         // 10^(kk-1) <= v < 10^kk
  const auto n = [](int v) { return static_cast<std::size_t>(v); };
  // Whole numbers of up to 16 digits are padded with zeros and keep a ".0", so they still read as
  // floating point: 1e+02 has k 2 and kk 3 and becomes 100.0, while 1e16 has kk 17 and takes the
  // exponent form.
  if (k >= 0 && kk <= 16) {
    out.append(digits, n(length));
    out.append(n(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, n(kk));
    out += '.';
    out.append(digits + kk, n(length - kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    // The zeros between the point and the first digit number -kk: 0.00001 has kk -4 and gets four
    // of them. One step smaller, 1e-6 has kk -5 and falls to the exponent form.
    out.append(n(-kk), '0');
    out.append(digits, n(length));
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits + 1, n(length - 1));
    }
    out += 'e';
    char exp_text[8];
    // One digit stands before the point here, so the exponent is kk - 1. to_chars writes no plus
    // sign and no padding, giving 1e16 and 1e-6.
    const auto written = std::to_chars(exp_text, exp_text + sizeof exp_text, kk - 1);
    out.append(exp_text, written.ptr);
  }
}

std::string format_double(double value) {
  std::string out;
  append_double(out, value);
  return out;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

std::size_t utf8_len(std::string_view s, std::size_t i) { return text::utf8_sequence_length(s, i); }

}  // namespace

// Bytes that end a run copied as is: controls, quote, backslash, non-ASCII, and DEL (index 1 only).
constexpr std::array<std::array<bool, 256>, 2> kStopsRun = [] {
  std::array<std::array<bool, 256>, 2> t{};
  for (int del = 0; del < 2; ++del)
    for (int c = 0; c < 256; ++c) t[del][c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80 || (c == 0x7f && del);
  return t;
}();

namespace {
// Index of the first byte at or after `i` that may end a plain run (a control, '"', '\\', a
// non-ASCII byte, and DEL when asked), skipping eight plain ASCII bytes at a time; the caller
// then looks at that byte itself.
std::size_t skip_plain_ascii(std::string_view s, std::size_t i, bool del) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  // Nonzero exactly when some byte of v is zero: subtracting one from a zero byte borrows and sets
  // its high bit, while ~v rules out bytes whose high bit was already set. XOR with a repeated
  // character turns a search for that character into a search for zero.
  const auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  for (; i + 8 <= s.size(); i += 8) {
    // memcpy reads the word without needing the text to be aligned. The tests depend only on
    // whether any byte matches, so byte order does not matter.
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    const std::uint64_t stop = (w & highs) | ((w - ones * 0x20) & ~w & highs) | has_zero(w ^ (ones * '"')) |
                               has_zero(w ^ (ones * '\\')) | (del ? has_zero(w ^ (ones * 0x7f)) : 0);
    // The returned index is the start of the word that holds the stop byte, not the byte itself. A
    // tail shorter than eight bytes is not examined here either, which is why callers go on byte
    // by byte.
    if (stop) break;
  }
  return i;
}
}  // namespace

// Alternates between copying a plain run in one piece and handling the single byte or UTF-8
// sequence that ended it. The output is appended to out, with the surrounding quotes included.
// Styles other than Json also escape DEL, and Message uses the braced escapes.
void append_quoted(std::string& out, std::string_view s, QuoteStyle style) {
  const bool message = style == QuoteStyle::Message;
  const auto& stops = kStopsRun[style != QuoteStyle::Json ? 1 : 0];
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy a run of bytes that need no escaping.
    std::size_t j = skip_plain_ascii(s, i, style != QuoteStyle::Json);
    while (j < s.size() && !stops[static_cast<unsigned char>(s[j])]) ++j;
    out.append(s.data() + i, j - i);
    i = j;
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8_len(s, i);
      // A length of zero marks a byte that starts no valid sequence. Only that byte is replaced,
      // so scanning resumes at the next one and several bad bytes in a row give one replacement
      // character each.
      if (n == 0) {
        out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
        ++i;
      } else {
        out.append(s.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += message ? "\\u{8}" : "\\b"; break;
      case '\f': out += message ? "\\u{c}" : "\\f"; break;
      case '\0':
        if (message) {
          out += "\\0";
          break;
        }
        [[fallthrough]];
      default:
        if (message) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
          out.push_back('}');
        } else {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        }
    }
    ++i;
  }
  out.push_back('"');
}

namespace {

// ---------------------------------------------------------------------------------------------
// Writers

class TextWriter final : public Writer {
 public:
  TextWriter(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  void null() override { value_prefix(), out_ += "null"; }
  void boolean(bool v) override { value_prefix(), out_ += v ? "true" : "false"; }
  void int64(std::int64_t v) override {
    value_prefix();
    // The longest 64-bit integers take 20 characters, sign included, so the conversion can't run
    // out of room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }
  void uint64(std::uint64_t v) override {
    value_prefix();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }
  void number(double v) override { value_prefix(), append_double(out_, v); }
  void string(std::string_view v) override { value_prefix(), append_quoted(out_, v); }
  void begin_object() override {
    value_prefix();
    out_.push_back('{');
    first_.push_back(true);
  }
  void key(std::string_view k) override {
    element_prefix();
    append_quoted(out_, k);
    // The value that follows belongs on the same line as its key; the flag set next makes its
    // prefix write neither a comma nor a line break.
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
  }
  void end_object() override { close('}'); }
  void begin_array() override {
    value_prefix();
    out_.push_back('[');
    first_.push_back(true);
  }
  void end_array() override { close(']'); }
  void json(const Json& v) override { write_dom(v); }
  void json(const OrderedJson& v) override { write_dom(v); }

 private:
  template <class J>
  void write_dom(const J& v) {
    switch (v.type()) {
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded:
      case nlohmann::json::value_t::binary: null(); break;
      case nlohmann::json::value_t::boolean: boolean(v.template get<bool>()); break;
      case nlohmann::json::value_t::number_integer: int64(v.template get<std::int64_t>()); break;
      case nlohmann::json::value_t::number_unsigned: uint64(v.template get<std::uint64_t>()); break;
      case nlohmann::json::value_t::number_float: number(v.template get<double>()); break;
      case nlohmann::json::value_t::string: string(v.template get_ref<const std::string&>()); break;
      case nlohmann::json::value_t::array:
        begin_array();
        for (const auto& x : v) write_dom(x);
        end_array();
        break;
      case nlohmann::json::value_t::object:
        begin_object();
        for (auto it = v.begin(); it != v.end(); ++it) {
          key(it.key());
          write_dom(*it);
        }
        end_object();
        break;
    }
  }

  // Indents two spaces for each container still open.
  void newline() {
    out_.push_back('\n');
    out_.append(first_.size() * 2, ' ');
  }
  void element_prefix() {
    // A value at the top level has no siblings, so it gets no separator.
    if (first_.empty()) return;
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
    if (pretty_) newline();
  }
  void value_prefix() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    element_prefix();
  }
  void close(char c) {
    // The flag must be read before the pop. Popping first then makes the closing bracket line up
    // with the line that opened the container, and an empty container stays on one line as {} or
    // [].
    const bool empty = first_.back();
    first_.pop_back();
    if (pretty_ && !empty) newline();
    out_.push_back(c);
  }

  std::string& out_;
  bool pretty_;
  bool after_key_ = false;
  // One entry for each open container, true until its first element is written; its size is also
  // the indentation depth.
  std::vector<bool> first_;
};

// Builds an ordered in-memory value from the same calls that drive the text writer. The path of
// open containers is kept as pointers into the value being built, and each new value goes into the
// innermost one.
class OrderedWriter final : public Writer {
 public:
  explicit OrderedWriter(OrderedJson& out) : out_(out) {}

  void null() override { put(nullptr); }
  void boolean(bool v) override { put(v); }
  void int64(std::int64_t v) override { put(v); }
  void uint64(std::uint64_t v) override { put(v); }
  void number(double v) override {
    // Keeps the result in line with the text writer, which writes null for these values.
    if (std::isfinite(v)) put(v);
    else put(nullptr);
  }
  void string(std::string_view v) override { put(std::string(v)); }
  // put returns the place where the new container was stored, not the temporary, so later elements
  // land inside the tree.
  void begin_object() override { stack_.push_back(&put(OrderedJson::object())); }
  void key(std::string_view k) override { key_ = std::string(k); }
  void end_object() override { stack_.pop_back(); }
  void begin_array() override { stack_.push_back(&put(OrderedJson::array())); }
  void end_array() override { stack_.pop_back(); }
  void json(const Json& v) override { put(OrderedJson(v)); }
  void json(const OrderedJson& v) override { put(v); }

 private:
  // Stores v as the root, as the next array element or under the pending key, and returns a
  // reference to the stored value. With no container open it replaces whatever out_ held. A
  // repeated key replaces the earlier value.
  OrderedJson& put(OrderedJson v) {
    if (stack_.empty()) {
      out_ = std::move(v);
      return out_;
    }
    OrderedJson& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return top.back();
    }
    return top[key_] = std::move(v);
  }

  OrderedJson& out_;
  // These pointers stay valid because only the innermost container grows; its ancestors receive
  // nothing more until it is closed.
  std::vector<OrderedJson*> stack_;
  // One pending key is enough: a container is stored under it before any key of its own can
  // overwrite it.
  std::string key_;
};

}  // namespace

std::unique_ptr<Writer> make_text_writer(std::string& out, bool pretty) {
  return std::make_unique<TextWriter>(out, pretty);
}
std::unique_ptr<Writer> make_ordered_writer(OrderedJson& out) { return std::make_unique<OrderedWriter>(out); }

// Walks the tree depth first with its own stack, so a very deep value can't exhaust the call
// stack, and stops at the first path that is too deep. A scalar has depth 0 and [[1]] has depth 2,
// so the latter exceeds a limit of 1 but not of 2.
bool nests_deeper_than(const Json& value, std::size_t limit) {
  struct Level {
    const Json* node;
    Json::const_iterator next;
  };
  if (!value.is_structured()) return false;
  std::vector<Level> stack;
  stack.push_back({&value, value.cbegin()});
  while (!stack.empty()) {
    if (stack.size() > limit) return true;
    Level& top = stack.back();
    if (top.next == top.node->cend()) {
      stack.pop_back();
      continue;
    }
    // The iterator is advanced before the push, since growing the vector may move its levels and
    // leave top dangling. The child itself lives in the JSON value and is not affected.
    const Json& child = *top.next++;
    if (child.is_structured()) stack.push_back({&child, child.cbegin()});
  }
  return false;
}

std::string dump_compact(const Json& value) {
  std::string out;
  TextWriter(out, false).json(value);
  return out;
}
std::string dump_compact(const OrderedJson& value) {
  std::string out;
  TextWriter(out, false).json(value);
  return out;
}
std::string dump_pretty(const Json& value) {
  std::string out;
  TextWriter(out, true).json(value);
  return out;
}
std::string dump_pretty(const OrderedJson& value) {
  std::string out;
  TextWriter(out, true).json(value);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Messages

namespace detail {

std::string debug_quote(std::string_view s) {
  std::string out;
  append_quoted(out, s, QuoteStyle::Message);
  return out;
}

// Joins the accepted names for an error message: two names give `a` or `b`, three give one of `a`,
// `b`, `c`.
std::string choices_text(const std::string_view* texts, std::size_t n) {
  auto q = [](std::string_view t) { return "`" + std::string(t) + "`"; };
  if (n == 0) return "no variants";
  if (n == 1) return q(texts[0]);
  if (n == 2) return q(texts[0]) + " or " + q(texts[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += q(texts[i]);
  }
  return out;
}

// Describes an in-memory value in the same words that View::found uses for parsed text, so a
// message does not depend on where the value came from. Scalars show their content, containers
// only their kind.
std::string describe_json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + format_double(v.get<double>()) + "`";
    case Json::value_t::string: return "string " + debug_quote(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "null";
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Text parser with positions

namespace detail {
namespace {

// Bounds the recursion of the parser: 128 nested arrays and objects are accepted, and opening one
// more is an error.
constexpr int kMaxDepth = 128;

// Recursive descent parser over s, with i as the index of the next unread byte. Its parsing
// methods return false once an error is recorded, and callers pass that straight up, so a failed
// parse leaves the stacks and depth as they were. Finished nodes go into doc; children of
// containers still open wait on the two stacks.
struct Parser {
  std::string_view s;
  std::size_t i = 0;
  TextDoc& doc;
  std::vector<std::uint32_t> item_stack;
  std::vector<TextMember> member_stack;
  int depth = 0;

  struct Fail {
    std::string message;
    // Counts the bytes consumed when the error was noticed, so an offending byte that was read is
    // included.
    std::size_t offset;
  };
  std::optional<Fail> fail;

  bool error(std::string m, std::size_t offset) {
    // The first error wins; a later one can't hide the original cause.
    if (!fail) fail = Fail{std::move(m), offset};
    return false;
  }
  // Error about the byte at i (reported at its 1-based column).
  bool peek_error(std::string m) { return error(std::move(m), std::min(s.size(), i + 1)); }

  void skip_ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\t' || s[i] == '\r')) ++i;
  }

  // Returns an index, not a reference, because later nodes may move the vector's storage. The
  // 32-bit index and offsets are enough since parse_text refuses longer texts and every node takes
  // up at least one byte of text.
  std::uint32_t new_node(Type t, std::size_t begin) {
    TextNode n{};
    n.type = t;
    n.begin = static_cast<std::uint32_t>(begin);
    doc.nodes.push_back(n);
    return static_cast<std::uint32_t>(doc.nodes.size() - 1);
  }

  bool hex4(std::uint32_t& cp) {
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      if (i >= s.size()) return error("EOF while parsing a string", s.size());
      const char c = s[i++];
      std::uint32_t d;
      if (c >= '0' && c <= '9') d = static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<std::uint32_t>(c - 'A' + 10);
      else return error("invalid escape", i);
      cp = cp * 16 + d;
    }
    return true;
  }

  // Appends one code point as one to four bytes. For example U+20AC falls in the three-byte case:
  // 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C give E2 82 AC. Surrogates never get here, as the caller
  // joins or rejects them first.
  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // At the opening quote; leaves i after the closing quote.
  bool string(std::string_view& result) {
    ++i;
    const std::size_t start = i;
    // Fast path: no escapes.
    while (i < s.size()) {
      // DEL is allowed unescaped in JSON text, so it does not end a run.
      i = skip_plain_ascii(s, i, false);
      if (i >= s.size()) break;
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        // Without escapes the result is a slice of the text itself and nothing is copied.
        result = s.substr(start, i - start);
        ++i;
        return true;
      }
      if (c == '\\') break;
      if (c < 0x20) {
        ++i;
        return error("control character (\\u0000-\\u001F) found while parsing a string", i);
      }
      if (c >= 0x80) {
        const std::size_t n = utf8_len(s, i);
        if (n == 0) {
          ++i;
          return error("invalid unicode code point", i);
        }
        i += n;
      } else {
        ++i;
      }
    }
    if (i >= s.size()) return error("EOF while parsing a string", s.size());
    // Reached at the first backslash: what was scanned so far is copied, and decoding continues
    // into a string of its own because the result no longer matches the text.
    auto owned = std::make_unique<std::string>(s.substr(start, i - start));
    std::string& out = *owned;
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        ++i;
        // The view points into the heap-allocated string. Moving the pointer into doc.unescaped
        // does not move the characters, nor does later growth of that vector, so the view holds as
        // long as the document does.
        result = out;
        doc.unescaped.push_back(std::move(owned));
        return true;
      }
      if (c == '\\') {
        ++i;
        if (i >= s.size()) return error("EOF while parsing a string", s.size());
        const char e = s[i++];
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            std::uint32_t cp;
            if (!hex4(cp)) return false;
            // A low surrogate is valid only as the second half of a pair, which is read further
            // down.
            if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone leading surrogate in hex escape", i);
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (i + 1 >= s.size() || s[i] != '\\' || s[i + 1] != 'u') {
                return error("unexpected end of hex escape", std::min(s.size(), i + 1));
              }
              i += 2;
              std::uint32_t lo;
              if (!hex4(lo)) return false;
              if (lo < 0xDC00 || lo > 0xDFFF) return error("lone leading surrogate in hex escape", i);
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            put_utf8(out, cp);
            break;
          }
          default: return error("invalid escape", i);
        }
        continue;
      }
      if (c < 0x20) {
        ++i;
        return error("control character (\\u0000-\\u001F) found while parsing a string", i);
      }
      if (c >= 0x80) {
        const std::size_t n = utf8_len(s, i);
        if (n == 0) {
          ++i;
          return error("invalid unicode code point", i);
        }
        out.append(s.data() + i, n);
        i += n;
      } else {
        out.push_back(static_cast<char>(c));
        ++i;
      }
    }
    return error("EOF while parsing a string", s.size());
  }

  // First checks the JSON grammar by hand, because from_chars is not bound by it, and only then
  // converts the accepted range. Integers that fit 64 bits are kept exact; everything else becomes
  // a double.
  bool number(std::uint32_t& node) {
    const std::size_t begin = i;
    bool negative = false;
    if (s[i] == '-') {
      negative = true;
      ++i;
    }
    auto digit = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
    if (!digit(i)) return i >= s.size() ? error("EOF while parsing a value", s.size()) : peek_error("invalid number");
    if (s[i] == '0') {
      ++i;
      // A leading zero must stand alone: 0 and 0.5 pass, 01 does not.
      if (digit(i)) return peek_error("invalid number");
    } else {
      while (digit(i)) ++i;
    }
    bool is_float = false;
    if (i < s.size() && s[i] == '.') {
      is_float = true;
      ++i;
      if (!digit(i)) return i >= s.size() ? error("EOF while parsing a value", s.size()) : peek_error("invalid number");
      while (digit(i)) ++i;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      is_float = true;
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      if (!digit(i)) return i >= s.size() ? error("EOF while parsing a value", s.size()) : peek_error("invalid number");
      while (digit(i)) ++i;
    }
    const char* first = s.data() + begin;
    const char* last = s.data() + i;
    if (!is_float) {
      if (negative) {
        std::int64_t v;
        auto r = std::from_chars(first, last, v);
        // Minus zero is left to the floating-point path, which keeps its sign, so a Negative node
        // is always below zero. Integers below the int64 range also go on to become doubles.
        if (r.ec == std::errc() && r.ptr == last && v != 0) {
          node = new_node(Type::Negative, begin);
          doc.nodes[node].num.i = v;
          doc.nodes[node].end = static_cast<std::uint32_t>(i);
          return true;
        }
      } else {
        std::uint64_t v;
        auto r = std::from_chars(first, last, v);
        // 18446744073709551615 still fits and stays exact; one more overflows and is read as a
        // double below.
        if (r.ec == std::errc() && r.ptr == last) {
          node = new_node(Type::UnsignedInt, begin);
          doc.nodes[node].num.u = v;
          doc.nodes[node].end = static_cast<std::uint32_t>(i);
          return true;
        }
      }
    }
    double d;
    auto r = std::from_chars(first, last, d);
    // from_chars reports too large and too small with the same code and leaves d unset, so the
    // direction has to be worked out from the text.
    if (r.ec == std::errc::result_out_of_range) {
      // Too small reads as zero; too large is refused.
      std::string_view text(first, static_cast<std::size_t>(last - first));
      const auto epos = text.find_first_of("eE");
      long long exp10 = 0;
      if (epos != std::string_view::npos) {
        auto et = text.substr(epos + 1);
        if (!et.empty() && et.front() == '+') et.remove_prefix(1);
        // An exponent too long even for long long is replaced by a large one of the same sign,
        // since only its direction matters here.
        if (std::from_chars(et.data(), et.data() + et.size(), exp10).ec != std::errc())
          exp10 = (et.front() == '-') ? -100000 : 100000;
      }
      const auto mant = text.substr(0, epos);
      const auto dot = mant.find('.');
      const auto int_part = mant.substr(negative ? 1 : 0,
                                        dot == std::string_view::npos ? mant.npos : dot - (negative ? 1 : 0));
      // Position of the first nonzero digit relative to the decimal point: the count of integer
      // digits without leading zeros, or minus the number of zeros right after the point.
      long long magnitude = 0;
      if (int_part.find_first_not_of('0') != std::string_view::npos) {
        magnitude = static_cast<long long>(int_part.size() - int_part.find_first_not_of('0'));
      } else if (dot != std::string_view::npos) {
        const auto frac = mant.substr(dot + 1);
        const auto nz = frac.find_first_not_of('0');
        magnitude = nz == std::string_view::npos ? -100000 : -static_cast<long long>(nz);
      }
      // For 1e400 this is 1 + 400, so it is refused. For 0.001e-400 it is -2 - 400, so the value
      // becomes zero with the sign kept.
      if (magnitude + exp10 > 0) return error("number out of range", i);
      d = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc()) {
      return error("invalid number", i);
    }
    if (!std::isfinite(d)) return error("number out of range", i);
    node = new_node(Type::Floating, begin);
    doc.nodes[node].num.d = d;
    doc.nodes[node].end = static_cast<std::uint32_t>(i);
    return true;
  }

  // Matches the rest of a literal whose first letter the caller has consumed. What follows the
  // word is not checked here; the caller of value finds it when it looks for a separator or the
  // end.
  bool ident(std::string_view word) {
    for (char c : word) {
      if (i >= s.size()) return error("EOF while parsing a value", s.size());
      if (s[i++] != c) return error("expected ident", i);
    }
    return true;
  }

  // Parses one value of any kind and returns its node index. The node is made only after its
  // content was read, so a container comes after its children and the root is the last node. On
  // false, node must not be used.
  bool value(std::uint32_t& node) {
    skip_ws();
    if (i >= s.size()) return error("EOF while parsing a value", s.size());
    const std::size_t begin = i;
    switch (s[i]) {
      case 'n':
        ++i;
        if (!ident("ull")) return false;
        node = new_node(Type::Null, begin);
        break;
      case 't':
        ++i;
        if (!ident("rue")) return false;
        node = new_node(Type::Boolean, begin);
        doc.nodes[node].num.b = true;
        break;
      case 'f':
        ++i;
        if (!ident("alse")) return false;
        node = new_node(Type::Boolean, begin);
        doc.nodes[node].num.b = false;
        break;
      case '"': {
        std::string_view text;
        if (!string(text)) return false;
        node = new_node(Type::String, begin);
        doc.nodes[node].str = text;
        break;
      }
      // Containers and numbers set their own end offset, so they return directly; the other
      // scalars share the assignment after the switch.
      case '[': return array(node);
      case '{': return object(node);
      default:
        if (s[i] == '-' || (s[i] >= '0' && s[i] <= '9')) return number(node);
        return peek_error("expected value");
    }
    doc.nodes[node].end = static_cast<std::uint32_t>(i);
    return true;
  }

  // After an element: 1 when another follows, 0 when `close` ended the container, -1 on error.
  int after_element(char close, const char* eof_message, const char* expected_message) {
    skip_ws();
    // The comma operator records the error and then yields -1.
    if (i >= s.size()) return peek_error(eof_message), -1;
    if (s[i] == close) {
      ++i;
      return 0;
    }
    if (s[i] != ',') return peek_error(expected_message), -1;
    ++i;
    // Whitespace after the comma is skipped both to spot a trailing comma and because object looks
    // for the next key's quote right at i.
    skip_ws();
    if (i < s.size() && s[i] == close) return peek_error("trailing comma"), -1;
    return 1;
  }

  // Moves the children gathered since `mark` into the document and makes the container node.
  template <class T>
  std::uint32_t finish(Type type, std::size_t begin, std::vector<T>& stack, std::size_t mark, std::vector<T>& into) {
    // Undoes the increment made when the container was opened, so siblings don't add to the depth.
    --depth;
    const std::uint32_t node = new_node(type, begin);
    auto& n = doc.nodes[node];
    n.end = static_cast<std::uint32_t>(i);
    // Inner containers have already moved their own children, so this container's children end up
    // side by side. For [[1,2],3] the inner array takes items 0 and 1, and the outer one gets
    // first 2 and count 2.
    n.first = static_cast<std::uint32_t>(into.size());
    n.count = static_cast<std::uint32_t>(stack.size() - mark);
    into.insert(into.end(), stack.begin() + static_cast<std::ptrdiff_t>(mark), stack.end());
    // Drops only this container's children; those below the mark belong to containers still open.
    stack.resize(mark);
    return node;
  }

  bool array(std::uint32_t& node) {
    if (++depth > kMaxDepth) return peek_error("recursion limit exceeded");
    const std::size_t begin = i++;
    // The stack is shared by all open arrays, and the mark remembers where this one's children
    // begin.
    const std::size_t mark = item_stack.size();
    skip_ws();
    int more = 1;
    // An empty array is handled ahead of the loop, which expects a value first.
    if (i < s.size() && s[i] == ']') {
      ++i;
      more = 0;
    }
    while (more == 1) {
      std::uint32_t child;
      if (!value(child)) return false;
      item_stack.push_back(child);
      more = after_element(']', "EOF while parsing a list", "expected `,` or `]`");
    }
    if (more < 0) return false;
    node = finish(Type::Array, begin, item_stack, mark, doc.items);
    return true;
  }

  bool object(std::uint32_t& node) {
    if (++depth > kMaxDepth) return peek_error("recursion limit exceeded");
    const std::size_t begin = i++;
    const std::size_t mark = member_stack.size();
    skip_ws();
    int more = 1;
    if (i < s.size() && s[i] == '}') {
      ++i;
      more = 0;
    }
    while (more == 1) {
      if (i >= s.size()) return peek_error("EOF while parsing an object");
      if (s[i] != '"') return peek_error("key must be a string");
      TextMember m{};
      if (!string(m.key)) return false;
      skip_ws();
      // Taken after the whitespace, so it is the offset of the colon; errors about a key are
      // reported there.
      m.key_end = static_cast<std::uint32_t>(i);
      if (i >= s.size()) return peek_error("EOF while parsing an object");
      if (s[i] != ':') return peek_error("expected `:`");
      ++i;
      if (!value(m.value)) return false;
      // Members are kept in text order and repeated keys are not rejected or merged here.
      member_stack.push_back(m);
      more = after_element('}', "EOF while parsing an object", "expected `,` or `}`");
    }
    if (more < 0) return false;
    node = finish(Type::Object, begin, member_stack, mark, doc.members);
    return true;
  }
};

// Line and column as a reader reports them after consuming `offset` bytes.
std::string position_suffix(std::string_view s, std::size_t offset) {
  // An error at the end of the text may point past it, so the offset is clamped first.
  offset = std::min(offset, s.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < offset; ++k) {
    if (s[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

}  // namespace

Result<std::shared_ptr<const TextDoc>> parse_text(std::string_view text) {
  // Nodes store offsets in 32 bits, so longer texts can't be represented.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return fail("JSON text too large");
  auto doc = std::make_shared<TextDoc>();
  doc->text = text;
  // The values follow the order of Parser's fields. It reads doc->text rather than the argument,
  // so string slices refer to the document's own member.
  Parser p{doc->text, 0, *doc, {}, {}, 0, std::nullopt};
  std::uint32_t root = 0;
  if (p.value(root)) {
    // Only whitespace may follow the root value.
    p.skip_ws();
    if (p.i < p.s.size()) p.peek_error("trailing characters");
  }
  // Tests the recorded error, not the result of value, because trailing characters are found after
  // value has succeeded.
  if (p.fail) return fail(p.fail->message + position_suffix(doc->text, p.fail->offset));
  doc->root = root;
  return std::shared_ptr<const TextDoc>(std::move(doc));
}

// Only the plain pointer is handed to the view, so the caller has to keep the document alive.
View root_view(const std::shared_ptr<const TextDoc>& doc) { return View(doc.get(), doc->root); }

}  // namespace detail

// Runs the full parser and drops the document, so it accepts exactly what parse_text accepts.
Status check_text(std::string_view text) {
  auto doc = detail::parse_text(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return {};
}

// ---------------------------------------------------------------------------------------------
// View

Type View::type() const {
  if (doc_) return doc_->nodes[node_].type;
  switch (json_->type()) {
    case Json::value_t::boolean: return Type::Boolean;
    // An in-memory integer may be stored as signed though it isn't negative. Sorting by value
    // makes 5 an UnsignedInt from either source, as the parser does.
    case Json::value_t::number_integer: return json_->get<std::int64_t>() < 0 ? Type::Negative : Type::UnsignedInt;
    case Json::value_t::number_unsigned: return Type::UnsignedInt;
    case Json::value_t::number_float: return Type::Floating;
    case Json::value_t::string: return Type::String;
    case Json::value_t::array: return Type::Array;
    case Json::value_t::object: return Type::Object;
    default: return Type::Null;
  }
}

bool View::boolean() const { return doc_ ? doc_->nodes[node_].num.b : json_->get<bool>(); }

// For parsed text this reads the field that only a Negative node fills, so type() has to be
// checked first; the same holds for the other typed getters.
std::int64_t View::int64() const { return doc_ ? doc_->nodes[node_].num.i : json_->get<std::int64_t>(); }

std::uint64_t View::uint64() const { return doc_ ? doc_->nodes[node_].num.u : json_->get<std::uint64_t>(); }

// Accepts integers as well as floating-point values. Integers beyond 2^53 may be rounded, and a
// value that is not a number gives 0.0.
double View::number() const {
  switch (type()) {
    case Type::Negative: return static_cast<double>(int64());
    case Type::UnsignedInt: return static_cast<double>(uint64());
    case Type::Floating: return doc_ ? doc_->nodes[node_].num.d : json_->get<double>();
    default: return 0.0;
  }
}

// No copy is made; the result points into the document or the in-memory string and is valid only
// as long as that is.
std::string_view View::string() const {
  return doc_ ? doc_->nodes[node_].str : std::string_view(json_->get_ref<const std::string&>());
}

std::size_t View::size() const {
  // Elements of an array or members of an object, repeated keys included.
  if (doc_) return doc_->nodes[node_].count;
  return json_->size();
}

// For arrays only, with i below size(), as nothing is checked here: an object's first is an index
// into members, not items.
View View::element(std::size_t i) const {
  if (doc_) return View(doc_, doc_->items[doc_->nodes[node_].first + i]);
  return View((*json_)[i]);
}

std::string View::found() const {
  if (!doc_) return detail::describe_json(*json_);
  const auto& n = doc_->nodes[node_];
  switch (n.type) {
    case Type::Null: return "null";
    case Type::Boolean: return n.num.b ? "boolean `true`" : "boolean `false`";
    case Type::Negative: return "integer `" + std::to_string(n.num.i) + "`";
    case Type::UnsignedInt: return "integer `" + std::to_string(n.num.u) + "`";
    case Type::Floating: return "floating point `" + format_double(n.num.d) + "`";
    case Type::String: return "string " + detail::debug_quote(n.str);
    case Type::Array: return "sequence";
    case Type::Object: return "map";
  }
  return "null";
}

// Copies the value out, so the result no longer depends on the document. For parsed text the
// recursion is bounded by the parser's depth limit.
Json View::to_json() const {
  if (!doc_) return *json_;
  const auto& n = doc_->nodes[node_];
  switch (n.type) {
    case Type::Null: return nullptr;
    case Type::Boolean: return n.num.b;
    case Type::Negative: return n.num.i;
    case Type::UnsignedInt: return n.num.u;
    case Type::Floating: return n.num.d;
    case Type::String: return std::string(n.str);
    case Type::Array: {
      Json out = Json::array();
      for (std::uint32_t k = 0; k < n.count; ++k) out.push_back(View(doc_, doc_->items[n.first + k]).to_json());
      return out;
    }
    case Type::Object: {
      Json out = Json::object();
      for (std::uint32_t k = 0; k < n.count; ++k) {
        const auto& m = doc_->members[n.first + k];
        // Assignment lets the last of several equal keys win: {"a":1,"a":2} becomes {"a":2}.
        out[std::string(m.key)] = View(doc_, m.value).to_json();
      }
      return out;
    }
  }
  return nullptr;
}

// An in-memory value has no text to point into, so its message is returned without a position.
Error View::positioned(std::string message, std::size_t offset) const {
  if (!doc_) return message;
  return message + detail::position_suffix(doc_->text, offset);
}

// For kinds that don't match, such as a string where a number is wanted; invalid_value has the
// same layout but is worded for unsuitable content.
Error View::invalid_type(std::string_view expected) const {
  return error_here("invalid type: " + found() + ", expected " + std::string(expected));
}

Error View::invalid_value(std::string_view expected) const {
  return error_here("invalid value: " + found() + ", expected " + std::string(expected));
}

Error View::error_here(std::string message) const {
  if (!doc_) return message;
  const auto& n = doc_->nodes[node_];
  // A scalar is reported after it is read; an array or object where it starts.
  const bool container = n.type == Type::Array || n.type == Type::Object;
  return positioned(std::move(message), container ? n.begin : n.end);
}

// Unlike error_here, this points past the closing bracket of an array or object too, for faults
// that show only once the whole container is read.
Error View::error_after(std::string message) const {
  if (!doc_) return message;
  return positioned(std::move(message), doc_->nodes[node_].end);
}

// member counts from the start of this object, so the object's first offset is added to find it in
// the shared array. The value must be an object.
Error View::error_at_key(std::size_t member, std::string message) const {
  if (!doc_) return message;
  return positioned(std::move(message), doc_->members[doc_->nodes[node_].first + member].key_end);
}

Error View::error_after_element(std::size_t i, std::string message) const {
  if (!doc_) return message;
  const auto& n = doc_->nodes[node_];
  // At the comma that follows element i.
  std::size_t at = doc_->nodes[doc_->items[n.first + i]].end;
  const auto& s = doc_->text;
  while (at < s.size() && (s[at] == ' ' || s[at] == '\n' || s[at] == '\t' || s[at] == '\r')) ++at;
  // Adding one counts the comma as consumed: in [1 , 2] element 0 ends at offset 2, the comma is
  // at 3 and the report says column 4. After the last element it is the closing bracket instead.
  return positioned(std::move(message), at + 1);
}

}  // namespace vf::json
