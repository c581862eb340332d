#include "local_ai/commands.hpp"

#include "local_ai/internal/ai_commands.hpp"
#include "local_ai/internal/runtime_settings.hpp"
#include "model_downloads/commands.hpp"

namespace vf::local_ai {

void register_commands(ipc::CommandTable& table) {
  register_runtime_settings_commands(table);
  register_ai_commands(table);
  model_downloads::register_commands(table);
}

}  // namespace vf::local_ai
