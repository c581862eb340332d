// The command dispatcher: matches a call's name against the closed command set and hands the call to
// its registered handler.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "app/internal/commands.hpp"
#include "ipc/table.hpp"

namespace vf::app {

class Dispatcher {
 public:
  // Binds the handlers of `table` to the command set. `table` must outlive the dispatcher. Handlers
  // whose name is outside the set, or whose kind differs from the set's, are left out and reported
  // in problems().
  explicit Dispatcher(const ipc::CommandTable& table);

  // True when the name is a command with a registered handler: the call has been answered or will
  // be answered by its task. Otherwise the call is released unanswered (its resolver reports the
  // drop) and the caller answers "Command {command} not found".
  bool invoke(ipc::CommandCall call) const;

  std::size_t registered() const { return registered_; }
  const std::vector<std::string>& problems() const { return problems_; }

 private:
  std::array<const ipc::Entry*, kCommandCount> slots_{};
  std::size_t registered_ = 0;
  std::vector<std::string> problems_;
};

// The caller's answer for a name the dispatcher did not take.
std::string not_found_text(std::string_view command);

}  // namespace vf::app
