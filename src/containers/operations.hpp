// The container tool's single calls, the bot container names and the file operations inside a
// bot's container. Every call runs the runtime executable through the host command builder,
// waits without a time limit and answers one error text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "containers/runtime.hpp"
#include "core/async/runtime.hpp"
#include "core/process/process.hpp"
#include "core/result.hpp"

namespace vf::containers {

inline constexpr std::string_view kWorkspaceContainerPath = "/workspace";

// The trimmed stderr when it is not empty, else the trimmed stdout.
std::string command_failure_detail(const process::Output& output);

async::Task<Status> pull_image(std::string runtime_bin, std::string image);
async::Task<Result<bool>> image_exists(std::string runtime_bin, std::string image);
async::Task<Result<bool>> container_exists(std::string runtime_bin, std::string name);
// False when the container is missing ("no such container" / "not found" in stderr).
async::Task<Result<bool>> is_container_running(std::string runtime_bin, std::string name);
// "rm -f" (Podman adds "--time 0"); a missing container counts as removed.
async::Task<Status> remove_container_by_name(std::string runtime_bin, std::string name);
// "stop -t 0"; a missing or stopped container counts as stopped.
async::Task<Status> stop_container_by_name(std::string runtime_bin, std::string name);

// "veldra-orlix-" and the first 12 ASCII letters, digits, "_" and "-" of the id ("bot" when none).
std::string bot_container_name(std::string_view bot_id);

// Trims and removes the PowerShell provider and extended-length prefixes.
std::string normalize_host_path(std::string_view path);

// The path inside the container for a host path under the workspace or a mount; any other text
// unchanged.
std::string container_path_for(std::string_view requested, std::string_view workspace_host,
                               const std::vector<ContainerMount>& mounts);

struct WriteOutcome {
  bool success = false;
  std::string message;
};

// Makes the parent with "mkdir -p --", then one "sh -c" run writes a temporary file beside the
// target and moves it over it, so a failed write keeps the old file and a path starting with "-" is
// a path. A symbolic link is written through to its target; an existing file keeps its mode and,
// where the container lets it, its owner. Needs sh, cat, mv, rm, readlink, stat, chmod and chown in
// the container. Finished outcomes carry the tool's answer; the error is a write that could not be
// carried out.
async::Task<Result<WriteOutcome>> write_file_in_container(BotContainer target, std::string requested,
                                                          std::string content);

std::vector<std::string> container_grep_args(std::string_view container_name, std::string_view path,
                                             std::string_view pattern, const std::optional<std::string>& include,
                                             bool case_insensitive);

}  // namespace vf::containers
