/*
 * Searches file contents by regular expression and file names by glob inside a workspace.
 * grep_tool and glob_tool first resolve the path under the policy, then try ripgrep, and when that
 * gives no usable result they do the search in process through async::run_blocking. Both routes
 * drop paths the policy blocks and stop collecting at a fixed limit. The reason for leaving
 * ripgrep is carried along and shown to the user when the fallback succeeds but finds nothing.
 */
#include "workspace/internal/search_tools.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <unordered_set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/fs.hpp"
#include "core/fs_beneath.hpp"
#include "core/text.hpp"
#include "workspace/internal/glob.hpp"
#include "workspace/internal/ripgrep.hpp"
#include "workspace/path_resolution.hpp"

namespace vf::workspace {

using text::is_valid_utf8;
using text::trim;
using text::trim_end;
using text::utf8_lossy;
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string lossy(const stdfs::path& p) { return utf8_lossy(p.string()); }

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Streams one file line by line; matches of a file that turns out not to be UTF-8 are dropped.
void grep_file(const stdfs::path& file, const std::string& shown, const RE2& re, std::vector<std::string>& out) {
  // O_NOFOLLOW refuses a final component that is a symbolic link, even if it became one after the
  // caller looked, and O_NONBLOCK keeps the open from hanging on a FIFO. A file that cannot be
  // opened adds nothing and reports no error.
  fs::Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return;
  // The size to go back to if this file is rejected; the entries before it come from files already
  // searched.
  const auto kept = out.size();
  std::string pending;
  std::size_t number = 0;
  bool valid = true;
  // Handles one line without its newline. Validity is checked even once the match limit is
  // reached, since a bad line further on must still discard what this file added.
  auto take = [&](std::string_view line) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_valid_utf8(line)) {
      valid = false;
      return;
    }
    if (out.size() < kGrepMatchLimit && RE2::PartialMatch(line, re))
      out.push_back(fmt::format("{}:{}:{}", shown, number, line));
  };
  char buffer[65536];
  for (;;) {
    auto n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      valid = false;
      break;
    }
    if (n == 0) break;
    // An unfinished line waits here for the next read, so a UTF-8 character cut by the buffer edge
    // is judged whole. After reading ab, a newline and cd, the line ab is taken and cd stays.
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      take(std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
      if (!valid) break;
    }
    pending.erase(0, start);
    // A file is whole or not at all: stop reading only once it is known to be unusable.
    if (!valid) break;
  }
  // The last line may lack a newline. It can still clear valid, so the rollback has to come after
  // it.
  if (valid && !pending.empty()) take(pending);
  if (!valid) out.resize(kept);
}

std::vector<std::string> grep_ripgrep_args(const GrepArgs& args, const std::string& target) {
  // split_match_line depends on these flags: each match must be one plain path:number:text line.
  // Without --with-filename ripgrep leaves out the path when it is given a single file, and colour
  // codes would end up inside the path.
  std::vector<std::string> out = {
      "--line-number", "--with-filename", "--color", "never", "--no-heading", "-g", "!**/node_modules/**", "-g",
      "!**/target/**"};
  if (args.case_insensitive) out.emplace_back("-i");
  if (args.include_glob && !trim(*args.include_glob).empty()) {
    out.emplace_back("-g");
    out.push_back(*args.include_glob);
  }
  // Ends the options, so a pattern such as -v is searched for and not read as a flag.
  out.emplace_back("--");
  out.push_back(args.pattern);
  out.push_back(target);
  return out;
}

// --files lists names without searching contents, and -uu includes hidden files and those named in
// ignore files.
std::vector<std::string> glob_ripgrep_args(const std::string& pattern) { return {"--files", "-uu", "-g", pattern}; }

}  // namespace

// Gives the directory to run ripgrep in and the target to pass it, so that reported paths are
// relative to that directory. /w/src yields /w/src and "."; the file /w/a.txt yields /w and a.txt.
// A missing path, or one that is neither a directory nor a regular file, gives nullopt, which
// sends grep_tool to the fallback.
std::optional<std::pair<std::string, std::string>> ripgrep_search_scope(const std::string& resolved) {
  std::error_code ec;
  const stdfs::path p(resolved);
  auto st = stdfs::status(p, ec);
  if (ec) return std::nullopt;
  if (stdfs::is_directory(st)) return std::pair{resolved, std::string(".")};
  if (stdfs::is_regular_file(st)) {
    auto parent = p.parent_path();
    return std::pair{parent.empty() ? std::string(".") : lossy(parent), lossy(p.filename())};
  }
  return std::nullopt;
}

