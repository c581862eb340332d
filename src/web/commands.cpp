#include "web/commands.hpp"

#include "ipc/args.hpp"
#include "web/fetch.hpp"

namespace vf::web {
namespace {

async::Task<Result<std::string>> search_command(ipc::Args& a, bool container) {
  if (container) {
    // The bot is named by the caller; the search itself does not depend on it.
    VF_CO_TRY(auto bot_id, a.arg<std::string>("botId"));
    (void)bot_id;
  }
  WebSearchArgs args;
  VF_CO_TRY(args.query, a.arg<std::string>("query"));
  VF_CO_TRY(args.num_results, a.opt<std::uint32_t>("numResults"));
  VF_CO_TRY(args.jina_api_key, a.opt<std::string>("jinaApiKey"));
  VF_CO_TRY(auto lens, a.opt<bool>("searchLensEnabled"));
  args.search_lens = lens.value_or(true);
  VF_CO_TRY(auto guard, a.state<policies::NetworkGuardState>("networkGuardState"));
  VF_CO_TRY(auto service, a.state<WebSearchState>("webSearchState"));
  co_return workspace::tool_result_json(co_await web_search(std::move(args), *guard, service->settings));
}

}  // namespace

std::shared_ptr<WebSearchState> make_web_search_state(WebSearchServiceConfig config) {
  auto state = std::make_shared<WebSearchState>();
  state->runtime = std::make_shared<WebSearchRuntime>(std::move(config));
  state->settings.managed_url = state->runtime->config().search_url();
  state->settings.inspect = [runtime = state->runtime] { return runtime->inspect(); };
  return state;
}

void install_web_states(const ipc::AppHandle& app) { app.manage(make_web_search_state()); }

void register_commands(ipc::CommandTable& table) {
  table.runtime("tool_web_fetch", [](ipc::Args& a) -> async::Task<Result<std::string>> {
    VF_CO_TRY(auto url, a.arg<std::string>("url"));
    VF_CO_TRY(auto guard, a.state<policies::NetworkGuardState>("networkGuardState"));
    static const auto access = PublicWebAccess::system();
    co_return co_await tool_web_fetch(std::move(url), access, *guard);
  });
  table.runtime("tool_web_search",
                [](ipc::Args& a) -> async::Task<Result<std::string>> { return search_command(a, false); });
  table.runtime("container_web_search",
                [](ipc::Args& a) -> async::Task<Result<std::string>> { return search_command(a, true); });
}

}  // namespace vf::web
