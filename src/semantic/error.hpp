// The error record of semantic search: a message and one of nine codes.
#pragma once

#include <atomic>
#include <expected>
#include <string>
#include <string_view>

namespace vf::semantic {

enum class ErrorCode {
  NotInstalled = 0,
  IndexNotReady,
  ModelLoadFailed,
  TokenizationFailed,
  InferenceFailed,
  VectorStoreFailed,
  PermissionDenied,
  InvalidRequest,
  Cancelled,
};

std::string_view code_name(ErrorCode code);

struct SemanticError {
  std::string message;
  ErrorCode code;

  // "{code}: {message}", the form the memory and extension commands answer.
  std::string to_text() const;
  bool operator==(const SemanticError&) const = default;
};

template <class T>
using SResult = std::expected<T, SemanticError>;
using SStatus = std::expected<void, SemanticError>;

inline std::unexpected<SemanticError> semantic_error(ErrorCode code, std::string message) {
  return std::unexpected(SemanticError{std::move(message), code});
}

// The process-wide stop flag of a search update: the cancel action sets it, an update clears it
// when it starts and when it ends. Only runs started by the managed service look at it.
std::atomic<bool>& search_update_stop_requested();
// Nothing while the flag is clear; "Search update stopped." (cancelled) while it is set.
SStatus check_search_update_cancelled();

}  // namespace vf::semantic
