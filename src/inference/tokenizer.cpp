/*
 * Builds a tokenizer from its JSON description and runs text through it. Added tokens are cut out
 * of the raw text first; the plain text between them is normalized, split into pieces and mapped
 * to ids by WordPiece or BPE, and then the post-processor's special tokens are placed around the
 * result. Characters carry their byte range in the caller's text through every stage, so a token's
 * offsets refer to the original input even after normalization. The read_ functions build the
 * stages and refuse types that are not implemented, while Tokenizer::Impl holds the stages and
 * does the encoding.
 */
#include "inference/tokenizer.hpp"

// Must come before the include: it keeps oniguruma.h from defining the name UChar, which ICU uses
// for its own type.
#define ONIG_ESCAPE_UCHAR_COLLISION 1
#include <oniguruma.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/library.hpp"
#include "core/text.hpp"

namespace vf::inference {
namespace {

using nlohmann::json;

// One character of a text being tokenized, with the byte range of the caller's text it came from.
struct NChar {
  // Normalizers may replace the character, but the byte range stays that of the source.
  char32_t c;
  std::size_t begin;
  std::size_t end;
};
using Piece = std::vector<NChar>;

// A vocabulary id with the half-open byte range of the original text that it covers.
struct Token {
  std::uint32_t id;
  std::size_t begin;
  std::size_t end;
};

// Decodes UTF-8; invalid bytes become U+FFFD covering one byte.
Piece decode(std::string_view text, std::size_t base) {
  Piece out;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    std::size_t len = text::decode_utf8(text, i, c);
    if (len == 0) {
      c = 0xFFFD;
      len = 1;
    }
    // base is where text starts in the caller's string, so ranges stay relative to the whole: with
    // base 10, a two-byte character at the front covers 10 to 12.
    out.push_back({c, base + i, base + i + len});
    i += len;
  }
  return out;
}

// Positions count characters, not bytes. The upper one is clamped, so the default means up to the
// end.
std::string piece_text(const Piece& p, std::size_t from = 0, std::size_t to = std::string::npos) {
  std::string s;
  to = std::min(to, p.size());
  for (std::size_t i = from; i < to; ++i) text::append_utf8(s, p[i].c);
  return s;
}

bool is_white(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

// The ASCII ranges add characters that Unicode classes as symbols, such as $, + and ^, which
// u_ispunct alone would leave inside words.
bool is_bert_punct(char32_t c) {
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126)) return true;
  return u_ispunct(static_cast<UChar32>(c));
}

// Tab, newline and carriage return are control characters in Unicode, but they must survive here
// so that the normalizer can turn them into spaces. Dropping them would join the words around
// them.
bool is_control(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  const auto t = u_charType(static_cast<UChar32>(c));
  return t == U_CONTROL_CHAR || t == U_FORMAT_CHAR || t == U_PRIVATE_USE_CHAR || t == U_SURROGATE || t == U_UNASSIGNED;
}

// Covers ideograph blocks only. Kana and Hangul lie outside, so such text is not split character
// by character.
bool is_chinese(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// Decomposes each character by itself and gives every part the byte range of its source: é becomes
// e and U+0301, both with the range of é.
Piece nfd(const Piece& in) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* norm = unorm2_getNFDInstance(&status);
  Piece out;
  for (const auto& ch : in) {
    UChar buf[32];
    status = U_ZERO_ERROR;
    const int32_t n = U_SUCCESS(status) ? unorm2_getDecomposition(norm, static_cast<UChar32>(ch.c), buf, 32, &status)
                                        : -1;
    // ICU answers a negative length for a character without a decomposition, which is then kept as
    // it is.
    if (n <= 0 || U_FAILURE(status)) {
      out.push_back(ch);
      continue;
    }
    // The buffer holds UTF-16, where characters above U+FFFF take two units, so U16_NEXT advances
    // i and not the loop header.
    for (int32_t i = 0; i < n;) {
      UChar32 c;
      U16_NEXT(buf, i, n, c);
      out.push_back({static_cast<char32_t>(c), ch.begin, ch.end});
    }
  }
  return out;
}

// Removes marks that stand as characters of their own, so nfd has to run first: a composed é
// passes through unchanged.
Piece strip_accents(const Piece& in) {
  Piece out;
  for (const auto& ch : in)
    if (u_charType(static_cast<UChar32>(ch.c)) != U_NON_SPACING_MARK) out.push_back(ch);
  return out;
}

// Maps one character to one character, so the length and the byte ranges stay as they were.
Piece lowercase(const Piece& in) {
  Piece out = in;
  for (auto& ch : out) ch.c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(ch.c)));
  return out;
}

