// Front-end commands of the sync gates: `sync_set_database_ready`,
// `sync_set_background_work_enabled` and `sync_set_database_write_pause`.
#pragma once

#include "ipc/table.hpp"
#include "sync/gates.hpp"

namespace vf::sync {

// Command bodies; each answers null.
void sync_set_database_ready(SyncRuntimeState& state, bool ready);
void sync_set_background_work_enabled(SyncRuntimeState& state, bool enabled);
// true: begins one pause and returns once it is in force; false: releases one pause.
async::Task<void> sync_set_database_write_pause(SyncRuntimeState& state, bool active);

// All three take the SyncRuntimeState registered as application state.
void register_commands(ipc::CommandTable& table);

}  // namespace vf::sync
