/*
 * Finds the JSON members a handler asks for and builds the error texts returned when that fails.
 * Args::arg and Args::opt call the two lookups here, which return a pointer into the call's own
 * payload, so the pointer is good only while that call lives. run_entry applies the depth check
 * first, before a body can decode anything.
 */
#include "ipc/args.hpp"

namespace vf::ipc {

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view error) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, error);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

std::string unnamed_key_text(std::string_view command) {
  return fmt::format("command {} has an argument with no name with a non-optional value", command);
}

std::string state_not_registered_text(std::string_view command, std::string_view key) {
  return fmt::format("state `{}` for command `{}` was never registered with the application", key, command);
}

Status check_args_depth(std::string_view command, const Payload& payload) {
  const auto* json = std::get_if<Json>(&payload);
  // A byte body has no nesting and passes; asking it for a named argument fails later, in the
  // lookup.
  return json ? check_args_depth(command, *json) : Status{};
}

Status check_args_depth(std::string_view command, const Json& args) {
  if (vf::json::nests_deeper_than(args, kMaxArgsDepth))
    return failf("command {} has arguments nested deeper than {} levels", command, kMaxArgsDepth);
  return {};
}

Result<const Json*> Args::find_required(std::string_view key) const {
  const auto* json = std::get_if<Json>(&call_.payload);
  const std::string_view command = call_.command;
  if (!json) return fail(invalid_args_text(command, key, bytes_payload_text(command, key)));
  // Tested before the lookup, so a member whose name is empty cannot be fetched as a required
  // argument.
  if (key.empty()) return fail(invalid_args_text(command, key, unnamed_key_text(command)));
  if (json->is_object()) {
    auto it = json->find(key);
    // A member holding JSON null counts as found here; whether null is acceptable is left to the
    // decoding of T.
    if (it != json->end()) return &*it;
  }
  // An array or scalar payload also ends here and is reported as a missing key.
  return fail(invalid_args_text(command, key, missing_key_text(command, key)));
}

Result<const Json*> Args::find_optional(std::string_view key) const {
  const auto* json = std::get_if<Json>(&call_.payload);
  if (!json) return fail(invalid_args_text(call_.command, key, bytes_payload_text(call_.command, key)));
  // A null pointer inside a successful Result means absent, so opt must test for the error first
  // and for null second.
  if (!json->is_object()) return nullptr;
  auto it = json->find(key);
  if (it == json->end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace vf::ipc