// The 256 printable stand-ins of bytes used by byte-level models.
const std::vector<char32_t>& byte_chars() {
  static const std::vector<char32_t> table = [] {
    std::vector<char32_t> t(256, 0);
    std::vector<bool> direct(256, false);
    for (int b = '!'; b <= '~'; ++b) direct[b] = true;
    for (int b = 0xA1; b <= 0xAC; ++b) direct[b] = true;
    for (int b = 0xAE; b <= 0xFF; ++b) direct[b] = true;
    char32_t next = 256;
    // Bytes marked direct stand for themselves; the others are numbered from 256 in byte order.
    // The space, byte 32, follows the 32 control bytes and so becomes 256 + 32 = 288, which is
    // U+0120.
    for (int b = 0; b < 256; ++b) t[b] = direct[b] ? static_cast<char32_t>(b) : next++;
    return t;
  }();
  return table;
}

// Order matters: the contractions come before the punctuation branch, which would otherwise take
// the apostrophe. A single leading space belongs to the word after it, and the lookahead leaves
// the last space of a run to that word, so "a  b" splits into "a", " " and " b".
constexpr std::string_view kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// Oniguruma is opened with the first pattern, not linked into the program: linked, its POSIX
// names (regcomp, regexec, regfree) would stand in for the C library's in every library of the
// process (the GL driver's configuration parser compiled its patterns with it), and its pages
// would be mapped in a back-end that never tokenizes.
struct Onig {
  // decltype takes the exact type from the header's declaration without creating a reference that
  // the linker would have to resolve.
  decltype(&onig_new) compile = nullptr;
  decltype(&onig_free) free = nullptr;
  decltype(&onig_search) search = nullptr;
  decltype(&onig_region_new) region_new = nullptr;
  decltype(&onig_region_free) region_free = nullptr;
  decltype(&onig_error_code_to_str) error_text = nullptr;
  OnigEncoding utf8 = nullptr;
  OnigSyntaxType* syntax = nullptr;
};

Result<Onig> open_onig() {
  // Static, because the function pointers copied into api are used long after this call returns.
  static LazyLibrary library("libonig.so.5", "The regular expression library");
  Onig api;
  decltype(&onig_initialize) initialize = nullptr;
  // The list is complete before the loop starts, so all names are bound and the first failure in
  // this order is reported.
  for (Status st : {library.bind(initialize, "onig_initialize"), library.bind(api.compile, "onig_new"),
                    library.bind(api.free, "onig_free"), library.bind(api.search, "onig_search"),
                    library.bind(api.region_new, "onig_region_new"), library.bind(api.region_free, "onig_region_free"),
                    library.bind(api.error_text, "onig_error_code_to_str")}) {
    if (!st) return std::unexpected(st.error());
  }
  auto utf8 = library.symbol("OnigEncodingUTF8");
  auto syntax = library.symbol("OnigDefaultSyntax");
  if (!utf8) return std::unexpected(utf8.error());
  if (!syntax) return std::unexpected(syntax.error());
  api.utf8 = static_cast<OnigEncoding>(*utf8);
  // OnigDefaultSyntax is itself a pointer variable, so its address is dereferenced once.
  // OnigEncodingUTF8 is a struct whose address is already the wanted value.
  api.syntax = *static_cast<OnigSyntaxType**>(*syntax);
  OnigEncoding encodings[] = {api.utf8};
  initialize(encodings, 1);
  return api;
}

const Result<Onig>& onig() {
  // The static runs open_onig once, even with several threads. A failure is kept as well, so later
  // compilations get the same error.
  static const Result<Onig> api = open_onig();
  return api;
}

// Owns one compiled pattern. It is held by shared_ptr, so copies of a PreTokenizer share the
// pattern and it is freed once.
class Regex {
 public:
  static Result<std::shared_ptr<Regex>> compile(std::string_view pattern) {
    const Result<Onig>& api = onig();
    if (!api) return std::unexpected(api.error());
    auto r = std::shared_ptr<Regex>(new Regex(*api));
    OnigErrorInfo info;
    const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
    const int rc = api->compile(&r->re_, p, p + pattern.size(), ONIG_OPTION_NONE, api->utf8, api->syntax, &info);
    if (rc != ONIG_NORMAL) {
      OnigUChar msg[ONIG_MAX_ERROR_MESSAGE_LEN];
      api->error_text(msg, rc, &info);
      // A failed compilation leaves nothing to free, so the destructor must find null.
      r->re_ = nullptr;
      return std::unexpected(fmt::format("invalid pattern {}: {}", pattern, reinterpret_cast<char*>(msg)));
    }
    return r;
  }
  ~Regex() {
    if (re_) api_.free(re_);
  }
  // Byte ranges of the non-empty matches, in order.
  std::vector<std::pair<std::size_t, std::size_t>> find_all(const std::string& s) const {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    OnigRegion* region = api_.region_new();
    const auto* start = reinterpret_cast<const OnigUChar*>(s.data());
    const auto* end = start + s.size();
    std::size_t pos = 0;
    while (pos <= s.size()) {
      // The search begins at pos but is given the whole string, so lookbehind and anchors still
      // see the text before pos.
      const int r = api_.search(re_, start, end, start + pos, end, region, ONIG_OPTION_NONE);
      // Negative results cover both no match and an error; either ends the scan.
      if (r < 0) break;
      const auto b = static_cast<std::size_t>(region->beg[0]);
      const auto e = static_cast<std::size_t>(region->end[0]);
      if (e > b) {
        out.emplace_back(b, e);
        pos = e;
      } else {
        // An empty match has to move the position on, or the same one would be found forever.
        pos = b + 1;
      }
    }
    api_.region_free(region, 1);
    return out;
  }

