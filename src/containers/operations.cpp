/*
 * Runs the container tool once or twice per operation and turns its exit status and output into a
 * result. Nearly everything goes through run_tool, whose error means that the tool could not be
 * run, while a tool that ran and failed still yields an Output whose status the caller must check.
 * Some callers then read stderr to tell a missing container from a real failure. File writes first
 * translate the host path with container_path_for, then create the parent directory, then pipe the
 * content into a shell script inside the container.
 */
#include "containers/operations.hpp"

#include <fmt/format.h>

#include "containers/detection.hpp"
#include "core/ids.hpp"
#include "core/process/host_command.hpp"
#include "core/text.hpp"

namespace vf::containers {
namespace {

async::Task<Result<process::Output>> run_tool(std::string bin, std::vector<std::string> args,
                                              std::optional<std::string> stdin_data = std::nullopt) {
  auto cmd = process::host_command(std::move(bin));
  // Arguments are appended after whatever the builder has already placed in the command, and each
  // stays a separate element, so spaces in a path or name need no quoting.
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  auto task = process::output(std::move(cmd), {.stdin_data = std::move(stdin_data)});
  co_return co_await std::move(task);
}

std::string trimmed_lossy(const std::string& bytes) { return std::string(text::trim(text::utf8_lossy(bytes))); }

// Run as `sh -c SCRIPT sh PATH SUFFIX` with the content on standard input. A link is followed to
// its target; the content goes to a temporary file beside the target, which takes the old file's
// owner (where the container lets it) and then its mode (chown clears set-id bits, so it comes
// first), and is moved over the target. Every failure removes the temporary file and leaves the
// old one alone.
constexpr std::string_view kWriteThroughScript = R"(p=$1
case $p in -*) p=./$p ;; esac
if [ -L "$p" ]; then
  r=$(readlink -f -- "$p") && [ -n "$r" ] || { echo "$1: cannot resolve the symbolic link" >&2; exit 1; }
  p=$r
fi
if [ -d "$p" ]; then echo "$1: Is a directory" >&2; exit 1; fi
t=$p.tmp-$2
give_up() { rm -f -- "$t"; exit 1; }
cat > "$t" || give_up
if [ -e "$p" ]; then
  o=$(stat -c %u:%g -- "$p") || give_up
  chown "$o" "$t" 2>/dev/null
  m=$(stat -c %a -- "$p") && chmod "$m" "$t" || give_up
fi
mv -f -- "$t" "$p" || give_up
)";

bool contains(const std::string& hay, std::string_view needle) { return hay.find(needle) != std::string::npos; }

// Host path components: "/" and "\" both separate; empty components are dropped.
std::vector<std::string_view> components(std::string_view path) {
  // The pieces are views into the caller's text, which must outlive them.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The loop runs one step past the last character so that the final component is flushed too; the
  // size check comes first and keeps path[i] from being read there.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i > start) out.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The container path when `requested` equals or lies inside `host`.
std::optional<std::string> map_under(const std::vector<std::string_view>& requested, std::string_view host,
                                     std::string_view container) {
  const auto base = components(host);
  // An empty host path would otherwise match every request, because there would be no component to
  // differ.
  if (base.empty() || base.size() > requested.size()) return std::nullopt;
  // Whole components are compared, with case, so /data/ws does not match /data/ws2/a. With host
  // /data/ws and container /workspace, /data/ws/src/a.c becomes /workspace/src/a.c, and the host
  // folder itself becomes /workspace.
  for (std::size_t i = 0; i < base.size(); ++i)
    if (base[i] != requested[i]) return std::nullopt;
  std::string out(container);
  for (std::size_t i = base.size(); i < requested.size(); ++i) {
    out += '/';
    out += requested[i];
  }
  return out;
}

}  // namespace

std::string command_failure_detail(const process::Output& output) {
  auto err = trimmed_lossy(output.stderr_text);
  return err.empty() ? trimmed_lossy(output.stdout_text) : err;
}

async::Task<Status> pull_image(std::string runtime_bin, std::string image) {
  std::vector<std::string> args1{"pull", image};
  auto task1 = run_tool(std::move(runtime_bin), std::move(args1));
  auto out = co_await std::move(task1);
  if (!out) co_return failf("Failed to pull {}: {}", image, out.error());
  if (!out->status.success()) co_return failf("Failed to pull {}: {}", image, command_failure_detail(*out));
  co_return Status{};
}

