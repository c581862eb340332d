/*
 * Finds the files of a workspace that best fit a task, or builds the same records for files named
 * by the caller. Both entry points first resolve the workspace to a canonical folder, which the
 * later path comparisons rely on. A scan passes each regular file through the extension and
 * language filters, reads it, maps it and scores it, then sorts the candidates and turns only the
 * best into hits. Fixed limits on depth, files, bytes and excerpt size bound the work. A file that
 * cannot be used is skipped silently; an unusable workspace, or a scan task without terms, fails
 * the call.
 */
#include "context_scout/internal/scout.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "core/text.hpp"

namespace vf::context_scout {

namespace fs = std::filesystem;

namespace {

// Entries directly in the workspace have depth 1, so the deepest files seen lie below seven
// folders.
constexpr std::size_t kMaxDepth = 8;
constexpr std::uint64_t kMaxFiles = 1500;
constexpr std::size_t kMaxProjectMap = 80;
constexpr std::uintmax_t kMaxFileBytes = 262144;
constexpr std::size_t kMaxCollectPaths = 24;
constexpr std::size_t kExcerptBytes = 6000;
constexpr std::size_t kExcerptLines = 180;
constexpr std::array<std::string_view, 5> kLanguages = {"typescript", "javascript", "python", "go", "rust"};
// Entries must be lower case, since pruned_name lower-cases the folder name before comparing.
constexpr std::array<std::string_view, 14> kPrunedFolders = {
    ".git",         ".hg",    ".svn", ".next", ".nuxt",    ".turbo", ".vite",
    "node_modules", "target", "dist", "build", "coverage", "vendor", "__pycache__"};

// Compares the whole last component: "Build" is pruned, "builds" is not.
bool pruned_name(const fs::path& path) {
  const std::string name = text::ascii_lower(path.filename().native());
  return std::find(kPrunedFolders.begin(), kPrunedFolders.end(), name) != kPrunedFolders.end();
}

// A file without a detected language always passes; the enabled list only filters files that have
// one.
bool language_allowed(const std::optional<std::string>& language, const std::vector<std::string>& enabled) {
  return !language || std::find(enabled.begin(), enabled.end(), *language) != enabled.end();
}

// The whole file when it is at most the size limit and valid UTF-8.
std::optional<std::string> read_source_text(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // The size is checked before opening, so an oversized file is never loaded.
  if (ec || size > kMaxFileBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  // Only the input stream is checked. Copying an empty file sets the fail bit on the string
  // stream, yet the file is still accepted as empty text.
  if (in.bad()) return std::nullopt;
  std::string text = std::move(ss).str();
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Both paths must be canonical, because components are compared as they stand and ".." would count
// as an ordinary name. The workspace itself counts as inside. Comparing components keeps /w/apple
// out of /w/app.
bool inside(const fs::path& workspace, const fs::path& path) {
  auto w = workspace.begin();
  auto p = path.begin();
  for (; w != workspace.end(); ++w, ++p) {
    // A mismatch is forgiven only when what is left of the workspace is the empty component that a
    // trailing slash produces.
    if (p == path.end() || *w != *p) return w->empty() && std::next(w) == workspace.end();
  }
  return true;
}

}  // namespace

Result<fs::path> resolve_scout_workspace(std::string_view workspace_path) {
  const auto trimmed = text::trim(workspace_path);
  if (trimmed.empty()) return std::unexpected(std::string("Choose a workspace before using Scout."));
  std::error_code ec;
  // Resolves links and ".." and fails for a path that does not exist, so what follows works on one
  // real location.
  fs::path canonical = fs::canonical(fs::path(std::string(trimmed)), ec);
  if (ec) return std::unexpected("Workspace not available: " + ec.message());
  if (!fs::is_directory(canonical, ec)) return std::unexpected(std::string("Choose a folder for Scout."));
  if (canonical == canonical.root_path() || !canonical.has_relative_path())
    return std::unexpected(std::string("Scout needs a project folder, not the whole drive."));
  return canonical;
}

std::vector<std::string> enabled_scout_languages(const std::optional<std::vector<std::string>>& given) {
  std::vector<std::string> out;
  if (given) {
    for (const auto& name : *given) {
      std::string lowered = text::ascii_lower(text::trim(name));
      if (std::find(kLanguages.begin(), kLanguages.end(), lowered) == kLanguages.end()) continue;
      // Duplicates are dropped and the first order is kept: "Go", " go ", "rust" gives go, rust.
      if (std::find(out.begin(), out.end(), lowered) == out.end()) out.push_back(std::move(lowered));
    }
  }
  if (out.empty()) out.assign(kLanguages.begin(), kLanguages.end());
  return out;
}

std::string context_scout_excerpt(std::string_view text) {
  if (text.size() <= kExcerptBytes) return std::string(text);
  std::string out;
  std::size_t start = 0, lines = 0;
  while (start < text.size() && lines < kExcerptLines) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    std::string_view line = text.substr(start, (last ? text.size() : end) - start);
    // CRLF line ends become LF here. A text short enough to be returned whole above keeps its line
    // ends.
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The extra byte is the newline added below. Stopping at whole lines also avoids cutting a
    // UTF-8 character in half. If the very first line does not fit, the excerpt is empty.
    if (out.size() + line.size() + 1 > kExcerptBytes) break;
    out.append(line).push_back('\n');
    ++lines;
    start = last ? text.size() : end + 1;
  }
  // Removes the last newline along with any blank lines at the end.
  out.resize(text::trim_end(out).size());
  return out;
}

ContextScoutHit build_context_scout_hit(ContextScoutCandidate candidate, bool with_excerpt) {
  ContextScoutHit hit;
  hit.path = text::utf8_lossy(candidate.path.native());
  hit.relativePath = std::move(candidate.relative_path);
  // Rounded to one decimal for the answer only; the scan has already sorted by the exact score.
  hit.score = std::round(candidate.score * 10.0) / 10.0;
  for (std::size_t i = 0; i < candidate.reasons.size(); ++i) {
    if (i) hit.reason += "; ";
    hit.reason += candidate.reasons[i];
  }
  if (with_excerpt) hit.excerpt = context_scout_excerpt(candidate.text);
  hit.lineCount = candidate.line_count;
  hit.language = std::move(candidate.language);
  hit.codeMap = std::move(candidate.code_map);
  hit.codeMapText = std::move(candidate.code_map_text);
  return hit;
}

Result<ContextScoutScanResult> context_scout_scan(const ContextScoutScanInput& input) {
  VF_TRY(const fs::path workspace, resolve_scout_workspace(input.workspacePath));
  const auto terms = extract_scout_terms(input.task);
  // A task such as "do it" has no word of three characters and ends here, before the disk is
  // walked.
  if (terms.empty()) return std::unexpected(std::string("Tell Scout what to look for first."));
  const auto enabled = enabled_scout_languages(input.enabledLanguages);
  const bool seed_only = input.seedOnly.value_or(false);

  ContextScoutScanResult result;
  result.workspacePath = text::utf8_lossy(workspace.native());
  result.enabledLanguages = enabled;
  std::vector<ContextScoutCandidate> candidates;

  auto visit_file = [&](const fs::path& path) -> bool {  // false: stop the walk
    if (!is_source_file_extension(path)) return true;
    auto language = detect_language(path);
    if (!language_allowed(language, enabled)) return true;
    // Counted after the filters, so files of other kinds do not use up the limit, while files that
    // later prove unreadable do. The file that exceeds the limit ends the walk unread.
    if (++result.filesChecked > kMaxFiles) return false;
    std::string relative = normalize_relative_path(workspace, path);
    // Recorded before reading and scoring, so the project map also shows files that match nothing.
    if (result.projectMap.size() < kMaxProjectMap) result.projectMap.push_back(relative);
    auto text = read_source_text(path);
    if (!text) return true;
    std::vector<CodeMapSymbol> map;
    std::string outline;
    // A seed-only scan skips parsing. The outline stays empty, and scores then rest on path and
    // text alone.
    if (!seed_only && language) {
      map = build_code_map(path.native(), *language, *text);
      outline = render_code_map_text(map);
    }
    auto scored = score_scout_file(path, std::move(relative), std::move(*text), terms, std::move(language),
                                   std::move(map), std::move(outline));
    if (scored) candidates.push_back(std::move(*scored));
    return true;
  };

  // The iterator yields only what lies below the workspace, so the workspace's own name is checked
  // here. A workspace folder called "dist" gives an empty result.
  if (!pruned_name(workspace)) {
    std::error_code ec;
    fs::recursive_directory_iterator it(workspace, fs::directory_options::skip_permission_denied, ec);
    const fs::recursive_directory_iterator end;
    while (!ec && it != end) {
      const fs::directory_entry entry = *it;
      const std::size_t depth = static_cast<std::size_t>(it.depth()) + 1;
      std::error_code type_ec;
      // The status of the link itself is read, not of its target. Symbolic links are therefore
      // neither folder nor regular file here and are passed over, which keeps the walk inside the
      // workspace and free of cycles.
      const auto status = entry.symlink_status(type_ec);
      bool keep_going = true;
      if (!type_ec) {
        if (fs::is_directory(status)) {
          if (pruned_name(entry.path())) {
            // This must be set before the increment at the end of the loop, which is where the
            // iterator would enter the folder.
            it.disable_recursion_pending();
          } else {
            if (result.projectMap.size() < kMaxProjectMap)
              result.projectMap.push_back(normalize_relative_path(workspace, entry.path()) + "/");
            if (depth >= kMaxDepth) {
              it.disable_recursion_pending();
            } else {
              // A folder that cannot be listed is dropped; the walk goes on with its siblings.
              std::error_code open_ec;
              // Listing is tried first because an error from the increment below would set ec and
              // end the whole walk.
              fs::directory_iterator probe(entry.path(), open_ec);
              if (open_ec) it.disable_recursion_pending();
            }
          }
        } else if (fs::is_regular_file(status)) {
          keep_going = visit_file(entry.path());
        }
      }
      if (!keep_going) break;
      // An error here ends the loop, but the candidates found so far are still ranked and
      // returned.
      it.increment(ec);
    }
  }

  // Equal scores are ordered by path, so the result does not depend on the order in which the file
  // system lists entries.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const ContextScoutCandidate& a, const ContextScoutCandidate& b) {
                     if (a.score != b.score) return a.score > b.score;
                     return a.relative_path < b.relative_path;
                   });
  // No value means 8; a request for 0 gives 1 and a request for 100 gives 16.
  const std::uint64_t keep = std::clamp<std::uint64_t>(input.maxResults.value_or(8), 1, 16);
  if (candidates.size() > keep) candidates.resize(keep);
  for (auto& c : candidates) result.hits.push_back(build_context_scout_hit(std::move(c), !seed_only));
  result.filesSelected = result.hits.size();
  // Counts only the hits that were kept, nested symbols included. A seed-only scan has no maps and
  // reports 0.
  for (const auto& hit : result.hits) result.symbolsFound += count_code_map_symbols(hit.codeMap);
  return result;
}

