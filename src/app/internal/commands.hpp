// The closed set of command names the front-end may call, and allocation-free exact matching.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "ipc/table.hpp"

namespace vf::app {

struct CommandSpec {
  std::string_view name;
  ipc::Kind kind;
  bool blocking;  // the body moves part of its work onto the blocking pool
};

// One per line of the command list.
inline constexpr std::size_t kCommandCount = 0
#define VF_COMMAND(name, kind, blocking) +1  // NOLINT(bugprone-macro-parentheses): a term of the sum above
#include "app/command_list.inc"
#undef VF_COMMAND
    ;
inline constexpr std::size_t kMinNameLength = 7;
inline constexpr std::size_t kMaxNameLength = 44;

// Every command, ordered by name length, then by name.
std::span<const CommandSpec> command_specs();

// Index of `name` in command_specs(), or -1. Exact, case-sensitive, no allocation: the length selects
// a small group, whose names are compared eight bytes at a time.
int find_command(std::string_view name) noexcept;

}  // namespace vf::app
