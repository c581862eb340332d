/*
 * Scans raw page text with regular expressions and gathers the findings in one PagePreview. Meta
 * tags are read first and can fill all four fields; link tags, then JSON-LD scripts, are tried
 * only while there is no image. Tags are split by parse_tag_attributes, and a candidate image
 * address must pass resolve_page_url_from before it is stored, so a rejected one leaves the field
 * open for the next candidate. Compiled patterns are shared through a process-wide cache behind a
 * mutex.
 */
#include "web/internal/preview.hpp"

#include <re2/re2.h>

#include <map>
#include <memory>
#include <mutex>

#include "core/text.hpp"
#include "core/time.hpp"
#include "web/internal/search.hpp"

namespace vf::web {
namespace {

// RE2's \s is ASCII only; pages use any Unicode white space.
constexpr std::string_view kWs =
    "[\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]";

// Plain text substitution done before RE2 sees the pattern. kWs brings its own brackets, so it
// cannot be pasted inside another character class; the negated class used by attr_re is therefore
// matched whole and swapped for a written-out form. A new pattern with \s inside some other class
// needs its own case here.
std::string with_ws(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size() && pattern[i + 1] == 's') {
      out += kWs;
      ++i;
    } else if (pattern[i] == '[' && pattern.substr(i).starts_with("[^\\s\"'>]")) {
      out +=
          "[^\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\"'>]";
      // Moves to the last character of the class; the loop's own ++i then steps past it.
      i += std::string_view("[^\\s\"'>]").size() - 1;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// The returned reference stays valid after the lock is released, because entries are not erased
// and each RE2 has its own heap allocation. The key is the text before with_ws, so a hit costs no
// rewriting.
const RE2& pattern(std::string_view text) {
  // Compiled once per pattern; RE2 objects are safe to share between threads.
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<RE2>, std::less<>> cache;
  std::lock_guard lock(mutex);
  auto it = cache.find(text);
  if (it == cache.end()) {
    RE2::Options options;
    options.set_log_errors(false);
    // Lets the lazy body group of script_re run across line breaks.
    options.set_dot_nl(true);
    options.set_case_sensitive(false);
    it = cache.emplace(std::string(text), std::make_unique<RE2>(with_ws(text), options)).first;
  }
  return *it->second;
}

const RE2& script_re() { return pattern("<script\\s+([^>]*)>(.*?)</script>"); }
const RE2& attr_re() { return pattern("([a-zA-Z_:][-a-zA-Z0-9_:.]*)\\s*=\\s*(\"([^\"]*)\"|'([^']*)'|([^\\s\"'>]+))"); }

// Builds the result in one pass, so inserted text is not scanned again: "&amp;amp;" becomes
// "&amp;". `from` must not be empty, or the search position would stop advancing.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, pos)) {
    out.append(s, pos, at - pos);
    out += to;
    pos = at + from.size();
  }
  out.append(s, pos);
  s = std::move(out);
}

// The pointer refers into `object`, so it must not outlive it. Null covers both a missing key and
// a value that is not a string.
const std::string* text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

bool two_digits(std::string_view s, std::size_t at, int max) {
  if (at + 2 > s.size() || !std::isdigit(static_cast<unsigned char>(s[at])) ||
      !std::isdigit(static_cast<unsigned char>(s[at + 1])))
    return false;
  return (s[at] - '0') * 10 + (s[at + 1] - '0') <= max;
}

}  // namespace

// FindAndConsume moves `input` past each match, so attributes come out in page order and a
// repeated name keeps its last value. Names without "=" do not match and are skipped.
nlohmann::json parse_tag_attributes(std::string_view tag) {
  nlohmann::json out = nlohmann::json::object();
  re2::StringPiece input(tag.data(), tag.size());
  re2::StringPiece name, whole, dq, sq, bare;
  while (RE2::FindAndConsume(&input, attr_re(), &name, &whole, &dq, &sq, &bare)) {
    // A group that took no part in the match has a null data pointer, while content="" gives an
    // empty view with a non-null one. Testing data() rather than the length picks the right
    // quoting style.
    std::string value = dq.data()     ? std::string(dq)
                        : sq.data()   ? std::string(sq)
                        : bare.data() ? std::string(bare)
                                      : "";
    replace_all(value, "&amp;", "&");
    replace_all(value, "&quot;", "\"");
    replace_all(value, "&#39;", "'");
    replace_all(value, "&lt;", "<");
    replace_all(value, "&gt;", ">");
    out[text::ascii_lower(std::string_view(name.data(), name.size()))] = value;
  }
  return out;
}