 private:
  explicit Regex(const Onig& api) : api_(api) {}
  // Refers to the static object inside onig(), which outlasts the call that compiled the pattern.
  const Onig& api_;
  regex_t* re_ = nullptr;
};

// Splits a piece at regex matches; `behavior` decides what becomes of the matches.
std::vector<Piece> split_piece(const Piece& piece, const Regex& re, const std::string& behavior) {
  // The regex reports bytes while pieces count characters, so char_at translates. For "éa" it
  // holds 0, 0, 1 and a closing 2, which gives a match that ends the text an entry too.
  std::string text;
  std::vector<std::size_t> char_at;  // byte -> char index
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const auto before = text.size();
    text::append_utf8(text, piece[i].c);
    char_at.insert(char_at.end(), text.size() - before, i);
  }
  char_at.push_back(piece.size());
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // char ranges
  std::vector<bool> is_match;
  std::size_t last = 0;
  for (const auto& [b, e] : re.find_all(text)) {
    const auto cb = char_at[b], ce = char_at[e];
    // Text between two matches becomes a span of its own, so the spans cover the piece in order
    // and without gaps.
    if (cb > last) {
      spans.emplace_back(last, cb);
      is_match.push_back(false);
    }
    spans.emplace_back(cb, ce);
    is_match.push_back(true);
    last = ce;
  }
  if (last < piece.size()) {
    spans.emplace_back(last, piece.size());
    is_match.push_back(false);
  }
  // For "a-b" split at "-", Removed gives a, b; MergedWithPrevious gives a-, b; MergedWithNext
  // gives a, -b; any other behavior gives a, -, b.
  std::vector<std::pair<std::size_t, std::size_t>> merged;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (behavior == "Removed") {
      if (!is_match[i]) merged.push_back(spans[i]);
    } else if (behavior == "MergedWithPrevious") {
      if (is_match[i] && !merged.empty()) merged.back().second = spans[i].second;
      else merged.push_back(spans[i]);
    } else if (behavior == "MergedWithNext") {
      // Looks back, not ahead: the match was already pushed by itself, and the span that follows
      // is joined to it.
      if (i > 0 && is_match[i - 1] && !merged.empty()) merged.back().second = spans[i].second;
      else merged.push_back(spans[i]);
    } else {  // Isolated
      merged.push_back(spans[i]);
    }
  }
  std::vector<Piece> out;
  for (const auto& [b, e] : merged)
    if (e > b)
      out.emplace_back(piece.begin() + static_cast<std::ptrdiff_t>(b), piece.begin() + static_cast<std::ptrdiff_t>(e));
  return out;
}

// One normalizing step, or a Sequence whose children run in order, each on the result of the one
// before. The flags matter only to BertNormalizer.
struct Normalizer {
  std::string type;
  bool clean_text = true, chinese = true, lower = true;
  // Unset means that stripping follows lower: a lowercasing normalizer also removes accents, a
  // cased one keeps them.
  std::optional<bool> strip;
  std::vector<Normalizer> children;

  Piece apply(Piece p) const {
    if (type == "Sequence") {
      for (const auto& c : children) p = c.apply(std::move(p));
      return p;
    }
    if (type == "Lowercase") return lowercase(p);
    if (type == "NFD") return nfd(p);
    if (type == "StripAccents") return strip_accents(p);
    // BertNormalizer
    Piece out;
    for (const auto& ch : p) {
      if (clean_text) {
        // Dropped characters leave no gap, so "a", U+200B, "b" becomes "ab". U+FFFD goes too, and
        // with it the invalid bytes that decode replaced.
        if (ch.c == 0 || ch.c == 0xFFFD || is_control(ch.c)) continue;
        if (is_white(ch.c)) {
          out.push_back({U' ', ch.begin, ch.end});
          continue;
        }
      }
      if (chinese && is_chinese(ch.c)) {
        // Spaces on both sides turn each ideograph into a word of its own for the pre-tokenizer.
        // They have no source text, so they borrow the ideograph's range.
        out.push_back({U' ', ch.begin, ch.end});
        out.push_back(ch);
        out.push_back({U' ', ch.begin, ch.end});
        continue;
      }
      out.push_back(ch);
    }
    if (strip.value_or(lower)) out = strip_accents(nfd(out));
    if (lower) out = lowercase(out);
    return out;
  }
};

