// Agent tools that work inside a bot's sandbox container through the runtime's "exec": a one-shot
// shell run, file read, write and edit, and grep. Every refusal or failure the agent should see
// comes back as a tool result; errors are failures of the call itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "containers/runtime.hpp"
#include "core/async/runtime.hpp"
#include "core/result.hpp"
#include "policies/mount.hpp"
#include "records/file_inputs.hpp"
#include "workspace/tool_result.hpp"

namespace vf::container_tools {

inline constexpr std::string_view kContainerCwdMarker = "__VELDRAORLIX_CWD__=";
inline constexpr std::uint64_t kReadTimeLimitMs = 10'000;
inline constexpr std::uint64_t kDefaultRunTimeLimitMs = 300'000;
inline constexpr std::uint64_t kDefaultGrepTimeLimitMs = 15'000;
inline constexpr std::size_t kShellOutputCap = 1'048'576;
inline constexpr std::size_t kGrepLineCap = 500;

// 'text' with each ' written as '"'"'.
std::string shell_quote(std::string_view text);

// cat -n of the file, windowed by tail or sed when a start line is given.
std::string read_file_command(std::string_view container_path, std::optional<std::uint64_t> start_line,
                              std::optional<std::uint64_t> end_line);

// The command wrapped so that it prints the marker line with its final folder and keeps its status.
std::string wrap_with_cwd_marker(std::string_view command);

struct ShellRun {
  std::string output;
  bool success = false;
};

// stdout, then "[stderr]" and stderr when there is some; stdout cut at the cap on a character
// boundary; "(no output)" when empty.
std::string assemble_shell_output(std::string_view out_bytes, std::string_view err_bytes);

// One "<runtime> exec --workdir D NAME sh -lc <wrapped>" run. Errors: the process cannot start.
async::Task<Result<ShellRun>> run_shell_in_container(containers::BotContainer container, std::string command,
                                                     std::optional<std::string> cwd,
                                                     std::optional<std::uint64_t> timeout_ms);

// The grep listing of exit status 0 or 1 output: at most 500 lines, or the no-match text.
std::string grep_listing(std::string_view stdout_bytes, std::string_view container_path);

struct ReadFileArgs {
  std::string bot_id;
  std::string path;
  std::optional<std::uint64_t> start_line;
  std::optional<std::uint64_t> end_line;
};
struct WriteFileArgs {
  std::string bot_id;
  std::string path;
  std::string content;
};
struct EditFileArgs {
  std::string bot_id;
  std::string path;
  std::optional<std::string> old_text;
  std::optional<std::string> new_text;
  std::optional<bool> replace_all;
  std::optional<std::vector<records::TextEdit>> edits;
};
struct GrepArgs {
  std::string bot_id;
  std::string pattern;
  std::string path;
  std::optional<std::string> include_glob;
  bool case_insensitive = false;
  std::optional<std::uint64_t> timeout_ms;
};

async::Task<Result<workspace::AgentToolResult>> container_read_file(containers::ContainerRuntime& runtime,
                                                                    policies::MountPolicyState& mounts,
                                                                    ReadFileArgs args);
async::Task<Result<workspace::AgentToolResult>> container_write_file(containers::ContainerRuntime& runtime,
                                                                     policies::MountPolicyState& mounts,
                                                                     WriteFileArgs args);
async::Task<Result<workspace::AgentToolResult>> container_edit_file(containers::ContainerRuntime& runtime,
                                                                    policies::MountPolicyState& mounts,
                                                                    EditFileArgs args);
async::Task<Result<workspace::AgentToolResult>> container_grep(containers::ContainerRuntime& runtime,
                                                               policies::MountPolicyState& mounts, GrepArgs args);

}  // namespace vf::container_tools
