// The records of the managed services list and its control command: the snapshot (the local AI
// area's `ManagedServiceRecord`, shared by every service), the descriptor, the actions and the
// action result.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json/codec.hpp"
#include "core/result.hpp"
#include "local_ai/runtime_descriptors.hpp"

namespace vf::managed_services {

using json::Json;
using ManagedServiceSnapshot = local_ai::ManagedServiceRecord;
using local_ai::ManagedServiceCapabilities;
using local_ai::ManagedServiceConsumerScope;
using local_ai::ManagedServiceDesiredState;
using local_ai::ManagedServiceHealthState;
using local_ai::ManagedServiceInstallState;
using local_ai::ManagedServiceRuntimeMode;
using local_ai::ManagedServiceRuntimeState;

enum class ManagedServiceAction { Start, Stop, Restart, Remove, Update, HealthCheck, Cancel };
VF_JSON_ENUM(ManagedServiceAction, {ManagedServiceAction::Start, "start"}, {ManagedServiceAction::Stop, "stop"},
             {ManagedServiceAction::Restart, "restart"}, {ManagedServiceAction::Remove, "remove"},
             {ManagedServiceAction::Update, "update"}, {ManagedServiceAction::HealthCheck, "health_check"},
             {ManagedServiceAction::Cancel, "cancel"});

std::string_view action_text(ManagedServiceAction action);
// Only the seven action names; anything else: "Unknown managed service action: {text}".
Result<ManagedServiceAction> parse_managed_service_action(std::string_view text);

struct ManagedServiceDescriptor {
  std::string id;
  std::string kind;
  std::string name;
};
VF_JSON_RECORD(ManagedServiceDescriptor, VF_FIELD(id), VF_FIELD(kind), VF_FIELD(name));

struct ManagedServiceActionResult {
  std::string service_id;
  ManagedServiceAction action = ManagedServiceAction::Start;
  std::optional<std::string> provider_type;
  std::string message;
  ManagedServiceSnapshot service;
};
VF_JSON_RECORD(ManagedServiceActionResult, VF_FIELD(service_id), VF_FIELD(action), VF_OPTIONAL(provider_type),
               VF_FIELD(message), VF_FIELD(service));

// A snapshot given as a JSON object (as the Data Protection and Semantic Search areas build it),
// read into the record so it is written with the declared key order. Error: the decoder's text.
Result<ManagedServiceSnapshot> snapshot_from_json(const Json& value);

// Compact JSON in declared key order; "config" and "metadata" with sorted keys.
std::string snapshot_json_text(const ManagedServiceSnapshot& snapshot);

}  // namespace vf::managed_services