// An unknown type is an error and not a skipped step, because a missing step would silently change
// the ids. The at() lookups throw on a missing key, which from_json_text catches.
Result<Normalizer> read_normalizer(const json& j) {
  Normalizer n;
  n.type = j.value("type", "");
  if (n.type == "Sequence") {
    for (const auto& c : j.at("normalizers")) {
      VF_TRY(auto child, read_normalizer(c));
      n.children.push_back(std::move(child));
    }
  } else if (n.type == "BertNormalizer") {
    n.clean_text = j.value("clean_text", true);
    n.chinese = j.value("handle_chinese_chars", true);
    n.lower = j.value("lowercase", true);
    // An explicit null is treated like a missing key and leaves strip unset, so it follows
    // lowercase.
    if (j.contains("strip_accents") && !j["strip_accents"].is_null()) n.strip = j["strip_accents"].get<bool>();
  } else if (n.type != "Lowercase" && n.type != "NFD" && n.type != "StripAccents") {
    return std::unexpected(fmt::format("normalizer {} is not supported", n.type));
  }
  return n;
}

// Cuts pieces into smaller ones. Every step takes a list and answers a list, so the children of a
// Sequence refine each other's result in order.
struct PreTokenizer {
  std::string type;
  // Null for the types that split without a pattern, and for ByteLevel when use_regex is false.
  std::shared_ptr<Regex> regex;
  std::string behavior = "Isolated";
  bool add_prefix_space = false;
  std::vector<PreTokenizer> children;

  std::vector<Piece> apply(std::vector<Piece> pieces) const {
    if (type == "Sequence") {
      for (const auto& c : children) pieces = c.apply(std::move(pieces));
      return pieces;
    }
    std::vector<Piece> out;
    for (auto& p : pieces) {
      // White space separates and is dropped. Only BertPreTokenizer also isolates punctuation, one
      // piece per mark: "don't!" gives don, ', t and !.
      if (type == "BertPreTokenizer" || type == "WhitespaceSplit") {
        Piece cur;
        for (const auto& ch : p) {
          if (is_white(ch.c)) {
            if (!cur.empty()) out.push_back(std::move(cur));
            cur.clear();
          } else if (type == "BertPreTokenizer" && is_bert_punct(ch.c)) {
            if (!cur.empty()) out.push_back(std::move(cur));
            cur.clear();
            out.push_back(Piece{ch});
          } else {
            cur.push_back(ch);
          }
        }
        if (!cur.empty()) out.push_back(std::move(cur));
      } else if (type == "ByteLevel") {
        Piece src = p;
        // The space put in front gets an empty range at the first character, so offsets never
        // claim text the caller did not write.
        if (add_prefix_space && !src.empty() && src.front().c != U' ')
          src.insert(src.begin(), {U' ', src.front().begin, src.front().begin});
        std::vector<Piece> parts = regex ? split_piece(src, *regex, "Isolated") : std::vector<Piece>{src};
        for (const auto& part : parts) {
          Piece bytes;
          for (const auto& ch : part) {
            std::string enc;
            text::append_utf8(enc, ch.c);
            for (unsigned char b : enc) bytes.push_back({byte_chars()[b], ch.begin, ch.end});
          }
          out.push_back(std::move(bytes));
        }
      } else {  // Split, Whitespace
        for (auto& part : split_piece(p, *regex, behavior)) {
          bool blank = std::all_of(part.begin(), part.end(), [](const NChar& c) { return is_white(c.c); });
          // split_piece also returns the gaps between matches, which for this type's pattern are
          // white space. Only Whitespace drops them; a Split keeps its blank pieces.
          if (type == "Whitespace" && blank) continue;
          out.push_back(std::move(part));
        }
      }
    }
    return out;
  }
};

Result<PreTokenizer> read_pre_tokenizer(const json& j) {
  PreTokenizer t;
  t.type = j.value("type", "");
  if (t.type == "Sequence") {
    for (const auto& c : j.at("pretokenizers")) {
      VF_TRY(auto child, read_pre_tokenizer(c));
      t.children.push_back(std::move(child));
    }
  } else if (t.type == "Whitespace") {
    // Patterns are compiled while loading, so a bad pattern or an absent regex library fails the
    // load and not the first encoding.
    VF_TRY(t.regex, Regex::compile(R"(\w+|[^\w\s]+)"));
  } else if (t.type == "Split") {
    if (j.value("invert", false)) return std::unexpected(std::string("inverted Split patterns are not supported"));
    const auto& pat = j.at("pattern");
    std::string pattern;
    if (pat.contains("Regex")) {
      pattern = pat["Regex"].get<std::string>();
    } else {
      // A plain string: escape every character.
      for (char c : pat.at("String").get<std::string>()) {
        // Without the backslash, a plain "." would match any character.
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
        pattern += c;
      }
    }
    VF_TRY(t.regex, Regex::compile(pattern));
    t.behavior = j.value("behavior", "Isolated");
    // split_piece would treat this name as Isolated, its last branch, and answer different pieces.
    if (t.behavior == "Contiguous") return std::unexpected(std::string("Split behavior Contiguous is not supported"));
  } else if (t.type == "ByteLevel") {
    t.add_prefix_space = j.value("add_prefix_space", false);
    if (j.value("use_regex", true)) {
      VF_TRY(t.regex, Regex::compile(kByteLevelPattern));
    }
  } else if (t.type != "BertPreTokenizer" && t.type != "WhitespaceSplit") {
    return std::unexpected(fmt::format("pre-tokenizer {} is not supported", t.type));
  }
  return t;
}

