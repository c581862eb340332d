/*
 * Connects the front-end's named commands to the relay, direct-connection, control-plane and
 * pairing code. install_remote_states puts shared state objects into the application, and the
 * handlers set up by register_commands fetch them by type on each call, so a state must be managed
 * before a command that needs it runs. A handler reads its arguments, looks up its state, calls
 * one operation and turns the outcome into JSON or a status. Blocking HTTP work is moved off the
 * coroutine, and the longer operations are awaited.
 */
#include "remote/commands.hpp"

#include "remote/internal/addresses.hpp"
#include "remote/internal/control_plane.hpp"
#include "remote/internal/direct_host.hpp"
#include "remote/internal/relay.hpp"
#include "remote/internal/vonnic.hpp"

namespace vf::remote {

using Json = nlohmann::json;

void install_remote_states(const ipc::AppHandle& app) {
  // The states are owned by the application, so a strong handle kept in their callback would form
  // a cycle and neither would be freed. The weak one is locked for each event and gives a null
  // sink once the application is gone, which the direct state takes as nobody listening.
  ipc::WeakAppHandle weak(app);
  auto events = [weak]() -> std::shared_ptr<ipc::EventSink> {
    auto strong = weak.lock();
    return strong ? strong->events() : nullptr;
  };
  app.manage(std::make_shared<RemoteDirectState>(RemoteDirectState::EventsProvider(events)));
  // The log is looked up at each call, not captured once, so the relay follows whichever log is
  // current.
  app.manage(RemoteRelayState::create(events, [] { return applog::current_app_log(); }));
  app.manage(std::make_shared<ControlPlaneHttpState>(build_control_plane_client()));
  app.manage(std::make_shared<VonnicPairingState>());
}

void register_commands(ipc::CommandTable& table) {
  table.runtime("remote_relay_connect", [](ipc::Args& a) -> async::Task<Result<Json>> {
    VF_CO_TRY(auto input, a.arg<RemoteRelayConnectInput>("input"));
    VF_CO_TRY(auto state, a.state<RemoteRelayState>("state"));
    VF_CO_TRY(auto activity, a.state<RemoteRelayActivityState>("activity"));
    // The activity goes in as a raw pointer; the local shared pointer keeps it alive for the
    // length of the call.
    VF_CO_TRY(auto snapshot, state->connect(input, activity.get()));
    co_return snapshot.to_json();
  });
  table.runtime("remote_relay_disconnect", [](ipc::Args& a) -> async::Task<Status> {
    VF_CO_TRY(auto state, a.state<RemoteRelayState>("state"));
    VF_CO_TRY(auto activity, a.state<RemoteRelayActivityState>("activity"));
    // The connection is dropped before the setting is changed, so it is already down even if
    // set_enabled fails and the command reports that error.
    state->disconnect("Remote mobile access disabled.");
    co_return activity->set_enabled(false);
  });
  table.runtime("remote_relay_wake", [](ipc::Args& a) -> async::Task<Result<Json>> {
    VF_CO_TRY(auto reason, a.arg<std::string>("reason"));
    VF_CO_TRY(auto state, a.state<RemoteRelayState>("state"));
    co_return state->wake(reason).to_json();
  });
  // Rejects with the JSON text of a {kind, message, details} object, which the front-end parses.
  table.runtime("control_plane_http_request", [](ipc::Args& a) -> async::Task<Result<vf::json::OrderedJson>> {
    // Taken as raw JSON so that the reader below can check its shape and its message can be put in
    // the usual invalid-arguments text.
    VF_CO_TRY(auto raw, a.arg<Json>("input"));
    auto input = read_control_plane_http_input(raw);
    if (!input) co_return fail(ipc::invalid_args_text(a.command(), "input", input.error()));
    VF_CO_TRY(auto state, a.state<ControlPlaneHttpState>("state"));
    // The job owns its input and shares the state, so neither depends on this coroutine's locals
    // while it runs on another thread.
    auto job = [state, input = std::move(*input)] { return control_plane_http_request(*state, input); };
    // control_plane_http_request returns only when the whole transfer has ended, so it must not
    // run on a runtime thread. The task is a named local because g++ 12 can destroy a temporary
    // inside co_await twice.
    auto task = async::run_blocking(std::move(job));
    auto outcome = co_await std::move(task);
    if (!outcome) co_return fail(vf::json::to_text(outcome.error()));
    co_return vf::json::to_ordered(*outcome);
  });
  table.runtime("vonnic_detect_runtime", [](ipc::Args& a) -> async::Task<Result<vf::json::OrderedJson>> {
    VF_CO_TRY(auto base, a.opt<std::string>("baseUrl"));
    auto task = vonnic_detect_runtime(std::move(base));
    VF_CO_TRY(auto info, co_await std::move(task));
    co_return vf::json::to_ordered(info);
  });
  table.runtime("vonnic_create_pairing_request", [](ipc::Args& a) -> async::Task<Result<vf::json::OrderedJson>> {
    VF_CO_TRY(auto base, a.opt<std::string>("baseUrl"));
    VF_CO_TRY(auto state, a.state<VonnicPairingState>("state"));
    auto task = state->create_pairing_request(std::move(base));
    VF_CO_TRY(auto created, co_await std::move(task));
    co_return vf::json::to_ordered(created);
  });
  table.runtime("vonnic_finish_pairing", [](ipc::Args& a) -> async::Task<Result<vf::json::OrderedJson>> {
    VF_CO_TRY(auto id, a.arg<std::string>("sessionId"));
    VF_CO_TRY(auto state, a.state<VonnicPairingState>("state"));
    auto task = state->finish_pairing(std::move(id));
    VF_CO_TRY(auto grant, co_await std::move(task));
    co_return vf::json::to_ordered(grant);
  });
  table.runtime("vonnic_cancel_pairing", [](ipc::Args& a) -> async::Task<Status> {
    VF_CO_TRY(auto id, a.arg<std::string>("sessionId"));
    VF_CO_TRY(auto state, a.state<VonnicPairingState>("state"));
    state->cancel_pairing(id);
    co_return Status{};
  });
  table.runtime("remote_relay_send", [](ipc::Args& a) -> async::Task<Result<Json>> {
    VF_CO_TRY(auto message, a.arg<Json>("message"));
    VF_CO_TRY(auto state, a.state<RemoteRelayState>("state"));
    VF_CO_TRY(auto queued, state->send(message));
    co_return Json(queued);
  });
  table.runtime("remote_direct_host_start", [](ipc::Args& a) -> async::Task<Result<Json>> {
    VF_CO_TRY(auto port, a.opt<std::uint16_t>("port"));
    VF_CO_TRY(auto state, a.state<RemoteDirectState>("state"));
    // The reply is the port really in use: a host that is already running answers with its own
    // port and ignores the one asked for, and port 0 gives the one the system picked.
    VF_CO_TRY(auto actual, state->host_start(port));
    co_return Json(actual);
  });
  table.runtime("remote_direct_host_stop", [](ipc::Args& a) -> async::Task<Status> {
    VF_CO_TRY(auto state, a.state<RemoteDirectState>("state"));
    state->host_stop();
    co_return Status{};
  });
  table.runtime("remote_direct_host_status", [](ipc::Args& a) -> async::Task<Result<Json>> {
    VF_CO_TRY(auto state, a.state<RemoteDirectState>("state"));
    auto port = state->host_status();
    // Null means that no host is running.
    co_return port ? Json(*port) : Json(nullptr);
  });
  table.runtime("remote_direct_host_send", [](ipc::Args& a) -> async::Task<Status> {
    VF_CO_TRY(auto id, a.arg<std::uint64_t>("connectionId"));
    VF_CO_TRY(auto data, a.arg<std::string>("data"));
    VF_CO_TRY(auto paired, a.opt<bool>("paired"));
    VF_CO_TRY(auto state, a.state<RemoteDirectState>("state"));
    // Leaving out "paired" counts as false, which does not undo an earlier true: host_send only
    // ever sets the mark. A paired connection is not ended to make room for newcomers.
    co_return state->host_send(id, std::move(data), paired.value_or(false));
  });
  table.runtime("remote_direct_host_close", [](ipc::Args& a) -> async::Task<Status> {
    VF_CO_TRY(auto id, a.arg<std::uint64_t>("connectionId"));
    VF_CO_TRY(auto state, a.state<RemoteDirectState>("state"));
    // An unknown or already closed id is ignored, so closing twice still succeeds.
    state->host_close(id);
    co_return Status{};
  });
  table.runtime("remote_direct_client_connect", [](ipc::Args& a) -> async::Task<Result<Json>> {
    VF_CO_TRY(auto url, a.arg<std::string>("url"));
    VF_CO_TRY(auto state, a.state<RemoteDirectState>("state"));
    // The id arrives only after the WebSocket handshake is done and the client is registered, so
    // it can be used for sending at once unless the peer has closed meanwhile.
    auto id = co_await state->client_connect(std::move(url));
    if (!id) co_return std::unexpected(id.error());
    co_return Json(*id);
  });
  table.runtime("remote_direct_client_send", [](ipc::Args& a) -> async::Task<Status> {
    VF_CO_TRY(auto id, a.arg<std::uint64_t>("connectionId"));
    VF_CO_TRY(auto data, a.arg<std::string>("data"));
    VF_CO_TRY(auto state, a.state<RemoteDirectState>("state"));
    co_return state->client_send(id, std::move(data));
  });
  table.runtime("remote_direct_client_close", [](ipc::Args& a) -> async::Task<Status> {
    VF_CO_TRY(auto id, a.arg<std::uint64_t>("connectionId"));
    VF_CO_TRY(auto state, a.state<RemoteDirectState>("state"));
    state->client_close(id);
    co_return Status{};
  });
  table.runtime("remote_direct_host_addresses", [](ipc::Args&) -> async::Task<Result<Json>> {
    // Starting from an explicit array makes an empty result [] and not null.
    Json out = Json::array();
    for (const auto& entry : remote_direct_host_addresses())
      out.push_back(Json{{"address", entry.address}, {"kind", entry.kind}});
    co_return out;
  });
}

}  // namespace vf::remote