// The text is tried as an absolute URL first; the base is used only when that fails, as for
// "/a.png". The scheme test comes last so that it covers both routes and drops things like "data:"
// URLs.
std::optional<std::string> resolve_page_url_from(std::string_view text, const url::Url* base) {
  auto t = text::trim(text);
  if (t.empty() || t.size() > 8192) return std::nullopt;
  auto parsed = url::parse_url(t);
  if (!parsed && base) parsed = url::parse_url(t, base);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return std::nullopt;
  return parsed->href();
}

std::optional<std::string> publication_time(std::string_view value) {
  auto t = text::trim(value);
  if (t.empty() || t.size() > 80) return std::nullopt;
  // A private copy, because the separator, minus sign and "z" are normalised in place below.
  std::string s(t);
  // Strict shape: YYYY-MM-DD[Tt ]hh:mm:ss[.f+](Z|z|±hh:mm)
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' ||
      s[16] != ':')
    return std::nullopt;
  for (std::size_t i : {0u, 1u, 2u, 3u})
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
  // Seconds may reach 60 to let a leap second through to the parser.
  if (!two_digits(s, 5, 12) || !two_digits(s, 8, 31) || !two_digits(s, 11, 23) || !two_digits(s, 14, 59) ||
      !two_digits(s, 17, 60))
    return std::nullopt;
  // Index 19 is the first character after the seconds, where a fraction or the offset starts.
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const auto digits = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    // A dot must be followed by at least one digit, so "10:00:00.Z" is refused.
    if (i == digits) return std::nullopt;
  }
  auto rest = std::string_view(s).substr(i);
  if (rest.starts_with("\xE2\x88\x92")) {        // the Unicode minus sign
    s = s.substr(0, i) + "-" + s.substr(i + 3);  // (replace() trips a false g++ 12 restrict warning at -O2)
    // `rest` pointed into the old string and must be taken again after the assignment.
    rest = std::string_view(s).substr(i);
  }
  if (rest == "z") s[i] = 'Z';
  else if (rest != "Z" && !(rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && two_digits(rest, 1, 23) &&
                            rest[3] == ':' && two_digits(rest, 4, 59)))
    return std::nullopt;
  s[10] = 'T';
  auto parsed = time::parse_rfc3339(s);
  if (!parsed) return std::nullopt;
  return time::rfc3339_auto_offset(*parsed);
}

// Takes the first usable string: array elements in order, "url" before "contentUrl" in an object.
// The string is returned unchecked; extract_page_preview resolves it.
std::optional<std::string> json_ld_url(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) {
    for (const auto& element : value)
      if (auto u = json_ld_url(element)) return u;
    return std::nullopt;
  }
  if (value.is_object()) {
    if (const auto* u = text_member(value, "url")) return *u;
    if (const auto* u = text_member(value, "contentUrl")) return *u;
  }
  return std::nullopt;
}

namespace {
std::optional<std::string> find_image(const nlohmann::json& value, int depth);
}

std::optional<std::string> find_json_ld_image(const nlohmann::json& value) { return find_image(value, 0); }

namespace {

// Data nested deeper than this is not searched (a hostile page cannot exhaust the stack).
constexpr int kMaxJsonLdDepth = 128;

// Depth-first search in which an object's own image keys win over anything nested in it. For
// {"@graph":[{"image":"/a.png"}]} the object is depth 0, the array 1, and the inner object at
// depth 2 yields "/a.png".
std::optional<std::string> find_image(const nlohmann::json& value, int depth) {
  if (depth > kMaxJsonLdDepth) return std::nullopt;
  if (value.is_object()) {
    for (const char* key : {"image", "thumbnailUrl", "primaryImageOfPage"})
      if (auto it = value.find(key); it != value.end())
        if (auto u = json_ld_url(*it)) return u;
    for (const auto& [key, member] : value.items()) {  // nlohmann::json keeps keys sorted by bytes
      (void)key;                                       // only the member is looked at
      if (auto u = find_image(member, depth + 1)) return u;
    }
    return std::nullopt;
  }
  if (value.is_array()) {
    for (const auto& element : value)
      if (auto u = find_image(element, depth + 1)) return u;
  }
  return std::nullopt;
}

}  // namespace