// The standard library has no hash for pairs. The factor makes the order count, so (a, b) and (b,
// a) normally hash differently.
struct PairHash {
  std::size_t operator()(const std::pair<std::string, std::string>& p) const {
    return std::hash<std::string>()(p.first) * 31 + std::hash<std::string>()(p.second);
  }
};

// Maps one piece to ids by WordPiece or BPE, as type says. WordPiece uses prefix and max_chars,
// BPE uses ranks.
struct Model {
  std::string type;
  std::unordered_map<std::string, std::uint32_t> vocab;
  // Empty when the file names no unknown token or the model's vocabulary lacks it.
  std::optional<std::uint32_t> unk;
  std::string prefix = "##";
  std::size_t max_chars = 100;
  // The position of each merge in the file's list; the lowest is applied first.
  std::unordered_map<std::pair<std::string, std::string>, std::size_t, PairHash> ranks;

  Result<std::vector<Token>> tokenize(const Piece& piece) const {
    std::vector<Token> out;
    if (piece.empty()) return out;
    if (type == "WordPiece") {
      // One part that cannot be found turns the whole word into a single unknown token over its
      // full range, and the parts found so far are discarded.
      auto whole_unk = [&]() -> Result<std::vector<Token>> {
        if (!unk) return std::unexpected(std::string("the vocabulary has no unknown token"));
        return std::vector<Token>{{*unk, piece.front().begin, piece.back().end}};
      };
      if (piece.size() > max_chars) return whole_unk();
      std::size_t start = 0;
      while (start < piece.size()) {
        std::size_t end = piece.size();
        std::optional<std::uint32_t> found;
        // Greedy longest match: the rest of the word is tried whole and then shortened from the
        // right. With "un" and "##able" in the vocabulary, "unable" shrinks to "un", and the
        // remaining "able" is looked up as "##able".
        while (end > start) {
          auto sub = piece_text(piece, start, end);
          if (start > 0) sub.insert(0, prefix);
          if (auto it = vocab.find(sub); it != vocab.end()) {
            found = it->second;
            break;
          }
          --end;
        }
        if (!found) return whole_unk();
        // end is exclusive, so the last character of the part is at end - 1.
        out.push_back({*found, piece[start].begin, piece[end - 1].end});
        start = end;
      }
      return out;
    }
    // BPE over the piece's characters.
    struct Sym {
      std::string text;
      std::size_t begin, end;
    };
    std::vector<Sym> syms;
    for (const auto& ch : piece) {
      std::string s;
      text::append_utf8(s, ch.c);
      syms.push_back({s, ch.begin, ch.end});
    }
    while (syms.size() > 1) {
      // Each round joins the one pair of neighbours with the lowest rank, until no neighbours have
      // a merge. With the merges "l o" and "lo w", the symbols l, o, w become lo, w and then low.
      std::size_t best = std::string::npos, best_rank = std::string::npos;
      for (std::size_t i = 0; i + 1 < syms.size(); ++i) {
        auto it = ranks.find({syms[i].text, syms[i + 1].text});
        // The strict comparison keeps the leftmost pair when the same merge fits in several
        // places.
        if (it != ranks.end() && it->second < best_rank) {
          best_rank = it->second;
          best = i;
        }
      }
      if (best == std::string::npos) break;
      syms[best].text += syms[best + 1].text;
      syms[best].begin = std::min(syms[best].begin, syms[best + 1].begin);
      syms[best].end = std::max(syms[best].end, syms[best + 1].end);
      syms.erase(syms.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    }
    for (const auto& s : syms) {
      // Only the symbol that is not found becomes unknown, unlike WordPiece, where the whole piece
      // does. Without an unknown token the encoding fails.
      if (auto it = vocab.find(s.text); it != vocab.end()) {
        out.push_back({it->second, s.begin, s.end});
      } else if (unk) {
        out.push_back({*unk, s.begin, s.end});
      } else {
        return std::unexpected(fmt::format("token {} is not in the vocabulary", s.text));
      }
    }
    return out;
  }
};

Result<Model> read_model(const json& j) {
  Model m;
  m.type = j.value("type", "");
  if (m.type != "WordPiece" && m.type != "BPE")
    return std::unexpected(fmt::format("model {} is not supported", m.type));
  for (const auto& [k, v] : j.at("vocab").items()) m.vocab.emplace(k, v.get<std::uint32_t>());
  if (j.contains("unk_token") && j["unk_token"].is_string()) {
    if (auto it = m.vocab.find(j["unk_token"].get<std::string>()); it != m.vocab.end()) m.unk = it->second;
  }
  if (m.type == "WordPiece") {
    m.prefix = j.value("continuing_subword_prefix", "##");
    m.max_chars = j.value("max_input_chars_per_word", 100);
  } else {
    std::size_t rank = 0;
    for (const auto& merge : j.at("merges")) {
      std::string a, b;
      // Merges come either as one string, "a b", cut at its first space, or as an array of two
      // strings.
      if (merge.is_string()) {
        const auto s = merge.get<std::string>();
        const auto sp = s.find(' ');
        if (sp == std::string::npos) return std::unexpected(fmt::format("merge {} is not a pair", s));
        a = s.substr(0, sp);
        b = s.substr(sp + 1);
      } else {
        a = merge.at(0).get<std::string>();
        b = merge.at(1).get<std::string>();
      }
      // The rank advances even when emplace refuses a duplicate, so the first occurrence wins and
      // later merges keep their list position.
      m.ranks.emplace(std::make_pair(a, b), rank++);
    }
  }
  return m;
}

// One element of the output layout: a place for a sequence or for a special token, with the type
// id its tokens receive.
struct TemplatePart {
  bool special;
  std::string id;  // "A"/"B" for sequences, the special token's name otherwise
  std::uint32_t type_id;
};

// Describes which special tokens surround one sequence or a pair. While present is false, assemble
// adds none.
struct PostProcessor {
  std::vector<TemplatePart> single, pair;
  std::map<std::string, std::vector<std::uint32_t>> specials;
  bool present = false;