// Splits at the first two colons only, so later ones stay in the text: a.cpp:12:x::y gives a.cpp,
// 12 and x::y. A line with fewer than two colons gives nullopt.
std::optional<MatchLine> split_match_line(std::string_view line) {
  auto a = line.find(':');
  if (a == std::string_view::npos) return std::nullopt;
  auto b = line.find(':', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  return MatchLine{std::string(line.substr(0, a)), std::string(line.substr(a + 1, b - a - 1)),
                   std::string(line.substr(b + 1))};
}

AgentToolResult grep_in_process(const GrepArgs& args, const std::string& resolved,
                                const policies::MountAllowlist& policy, const std::string& reason) {
  RE2::Options options;
  options.set_log_errors(false);
  // Case folding is switched on inside the pattern: foo becomes (?i)foo.
  RE2 re(args.case_insensitive ? "(?i)" + args.pattern : args.pattern, options);
  if (!re.ok()) return tool_failure("Invalid regex pattern: " + re.error());

  std::optional<GlobPattern> include;
  if (args.include_glob && !trim(*args.include_glob).empty()) {
    if (auto compiled = compile_glob(*args.include_glob)) include = std::move(*compiled);
  }

  std::vector<std::string> matches;
  auto visit = [&](const stdfs::path& file, const std::string& shown) {
    // Blocked files are turned away before they are opened.
    if (policies::is_path_blocked(lossy(file), policy)) return;
    auto name = file.filename();
    if (include && !name.empty() && !glob_matches_components(*include, {name.string()})) return;
    grep_file(file, shown, re, matches);
  };

  const stdfs::path root(resolved);
  std::error_code ec;
  if (stdfs::is_regular_file(stdfs::symlink_status(root, ec))) {
    // A single file is shown by its bare name, the same name ripgrep gets as its target.
    visit(root, lossy(root.filename()));
  } else {
    stdfs::recursive_directory_iterator it(root, stdfs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != stdfs::recursive_directory_iterator() && matches.size() < kGrepMatchLimit; it.increment(ec)) {
      std::error_code kind_ec;
      // is_regular_file follows links, so a link to a file passes it; the second test is what
      // leaves links out.
      if (!it->is_regular_file(kind_ec) || it->is_symlink(kind_ec)) continue;
      visit(it->path(), lossy(it->path().lexically_relative(root)));
    }
  }
  if (matches.empty())
    return tool_success(fmt::format("No matches found in {}", resolved) + ripgrep_fallback_note(reason));
  return tool_success(join_lines(matches));
}

async::Task<AgentToolResult> grep_tool(GrepArgs args, policies::MountAllowlist policy, SearchLimits limits) {
  auto resolved = resolve_workspace_tool_path(args.path, args.workspace_root, policy, true, ExpectedPathKind::Any);
  if (!resolved) co_return tool_failure(resolved.error());
  std::string reason;
  if (auto scope = ripgrep_search_scope(*resolved)) {
    const std::string dir = scope->first;
    auto rg_args = grep_ripgrep_args(args, scope->second);
    auto outcome = co_await run_ripgrep(std::move(rg_args), dir, limits.ripgrep_timeout);
    if (auto* done = std::get_if<RipgrepFinished>(&outcome)) {
      // Exit code 1 is how ripgrep says that nothing matched, so it counts as a result. Other
      // codes lead to the fallback.
      if (done->exit_code == 0 || done->exit_code == 1) {
        std::vector<std::string> matches;
        auto lines = ripgrep_output_lines(done->stdout_bytes);
        for (auto& line : lines) {
          // The limit counts kept lines, so blocked ones take no share of it.
          if (matches.size() >= kGrepMatchLimit) break;
          auto parts = split_match_line(line);
          if (!parts || joined_path_is_blocked(dir, parts->path, policy)) continue;
          matches.push_back(std::move(line));
        }
        if (matches.empty()) co_return tool_success(fmt::format("No matches found in {}", *resolved));
        co_return tool_success(join_lines(matches));
      }
      reason = describe_ripgrep_failure("grep", dir, *done);
    } else {
      reason = std::get<RipgrepFailed>(outcome).message;
    }
  } else {
    reason = fmt::format("Could not resolve ripgrep search scope for {}", *resolved);
  }
  // The frame outlives the blocking job: it is awaited right here.
  co_return co_await async::run_blocking([&] { return grep_in_process(args, *resolved, policy, reason); });
}

// Expands the pattern component by component from folder and returns paths relative to it. On a
// timeout the result holds both an error and the paths found so far, so callers must look at error
// first.
GlobExpansion glob_in_process(const std::string& pattern, const std::string& folder,
                              const policies::MountAllowlist& policy, std::chrono::milliseconds timeout) {
  GlobExpansion result;
  auto compiled = compile_glob(pattern);
  if (!compiled) {
    result.error = "Invalid glob pattern: " + compiled.error();
    return result;
  }
  const auto& comps = compiled->components;
  const stdfs::path base(folder);
  const auto deadline = Clock::now() + timeout;
  bool timed_out = false;
  std::unordered_set<std::string> seen;

  auto emit = [&](const stdfs::path& match) {
    if (result.paths.size() >= kGlobPathLimit) return;
    if (policies::is_path_blocked(lossy(match), policy)) return;
    // A .. in the pattern may climb above base, so the final path is what counts: with base /w/p,
    // a match at /w/q becomes ../q and is dropped, as is base itself.
    auto rel = match.lexically_normal().lexically_relative(base);
    if (rel.empty() || rel == "." || *rel.begin() == "..") return;
    auto text = lossy(rel);
    if (seen.insert(text).second) result.paths.push_back(std::move(text));
  };
  // Directory order is unspecified; sorting by native name makes the output, and the choice of
  // paths that fit under the limit, repeatable. An unreadable directory gives an empty list.
  auto sorted_entries = [](const stdfs::path& dir) {
    std::vector<stdfs::path> names;
    std::error_code ec;
    for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename());
    std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.native() < b.native(); });
    return names;
  };
  auto is_dir = [](const stdfs::path& p) {
    std::error_code ec;
    return stdfs::is_directory(p, ec);
  };

  // Matches the components from idx on against what lies under dir. Once the limit or the deadline
  // is hit, each pending call returns at once and the recursion unwinds.
  std::function<void(const stdfs::path&, std::size_t)> expand = [&](const stdfs::path& dir, std::size_t idx) {
    if (result.paths.size() >= kGlobPathLimit || timed_out) return;
    if (Clock::now() > deadline) {
      timed_out = true;
      return;
    }
    if (idx == comps.size()) {
      emit(dir);
      return;
    }
    const auto& comp = comps[idx];
    if (comp.recursive) {
      std::function<void(const stdfs::path&)> walk = [&](const stdfs::path& d) {
        expand(d, idx + 1);
        for (const auto& name : sorted_entries(d)) {
          if (result.paths.size() >= kGlobPathLimit || timed_out) return;
          std::error_code ec;
          auto child = d / name;
          // symlink_status does not follow links, so a link back to a parent directory cannot make
          // the walk endless.
          if (stdfs::is_directory(stdfs::symlink_status(child, ec))) walk(child);
        }
      };
      walk(dir);
      return;
    }
    if (comp.is_literal) {
      // A literal name is looked up directly, without listing the directory. The .. case drops the
      // last component, so a/../b continues from base and finds b.
      auto child = comp.literal == "." ? dir : comp.literal == ".." ? dir.parent_path() : dir / comp.literal;
      std::error_code ec;
      // The link itself is tested, so a dangling symbolic link still counts as existing.
      if (!stdfs::exists(stdfs::symlink_status(child, ec))) return;
      if (idx + 1 == comps.size()) emit(child);
      else if (is_dir(child)) expand(child, idx + 1);
      return;
    }
    for (const auto& name : sorted_entries(dir)) {
      if (result.paths.size() >= kGlobPathLimit || timed_out) return;
      if (!glob_component_matches(comp, name.string())) continue;
      auto child = dir / name;
      if (idx + 1 == comps.size()) emit(child);
      else if (is_dir(child)) expand(child, idx + 1);
    }
  };
  if (!comps.empty()) expand(base, 0);
  if (timed_out) result.error = fmt::format("Glob timed out after {}ms", timeout.count());
  return result;
}

