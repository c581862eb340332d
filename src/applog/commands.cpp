/*
 * Each command is a coroutine that resolves its inputs through ipc::Args, ends with the error if a
 * lookup fails, and otherwise hands the shared writer to the function of the same name.
 */
#include "applog/commands.hpp"

#include "applog/app_log.hpp"
#include "ipc/args.hpp"

namespace vf::applog {

void register_commands(ipc::CommandTable& table) {
  table.runtime("app_get_log_path", [](ipc::Args& a) -> async::Task<Result<std::string>> {
    VF_CO_TRY(auto writer, a.state<AppLogWriter>("state"));
    co_return app_get_log_path(*writer);
  });
  table.runtime("app_log_event", [](ipc::Args& a) -> async::Task<Status> {
    VF_CO_TRY(auto entry, a.arg<FrontendAppLogEntry>("entry"));
    VF_CO_TRY(auto writer, a.state<AppLogWriter>("state"));
    co_return app_log_event(*writer, entry);
  });
}

}  // namespace vf::applog