  // Counts ids and not parts, since one special name can stand for several ids. The pair layout of
  // BertProcessing, with one id per name, gives 3.
  std::size_t added(bool is_pair) const {
    std::size_t n = 0;
    for (const auto& p : is_pair ? pair : single)
      if (p.special) n += specials.at(p.id).size();
    return n;
  }
};

// A part is either a Sequence or a SpecialToken; any other key makes at() throw.
Result<std::vector<TemplatePart>> read_template(const json& j) {
  std::vector<TemplatePart> out;
  for (const auto& part : j) {
    if (part.contains("Sequence")) {
      out.push_back({false, part["Sequence"].at("id").get<std::string>(), part["Sequence"].value("type_id", 0u)});
    } else {
      out.push_back(
          {true, part.at("SpecialToken").at("id").get<std::string>(), part["SpecialToken"].value("type_id", 0u)});
    }
  }
  return out;
}

Result<PostProcessor> read_post_processor(const json& j) {
  PostProcessor p;
  if (j.is_null()) return p;
  const auto type = j.value("type", "");
  // ByteLevel places no tokens around the text, so it counts as no post-processor.
  if (type == "ByteLevel") return p;
  p.present = true;
  if (type == "BertProcessing" || type == "RobertaProcessing") {
    const auto cls = j.at("cls").at(0).get<std::string>();
    const auto sep = j.at("sep").at(0).get<std::string>();
    p.specials[cls] = {j["cls"].at(1).get<std::uint32_t>()};
    p.specials[sep] = {j["sep"].at(1).get<std::uint32_t>()};
    // BertProcessing lays a pair out as cls A sep B sep, with type 1 from B onwards.
    // RobertaProcessing doubles the middle separator and keeps type 0 throughout.
    const std::uint32_t second = type == "BertProcessing" ? 1 : 0;
    p.single = {{true, cls, 0}, {false, "A", 0}, {true, sep, 0}};
    p.pair = {{true, cls, 0}, {false, "A", 0}, {true, sep, 0}};
    if (type == "RobertaProcessing") p.pair.push_back({true, sep, 0});
    p.pair.push_back({false, "B", second});
    p.pair.push_back({true, sep, second});
    return p;
  }
  if (type == "TemplateProcessing") {
    VF_TRY(p.single, read_template(j.at("single")));
    VF_TRY(p.pair, read_template(j.at("pair")));
    for (const auto& [name, spec] : j.at("special_tokens").items())
      p.specials[name] = spec.at("ids").get<std::vector<std::uint32_t>>();
    // Checked while loading, so that the specials.at() lookups in added and assemble find every
    // name.
    for (const auto* tpl : {&p.single, &p.pair})
      for (const auto& part : *tpl)
        if (part.special && !p.specials.contains(part.id))
          return std::unexpected(fmt::format("template token {} is not defined", part.id));
    return p;
  }
  return std::unexpected(fmt::format("post-processor {} is not supported", type));
}

// Matched literally in the raw text before normalization, so its content is neither lowercased nor
// split. lstrip and rstrip make it swallow the blanks next to it.
struct AddedToken {
  std::string content;
  std::uint32_t id;
  bool special;
  bool lstrip, rstrip;
};

}  // namespace

