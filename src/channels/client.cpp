/*
 * Sorts send failures into classes and adds detail to failed results; successful results pass
 * through unchanged.
 */
#include "channels/internal/client.hpp"

namespace vf::channels {

FailureClass http_failure_class(long status) {
  if (status == 408 || status == 429 || (status >= 500 && status <= 599)) return FailureClass::Transient;
  return FailureClass::Final;
}

FailureClass transport_failure_class(bool response_started) {
  return response_started ? FailureClass::Transient : FailureClass::Unreached;
}

SendResult with_context(SendResult result, std::string_view prefix) {
  if (!result) result.error().message.insert(0, prefix);
  return result;
}

// `piece` must be a view into `text`, as its offset comes from the pointers. With \"aaabbb\" and a
// piece starting at offset 3, unsent becomes \"bbb\"; at offset 0 nothing went out, so it stays
// unset.
SendResult partly_sent(SendResult result, std::string_view text, std::string_view piece) {
  if (!result && piece.data() > text.data() && piece.data() <= text.data() + text.size())
    result.error().unsent = std::string(text.substr(static_cast<std::size_t>(piece.data() - text.data())));
  return result;
}

}  // namespace vf::channels
