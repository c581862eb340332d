/*
 * Exposes web fetch, web search and source enrichment as commands, and links the search service to
 * the managed-services control. Each command reads its arguments and shared states from ipc::Args,
 * stops at the first one that fails, and passes the rest to the function that does the work. The
 * search commands use the WebSearchState that install_web_states registers, and the service
 * handler shares that state's runtime, so both act on the same service.
 */
#include "web/commands.hpp"

#include "ipc/args.hpp"
#include "managed_services/services.hpp"
#include "web/internal/container_fetch.hpp"
#include "web/internal/enrich.hpp"
#include "web/internal/fetch.hpp"

namespace vf::web {
namespace {

// Serves both search commands; only the container one requires botId. The coroutine keeps a
// reference to the arguments, so they must outlive the returned task.
async::Task<Result<std::string>> search_command(ipc::Args& a, bool container) {
  if (container) {
    // The bot is named by the caller; the search itself does not depend on it.
    VF_CO_TRY(auto bot_id, a.arg<std::string>("botId"));
    (void)bot_id;  // the bot only names the caller
  }
  WebSearchArgs args;
  VF_CO_TRY(args.query, a.arg<std::string>("query"));
  VF_CO_TRY(args.num_results, a.opt<std::uint32_t>("numResults"));
  VF_CO_TRY(args.jina_api_key, a.opt<std::string>("jinaApiKey"));
  VF_CO_TRY(auto lens, a.opt<bool>("searchLensEnabled"));
  // Leaving out searchLensEnabled turns the lens on.
  args.search_lens = lens.value_or(true);
  VF_CO_TRY(auto guard, a.state<policies::NetworkGuardState>("networkGuardState"));
  VF_CO_TRY(auto service, a.state<WebSearchState>("webSearchState"));
  co_return workspace::tool_result_json(co_await web_search(std::move(args), *guard, service->settings));
}

}  // namespace

// The config is moved into the runtime, so the search URL is read back from there. The inspect
// hook owns a share of the runtime rather than of the state, which avoids an ownership cycle.
std::shared_ptr<WebSearchState> make_web_search_state(WebSearchServiceConfig config) {
  auto state = std::make_shared<WebSearchState>();
  state->runtime = std::make_shared<WebSearchRuntime>(std::move(config));
  state->settings.managed_url = state->runtime->config().search_url();
  state->settings.inspect = [runtime = state->runtime] { return runtime->inspect(); };
  return state;
}

void install_web_states(const ipc::AppHandle& app) {
  auto state = make_web_search_state();
  app.manage(state);
  connect_web_search_service(state->runtime);
}

// Both callbacks hold the runtime by shared pointer. They are coroutine lambdas whose captures
// live in the lambda object, so the stored handler must stay alive while one of their tasks is
// suspended.
void connect_web_search_service(const std::shared_ptr<WebSearchRuntime>& runtime) {
  namespace ms = managed_services;
  ms::ManagedServiceHandler handler;
  handler.status = [runtime](ipc::AppHandle) -> async::Task<ms::ManagedServiceSnapshot> {
    auto record = co_await runtime->status_snapshot();
    auto snapshot = ms::snapshot_from_json(json::Json(record));
    // A status request has no error path: a record that cannot be read as a snapshot shows the
    // service as unavailable. The action below reports the same problem as an error.
    if (!snapshot) co_return ms::unavailable_service_snapshot(ms::kWebSearchId);
    co_return std::move(*snapshot);
  };
  handler.action = [runtime](ipc::AppHandle,
                             ms::ManagedServiceAction action) -> async::Task<Result<ms::ManagedServiceActionResult>> {
    auto done = co_await runtime->run_action(action);
    if (!done) co_return fail(done.error());
    // The record of a finished action carries the service's state under "service" and the text for
    // the user under "message".
    auto snapshot = ms::snapshot_from_json(json::Json((*done)["service"]));
    if (!snapshot) co_return fail(snapshot.error());
    ms::ManagedServiceActionResult result;
    result.service_id = std::string(ms::kWebSearchId);
    result.action = action;
    result.message = (*done)["message"].get<std::string>();
    result.service = std::move(*snapshot);
    co_return result;
  };
  ms::set_managed_service_handler(ms::kWebSearchId, std::move(handler));
}

void register_commands(ipc::CommandTable& table) {
  table.runtime("tool_web_fetch", [](ipc::Args& a) -> async::Task<Result<std::string>> {
    VF_CO_TRY(auto url, a.arg<std::string>("url"));
    VF_CO_TRY(auto guard, a.state<policies::NetworkGuardState>("networkGuardState"));
    // Built on the first call and kept for the life of the process, so the reference handed to the
    // fetch coroutine stays valid while it is suspended.
    static const auto access = PublicWebAccess::system();
    co_return co_await tool_web_fetch(std::move(url), access, *guard);
  });
  table.runtime("container_web_fetch", [](ipc::Args& a) -> async::Task<Result<std::string>> {
    VF_CO_TRY(auto bot_id, a.arg<std::string>("botId"));
    VF_CO_TRY(auto url, a.arg<std::string>("url"));
    VF_CO_TRY(auto runtime, a.state<containers::ContainerRuntime>("containerRuntime"));
    VF_CO_TRY(auto guard, a.state<policies::NetworkGuardState>("networkGuardState"));
    static const auto access = PublicWebAccess::system();
    // Named: a defaulted aggregate argument inside the co_await would be destroyed twice (g++ 12).
    ContainerFetchOptions options;
    co_return co_await container_web_fetch(std::move(bot_id), std::move(url), access, *guard, *runtime,
                                           std::move(options));
  });
  table.runtime("tool_enrich_search_lens_sources", [](ipc::Args& a) -> async::Task<Result<json::Json>> {
    VF_CO_TRY(auto sources, a.arg<json::Json>("sources"));
    // The argument is taken as raw JSON, so its shape is checked here, before the enrichment gets
    // it.
    if (!sources.is_array())
      co_return fail("invalid args `sources` for command `tool_enrich_search_lens_sources`: expected an array");
    VF_CO_TRY(auto guard, a.state<policies::NetworkGuardState>("networkGuardState"));
    // The enrichment takes the checker as a shared pointer, unlike the two fetch commands, which
    // pass a reference to their static object.
    static const auto access = std::make_shared<const PublicWebAccess>(PublicWebAccess::system());
    co_return co_await enrich_search_lens_sources(std::move(sources), access, guard);
  });
  table.runtime("tool_web_search",
                [](ipc::Args& a) -> async::Task<Result<std::string>> { return search_command(a, false); });
  table.runtime("container_web_search",
                [](ipc::Args& a) -> async::Task<Result<std::string>> { return search_command(a, true); });
}

}  // namespace vf::web