struct Tokenizer::Impl {
  std::optional<Normalizer> normalizer;
  std::optional<PreTokenizer> pre;
  Model model;
  PostProcessor post;
  std::vector<AddedToken> added;
  std::optional<Truncation> truncation;

  // Tokens of one sequence without the post-processor's specials.
  Result<std::vector<Token>> tokens_of(std::string_view text) const {
    // pos scans for added tokens, while plain_from marks where the text not yet tokenized begins.
    // flush_plain handles the stretch between them before an added token is emitted, which keeps
    // the tokens in text order.
    std::vector<Token> out;
    std::size_t pos = 0, plain_from = 0;
    auto flush_plain = [&](std::size_t until) -> Status {
      // Nothing lies between two adjoining added tokens, so the stages are not run on an empty
      // piece.
      if (until <= plain_from) return {};
      Piece piece = decode(text.substr(plain_from, until - plain_from), plain_from);
      if (normalizer) piece = normalizer->apply(std::move(piece));
      std::vector<Piece> pieces{std::move(piece)};
      if (pre) pieces = pre->apply(std::move(pieces));
      for (const auto& p : pieces) {
        VF_TRY(auto toks, model.tokenize(p));
        out.insert(out.end(), toks.begin(), toks.end());
      }
      return {};
    };
    while (pos < text.size()) {
      const AddedToken* hit = nullptr;
      for (const auto& a : added) {
        // The longest added token that matches here wins; of two with equal length, the one listed
        // first.
        if (!a.content.empty() && text.substr(pos, a.content.size()) == a.content &&
            (hit == nullptr || a.content.size() > hit->content.size()))
          hit = &a;
      }
      if (hit == nullptr) {
        // Steps by bytes, which cannot match inside a character: a token in valid UTF-8 never
        // starts with a continuation byte.
        ++pos;
        continue;
      }
      std::size_t cut = pos;
      // The blanks in front are cut off the plain text and give no token, and the offsets still
      // cover only the token's own content. Stopping at plain_from keeps the cut out of text
      // already handled.
      if (hit->lstrip)
        while (cut > plain_from && (text[cut - 1] == ' ' || text[cut - 1] == '\t' || text[cut - 1] == '\n')) --cut;
      VF_TRY_VOID(flush_plain(cut));
      out.push_back({hit->id, pos, pos + hit->content.size()});
      pos += hit->content.size();
      if (hit->rstrip)
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n')) ++pos;
      plain_from = pos;
    }
    VF_TRY_VOID(flush_plain(text.size()));
    return out;
  }

  // Fills parallel vectors, one entry per token in each. Without a template the second sequence
  // gets type 1; with one, the type ids come from its parts.
  Encoding assemble(const std::vector<Token>& a, const std::vector<Token>* b, bool specials) const {
    Encoding e;
    auto push_seq = [&](const std::vector<Token>& toks, std::uint32_t type, std::uint32_t seq) {
      for (const auto& t : toks) {
        e.ids.push_back(t.id);
        e.type_ids.push_back(type);
        e.attention_mask.push_back(1);
        e.special_tokens_mask.push_back(0);
        e.offsets.emplace_back(t.begin, t.end);
        e.sequence_ids.push_back(seq);
      }
    };
    if (!specials || !post.present) {
      push_seq(a, 0, 0);
      if (b) push_seq(*b, 1, 1);
      return e;
    }
    // A special token takes the number of the sequence placed before it, or 0 at the start, so a
    // separator after B counts to sequence 1.
    std::uint32_t seq = 0;
    for (const auto& part : b ? post.pair : post.single) {
      if (part.special) {
        for (auto id : post.specials.at(part.id)) {
          e.ids.push_back(id);
          e.type_ids.push_back(part.type_id);
          e.attention_mask.push_back(1);
          e.special_tokens_mask.push_back(1);
          // Special tokens have no source text, so their range is empty.
          e.offsets.emplace_back(0, 0);
          e.sequence_ids.push_back(seq);
        }
      } else {
        seq = part.id == "B" ? 1 : 0;
        push_seq(seq == 1 ? *b : a, part.type_id, seq);
      }
    }
    return e;
  }