async::Task<Result<bool>> image_exists(std::string runtime_bin, std::string image) {
  std::vector<std::string> args2{"image", "inspect", image};
  auto task2 = run_tool(std::move(runtime_bin), std::move(args2));
  auto out = co_await std::move(task2);
  if (!out) co_return failf("Failed to inspect image '{}': {}", image, out.error());
  // Any non-zero exit of the inspect reads as false; only a tool that could not be run is an
  // error.
  co_return out->status.success();
}

async::Task<Result<bool>> container_exists(std::string runtime_bin, std::string name) {
  std::vector<std::string> args3{"container", "inspect", name};
  auto task3 = run_tool(std::move(runtime_bin), std::move(args3));
  auto out = co_await std::move(task3);
  if (!out) co_return failf("Failed to inspect container '{}': {}", name, out.error());
  co_return out->status.success();
}

async::Task<Result<bool>> is_container_running(std::string runtime_bin, std::string name) {
  std::vector<std::string> args4{"container", "inspect", "--format", "{{.State.Running}}", name};
  auto task4 = run_tool(std::move(runtime_bin), std::move(args4));
  auto out = co_await std::move(task4);
  if (!out) co_return failf("Failed to inspect container '{}': {}", name, out.error());
  // The tool prints the flag with a line end, hence the trim before the comparison.
  if (out->status.success()) co_return text::iequals_ascii(trimmed_lossy(out->stdout_text), "true");
  const auto lower = text::ascii_lower(text::utf8_lossy(out->stderr_text));
  // Only these texts mean a missing container. Any other failure stays an error, so that an
  // unreachable engine is not mistaken for a stopped container.
  if (contains(lower, "no such container") || contains(lower, "not found")) co_return false;
  co_return failf("Failed to inspect container '{}': {}", name, trimmed_lossy(out->stderr_text));
}

async::Task<Status> remove_container_by_name(std::string runtime_bin, std::string name) {
  std::vector<std::string> args{"rm", "-f"};
  // Podman waits out a stop timeout before it kills; Docker's forced removal kills at once.
  if (is_podman_binary(runtime_bin)) args.insert(args.end(), {"--time", "0"});
  args.push_back(name);
  auto task5 = run_tool(std::move(runtime_bin), std::move(args));
  auto out = co_await std::move(task5);
  if (!out) co_return failf("Failed to clean up container name '{}': {}", name, out.error());
  if (out->status.success()) co_return Status{};
  const auto err = text::utf8_lossy(out->stderr_text);
  // The container being gone already is the wanted end state, so the call can be repeated without
  // an error.
  if (contains(err, "No such container") || contains(err, "no such container")) co_return Status{};
  co_return failf("Failed to clean up container name '{}': {}", name, trimmed_lossy(out->stderr_text));
}

async::Task<Status> stop_container_by_name(std::string runtime_bin, std::string name) {
  std::vector<std::string> args5{"stop", "-t", "0", name};
  auto task6 = run_tool(std::move(runtime_bin), std::move(args5));
  auto out = co_await std::move(task6);
  if (!out) co_return failf("Failed to stop container: {}", out.error());
  if (out->status.success()) co_return Status{};
  const auto lower = text::ascii_lower(text::utf8_lossy(out->stderr_text));
  // The text is lower-cased first, so one spelling of each phrase covers the differences in
  // capitals between tools.
  if (contains(lower, "no such container") || contains(lower, "not running")) co_return Status{};
  co_return failf("Failed to stop container: {}", trimmed_lossy(out->stderr_text));
}

std::string bot_container_name(std::string_view bot_id) {
  std::string part;
  for (char c : bot_id) {
    // The limit counts kept characters, not characters read: 3f2504e0-4f89-41d3 gives the part
    // 3f2504e0-4f8, while ab:12/cd gives ab12cd.
    if (part.size() == 12) break;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-';
    if (keep) part.push_back(c);
  }
  return "veldra-orlix-" + (part.empty() ? std::string("bot") : part);
}

