// Payloads of the progress events of container start-up and of the context saver's tool download.
#pragma once

#include <optional>
#include <string>

#include "core/json/codec.hpp"

namespace vf::records {

// Payload of "orlix:bot-startup". status is "running", "completed" or "failed".
struct BotStartupProgress {
  std::string bot_id;
  std::string stage;
  std::optional<double> progress;  // share done, 0 to 1; absent when the step reports none
  std::string message;
  std::string status;
};
VF_JSON_RECORD(BotStartupProgress, VF_FIELD(bot_id), VF_FIELD(stage), VF_OPTIONAL(progress), VF_FIELD(message),
               VF_FIELD(status));

// Payload of "context-saver:progress".
struct ContextSaverProgress {
  std::string stage;
  double progress = 0;
  std::string message;
};
VF_JSON_RECORD(ContextSaverProgress, VF_FIELD(stage), VF_FIELD(progress), VF_FIELD(message));

}  // namespace vf::records
