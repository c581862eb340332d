/*
 * Converts actions and snapshots to and from text and JSON; action names come from the enum table
 * in records.hpp, so an action added there is parsed and printed here without further changes.
 */
#include "managed_services/records.hpp"

#include <fmt/format.h>

namespace vf::managed_services {

std::string_view action_text(ManagedServiceAction action) { return json::enum_text(action); }

Result<ManagedServiceAction> parse_managed_service_action(std::string_view text) {
  if (auto a = json::enum_from_text<ManagedServiceAction>(text)) return *a;
  return fail(fmt::format("Unknown managed service action: {}", text));
}

Result<ManagedServiceSnapshot> snapshot_from_json(const Json& value) {
  return json::from_value<ManagedServiceSnapshot>(value);
}

std::string snapshot_json_text(const ManagedServiceSnapshot& snapshot) { return json::to_text(snapshot); }

}  // namespace vf::managed_services
