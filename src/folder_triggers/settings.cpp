/*
 * Turns the JSON settings of a folder task into typed values, fills in defaults for what they
 * leave out, and decides which paths a trigger accepts. The two parsers stop at the first bad
 * field and return an error. The effective_ functions are applied later, when a limit or delay is
 * needed, so the parsed structs keep what was written. A path check runs each pattern through
 * folder_glob_matches, which compiles it to tokens and walks them with backtracking. The compiled
 * patterns sit in a cache per thread, which is the only state kept between calls.
 */
#include "folder_triggers/internal/settings.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace vf::folder_triggers {
namespace {

using nlohmann::json;

// Parses one JSON value and refuses a key that occurs twice in the top-level object.
Result<json> parse_top_object(std::string_view text) {
  // The JSON library keeps one value for a repeated key without complaint, so repeats have to be
  // caught during the parse.
  std::set<std::string> seen;
  bool duplicate = false;
  json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
    // Keys of the outermost object arrive at depth 1. With {"a":{"b":1,"b":2}} the inner keys come
    // at depth 2 and the repeat is let through.
    if (event == json::parse_event_t::key && depth == 1) {
      if (!seen.insert(parsed.get<std::string>()).second) duplicate = true;
    }
    // Returning false would make the parser drop the value.
    return true;
  };
  json value;
  try {
    value = json::parse(text.begin(), text.end(), cb);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (duplicate) return fail("duplicate field");
  if (!value.is_object()) return fail("expected an object");
  return value;
}

// Non-negative numbers in parsed text are stored as unsigned and take the first branch; the second
// covers a signed value that is not negative. -1, 1.5 and 10.0 are all refused, the last because
// it is stored as floating point.
Result<std::uint64_t> read_u64(const json& v, std::string_view key) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return failf("invalid value for {}", key);
}

// is_number_integer() is also true for unsigned values, so these are split off and range checked.
// 9223372036854775808, one above the signed maximum, is an error instead of wrapping to a negative
// number.
Result<std::int64_t> read_i64(const json& v, std::string_view key) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return failf("invalid value for {}", key);
}

// One element that is not a string fails the whole list; an empty array is valid and gives an
// empty list.
Result<std::vector<std::string>> read_strings(const json& v, std::string_view key) {
  if (!v.is_array()) return failf("invalid type for {}", key);
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return failf("invalid element in {}", key);
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Takes a kind either as "created" or as an object with one null member, {"created": null}. The
// size test stands before begin() is read, so an empty object is refused without touching a
// member. Names are case sensitive.
Result<FolderChangeKind> read_kind(const json& v) {
  static constexpr std::pair<std::string_view, FolderChangeKind> kinds[] = {{"created", FolderChangeKind::created},
                                                                            {"modified", FolderChangeKind::modified},
                                                                            {"deleted", FolderChangeKind::deleted},
                                                                            {"renamed", FolderChangeKind::renamed}};
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    name = v.begin().key();
  } else {
    return fail("invalid change kind");
  }
  for (const auto& [text, kind] : kinds)
    if (text == name) return kind;
  return failf("unknown change kind {}", name);
}

}  // namespace

