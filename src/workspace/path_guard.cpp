/*
 * Judges a shell command by the paths its text names and answers with the first reason to deny it.
 * check_shell_command_paths has collect_candidates blank out arithmetic, drop heredoc bodies,
 * split the words and follow variable assignments. Each candidate then passes in order through the
 * standard streams, the sensitive and blocked paths, the access roots and, for commands that look
 * like writes, the root's write permission. One PathNormalizer serves a whole pass, so roots and
 * candidates are compared in the same canonical form and share its cache.
 */
#include "workspace/path_guard.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <unordered_map>

#include "core/text.hpp"
#include "core/text/command_line.hpp"
#include "policies/mount.hpp"
#include "workspace/internal/path_candidates.hpp"
#include "workspace/internal/shell_parser.hpp"
#include "workspace/internal/tool_paths.hpp"

namespace vf::workspace {
namespace {

// Searched for as plain substrings of the lower-cased command, so the blanks matter: " rm " does
// not occur in "farm x". A ">" anywhere is enough, so "2>&1" also counts as a write.
constexpr std::array<std::string_view, 22> kWriteFragments{
    ">",          ">>",         " rm ",      " rm -",        "mv ",         "cp ",          "touch ",
    "mkdir ",     "rmdir ",     "sed -i",    "tee ",         "npm install", "pnpm install", "yarn install",
    "cargo add",  "git commit", "git reset", "git checkout", "git clean",   "git apply",    "prettier --write",
    "apply_patch"};

constexpr std::array<std::string_view, 5> kCommandWrappers{"env", "sudo", "time", "nohup", "command"};

bool is_leading_assignment(std::string_view w) {
  const auto eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0 || eq + 1 == w.size()) return false;
  if (w.front() == '-' || w.find_first_of("/\\") != std::string_view::npos) return false;
  for (char c : w.substr(0, eq)) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Skips wrappers and assignments in front of the real command, because flags are read by its name:
// "sudo A=1 curl -d @f" gives "curl". Answers nothing when no other word is left.
std::optional<std::string> command_name(const std::vector<std::string>& words) {
  for (const auto& word : words) {
    const auto w = wrapping_punctuation_trimmed(word);
    if (w.empty()) continue;
    const auto lower = text::ascii_lower(w);
    bool wrapper = false;
    for (auto name : kCommandWrappers) wrapper = wrapper || lower == name;
    if (wrapper || is_leading_assignment(w)) continue;
    return lower;
  }
  return std::nullopt;
}

// The streams every process has, named by the texts that stand for them: they pass as written,
// not by their targets under /proc.
bool is_standard_stream(const stdfs::path& candidate) {
  const std::string_view p = candidate.native();
  if (p == "/dev/null" || p == "/dev/stdin" || p == "/dev/stdout" || p == "/dev/stderr") return true;
  // Length 8 is "/dev/fd/" with no number after it. It is refused here because all_of is true for
  // an empty range.
  if (!p.starts_with("/dev/fd/") || p.size() == 8) return false;
  return std::all_of(p.begin() + 8, p.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The end of the command substitution $( ... ) or `...` that begins at `at`, quotes and nesting
// followed, or npos when the text ends first.
std::size_t substitution_end(std::string_view s, std::size_t at) {
  if (s[at] == '`') {
    for (auto i = at + 1; i < s.size(); ++i) {
      // A backslash hides the next character, so an escaped backquote does not end the
      // substitution.
      if (s[i] == '\\') ++i;
      else if (s[i] == '`') return i;
    }
    return std::string_view::npos;
  }
  int depth = 1;  // s[at] is the opening parenthesis
  char quote = 0;
  for (auto i = at + 1; i < s.size(); ++i) {
    const char c = s[i];
    // Comes before the backslash test because a backslash is an ordinary character inside single
    // quotes.
    if (quote == '\'') {
      if (c == '\'') quote = 0;
    } else if (c == '\\') {
      ++i;
    } else if (quote == '"') {
      if (c == '"') quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

// The arithmetic of $(( ... )) that begins at `at` put out of the way in `out`, the command
// substitutions inside it kept; answers the offset after it, or nothing when the text there is no
// arithmetic expansion of the plain kind (quotes, separators or lines inside, or no closing "))").
std::optional<std::size_t> blank_arithmetic(std::string_view s, std::size_t at, std::string& out) {
  std::vector<std::pair<std::size_t, std::size_t>> kept;
  // The two parentheses of "$((" are already open, and the scan starts behind them.
  int depth = 2;
  for (auto i = at + 3; i < s.size(); ++i) {
    const char c = s[i];
    // Only a command substitution is kept whole. A nested "$((" falls through, and its parentheses
    // are counted like any others, so the outer arithmetic blanks it too.
    if ((c == '$' && i + 1 < s.size() && s[i + 1] == '(' && !(i + 2 < s.size() && s[i + 2] == '(')) || c == '`') {
      const auto end = substitution_end(s, c == '$' ? i + 1 : i);
      if (end == std::string_view::npos) return std::nullopt;
      kept.emplace_back(i, end + 1);
      i = end;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // Depth 1 means this is the first of the two closing parentheses, and the second must follow
      // directly.
      if (--depth > 1) continue;
      if (i + 1 >= s.size() || s[i + 1] != ')') return std::nullopt;  // $((a) b): a subshell
      // A number in its place keeps the word it stands in whole (http://h:$((8+1))/); a blank
      // beside each command kept ends the words around it.
      const auto first = out.begin() + static_cast<std::ptrdiff_t>(at);
      // Everything is overwritten in place, so `out` keeps the length of `s` and offsets stay
      // valid in both. "$((1+$(wc f)))" becomes "0000 $(wc f) 0": 14 zeros, the command copied
      // back to offsets 5 to 11, and blanks at 4 and 12.
      std::fill(first, out.begin() + static_cast<std::ptrdiff_t>(i + 2), '0');
      for (const auto& [begin, end] : kept) {
        std::copy(s.begin() + static_cast<std::ptrdiff_t>(begin), s.begin() + static_cast<std::ptrdiff_t>(end),
                  out.begin() + static_cast<std::ptrdiff_t>(begin));
        out[begin - 1] = ' ';
        out[end] = ' ';
      }
      return i + 2;
    } else if (c == '\'' || c == '"' || c == '\\' || c == ';' || c == '\n') {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The command with the arithmetic of each $(( )) put out of the way: its operators ("/", "*",
// "<<") are no paths, while a command it runs ($(( $(wc -c < f) ))) is read as anywhere else.
std::string without_arithmetic(std::string_view command) {
  std::string out(command);
  if (command.find("$((") == std::string_view::npos) return out;
  bool quoted = false;  // inside double quotes, where arithmetic is expanded too
  for (std::size_t i = 0; i < command.size();) {
    const char c = command[i];
    if (c == '\\') {
      // May step past the end after a trailing backslash; the loop condition then stops the scan.
      i += 2;
    } else if (c == '"') {
      quoted = !quoted;
      ++i;
    } else if (c == '\'' && !quoted) {
      // Text in single quotes is never expanded, so it is skipped whole. Without a closing quote
      // the rest of the command is skipped.
      const auto close = command.find('\'', i + 1);
      i = close == std::string_view::npos ? command.size() : close + 1;
    } else if (command.substr(i, 3) == "$((") {
      const auto after = blank_arithmetic(command, i, out);
      // When the text is no arithmetic, only the "$" is passed, so an expansion nested further
      // inside is still found.
      i = after ? *after : i + 1;
    } else {
      ++i;
    }
  }
  return out;
}

void append(std::vector<stdfs::path>& out, std::vector<stdfs::path> more) {
  for (auto& p : more) out.push_back(std::move(p));
}

std::vector<stdfs::path> collect_candidates(std::string_view command, const stdfs::path& cwd) {
  // Arithmetic has to go first: the "<<" in "$((1<<2))" would otherwise look like the start of a
  // heredoc.
  const auto words = text::split_shell_words(strip_heredoc_bodies(without_arithmetic(command)));
  const auto name = command_name(words);
  const std::optional<std::string_view> name_view = name ? std::optional<std::string_view>(*name) : std::nullopt;
  ShellVariables variables;
  std::vector<stdfs::path> candidates;
  bool skip = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (skip) {
      skip = false;
      continue;
    }
    const auto& word = words[i];
    if (const auto kind = classify_heredoc_operator(word); kind != HeredocOperatorKind::None) {
      // With the delimiter in a word of its own, as in "<< EOF", the next word is a marker and
      // must not be taken for a file.
      skip = kind == HeredocOperatorKind::DelimiterInNextWord;
      continue;
    }
    if (wrapping_punctuation_trimmed(word).empty()) continue;
    if (auto assignment = parse_shell_assignment(word)) {
      // Values are expanded with what is known so far, in word order: after "A=/a" and "B=$A/b",
      // the word "$B/c" reads as "/a/b/c". The assigned value is not itself a candidate.
      variables[assignment->first] = expand_shell_variables(assignment->second, variables);
      continue;
    }
    const auto token = strip_wrapping_punctuation(expand_shell_variables(word, variables));
    if (token.empty()) continue;
    if (const auto eq = token.find('='); eq != std::string::npos) {
      // "--config=/a/b" is split at its first "=" into flag and argument; later "=" signs stay in
      // the argument.
      append(candidates, flag_path_arguments(name_view, std::string_view(token).substr(0, eq),
                                             std::string_view(token).substr(eq + 1), cwd));
      continue;
    }
    // Each word is tried as a flag for the one after it. The next word still gets its own turn, so
    // one path can be listed twice, which only repeats its check.
    if (i + 1 < words.size()) {
      append(candidates, flag_path_arguments(name_view, token, expand_shell_variables(words[i + 1], variables), cwd));
    }
    // Removes a redirection from the front of the word: for "2>>log" one digit and two ">" are
    // passed, leaving "log". Digits with no operator behind them stay, so a file named "123" is
    // still looked up.
    std::string_view rest = token;
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits < rest.size() && (rest[digits] == '<' || rest[digits] == '>')) {
      const char op = rest[digits];
      auto after = digits;
      while (after < rest.size() && rest[after] == op) ++after;
      rest = rest.substr(after);
    }
    if (auto p = resolve_path_candidate(rest, cwd)) candidates.push_back(std::move(*p));
    for (const auto& target : find_redirection_targets(token)) {
      if (auto p = resolve_path_candidate(target, cwd)) candidates.push_back(std::move(*p));
    }
  }
  return candidates;
}

// One candidate's texts that the blocked patterns are compared with, made once per candidate.
struct CandidateTexts {
  std::vector<std::string> parts;  // lower-cased components; the root as "\\"
  std::string name;                // lower-cased final name
  std::string hay;                 // the whole path, ASCII lower-cased, "/" separated
  explicit CandidateTexts(const stdfs::path& candidate) {
    for (const auto& part : candidate)
      parts.push_back(part.native() == "/" ? std::string("\\") : text::unicode_lower(text::utf8_lossy(part.native())));
    name = text::unicode_lower(text::utf8_lossy(candidate.filename().native()));
    hay = normalize_path_text(path_text(candidate));
  }
};

// `pattern` is already trimmed and lower-cased.
bool matches_pattern(const CandidateTexts& candidate, const std::string& pattern) {
  // An empty needle would be found at offset 0 of any absolute path, right before its "/", and so
  // would block them all.
  if (pattern.empty()) return false;
  for (const auto& s : candidate.parts) {
    if (s == pattern) return true;
  }
  if (pattern.find_first_of("/\\") == std::string::npos) {
    const auto& name = candidate.name;
    // A pattern without a separator also covers names with a dotted addition: "secret" matches
    // "secret.txt" and "my.secret", but not "secrets".
    if (name == pattern || name.starts_with(pattern + ".") || name.ends_with("." + pattern)) return true;
  }
  const auto& hay = candidate.hay;
  const auto needle = normalize_path_text(pattern);
  // A hit counts only on component borders: "a/b" matches in "/x/a/b/c" but not in "/x/a/bc". The
  // search goes on after a failed hit because a later one may fit.
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) {
    const bool starts = at == 0 || hay[at - 1] == '/';
    const auto end = at + needle.size();
    const bool ends = end == hay.size() || hay[end] == '/';
    if (starts && ends) return true;
  }
  return false;
}

bool contains_any(std::string_view hay, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (hay.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// Canonical forms of paths for one guard pass. The paths a command names mostly share their
// folders, so each folder is resolved once and a name below a resolved folder costs one lstat:
// resolving "<canonical parent>/<name>" equals resolving the whole path, and only a symbolic
// link as the last part needs the full resolution.
class PathNormalizer {
 public:
  std::optional<stdfs::path> canonical(const stdfs::path& path) {
    const auto& key = path.native();
    // Failures are remembered as well, so a missing folder shared by many candidates is looked up
    // once. The cache does not notice later changes on disk, so a normaliser should not outlive
    // its pass.
    if (const auto it = memo_.find(key); it != memo_.end()) return it->second;
    // resolve calls back into canonical for the parent and adds entries to memo_, so no iterator
    // into the map may be held across this call.
    auto resolved = resolve(path);
    memo_.emplace(key, resolved);
    return resolved;
  }

  // Also handles paths that do not exist yet: it climbs to the nearest ancestor that resolves,
  // then puts the missing names back. If "/link" leads to "/real", "/link/new/f" becomes
  // "/real/new/f".
  stdfs::path normalize(const stdfs::path& path) {
    if (auto c = canonical(path)) return *c;
    std::vector<stdfs::path> names;
    auto current = path;
    while (current.has_parent_path() && current.has_filename()) {
      names.push_back(current.filename());
      current = current.parent_path();
      if (auto c = canonical(current)) {
        auto out = *c;
        // The names were collected from the last one upwards, so they are added in reverse.
        for (auto it = names.rbegin(); it != names.rend(); ++it) out /= *it;
        return out;
      }
    }
    // No ancestor could be resolved, so the path is tidied as text and no link is followed.
    return normalize_path_lexically(path);
  }

 private:
  std::optional<stdfs::path> resolve(const stdfs::path& path) {
    const auto name = path.filename();
    // The short way needs a real final name. "." and ".." must be folded by the full resolution,
    // and the root is its own parent, so it would recurse without end.
    if (path.is_absolute() && path.has_parent_path() && path.parent_path() != path && !name.empty() && name != "." &&
        name != "..") {
      const auto parent = canonical(path.parent_path());
      if (!parent) return std::nullopt;  // a part of the way is missing: the whole is too
      auto joined = *parent / name;
      struct stat st {};
      // lstat looks at the entry itself. stat would follow a link, and the link's own path would
      // be returned as canonical.
      if (::lstat(joined.c_str(), &st) != 0) return std::nullopt;
      if (!S_ISLNK(st.st_mode)) return joined;
    }
    std::error_code ec;
    auto c = stdfs::canonical(path, ec);
    if (ec) return std::nullopt;
    return c;
  }

  std::unordered_map<std::string, std::optional<stdfs::path>> memo_;
};

// Compares whole components, so "/data/ab" is not within "/data/a" although the text begins alike.
// A path equal to the root is within it.
bool path_is_within_normalized(const stdfs::path& p, const stdfs::path& r) {
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

// The access roots of one guard pass, normalised once.
struct NormalizedRoots {
  // The pointers refer to elements of the caller's vector, which must stay alive and unchanged
  // while this object is used.
  std::vector<std::pair<const WorkspaceAccessRootPayload*, stdfs::path>> roots;
  NormalizedRoots(const std::vector<WorkspaceAccessRootPayload>& all, PathNormalizer& normalizer) {
    for (const auto& root : all) {
      const auto trimmed = text::trim(root.path);
      if (trimmed.empty()) continue;
      roots.emplace_back(&root, normalizer.normalize(stdfs::path(std::string(trimmed))));
    }
  }
  const WorkspaceAccessRootPayload* match(const stdfs::path& path, PathNormalizer& normalizer) const {
    // With no usable root nothing matches, and check_shell_command_paths then denies each
    // candidate that is not a standard stream.
    if (roots.empty()) return nullptr;
    const auto p = normalizer.normalize(path);
    const WorkspaceAccessRootPayload* chosen = nullptr;
    for (const auto& [root, normalized] : roots) {
      if (!path_is_within_normalized(p, normalized)) continue;
      // The longer configured text wins, so an inner root can have its own permission: for
      // "/work/sub/x", "/work/sub" (9 characters) beats "/work" (5).
      if (!chosen || root->path.size() >= chosen->path.size()) chosen = root;
    }
    return chosen;
  }
};

}  // namespace

std::string normalize_path_text(std::string_view text) {
  auto out = text::ascii_lower(text);
  for (auto& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

bool path_is_within(const stdfs::path& path, const stdfs::path& root) {
  PathNormalizer normalizer;
  return path_is_within_normalized(normalizer.normalize(path), normalizer.normalize(root));
}

// Shortens a path for messages by comparing text components, without resolving links: "/proj/a/b"
// seen from "/proj" is "a/b". A path outside cwd is shown in full.
std::string display_relative_path(const stdfs::path& candidate, const stdfs::path& cwd) {
  // Components as a path reader sees them: "." inside a path and empty trailing parts are no
  // components, so "/proj/." is the working folder itself.
  const auto parts = [](const stdfs::path& p) {
    std::vector<stdfs::path> out;
    for (const auto& part : p) {
      if (part.empty() || (part == "." && !out.empty())) continue;
      out.push_back(part);
    }
    return out;
  };
  const auto c = parts(candidate);
  const auto w = parts(cwd);
  if (w.size() > c.size() || !std::equal(w.begin(), w.end(), c.begin())) return path_text(candidate);
  stdfs::path rest;
  for (auto i = w.size(); i < c.size(); ++i) rest /= c[i];
  return path_text(rest);
}

std::optional<WorkspaceAccessRootPayload> matching_access_root(const stdfs::path& path,
                                                               const std::vector<WorkspaceAccessRootPayload>& roots) {
  PathNormalizer normalizer;
  const NormalizedRoots normalized(roots, normalizer);
  const auto* chosen = normalized.match(path, normalizer);
  if (!chosen) return std::nullopt;
  return *chosen;
}

bool is_shell_write_command(std::string_view command) {
  const auto lower = text::ascii_lower(command);
  for (auto fragment : kWriteFragments) {
    if (lower.find(fragment) != std::string::npos) return true;
    // At the start of a command there is no blank to match: "rm x" lacks " rm " but starts with
    // "rm ". With the trailing blank gone too, "rm" alone is recognised.
    auto bare = fragment;
    while (bare.starts_with(' ')) bare.remove_prefix(1);
    if (lower.starts_with(bare)) return true;
    while (bare.ends_with(' ')) bare.remove_suffix(1);
    if (lower == bare) return true;
  }
  // Python one-liners write without any shell sign of it, so their code is searched for writing
  // methods, or for open( together with a quoted mode w, a or x.
  if (!contains_any(lower, {"python -c", "python3 -c"})) return false;
  if (contains_any(lower, {".write_text(", ".write_bytes(", ".unlink(", ".mkdir(", ".touch("})) return true;
  return lower.find("open(") != std::string::npos &&
         contains_any(lower, {", \"w\"", ", \"a\"", ", \"x\"", ", 'w'", ", 'a'", ", 'x'"});
}

std::optional<std::string> check_shell_command_paths(std::string_view command, const stdfs::path& cwd,
                                                     const std::vector<std::string>& blocked_patterns,
                                                     const std::vector<WorkspaceAccessRootPayload>& roots) {
  const auto candidates = collect_candidates(command, cwd);
  if (candidates.empty()) return std::nullopt;
  const bool writes = is_shell_write_command(command);
  std::vector<std::string> patterns;
  patterns.reserve(blocked_patterns.size());
  // Prepared once for all candidates, in the trimmed and lower-cased form that matches_pattern
  // relies on.
  for (const auto& pattern : blocked_patterns) patterns.push_back(text::unicode_lower(text::trim(pattern)));
  PathNormalizer normalizer;
  const NormalizedRoots normalized_roots(roots, normalizer);
  for (const auto& candidate : candidates) {
    if (is_standard_stream(candidate)) continue;
    // Blocked paths are tested before the roots, so lying inside a permitted root does not excuse
    // one.
    bool blocked = policies::is_sensitive_path(path_text(candidate));
    if (!blocked && !patterns.empty()) {
      const CandidateTexts texts(candidate);
      for (const auto& pattern : patterns) blocked = blocked || matches_pattern(texts, pattern);
    }
    if (blocked) {
      return "Access denied: shell command references blocked path '" + display_relative_path(candidate, cwd) +
             "'. Host shell is real device access, but obvious blocked paths stay hard-blocked.";
    }
    const auto* root = normalized_roots.match(candidate, normalizer);
    if (!root)
      return "Access denied: shell command references path '" + display_relative_path(candidate, cwd) +
             "' outside the configured directories.";
    // `writes` describes the whole command, not this path: "cp /ro/a /rw/b" is denied when "/ro"
    // is read-only, although that file is only read.
    if (writes && !root->read_write)
      return "Access denied: shell command may write to read-only directory '" + display_relative_path(candidate, cwd) +
             "'.";
  }
  return std::nullopt;
}

}  // namespace vf::workspace
