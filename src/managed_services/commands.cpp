/*
 * Binds five command names to the managed services functions. Where a command takes arguments, its
 * handler decodes them first, then awaits the service call, and finally turns the records into
 * ordered JSON, so a bad argument ends the command before any service is touched.
 */
#include "managed_services/commands.hpp"

#include "managed_services/services.hpp"

namespace vf::managed_services {

namespace {

// The array keeps the order of the items, and an empty vector gives an empty array rather than
// null.
template <class T>
json::OrderedJson ordered_list(const std::vector<T>& items) {
  auto out = json::OrderedJson::array();
  for (const auto& item : items) out.push_back(json::to_ordered(item));
  return out;
}

}  // namespace

void register_commands(ipc::CommandTable& table) {
  table.runtime("list_managed_services", [](ipc::Args& a) -> async::Task<Result<json::OrderedJson>> {
    auto listing = list_managed_services(a.app());
    co_return ordered_list(co_await std::move(listing));
  });
  table.runtime("get_managed_service_snapshot", [](ipc::Args& a) -> async::Task<Result<json::OrderedJson>> {
    VF_CO_TRY(auto id, a.arg<std::string>("serviceId"));
    auto probe = get_managed_service_snapshot(a.app(), std::move(id));
    VF_CO_TRY(auto snapshot, co_await std::move(probe));
    co_return json::to_ordered(snapshot);
  });
  table.runtime("list_managed_local_ai_services", [](ipc::Args&) -> async::Task<Result<json::OrderedJson>> {
    co_return ordered_list(co_await list_managed_local_ai_services());
  });
  table.runtime("list_managed_service_descriptors", [](ipc::Args&) -> async::Task<Result<json::OrderedJson>> {
    co_return ordered_list(list_managed_service_descriptors());
  });
  table.runtime("control_managed_service", [](ipc::Args& a) -> async::Task<Result<json::OrderedJson>> {
    VF_CO_TRY(auto id, a.arg<std::string>("serviceId"));
    // The action is decoded to the enum here, so control_managed_service switches on typed values
    // and never sees the raw text.
    VF_CO_TRY(auto action, a.arg<ManagedServiceAction>("action"));
    auto run = control_managed_service(a.app(), std::move(id), action);
    VF_CO_TRY(auto result, co_await std::move(run));
    co_return json::to_ordered(result);
  });
}

}  // namespace vf::managed_services