// Only folderPath and include are required. The other fields treat null like a missing key and
// stay unset, which later code tells apart from an empty value. Unknown keys are ignored.
Result<FolderChangedTrigger> parse_folder_trigger(std::string_view text) {
  VF_TRY(auto o, parse_top_object(text));
  FolderChangedTrigger t;
  auto it = o.find("folderPath");
  if (it == o.end()) return fail("missing field folderPath");
  if (!it->is_string()) return fail("invalid type for folderPath");
  t.folder_path = it->get<std::string>();
  it = o.find("include");
  if (it == o.end()) return fail("missing field include");
  VF_TRY(t.include, read_strings(*it, "include"));
  if (it = o.find("folderName"); it != o.end() && !it->is_null()) {
    if (!it->is_string()) return fail("invalid type for folderName");
    t.folder_name = it->get<std::string>();
  }
  if (it = o.find("exclude"); it != o.end() && !it->is_null()) {
    VF_TRY(auto ex, read_strings(*it, "exclude"));
    t.exclude = std::move(ex);
  }
  // An empty array is stored as a set but empty list, and accepts_change_kind then accepts
  // nothing. A missing or null field selects the default kinds instead.
  if (it = o.find("changeKinds"); it != o.end() && !it->is_null()) {
    if (!it->is_array()) return fail("invalid type for changeKinds");
    std::vector<FolderChangeKind> kinds;
    for (const auto& e : *it) {
      VF_TRY(auto k, read_kind(e));
      kinds.push_back(k);
    }
    t.change_kinds = std::move(kinds);
  }
  if (it = o.find("debounceMs"); it != o.end() && !it->is_null()) {
    VF_TRY(auto v, read_u64(*it, "debounceMs"));
    t.debounce_ms = v;
  }
  if (it = o.find("quietPeriodMs"); it != o.end() && !it->is_null()) {
    VF_TRY(auto v, read_u64(*it, "quietPeriodMs"));
    t.quiet_period_ms = v;
  }
  return t;
}

// Negative numbers and zero pass here and are raised to 1 by the effective_ functions below.
Result<TaskPolicy> parse_task_policy(std::string_view text) {
  VF_TRY(auto o, parse_top_object(text));
  TaskPolicy p;
  if (auto it = o.find("maxRunsPerHour"); it != o.end() && !it->is_null()) {
    VF_TRY(auto v, read_i64(*it, "maxRunsPerHour"));
    p.max_runs_per_hour = v;
  }
  if (auto it = o.find("maxConcurrentRuns"); it != o.end() && !it->is_null()) {
    VF_TRY(auto v, read_i64(*it, "maxConcurrentRuns"));
    p.max_concurrent_runs = v;
  }
  return p;
}

// quietPeriodMs wins over debounceMs, and with neither the result is 10 seconds, whatever the
// shortest value is. With a shortest value of 500 ms, a given 0 becomes 500 and 2000 stays 2000.
// The shortest value must lie between 0 and kLongest, since clamp needs ordered bounds.
std::chrono::milliseconds effective_quiet_period(const FolderChangedTrigger& trigger,
                                                 std::chrono::milliseconds shortest) {
  // One year, 31,536,000,000 ms. The bound keeps a huge unsigned input from turning negative in
  // the signed duration, or from overflowing when callers convert it to nanoseconds.
  constexpr std::uint64_t kLongest = 365ull * 24 * 3600 * 1000;
  const auto given = trigger.quiet_period_ms ? trigger.quiet_period_ms : trigger.debounce_ms;
  if (!given) return std::chrono::milliseconds(10000);
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(*given, std::uint64_t(shortest.count()), kLongest));
}

bool accepts_change_kind(const FolderChangedTrigger& trigger, FolderChangeKind kind) {
  if (!trigger.change_kinds) return kind == FolderChangeKind::created || kind == FolderChangeKind::modified;
  return std::ranges::find(*trigger.change_kinds, kind) != trigger.change_kinds->end();
}

// Unset gives 20. Zero and negative values give 1, so 0 neither switches a task off nor means
// unlimited.
std::int64_t effective_max_runs_per_hour(const TaskPolicy& policy) {
  return std::max<std::int64_t>(policy.max_runs_per_hour.value_or(20), 1);
}

std::int64_t effective_max_concurrent_runs(const TaskPolicy& policy) {
  return std::max<std::int64_t>(policy.max_concurrent_runs.value_or(1), 1);
}

// ---- glob ----

