// The redaction engine: the local token-classification model in one process-wide cache, run
// window by window over a text, and the Data Protection service record and commands.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "data_protection/internal/decode.hpp"
#include "ipc/table.hpp"
#include "records/managed_service.hpp"

namespace vf::data_protection {

struct RedactionResult {
  std::string redacted_text;
  bool changed = false;
  std::vector<RedactionSpan> spans;
};

nlohmann::ordered_json serialize_redaction_result(const RedactionResult& result);

// Blocking: loads the model when the cache is empty, then redacts.
Result<RedactionResult> redact_text_blocking(const std::string& text);
// Drops the loaded model (waits for a running request).
void clear_redaction_model_cache();

// The managed-service record for the given install state (installed, not installed or error),
// health state and last error.
nlohmann::json data_protection_service_record(records::ManagedServiceInstallState install_state,
                                              records::ManagedServiceHealthState health_state,
                                              const std::optional<std::string>& last_error);
// The record of the bundle as it is on disk (manifest checked without hashing).
nlohmann::json data_protection_service_status();

void register_commands(ipc::CommandTable& table);

}  // namespace vf::data_protection
