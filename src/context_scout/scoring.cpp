/*
 * Ranks files by how often the terms of a task occur in their path, text and code map outline. The
 * task is first reduced to a sorted set of terms, and each file is then scored against that set.
 * Both sides are lower-cased for ASCII letters only, and terms match as substrings, not as whole
 * words. The path helpers decide from the lower-cased extension whether a file counts as source
 * and which language it has. Apart from a constant synonym table, nothing is shared between calls.
 */
#include "context_scout/internal/scoring.hpp"

#include <algorithm>
#include <array>
#include <functional>

#include "core/text.hpp"

namespace vf::context_scout {

namespace {

// Entries are lower case and have no dot, to match what lower_extension returns. The array size
// must equal the number of entries: spare slots would be empty strings, and a name that ends in a
// dot has an empty extension that would match them.
constexpr std::array<std::string_view, 33> kSourceExtensions = {
    "astro", "c",   "cc",     "cpp",   "cs",   "css", "go",  "h",   "hpp", "html", "java",
    "js",    "jsx", "json",   "kt",    "lua",  "md",  "mjs", "php", "py",  "rb",   "rs",
    "scss",  "sql", "svelte", "swift", "toml", "ts",  "tsx", "vue", "xml", "yaml", "yml"};

// Triggers are compared with the lower-cased word before stemming, which is why "render" and
// "rendering" are both listed. The words join the term set as written, without stemming.
struct SynonymGroup {
  std::vector<std::string_view> triggers;
  std::vector<std::string_view> words;
};

const std::vector<SynonymGroup>& synonym_groups() {
  static const std::vector<SynonymGroup> groups = {
      {{"test", "spec"}, {"test", "spec", "expect"}},
      {{"style", "layout", "css"}, {"style", "layout", "css", "class"}},
      {{"twice", "double", "duplicate", "duplicated"}, {"twice", "duplicate", "double", "repeat"}},
      {{"shown", "render", "display", "visible", "rendering"}, {"render", "display", "visible", "show", "view"}},
      {{"click", "button", "btn"}, {"button", "btn", "click", "press"}},
      {{"error", "issue", "broken", "bug", "fix"}, {"bug", "fix", "error", "issue", "fail"}},
  };
  return groups;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The first rule that fits wins, and the length limits leave at least four characters: "rendering"
// becomes "render", "tests" becomes "test", while "css" stays whole. The result is always a prefix
// of the word, so a substring search for it still finds the full word.
std::string stem(const std::string& w) {
  const std::size_t n = w.size();
  if (n >= 7 && ends_with(w, "ing")) return w.substr(0, n - 3);
  if (n >= 6 && (ends_with(w, "ed") || ends_with(w, "es"))) return w.substr(0, n - 2);
  if (n >= 5 && ends_with(w, "s")) return w.substr(0, n - 1);
  return w;
}

// Non-overlapping occurrences, scanning left to right.
std::size_t count_occurrences(std::string_view hay, std::string_view needle) {
  // An empty needle would match without moving forward, and the loop below would not end.
  if (needle.empty()) return 0;
  std::size_t count = 0;
  // Built once and reused for each restart of the search in this text.
  const std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
  auto it = hay.begin();
  while (true) {
    auto found = std::search(it, hay.end(), searcher);
    if (found == hay.end()) break;
    ++count;
    it = found + static_cast<std::ptrdiff_t>(needle.size());
  }
  return count;
}

// The extension of the path's last component as raw bytes, or none.
std::optional<std::string> raw_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  // A leading dot does not start an extension, so ".gitignore" has none. "a.tar.gz" gives "gz",
  // and "name." gives an empty extension rather than none.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::optional<std::string> lower_extension(const std::filesystem::path& path) {
  auto ext = raw_extension(path);
  if (!ext || !text::is_valid_utf8(*ext)) return std::nullopt;
  return text::ascii_lower(*ext);
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

// Any character other than an ASCII letter or digit ends a word, so "fix_login" gives "fix" and
// "login". Shorter words are dropped before the synonym lookup. "Rendering" yields "render" and
// also adds display, visible, show and view; the set merges duplicates.
std::set<std::string> extract_scout_terms(std::string_view task) {
  std::set<std::string> terms;
  std::size_t i = 0;
  while (i < task.size()) {
    auto is_word = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    if (!is_word(task[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < task.size() && is_word(task[j])) ++j;
    const std::string word = text::ascii_lower(task.substr(i, j - i));
    i = j;
    if (word.size() < 3) continue;
    terms.insert(stem(word));
    for (const auto& group : synonym_groups()) {
      if (std::find(group.triggers.begin(), group.triggers.end(), word) == group.triggers.end()) continue;
      for (auto w : group.words) terms.emplace(w);
    }
  }
  return terms;
}

std::optional<ContextScoutCandidate> score_scout_file(std::filesystem::path path, std::string relative_path,
                                                      std::string text, const std::set<std::string>& terms,
                                                      std::optional<std::string> language,
                                                      std::vector<CodeMapSymbol> code_map, std::string code_map_text) {
  const std::string lower_path = text::ascii_lower(relative_path);
  const std::string lower_text = text::ascii_lower(text);
  const std::string lower_outline = text::ascii_lower(code_map_text);
  double score = 0;
  std::vector<std::string> matched, outline_terms;
  for (const auto& term : terms) {
    const std::size_t p = count_occurrences(lower_path, term);
    // Text and outline counts are capped so that a long file repeating one term cannot outweigh
    // everything else. Path matches are not capped.
    const std::size_t c = std::min<std::size_t>(count_occurrences(lower_text, term), 12);
    const std::size_t o = std::min<std::size_t>(count_occurrences(lower_outline, term), 8);
    if (p == 0 && c == 0 && o == 0) continue;
    matched.push_back(term);
    if (o != 0) outline_terms.push_back(term);
    // A term found once in the path, twice in the outline and 20 times in the text adds 7 + 6 +
    // 1.4 * 12 = 29.8.
    score = score + ((7.0 * static_cast<double>(p) + 3 * static_cast<double>(o)) + 1.4 * static_cast<double>(c));
  }
  // This comes before the bonuses, so a file's extension or folder alone never makes it a
  // candidate.
  if (matched.empty()) return std::nullopt;

  std::vector<std::string> reasons;
  if (auto ext = lower_extension(path)) {
    if (*ext == "ts" || *ext == "js" || *ext == "rs" || *ext == "go" || *ext == "py") {
      score += 2.0;
    } else if (*ext == "tsx" || *ext == "jsx" || *ext == "vue" || *ext == "css" || *ext == "scss" || *ext == "svelte") {
      score += 4.0;
      reasons.emplace_back("matches the visible surface");
    }
  }
  // Test files stay in the running but lose 1.5 points, so that of two otherwise equal files the
  // other one ranks first.
  if (contains(lower_path, "test") || contains(lower_path, "spec")) {
    reasons.emplace_back("may show expected behavior");
    score += -1.5;
  }
  if (contains(lower_path, "component") || contains(lower_path, "ui")) score += 2.5;
  if (!outline_terms.empty()) {
    std::sort(outline_terms.begin(), outline_terms.end());
    outline_terms.erase(std::unique(outline_terms.begin(), outline_terms.end()), outline_terms.end());
    // Only the reason text is shortened, to the first four terms in alphabetical order. The score
    // already includes them all.
    if (outline_terms.size() > 4) outline_terms.resize(4);
    reasons.push_back("code map mentions " + join(outline_terms, ", "));
  }
  std::sort(matched.begin(), matched.end());
  if (matched.size() > 5) matched.resize(5);
  // Inserted at the front so that the matched terms lead the reasons collected above.
  reasons.insert(reasons.begin(), "matches " + join(matched, ", "));
  if (!code_map.empty()) score += 1.5;

  ContextScoutCandidate c;
  // The lines must be counted before the text is moved into the candidate below.
  c.line_count = count_lines(text);
  c.path = std::move(path);
  c.relative_path = std::move(relative_path);
  c.reasons = std::move(reasons);
  c.text = std::move(text);
  c.code_map = std::move(code_map);
  c.code_map_text = std::move(code_map_text);
  c.language = std::move(language);
  c.score = score;
  return c;
}

bool is_source_file_extension(const std::filesystem::path& path) {
  auto ext = lower_extension(path);
  return ext && std::find(kSourceExtensions.begin(), kSourceExtensions.end(), *ext) != kSourceExtensions.end();
}

// The names returned are the ones build_code_map accepts. Other source files, such as CSS or
// Markdown, have no language and so get no code map.
std::optional<std::string> detect_language(const std::filesystem::path& path) {
  auto ext = lower_extension(path);
  if (!ext) return std::nullopt;
  if (*ext == "ts" || *ext == "tsx") return "typescript";
  if (*ext == "js" || *ext == "jsx" || *ext == "mjs") return "javascript";
  if (*ext == "py") return "python";
  if (*ext == "go") return "go";
  if (*ext == "rs") return "rust";
  return std::nullopt;
}

// Compares whole path components, so /work/app is not taken as a prefix of /work/apple. With
// workspace /work/app, the path /work/app/src/a.ts gives "src/a.ts". A path outside the workspace
// comes back in full.
std::string normalize_relative_path(const std::filesystem::path& workspace, const std::filesystem::path& path) {
  std::filesystem::path rest = path;
  auto w = workspace.begin();
  auto p = path.begin();
  while (w != workspace.end() && p != path.end() && *w == *p) {
    ++w;
    ++p;
  }
  // A trailing empty component ("dir/") of the workspace matches nothing; ignore it.
  if (w != workspace.end() && w->empty() && std::next(w) == workspace.end()) ++w;
  if (w == workspace.end()) {
    rest.clear();
    for (; p != path.end(); ++p) rest /= *p;
  }
  // Bytes that are not valid UTF-8 are replaced, so the result is for display and comparison and
  // may not open the file again.
  std::string out = text::utf8_lossy(rest.native());
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// A last line without a newline still counts: "a\nb" has two lines, "a\n" has one and empty text
// has none.
std::uint64_t count_lines(std::string_view text) {
  std::uint64_t lines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  if (!text.empty() && text.back() != '\n') ++lines;
  return lines;
}

}  // namespace vf::context_scout