namespace {

// Both slashes count as separators in patterns and in paths, so a backslash in a pattern never
// escapes the next character.
bool is_sep(char c) { return c == '/' || c == '\\'; }

// The first three kinds and ClassSet each consume exactly one byte of the path; Star and the
// globstars consume a variable amount. ch has meaning for Literal only, negated and ranges for
// ClassSet only.
struct Token {
  enum Kind { Literal, Separator, AnyOne, Star, ClassSet, GlobstarPrefix, GlobstarMiddle, GlobstarSuffix };
  Kind kind;
  char ch = 0;
  bool negated = false;
  std::vector<std::pair<char, char>> ranges;
};

// Returns nullopt for a malformed pattern: three or more stars in a row, "**" that is not a whole
// path component, an unclosed class, or a range that runs backwards.
std::optional<std::vector<Token>> compile(std::string_view p) {
  std::vector<Token> out;
  const std::size_t n = p.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = p[i];
    if (c == '*') {
      std::size_t run = 0;
      while (i + run < n && p[i + run] == '*') ++run;
      if (run >= 3) return std::nullopt;
      if (run == 1) {
        out.push_back({Token::Star});
        ++i;
        continue;
      }
      const bool starts_component = i == 0 || is_sep(p[i - 1]);
      const bool ends_component = i + 2 == n || is_sep(p[i + 2]);
      if (!starts_component || !ends_component) return std::nullopt;
      const bool at_start = i == 0;
      const bool at_end = i + 2 == n;
      // A pattern that is just "**" needs no separator handling, because Star already crosses
      // separators.
      if (at_start && at_end) {
        out.push_back({Token::Star});
        i += 2;
      } else if (at_start) {
        out.push_back({Token::GlobstarPrefix});  // "**/"
        i += 3;
      } else if (at_end) {
        out.back() = {Token::GlobstarSuffix};  // replaces the separator before: "/**"
        i += 2;
      } else {
        out.back() = {Token::GlobstarMiddle};  // "/**/"
        i += 3;
      }
      continue;
    }
    if (c == '?') {
      out.push_back({Token::AnyOne});
      ++i;
      continue;
    }
    if (is_sep(c)) {
      out.push_back({Token::Separator});
      ++i;
      continue;
    }
    if (c == '[') {
      Token t{Token::ClassSet};
      std::size_t j = i + 1;
      if (j < n && p[j] == '!') {
        t.negated = true;
        ++j;
      }
      bool first = true;
      bool closed = false;
      while (j < n) {
        // A "]" directly after "[" or "[!" is an ordinary member: "[]a]" holds "]" and "a", while
        // "[]" is unclosed.
        if (p[j] == ']' && !first) {
          closed = true;
          break;
        }
        first = false;
        char lo = p[j];
        // A "-" just before the closing bracket is a plain member, so "[a-]" holds "a" and "-".
        if (j + 2 < n && p[j + 1] == '-' && p[j + 2] != ']') {
          const char hi = p[j + 2];
          // Compared as unsigned bytes, as in class_has; with a signed char, bytes from 0x80 up
          // would sort below ASCII.
          if (static_cast<unsigned char>(hi) < static_cast<unsigned char>(lo)) return std::nullopt;
          t.ranges.emplace_back(lo, hi);
          j += 3;
        } else {
          t.ranges.emplace_back(lo, lo);
          ++j;
        }
      }
      if (!closed) return std::nullopt;
      out.push_back(std::move(t));
      i = j + 1;
      continue;
    }
    out.push_back({Token::Literal, c});
    ++i;
  }
  return out;
}

bool class_has(const Token& t, char c) {
  const auto u = static_cast<unsigned char>(c);
  for (auto [lo, hi] : t.ranges)
    if (u >= static_cast<unsigned char>(lo) && u <= static_cast<unsigned char>(hi)) return !t.negated;
  return t.negated;
}