Result<std::vector<ContextScoutHit>> context_scout_collect_files(const ContextScoutCollectFilesInput& input) {
  VF_TRY(const fs::path workspace, resolve_scout_workspace(input.workspacePath));
  const auto enabled = enabled_scout_languages(input.enabledLanguages);
  std::vector<ContextScoutHit> out;
  std::set<std::string> taken;
  // The limit applies to the list as given, so blank, repeated or rejected entries use it up too.
  const std::size_t n = std::min(input.paths.size(), kMaxCollectPaths);
  for (std::size_t i = 0; i < n; ++i) {
    const auto trimmed = text::trim(input.paths[i]);
    if (trimmed.empty()) continue;
    fs::path wanted(std::string{trimmed});
    // Relative names are taken from the workspace, not from the current directory of the process.
    if (!wanted.is_absolute()) wanted = workspace / wanted;
    std::error_code ec;
    // Links and ".." are resolved before the inside() test, so a name that leads out of the
    // workspace is judged by where it really ends.
    const fs::path canonical = fs::canonical(wanted, ec);
    if (ec || !inside(workspace, canonical) || !fs::is_regular_file(canonical, ec) ||
        !is_source_file_extension(canonical))
      continue;
    std::string relative = normalize_relative_path(workspace, canonical);
    // Keyed on the resolved path, so "src/a.ts" and "./src/a.ts" give one hit.
    if (!taken.insert(relative).second) continue;
    auto language = detect_language(canonical);
    if (!language_allowed(language, enabled)) continue;
    auto text = read_source_text(canonical);
    if (!text) continue;
    ContextScoutHit hit;
    // A source file without a language still becomes a hit, with an empty code map.
    if (language) hit.codeMap = build_code_map(canonical.native(), *language, *text);
    hit.codeMapText = render_code_map_text(hit.codeMap);
    hit.path = text::utf8_lossy(canonical.native());
    hit.relativePath = std::move(relative);
    // Named files are not ranked: the score is fixed and the hits keep the order of the request.
    hit.score = 0;
    hit.reason = "selected by the model scout";
    hit.excerpt = context_scout_excerpt(*text);
    hit.lineCount = count_lines(*text);
    hit.language = std::move(language);
    out.push_back(std::move(hit));
  }
  return out;
}

}  // namespace vf::context_scout
