#include "chat_history/commands.hpp"

#include "chat_history/internal/history.hpp"

namespace vf::chat_history {

void register_commands(ipc::CommandTable& table) {
  table.runtime("chat_history_search", [](ipc::Args& a) -> async::Task<Result<ipc::Answer>> {
    VF_CO_TRY(auto request, a.arg<ChatHistorySearchRequest>("request"));
    VF_CO_TRY(auto text, co_await chat_history_search(std::move(request)));
    co_return ipc::Answer::raw(std::move(text));
  });
  table.runtime("chat_history_fetch", [](ipc::Args& a) -> async::Task<Result<ipc::Answer>> {
    VF_CO_TRY(auto request, a.arg<ChatHistoryFetchRequest>("request"));
    VF_CO_TRY(auto text, co_await chat_history_fetch(std::move(request)));
    co_return ipc::Answer::raw(std::move(text));
  });
  table.runtime("chat_history_reindex", [](ipc::Args&) -> async::Task<Result<ipc::Answer>> {
    VF_CO_TRY(auto text, co_await chat_history_reindex());
    co_return ipc::Answer::raw(std::move(text));
  });
}

}  // namespace vf::chat_history