PagePreview extract_page_preview(std::string_view page, const url::Url* base) {
  PagePreview preview;
  re2::StringPiece tag;
  re2::StringPiece input(page.data(), page.size());
  static const RE2& meta = pattern("(<meta\\s+[^>]*>)");
  while (RE2::FindAndConsume(&input, meta, &tag)) {
    auto attrs = parse_tag_attributes(std::string_view(tag.data(), tag.size()));
    // "property" is preferred, and "name" is read only when the tag has no "property".
    const std::string* key = text_member(attrs, "property");
    if (!key) key = text_member(attrs, "name");
    if (!key) continue;
    const auto* content = text_member(attrs, "content");
    if (!content) continue;
    const auto value = std::string(text::trim(*content));
    if (value.empty()) continue;
    const auto k = text::ascii_lower(*key);
    // The first usable value wins. When resolving fails, image_url stays empty and a later image
    // tag gets its turn.
    if ((k == "og:image" || k == "twitter:image") && !preview.image_url) {
      preview.image_url = resolve_page_url_from(value, base);
    } else if ((k == "og:image:alt" || k == "twitter:image:alt") && !preview.image_alt) {
      preview.image_alt = truncate_text(value, 500);
    } else if ((k == "article:published_time" || k == "datepublished" || k == "pubdate" || k == "date") &&
               !preview.published_at) {
      preview.published_at = publication_time(value);
    } else if (k == "og:type" && !preview.source_type) {
      preview.source_type = map_source_type(value);
    }
  }
  if (!preview.image_url) {
    // The previous scan consumed `input`, so it is set back to the whole page.
    input = re2::StringPiece(page.data(), page.size());
    static const RE2& link = pattern("(<link\\s+[^>]*>)");
    while (!preview.image_url && RE2::FindAndConsume(&input, link, &tag)) {
      auto attrs = parse_tag_attributes(std::string_view(tag.data(), tag.size()));
      const auto* rel = text_member(attrs, "rel");
      if (!rel) continue;
      bool image_src = false;
      std::size_t start = 0;
      const std::string& r = *rel;
      // rel is a list of tokens split at white space, so "preload IMAGE_SRC" counts as image_src.
      while (start <= r.size()) {
        auto end = r.find_first_of(" \t\n\f\r", start);
        auto part = r.substr(start, end == std::string::npos ? std::string::npos : end - start);
        image_src = image_src || text::ascii_lower(part) == "image_src";
        if (end == std::string::npos) break;
        start = end + 1;
      }
      const auto* href = text_member(attrs, "href");
      if (image_src && href) preview.image_url = resolve_page_url_from(*href, base);
    }
  }
  if (!preview.image_url) {
    input = re2::StringPiece(page.data(), page.size());
    re2::StringPiece attrs_text, body;
    while (!preview.image_url && RE2::FindAndConsume(&input, script_re(), &attrs_text, &body)) {
      auto attrs = parse_tag_attributes(std::string_view(attrs_text.data(), attrs_text.size()));
      const auto* type = text_member(attrs, "type");
      // 19 is the length of "application/ld+json"; comparing sizes first avoids lower-casing other
      // types.
      if (!type || type->size() != 19 || text::ascii_lower(*type) != "application/ld+json") continue;
      nlohmann::json value;
      try {
        value = nlohmann::json::parse(text::trim(std::string_view(body.data(), body.size())));
      } catch (const nlohmann::json::exception&) {
        // A malformed block is skipped and the scan goes on with the next script.
        continue;
      }
      if (auto image = find_json_ld_image(value)) preview.image_url = resolve_page_url_from(*image, base);
    }
  }
  return preview;
}

}  // namespace vf::web