// Tests whether the tokens from ti on match all of s from si on. One-byte tokens leave the switch
// and advance both indexes; wildcards try each possible continuation by recursion and return
// directly.
bool match_at(const std::vector<Token>& tokens, std::size_t ti, std::string_view s, std::size_t si) {
  while (ti < tokens.size()) {
    const Token& t = tokens[ti];
    switch (t.kind) {
      case Token::Literal:
        if (si >= s.size() || s[si] != t.ch) return false;
        break;
      case Token::Separator:
        if (si >= s.size() || !is_sep(s[si])) return false;
        break;
      case Token::AnyOne:
        if (si >= s.size()) return false;
        break;
      case Token::ClassSet:
        if (si >= s.size() || !class_has(t, s[si])) return false;
        break;
      case Token::Star:
        if (ti + 1 == tokens.size()) return true;
        // Star crosses separators: "*.txt" matches "a/b.txt", because the try at k = 3 leaves
        // ".txt" for the remaining tokens.
        for (std::size_t k = si; k <= s.size(); ++k)
          if (match_at(tokens, ti + 1, s, k)) return true;
        return false;
      case Token::GlobstarPrefix:
        if (match_at(tokens, ti + 1, s, si)) return true;
        for (std::size_t k = si; k < s.size(); ++k)
          if (is_sep(s[k]) && match_at(tokens, ti + 1, s, k + 1)) return true;
        return false;
      case Token::GlobstarMiddle:
        if (si >= s.size() || !is_sep(s[si])) return false;
        for (std::size_t k = si; k < s.size(); ++k)
          if (is_sep(s[k]) && match_at(tokens, ti + 1, s, k + 1)) return true;
        return false;
      case Token::GlobstarSuffix: return si < s.size() && is_sep(s[si]);
    }
    ++ti;
    ++si;
  }
  return si == s.size();
}

// Patterns are compiled once per thread: a snapshot tests the same few patterns on every file.
const std::optional<std::vector<Token>>& compiled(std::string_view pattern) {
  // Malformed patterns are cached too, as nullopt. A returned reference holds only until the next
  // call on the same thread, which may clear the map.
  thread_local std::unordered_map<std::string, std::optional<std::vector<Token>>> cache;
  if (auto it = cache.find(std::string(pattern)); it != cache.end()) return it->second;
  if (cache.size() >= 512) cache.clear();
  return cache.emplace(std::string(pattern), compile(pattern)).first->second;
}

// A malformed pattern matches nothing, so it admits no path as an include and bars none as an
// exclude.
bool compiled_matches(std::string_view pattern, std::string_view path) {
  const auto& tokens = compiled(pattern);
  return tokens && match_at(*tokens, 0, path, 0);
}

}  // namespace

bool folder_glob_matches(std::string_view pattern, std::string_view path) {
  const auto p = text::trim(pattern);
  if (p.empty()) return false;
  if (compiled_matches(p, path)) return true;
  if (p.size() >= 3 && p.starts_with("**/")) return compiled_matches(p.substr(3), path);
  return false;
}

// The built-in excludes come first, so an include cannot bring such a path back. The task's own
// excludes win over its includes as well, and an empty include list accepts nothing.
bool folder_trigger_accepts_path(const FolderChangedTrigger& trigger, std::string_view relative_path) {
  for (auto pattern : kDefaultFolderTriggerExcludes)
    if (folder_glob_matches(pattern, relative_path)) return false;
  const bool included = std::ranges::any_of(
      trigger.include, [&](const std::string& p) { return folder_glob_matches(p, relative_path); });
  if (!included) return false;
  if (!trigger.exclude) return true;
  return std::ranges::none_of(*trigger.exclude,
                              [&](const std::string& p) { return folder_glob_matches(p, relative_path); });
}

// The last path component is empty for a root such as "/"; in that case, and for a name that is
// not valid UTF-8, the whole path is shown.
std::string folder_display_name(const std::filesystem::path& path) {
  const auto name = path.filename();
  const std::string& native = name.native();
  if (!native.empty() && native != "." && native != ".." && text::is_valid_utf8(native)) return native;
  return fs::path_to_string_lossy(path);
}

}  // namespace vf::folder_triggers
