#include "computer_use/commands.hpp"

#include "computer_use/internal/install.hpp"

namespace vf::computer_use {

namespace {

// Driver runs, socket waits and file work block: they go to the blocking pool.
template <class F>
async::Task<Result<ipc::Answer>> blocking(F work) {
  // Named and moved in: GCC 12 destroys the captures of a lambda written inline as a coroutine's
  // argument inside co_await twice, and `work` owns what its caller captured.
  auto job = [work = std::move(work)]() -> Result<ipc::Answer> {
    VF_TRY(const auto settings, ComputerUseSettings::for_app());
    VF_TRY(auto status, work(settings));
    return ipc::Answer::raw(json::to_text(status));
  };
  co_return co_await async::run_blocking(std::move(job));
}

}  // namespace

void register_commands(ipc::CommandTable& table) {
  table.runtime("computer_use_status", [](ipc::Args&) -> async::Task<Result<ipc::Answer>> {
    co_return co_await blocking(
        [](const ComputerUseSettings& s) -> Result<ComputerUseStatus> { return read_computer_use_status(s); });
  });
  table.runtime("computer_use_start_daemon", [](ipc::Args&) -> async::Task<Result<ipc::Answer>> {
    co_return co_await blocking([](const ComputerUseSettings& s) -> Result<ComputerUseStatus> {
      try {
        VF_TRY_VOID(start_daemon(s));
      } catch (const std::exception& e) {
        return failf("Failed to start Computer Use helper: {}", e.what());
      }
      return read_computer_use_status(s);
    });
  });
  table.runtime("computer_use_stop_daemon", [](ipc::Args&) -> async::Task<Result<ipc::Answer>> {
    co_return co_await blocking([](const ComputerUseSettings& s) -> Result<ComputerUseStatus> {
      VF_TRY_VOID(stop_daemon(s));
      return read_computer_use_status(s);
    });
  });
  table.runtime("computer_use_uninstall", [](ipc::Args&) -> async::Task<Result<ipc::Answer>> {
    co_return co_await blocking([](const ComputerUseSettings& s) { return uninstall(s); });
  });
  table.runtime("computer_use_install_or_update", [](ipc::Args&) -> async::Task<Result<ipc::Answer>> {
    co_return co_await blocking([](const ComputerUseSettings& s) { return install_or_update_driver(s); });
  });
}

async::Task<void> stop_helper_on_quit() {
  co_await async::run_blocking([] {
    if (auto s = ComputerUseSettings::for_app()) (void)stop_daemon(*s);  // stopping on quit; nobody is left to tell
  });
}

}  // namespace vf::computer_use
