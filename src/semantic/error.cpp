/*
 * Gives error codes their text names and holds the one stop flag that a search update polls
 * between steps.
 */
#include "semantic/error.hpp"

namespace vf::semantic {

std::string_view code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::NotInstalled: return "not_installed";
    case ErrorCode::IndexNotReady: return "index_not_ready";
    case ErrorCode::ModelLoadFailed: return "model_load_failed";
    case ErrorCode::TokenizationFailed: return "tokenization_failed";
    case ErrorCode::InferenceFailed: return "inference_failed";
    case ErrorCode::VectorStoreFailed: return "vector_store_failed";
    case ErrorCode::PermissionDenied: return "permission_denied";
    case ErrorCode::InvalidRequest: return "invalid_request";
    case ErrorCode::Cancelled: return "cancelled";
  }
  // Reached only by a value outside the enumeration, such as one cast from an integer.
  return "invalid_request";
}

std::string SemanticError::to_text() const { return std::string(code_name(code)) + ": " + message; }

std::atomic<bool>& search_update_stop_requested() {
  static std::atomic<bool> flag{false};
  return flag;
}

// Only reads the flag, so once it is set, each later check fails too until someone clears it.
SStatus check_search_update_cancelled() {
  if (search_update_stop_requested().load()) return semantic_error(ErrorCode::Cancelled, "Search update stopped.");
  return {};
}

}  // namespace vf::semantic
