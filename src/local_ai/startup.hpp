// The launch-time start of the managed llama.cpp server: once per launch, in the background, when
// the saved service state allows it and the runtime and at least one model are installed.
#pragma once

#include <string_view>

#include "core/async/runtime.hpp"
#include "core/result.hpp"

namespace vf::db {
class Connection;
}

namespace vf::local_ai {

// Starts run_managed_local_ai_startup as a detached task and returns at once.
void spawn_local_ai_startup();
// Every outcome is a line of the local AI log.
async::Task<void> run_managed_local_ai_startup();

// Whether the saved state of service `id` in `managed_services` allows a start. A database without
// the table or its columns counts as no saved state. Error: "Failed to read startup state for
// managed local AI service {id}: {error}".
Result<bool> managed_startup_allowed(db::Connection& connection, std::string_view id);

// True when a database error says the table or one of the two columns does not exist yet.
bool is_missing_managed_services_schema(std::string_view error);

}  // namespace vf::local_ai