  // Tokenizes everything first and cuts afterwards. A single text that is too long is split into
  // windows, with the later ones in overflowing; a pair loses tokens from its ends and has no
  // overflow.
  Result<Encoding> encode(std::string_view first, const std::string_view* second, bool specials) const {
    VF_TRY(auto a, tokens_of(first));
    std::optional<std::vector<Token>> b;
    if (second) {
      VF_TRY(auto tb, tokens_of(*second));
      b = std::move(tb);
    }
    if (!truncation) return assemble(a, b ? &*b : nullptr, specials);
    // Special tokens count towards max_length: 512 with 2 of them leaves room for 510.
    const std::size_t extra = specials && post.present ? post.added(b.has_value()) : 0;
    const std::size_t room = truncation->max_length - extra;
    if (!b) {
      if (a.size() <= room) return assemble(a, nullptr, specials);
      // Windows of `room` tokens, each starting `room - stride` after the previous one.
      const std::size_t step = room - truncation->stride;
      std::vector<Encoding> windows;
      for (std::size_t start = 0;; start += step) {
        const std::size_t end = std::min(a.size(), start + room);
        std::vector<Token> part(a.begin() + static_cast<std::ptrdiff_t>(start),
                                a.begin() + static_cast<std::ptrdiff_t>(end));
        windows.push_back(assemble(part, nullptr, specials));
        // Tested after the window is stored, so the last one is kept even when it is shorter than
        // the room.
        if (end == a.size()) break;
      }
      Encoding head = std::move(windows.front());
      head.overflowing.assign(std::make_move_iterator(windows.begin() + 1), std::make_move_iterator(windows.end()));
      return head;
    }
    // Pairs: cut the longer side one token at a time (or only the side the strategy names).
    while (a.size() + b->size() > room) {
      // On a tie LongestFirst cuts the second sequence: 5 and 5 tokens in a room of 8 become 5 and
      // 4, then 4 and 4.
      if (truncation->strategy == TruncationStrategy::OnlyFirst ||
          (truncation->strategy == TruncationStrategy::LongestFirst && a.size() > b->size())) {
        if (a.empty()) return std::unexpected(std::string("the first sequence is too short to truncate"));
        a.pop_back();
      } else {
        if (b->empty()) return std::unexpected(std::string("the second sequence is too short to truncate"));
        b->pop_back();
      }
    }
    return assemble(a, &*b, specials);
  }
};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Result<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("could not open {}", path.string()));
  std::stringstream ss;
  ss << in.rdbuf();
  return from_json_text(ss.str());
}

// Builds the stages from the parsed JSON. Parsing and typed access throw on malformed input, and
// the catch turns that into an error value like those of the readers.
Result<Tokenizer> Tokenizer::from_json_text(std::string_view text) {
  try {
    const auto j = json::parse(text);
    auto impl = std::make_unique<Impl>();
    if (j.contains("normalizer") && !j["normalizer"].is_null()) {
      VF_TRY(impl->normalizer, read_normalizer(j["normalizer"]));
    }
    if (j.contains("pre_tokenizer") && !j["pre_tokenizer"].is_null()) {
      VF_TRY(impl->pre, read_pre_tokenizer(j["pre_tokenizer"]));
    }
    VF_TRY(impl->model, read_model(j.at("model")));
    // A missing key becomes a null value, which read_post_processor takes as no post-processor.
    VF_TRY(impl->post, read_post_processor(j.value("post_processor", json())));
    if (j.contains("added_tokens")) {
      for (const auto& a : j["added_tokens"]) {
        AddedToken t{a.at("content").get<std::string>(), a.at("id").get<std::uint32_t>(), a.value("special", false),
                     a.value("lstrip", false), a.value("rstrip", false)};
        // Makes added tokens visible to token_to_id. emplace leaves an existing entry alone, so
        // the model's own id wins for the same text.
        impl->model.vocab.emplace(t.content, t.id);
        impl->added.push_back(std::move(t));
      }
    }
    return Tokenizer(std::move(impl));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// An empty optional turns truncation off, and a refused setting leaves the previous one in force.
// With 2 special tokens, a max_length of 10 leaves 8 for a single text, so the stride may be at
// most 7.
Status Tokenizer::set_truncation(std::optional<Truncation> truncation) {
  if (truncation) {
    const std::size_t extra = impl_->post.present ? impl_->post.added(false) : 0;
    if (truncation->max_length <= extra)
      return std::unexpected(
          fmt::format("max length {} leaves no room beside {} special tokens", truncation->max_length, extra));
    if (truncation->stride >= truncation->max_length - extra)
      return std::unexpected(fmt::format("stride {} must be below the room of {} tokens", truncation->stride,
                                         truncation->max_length - extra));
  }
  impl_->truncation = truncation;
  return {};
}

// Looks the string up exactly as given, without normalizing or splitting it.
std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (auto it = impl_->model.vocab.find(std::string(token)); it != impl_->model.vocab.end()) return it->second;
  return std::nullopt;
}

Result<Encoding> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  return impl_->encode(text, nullptr, add_special_tokens);
}

Result<Encoding> Tokenizer::encode_pair(std::string_view first, std::string_view second,
                                        bool add_special_tokens) const {
  return impl_->encode(first, &second, add_special_tokens);
}

// Encodes the texts one by one, in order and without padding. The first failure ends the batch and
// drops the results so far.
Result<std::vector<Encoding>> Tokenizer::encode_batch(const std::vector<std::string>& texts,
                                                      bool add_special_tokens) const {
  std::vector<Encoding> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    VF_TRY(auto e, encode(t, add_special_tokens));
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace vf::inference