async::Task<AgentToolResult> glob_tool(std::string pattern, std::optional<std::string> cwd, std::string workspace_root,
                                       policies::MountAllowlist policy, SearchLimits limits) {
  auto folder = resolve_workspace_tool_path(cwd.value_or("."), workspace_root, policy, true,
                                            ExpectedPathKind::Directory);
  if (!folder) co_return tool_failure(folder.error());
  auto rg_args = glob_ripgrep_args(pattern);
  auto outcome = co_await run_ripgrep(std::move(rg_args), *folder, limits.ripgrep_timeout);
  std::string reason;
  if (auto* done = std::get_if<RipgrepFinished>(&outcome)) {
    // As in grep_tool, code 1 means no match and not a failure.
    if (done->exit_code == 0 || done->exit_code == 1) {
      std::vector<std::string> paths;
      const auto lines = ripgrep_output_lines(done->stdout_bytes);
      for (const auto& raw : lines) {
        if (paths.size() >= kGlobPathLimit) break;
        auto line = std::string(trim(raw));
        // The policy check needs the folder in front, because ripgrep prints paths relative to the
        // directory it runs in.
        if (line.empty() || joined_path_is_blocked(*folder, line, policy)) continue;
        paths.push_back(std::move(line));
      }
      if (paths.empty()) co_return tool_success(fmt::format("No files matched pattern '{}' from {}", pattern, *folder));
      co_return tool_success(join_lines(paths));
    }
    reason = describe_ripgrep_failure("glob", *folder, *done);
  } else {
    reason = std::get<RipgrepFailed>(outcome).message;
  }
  // The search folder is taken as it is; only the caller's pattern is read as a glob.
  GlobExpansion expansion;
  // An exception from the in-process search ends as a tool failure and does not leave the
  // coroutine.
  try {
    expansion = co_await async::run_blocking(
        [&] { return glob_in_process(pattern, *folder, policy, limits.glob_timeout); });
  } catch (const std::exception& e) {
    co_return tool_failure(fmt::format("Glob search failed: {}", e.what()));
  }
  // Checked before the paths, so a search that timed out never passes a partial list off as
  // complete.
  if (expansion.error) co_return tool_failure(*expansion.error);
  if (expansion.paths.empty())
    co_return tool_success(fmt::format("No files matched pattern '{}' from {}", pattern, *folder) +
                           ripgrep_fallback_note(reason));
  co_return tool_success(join_lines(expansion.paths));
}

}  // namespace vf::workspace
