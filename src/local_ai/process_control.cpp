/*
 * Finds processes by comparing their /proc exe links with a given executable, and kills them
 * together with their descendants. The process listing decides what is running; a recorded pid is
 * only checked against it, and its file is deleted when the two disagree. Stopping takes one
 * listing, kills the tree of each match in turn and deletes the pid file at the end, so a failed
 * kill returns before that last step.
 */
#include "local_ai/process_control.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <system_error>

#include <fmt/core.h>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace vf::local_ai {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kDeletedSuffix = " (deleted)";

// Every numeric entry of /proc.
Result<std::vector<std::uint32_t>> list_pids() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return std::unexpected("Failed to list managed processes: " + fs::os_error_text(errno));
  std::vector<std::uint32_t> pids;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it
  // starts at zero.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Names such as "self" or "meminfo" fail the parse. Zero is dropped because kill with pid 0
    // signals the caller's whole process group.
    if (auto pid = parse_pid_text(entry->d_name); pid && *pid != 0) pids.push_back(*pid);
  }
  // Saved before closedir, which may overwrite it.
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return std::unexpected("Failed to list managed processes: " + fs::os_error_text(err));
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::optional<std::string> exe_of(std::uint32_t pid) {
  std::error_code ec;
  auto target = stdfs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec) return std::nullopt;
  return target.string();
}

// The parent pid from /proc/<pid>/stat ("pid (comm) state ppid ..."; comm may hold anything).
std::optional<std::uint32_t> parent_of(std::uint32_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The last parenthesis is the one that closes comm, since comm may contain others. For "42 (a)
  // b) S 7 1" it sits at index 8; dropping 10 characters leaves "S 7 1", and dropping the state
  // leaves "7 1", where from_chars reads 7 and stops at the space.
  const auto close = line.rfind(')');
  // Guarantees that the prefix removed below lies within the line; remove_prefix does not check
  // its bounds.
  if (close == std::string::npos || close + 4 > line.size()) return std::nullopt;
  std::string_view rest(line);
  rest.remove_prefix(close + 2);  // ") "
  const auto space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(space + 1);  // state
  std::uint32_t ppid = 0;
  const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ppid);
  if (ec != std::errc{}) return std::nullopt;
  return ppid;
}

// The kernel reports the resolved path in the exe link, so an executable reached through a
// symlinked folder would not match as spelled. Both spellings are therefore returned.
// weakly_canonical also works when the file itself no longer exists.
std::vector<std::string> executable_names(const stdfs::path& executable) {
  std::vector<std::string> names{executable.string()};
  std::error_code ec;
  const auto canonical = stdfs::weakly_canonical(executable, ec);
  if (!ec && canonical != executable) names.push_back(canonical.string());
  return names;
}

bool contains(const std::vector<std::uint32_t>& list, std::uint32_t pid) {
  return std::find(list.begin(), list.end(), pid) != list.end();
}

}  // namespace

std::optional<std::uint32_t> parse_pid_text(std::string_view text) {
  // from_chars does not accept a plus sign, so one is removed first. "+12" gives 12, while "++12"
  // fails the digit test.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow: 4294967296 is one above the largest value and gives nullopt.
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> read_pid_file(const stdfs::path& file) {
  auto content = fs::read_file(file);
  if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
  return parse_pid_text(text::trim(*content));
}

void write_local_ai_pid_file(LocalAIProviderType kind, std::optional<std::uint32_t> pid) {
  if (!pid) return;
  const auto file = paths::local_ai_pid_file_path(kind);
  (void)fs::create_dirs(file.parent_path());           // a failed pid file is recovered by the process query
  (void)fs::atomic_write(file, std::to_string(*pid));  // the pid file is a hint for the next start's clean-up
}

void remove_local_ai_pid_file(LocalAIProviderType kind) {
  std::error_code ec;
  stdfs::remove(paths::local_ai_pid_file_path(kind), ec);
}

Result<std::vector<std::uint32_t>> find_processes_by_path(const stdfs::path& executable) {
  VF_TRY(auto pids, list_pids());
  const auto names = executable_names(executable);
  std::vector<std::uint32_t> out;
  for (const auto pid : pids) {
    auto exe = exe_of(pid);
    if (!exe) continue;  // gone, a kernel thread, or not ours to inspect
    if (exe->ends_with(kDeletedSuffix)) exe->resize(exe->size() - kDeletedSuffix.size());
    if (std::find(names.begin(), names.end(), *exe) != names.end()) out.push_back(pid);
  }
  return out;
}

bool managed_runtime_process_running(LocalAIProviderType kind, const stdfs::path& executable) {
  auto processes = find_processes_by_path(executable);
  if (!processes) return false;
  const auto recorded = read_pid_file(paths::local_ai_pid_file_path(kind));
  if (recorded && contains(*processes, *recorded)) return true;
  // The recorded pid has ended or now belongs to another program. The answer then rests on whether
  // any process matches, so a server without a valid pid file is still recognised.
  if (recorded) remove_local_ai_pid_file(kind);
  return !processes->empty();
}

Status kill_process_tree(std::uint32_t pid) {
  // Freeze the root first so that it cannot start more children while the tree is collected.
  if (::kill(static_cast<pid_t>(pid), SIGSTOP) != 0 && errno != ESRCH) {
    return std::unexpected(fmt::format("Failed to stop managed process {}: {}", pid, fs::os_error_text(errno)));
  }
  std::vector<std::uint32_t> tree{pid};
  if (auto all = list_pids()) {
    std::multimap<std::uint32_t, std::uint32_t> children;
    for (const auto p : *all) {
      if (auto parent = parent_of(p)) children.emplace(*parent, p);
    }
    // The vector serves as result and work queue at once. With 11 a child of 10 and 12 a child of
    // 11, it grows from {10} to {10, 11} to {10, 11, 12}. The loop uses an index because push_back
    // may reallocate and invalidate iterators, and the contains test keeps a pid from being queued
    // twice.
    for (std::size_t i = 0; i < tree.size(); ++i) {
      const auto [begin, end] = children.equal_range(tree[i]);
      for (auto it = begin; it != end; ++it) {
        if (!contains(tree, it->second)) tree.push_back(it->second);
      }
    }
  }
  for (const auto p : tree) {
    // SIGKILL also ends a stopped process, so the frozen root needs no SIGCONT first.
    if (::kill(static_cast<pid_t>(p), SIGKILL) != 0 && errno != ESRCH) {
      const int err = errno;
      (void)::kill(static_cast<pid_t>(pid), SIGCONT);  // best effort: do not leave the root frozen
      return std::unexpected(fmt::format("Failed to stop managed process {}: {}", pid, fs::os_error_text(err)));
    }
  }
  return {};
}

Status stop_managed_runtime_processes(LocalAIProviderType kind, const stdfs::path& executable) {
  VF_TRY(auto processes, find_processes_by_path(executable));
  const auto recorded = read_pid_file(paths::local_ai_pid_file_path(kind));
  if (recorded && !contains(processes, *recorded)) remove_local_ai_pid_file(kind);
  // A later match may already have died as a descendant of an earlier one; kill_process_tree
  // accepts that, as it ignores ESRCH.
  for (const auto pid : processes) VF_TRY_VOID(kill_process_tree(pid));
  remove_local_ai_pid_file(kind);
  return {};
}

}  // namespace vf::local_ai
