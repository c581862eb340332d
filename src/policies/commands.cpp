/*
 * Connects the front-end commands to the policy state objects. A handler fetches its arguments and
 * the shared state from the call, awaits one operation on that state and turns the outcome into
 * JSON or a bare status. The handlers look the states up by type when they run, so
 * install_policy_states has to have registered them before a command is served.
 */
#include "policies/commands.hpp"

#include "core/fs.hpp"
#include "policies/mount.hpp"
#include "policies/network_guard_state.hpp"

namespace vf::policies {

void register_commands(ipc::CommandTable& table) {
  table.runtime("get_network_guard_config", [](ipc::Args& a) -> async::Task<Result<json::OrderedJson>> {
    VF_CO_TRY(auto state, a.state<NetworkGuardState>("state"));
    auto config = co_await state->config();
    co_return json::to_ordered(config);
  });
  table.runtime("set_network_guard_config", [](ipc::Args& a) -> async::Task<Result<json::OrderedJson>> {
    // The argument is decoded before any state is touched, so a malformed config ends the call
    // with the current settings unchanged.
    VF_CO_TRY(auto config, a.arg<NetworkGuardConfig>("config"));
    VF_CO_TRY(auto state, a.state<NetworkGuardState>("state"));
    auto applied = co_await state->set_config(std::move(config));
    if (!applied) co_return std::unexpected(applied.error());
    // The reply is built from what set_config returned rather than from the argument.
    co_return json::to_ordered(*applied);
  });
  table.runtime("refresh_network_guard_bundle", [](ipc::Args& a) -> async::Task<Result<json::OrderedJson>> {
    VF_CO_TRY(auto state, a.state<NetworkGuardState>("state"));
    auto refreshed = co_await state->refresh();
    if (!refreshed) co_return std::unexpected(refreshed.error());
    co_return json::to_ordered(*refreshed);
  });
  table.runtime("get_mount_allowlist", [](ipc::Args& a) -> async::Task<Result<json::OrderedJson>> {
    VF_CO_TRY(auto state, a.state<MountPolicyState>("state"));
    auto allowlist = co_await state->read();
    co_return json::to_ordered(allowlist);
  });
  table.runtime("set_mount_allowlist", [](ipc::Args& a) -> async::Task<Status> {
    VF_CO_TRY(auto allowlist, a.arg<MountAllowlist>("allowlist"));
    VF_CO_TRY(auto state, a.state<MountPolicyState>("state"));
    // replace normalizes its input, so the list in force can differ from the one sent. The reply
    // carries no list; get_mount_allowlist shows the result.
    co_await state->replace(allowlist);
    co_return Status{};
  });
}

Status install_policy_states(const ipc::AppHandle& app, const std::filesystem::path& app_data_dir,
                             const std::filesystem::path& workspaces_dir) {
  // This step can fail, so it runs before either state is registered.
  VF_TRY(auto guard, load_network_guard_state(app_data_dir));
  app.manage<NetworkGuardState>(std::move(guard));
  app.manage<MountPolicyState>(std::make_shared<MountPolicyState>(fs::path_to_string_lossy(workspaces_dir)));
  return {};
}

}  // namespace vf::policies
