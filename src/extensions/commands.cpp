/*
 * Registers four runtime commands that decode their arguments and pass them to package
 * verification or to the secret map functions. The three secret commands pack their store access
 * into a work function and await it through run_secure_storage_task, while verification runs
 * directly in its coroutine. The secret commands share one replaceable store pointer, which is
 * read when the work runs and not at registration.
 */
#include "extensions/commands.hpp"

#include <atomic>

#include "extensions/internal/secrets.hpp"
#include "extensions/internal/trust.hpp"
#include "ipc/args.hpp"

namespace vf::extensions {

namespace {

// Not owned: a store set here must outlive the work that uses it.
std::atomic<secrets::SecretStore*> g_store{nullptr};

secrets::SecretStore& store() {
  auto* s = g_store.load();
  return s ? *s : secrets::default_secret_store();
}

constexpr const char* kLabel = "extension secrets";

}  // namespace

void set_extension_secret_store(secrets::SecretStore* s) { g_store.store(s); }

void register_commands(ipc::CommandTable& table) {
  table.runtime("extension_verify_package_trust", [](ipc::Args& a) -> async::Task<Result<json::OrderedJson>> {
    VF_CO_TRY(auto request, a.arg<ExtensionPackageTrustVerifyRequest>("request"));
    // A package with problems still gives a successful result; the problems are in the report.
    co_return json::OrderedJson(trust_report_json(verify_extension_package(request)));
  });
  table.runtime("extension_load_secrets", [](ipc::Args& a) -> async::Task<Result<json::Json>> {
    VF_CO_TRY(auto id, a.arg<std::string>("extensionId"));
    std::function<Result<json::Json>()> work = [id]() -> Result<json::Json> {
      VF_TRY(auto map, load_extension_secrets(id, store()));
      // Starts as an object so that an extension without secrets yields {} and not null.
      json::Json out = json::Json::object();
      for (auto& [k, v] : map) out[k] = v;
      return out;
    };
    co_return co_await secrets::run_secure_storage_task(kLabel, std::move(work));
  });
  table.runtime("extension_save_secrets", [](ipc::Args& a) -> async::Task<Result<json::Json>> {
    VF_CO_TRY(auto id, a.arg<std::string>("extensionId"));
    VF_CO_TRY(auto map, a.arg<secrets::SecretMap>("secrets"));
    // Captures copies, so the work does not refer to the coroutine's arguments.
    std::function<Result<json::Json>()> work = [id, map]() -> Result<json::Json> {
      VF_TRY_VOID(save_extension_secrets(id, map, store()));
      return json::Json();
    };
    co_return co_await secrets::run_secure_storage_task(kLabel, std::move(work));
  });
  table.runtime("extension_delete_secrets", [](ipc::Args& a) -> async::Task<Result<json::Json>> {
    VF_CO_TRY(auto id, a.arg<std::string>("extensionId"));
    std::function<Result<json::Json>()> work = [id]() -> Result<json::Json> {
      VF_TRY_VOID(delete_extension_secrets(id, store()));
      return json::Json();
    };
    co_return co_await secrets::run_secure_storage_task(kLabel, std::move(work));
  });
}

}  // namespace vf::extensions
