#include "sync/commands.hpp"

#include "ipc/args.hpp"

namespace vf::sync {

void sync_set_database_ready(SyncRuntimeState& state, bool ready) { state.set_database_ready(ready); }

void sync_set_background_work_enabled(SyncRuntimeState& state, bool enabled) {
  state.set_background_work_enabled(enabled);
}

async::Task<void> sync_set_database_write_pause(SyncRuntimeState& state, bool active) {
  if (active) {
    co_await state.begin_write_pause();
  } else {
    state.release_write_pause();
  }
}

void register_commands(ipc::CommandTable& table) {
  table.runtime("sync_set_database_ready", [](ipc::Args& a) -> async::Task<Status> {
    VF_CO_TRY(auto ready, a.arg<bool>("ready"));
    VF_CO_TRY(auto state, a.state<SyncRuntimeState>("state"));
    sync_set_database_ready(*state, ready);
    co_return Status{};
  });
  table.runtime("sync_set_background_work_enabled", [](ipc::Args& a) -> async::Task<Status> {
    VF_CO_TRY(auto enabled, a.arg<bool>("enabled"));
    VF_CO_TRY(auto state, a.state<SyncRuntimeState>("state"));
    sync_set_background_work_enabled(*state, enabled);
    co_return Status{};
  });
  table.runtime("sync_set_database_write_pause", [](ipc::Args& a) -> async::Task<Status> {
    VF_CO_TRY(auto active, a.arg<bool>("active"));
    VF_CO_TRY(auto state, a.state<SyncRuntimeState>("state"));
    co_await sync_set_database_write_pause(*state, active);
    co_return Status{};
  });
}

}  // namespace vf::sync
