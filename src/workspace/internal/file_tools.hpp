// The agent's file tools: read a file as numbered lines, write a whole file, edit exact text.
// Every file is opened beneath the canonical workspace root one component at a time, so a link
// swapped in after the path was resolved is never followed; writes go through a temporary file
// in the same folder that is flushed and renamed over the target (the old file's mode kept).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "policies/mount.hpp"
#include "records/file_inputs.hpp"
#include "workspace/tool_result.hpp"

namespace vf::workspace {

// Files above this size are refused by the read and edit tools instead of filling memory.
inline constexpr std::uint64_t kMaxToolReadBytes = std::uint64_t{64} << 20;

struct ReadFileArgs {
  std::string path;
  std::optional<std::uint64_t> start_line;
  std::optional<std::uint64_t> end_line;
  std::string workspace_root;
};

struct EditFileArgs {
  std::string path;
  std::optional<std::string> old_text;
  std::optional<std::string> new_text;
  std::optional<bool> replace_all;
  std::optional<std::vector<records::TextEdit>> edits;
  std::string workspace_root;
};

AgentToolResult read_file_tool(const ReadFileArgs& args, const policies::MountAllowlist& policy);
AgentToolResult write_file_tool(const std::string& path, const std::string& content, const std::string& workspace_root,
                                const policies::MountAllowlist& policy);
AgentToolResult edit_file_tool(const EditFileArgs& args, const policies::MountAllowlist& policy);

// The primitives under the tools, for a path the resolution returned: the whole file (errors are
// the texts that follow "Error reading file: ") and the replacing write. Both walk from the
// canonical workspace root without following any link below it.
Result<std::string> read_workspace_file(const std::string& resolved, const std::string& workspace_root);
Status write_workspace_file(const std::string& resolved, const std::string& workspace_root, std::string_view bytes);

// The lines of a text: split at "\n", a "\r" right before it removed, no empty last line.
std::vector<std::string_view> split_text_lines(std::string_view text);

}  // namespace vf::workspace
