/*
 * Binds handlers to command indexes once, in the constructor, so that a call costs one name lookup
 * and one array read. The problem list starts with the table's own entries and gains one for each
 * handler left out here.
 */
#include "app/internal/dispatcher.hpp"

#include <fmt/core.h>

namespace vf::app {

namespace {
std::string_view kind_name(ipc::Kind kind) {
  switch (kind) {
    case ipc::Kind::Runtime: return "runtime";
    case ipc::Kind::CallingThread: return "calling-thread";
    case ipc::Kind::Inline: return "inline";
  }
  return "?";
}
}  // namespace

Dispatcher::Dispatcher(const ipc::CommandTable& table) : problems_(table.problems()) {
  const auto specs = command_specs();
  for (const auto& name : table.names()) {
    const ipc::Entry* entry = table.find(name);
    const int index = find_command(name);
    if (index < 0) {
      problems_.push_back(fmt::format("command {} is not in the command set", name));
      continue;
    }
    if (specs[index].kind != entry->kind) {
      problems_.push_back(fmt::format("command {} is registered as {} but is a {} command", name,
                                      kind_name(entry->kind), kind_name(specs[index].kind)));
      continue;
    }
    slots_[index] = entry;
    ++registered_;
  }
}

bool Dispatcher::invoke(ipc::CommandCall call) const {
  const int index = find_command(call.command);
  // The index test comes first because -1 must not subscript slots_. A command in the set without
  // a bound handler has a null slot and is refused like an unknown name.
  if (index < 0 || !slots_[index]) return false;  // `call` is released here, unanswered
  ipc::run_entry(*slots_[index], std::move(call));
  return true;
}

std::string not_found_text(std::string_view command) { return fmt::format("Command {} not found", command); }

}  // namespace vf::app
