// The model download commands: start, pause, resume and cancel of registered jobs, and the
// onboarding pull of one GGUF model outside the registry.
#pragma once

namespace vf::ipc {
class CommandTable;
}

namespace vf::model_downloads {

void register_commands(ipc::CommandTable& table);

}  // namespace vf::model_downloads
