/*
 * Exposes status and installation to the front end and wires the shell to the context saver. Both
 * commands look up the `ContextSaverState` that `install_context_saver_states` registers.
 */
#include "context_saver/commands.hpp"

#include "context_saver/internal/command.hpp"
#include "context_saver/internal/install.hpp"

namespace vf::context_saver {

void register_commands(ipc::CommandTable& table) {
  table.runtime("context_saver_get_status", [](ipc::Args& a) -> async::Task<Result<nlohmann::ordered_json>> {
    VF_CO_TRY(auto refresh, a.opt<bool>("refreshLatest"));
    VF_CO_TRY(auto state, a.state<ContextSaverState>("state"));
    // An omitted `refreshLatest` means no release lookup.
    auto status = co_await get_context_saver_status(*state, refresh.value_or(false));
    co_return json::to_ordered(status);
  });
  table.runtime("context_saver_install_or_update", [](ipc::Args& a) -> async::Task<Result<nlohmann::ordered_json>> {
    VF_CO_TRY(auto state, a.state<ContextSaverState>("state"));
    VF_CO_TRY(auto status, co_await install_or_update_context_saver(a.app(), *state));
    co_return json::to_ordered(status);
  });
}

void install_context_saver_states(const ipc::AppHandle& app) {
  auto state = std::make_shared<ContextSaverState>();
  app.manage(state);
  auto connection = app.state<shell::ContextSaverConnection>();
  // A connection already registered is reused, so whoever holds it sees the new step; otherwise
  // one is created and registered first.
  if (!connection) {
    connection = std::make_shared<shell::ContextSaverConnection>();
    app.manage(connection);
  }
  connection->step = make_shell_context_saver_step(state);
}

}  // namespace vf::context_saver
