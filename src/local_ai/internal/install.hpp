// Installation of a managed local AI runtime: download the release archive, unpack it into a
// private temporary folder, shape the files into the layout the application runs, stop a running
// managed server of that runtime only when its files are about to be replaced, move the new files
// into place with a backup, and report progress as `local-ai:progress`.
#pragma once

#include <functional>
#include <string>

#include "core/async/runtime.hpp"
#include "core/async/sync.hpp"
#include "core/result.hpp"
#include "local_ai/internal/install_settings.hpp"
#include "local_ai/progress.hpp"
#include "paths/paths.hpp"

namespace vf::local_ai {

// What the install needs from process control and the servers. Hooks should take what they need
// as arguments (they are coroutines started while the install waits).
struct RuntimeControl {
  // Whether a process started from the runtime's managed executable runs. Unset: none does.
  std::function<async::Task<bool>(paths::LocalAiRuntimeKind)> managed_process_running;
  // Stops the runtime's managed server; its message on failure. Unset: nothing to stop.
  std::function<async::Task<Status>(paths::LocalAiRuntimeKind)> stop_managed_server;
};

// One lock per runtime kind: installs of one runtime run one at a time (and a start may take the
// same lock so it never launches half-replaced files). install_managed_runtime takes it itself.
async::AsyncMutex& runtime_install_lock(paths::LocalAiRuntimeKind kind);

// Installs (or with `reinstall` replaces) the runtime; answers the server executable's path.
// MLX: "MLX is only supported on Apple Silicon Macs". Other failures are the step's message.
async::Task<Result<std::string>> install_managed_runtime(
    LocalAiProgress progress, paths::LocalAiRuntimeKind kind, bool reinstall, RuntimeControl control = {},
    LocalAiInstallSettings settings = LocalAiInstallSettings::from_env());

}  // namespace vf::local_ai
