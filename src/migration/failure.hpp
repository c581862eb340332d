// Why the start-up data move failed. The kind is set where the failure arises and decides what the
// start-up notice shows; the text is the failure's own wording and nothing branches on it.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace vf::migration {

struct MigrationFailure {
  enum class Kind {
    Other,
    PredecessorRunning,    // the earlier application is open, or holds its database
    LocalAiRunning,        // a local AI service would not stop
    DataUnderBothNames,    // the old and the new folders (or database files) both hold data
    NewerPredecessorData,  // the earlier application wrote data after the move
  };
  // A plain error text (a step that knows nothing more) is `other`.
  MigrationFailure(std::string message, Kind failure_kind = Kind::Other)
      : kind(failure_kind), text(std::move(message)) {}
  Kind kind;
  std::string text;
};

// A step's value or its failure; like `Result`, dropping one does not build. A `Result` converts,
// its failure becoming `other`.
template <class T>
class [[nodiscard]] MigrationResult : public std::expected<T, MigrationFailure> {
 public:
  using Base = std::expected<T, MigrationFailure>;
  using Base::Base;
  constexpr MigrationResult(Base other) : Base(std::move(other)) {}
};
using MigrationStatus = MigrationResult<void>;

inline std::unexpected<MigrationFailure> migration_failure(MigrationFailure::Kind kind, std::string text) {
  return std::unexpected(MigrationFailure(std::move(text), kind));
}

}  // namespace vf::migration