std::string normalize_host_path(std::string_view path) {
  std::string_view p = text::trim(path);
  constexpr std::string_view kProvider = "Microsoft.PowerShell.Core\\FileSystem::";
  // The provider prefix stands in front of any extended-length prefix, so it has to go first for
  // the checks below to match.
  if (p.starts_with(kProvider)) p.remove_prefix(kProvider.size());
  // This test must precede the shorter one, which matches the same start: \\?\UNC\srv\share has to
  // become \\srv\share, and removing only four characters would leave UNC\srv\share.
  if (p.starts_with("\\\\?\\UNC\\")) return "\\\\" + std::string(p.substr(8));
  if (p.starts_with("\\\\?\\")) p.remove_prefix(4);
  return std::string(p);
}

std::string container_path_for(std::string_view requested, std::string_view workspace_host,
                               const std::vector<ContainerMount>& mounts) {
  // Kept in a local because the components in wanted point into it through both searches below.
  const std::string normalized = normalize_host_path(requested);
  const auto wanted = components(normalized);
  // The workspace is tried before the mounts, and the mounts in list order, so the first match
  // wins when host folders overlap or nest.
  if (auto in_ws = map_under(wanted, normalize_host_path(workspace_host), kWorkspaceContainerPath)) return *in_ws;
  for (const auto& m : mounts)
    if (auto in_mount = map_under(wanted, normalize_host_path(m.host_path), m.container_path)) return *in_mount;
  // The original text is returned, not the normalized one, so a path that is already a container
  // path, such as /tmp/a.txt, passes through untouched.
  return std::string(requested);
}

async::Task<Result<WriteOutcome>> write_file_in_container(BotContainer target, std::string requested,
                                                          std::string content) {
  const std::string path = container_path_for(requested, target.workspace_host, target.mounts);
  const auto slash = path.rfind('/');
  // A bare file name has no parent to make, and for /a.txt the slash is at 0 and the parent is the
  // root. For /workspace/src/a.c the directory made is /workspace/src.
  if (slash != std::string::npos && slash > 0) {
    std::vector<std::string> args6{"exec", target.container_name, "mkdir", "-p", "--", path.substr(0, slash)};
    auto task7 = run_tool(target.runtime_bin, std::move(args6));
    auto made = co_await std::move(task7);
    // Only a mkdir that ran and failed ends the call here. If the tool could not be run at all,
    // the write below is still attempted and reports its own result.
    if (made && !made->status.success())
      co_return WriteOutcome{false, "Failed to create parent directory: " + trimmed_lossy(made->stderr_text)};
  }
  // One shell run inside the container writes the content beside the file and moves it over it,
  // so a failed write leaves the old file as it was. A link is written through to its target,
  // and the old file's mode (and owner, where the container lets it) carry over to the new one.
  std::optional<std::string> content_copy = content;
  // The -i option keeps standard input connected so that cat receives the content. After the
  // script, "sh" fills $0, the path $1 and the fresh id $2; the id gives each write its own
  // temporary name, so two writes to one file do not share it.
  std::vector<std::string> args7{"exec", "-i", target.container_name, "sh", "-c", std::string(kWriteThroughScript),
                                 "sh",   path, ids::uuid_v4_simple()};
  auto task8 = run_tool(target.runtime_bin, std::move(args7), std::move(content_copy));
  auto written = co_await std::move(task8);
  if (!written) co_return failf("Failed to write file in container: {}", written.error());
  if (!written->status.success()) co_return WriteOutcome{false, "Write failed: " + trimmed_lossy(written->stderr_text)};
  co_return WriteOutcome{true, fmt::format("Successfully wrote {} bytes to {}", content.size(), path)};
}

std::vector<std::string> container_grep_args(std::string_view container_name, std::string_view path,
                                             std::string_view pattern, const std::optional<std::string>& include,
                                             bool case_insensitive) {
  std::vector<std::string> args{"exec", std::string(container_name), "grep", "-rn"};
  if (case_insensitive) args.emplace_back("-i");
  // The filter is joined to its option as one element and must come before the "--" added below,
  // after which grep would take it for an operand.
  if (include && !text::blank(*include)) args.push_back("--include=" + std::string(text::trim(*include)));
  // The "--" ends the options, so a pattern such as -v is searched for and not obeyed. No shell is
  // involved, so grep receives the pattern's quotes and dollar signs as they are.
  args.insert(args.end(), {"--", std::string(pattern), std::string(path)});
  return args;
}

}  // namespace vf::containers
