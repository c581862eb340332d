#include "email/commands.hpp"

#include "email/internal/account_ops.hpp"
#include "email/internal/install.hpp"
#include "email/mail_ops.hpp"
#include "email/runner.hpp"
#include "email/service_paths.hpp"
#include "email/status.hpp"

namespace vf::email {

namespace {

using OJson = nlohmann::ordered_json;
using nlohmann::json;

async::Task<Result<OJson>> status_now(ipc::AppHandle app) {
  auto fn = [app] { return compute_email_service_status(app); };
  co_return co_await async::run_blocking(std::move(fn));
}

}  // namespace

void register_commands(ipc::CommandTable& table) {
  table.runtime("email_service_status",
                [](ipc::Args& a) -> async::Task<Result<OJson>> { co_return co_await status_now(a.app()); });
  table.runtime("email_service_install_or_update", [](ipc::Args& a) -> async::Task<Result<OJson>> {
    const auto& app = a.app();
    auto guard = co_await email_service_lock().write();
    const auto s = email_settings(app);
    auto install = [s] { return install_email_tool(*s); };
    VF_CO_TRY_VOID(co_await async::run_blocking(std::move(install)));
    wake_email_watcher(app);
    co_return co_await status_now(app);
  });
  table.runtime("email_service_remove", [](ipc::Args& a) -> async::Task<Result<OJson>> {
    const auto& app = a.app();
    auto guard = co_await email_service_lock().write();
    auto remove = [] { return remove_email_tool_folder(); };
    VF_CO_TRY_VOID(co_await async::run_blocking(std::move(remove)));
    wake_email_watcher(app);
    co_return co_await status_now(app);
  });
  table.runtime("email_service_delete", [](ipc::Args& a) -> async::Task<Result<OJson>> {
    const auto& app = a.app();
    auto guard = co_await email_service_lock().write();
    const auto s = email_settings(app);
    auto remove = [s] { return delete_all_email_data(*s); };
    VF_CO_TRY_VOID(co_await async::run_blocking(std::move(remove)));
    wake_email_watcher(app);
    co_return co_await status_now(app);
  });
  table.runtime("email_account_save_app_password", [](ipc::Args& a) -> async::Task<Result<OJson>> {
    VF_CO_TRY(auto input, a.arg<SaveEmailAppPasswordAccountInput>("input"));
    const auto& app = a.app();
    const auto s = email_settings(app);
    auto save = [s, input = std::move(input)] { return save_app_password_account(*s, input); };
    VF_CO_TRY(auto account, co_await async::run_blocking(std::move(save)));
    wake_email_watcher(app);
    co_return email_account_json(account);
  });
  table.runtime("email_account_verify", [](ipc::Args& a) -> async::Task<Result<OJson>> {
    VF_CO_TRY(auto id, a.arg<std::string>("accountId"));
    VF_CO_TRY(auto account, co_await check_email_account(a.app(), id, true));
    co_return email_account_json(account);
  });
  table.runtime("email_account_update_capabilities", [](ipc::Args& a) -> async::Task<Result<OJson>> {
    VF_CO_TRY(auto id, a.arg<std::string>("accountId"));
    VF_CO_TRY(auto caps, a.arg<std::vector<EmailCapability>>("capabilities"));
    const auto& app = a.app();
    auto update = [id, caps] { return update_email_capabilities(id, caps); };
    VF_CO_TRY(auto account, co_await async::run_blocking(std::move(update)));
    wake_email_watcher(app);
    co_return email_account_json(account);
  });
  table.runtime("email_account_remove", [](ipc::Args& a) -> async::Task<Result<json>> {
    VF_CO_TRY(auto id, a.arg<std::string>("accountId"));
    const auto& app = a.app();
    auto guard = co_await email_service_lock().write();
    const auto s = email_settings(app);
    auto remove = [s, id] { return remove_email_account(*s, id); };
    VF_CO_TRY_VOID(co_await async::run_blocking(std::move(remove)));
    wake_email_watcher(app);
    co_return json(nullptr);
  });
  table.runtime("email_direct_route_get", [](ipc::Args& a) -> async::Task<Result<OJson>> {
    VF_CO_TRY(auto id, a.arg<std::string>("accountId"));
    auto get = [id] { return get_direct_route(id); };
    co_return co_await async::run_blocking(std::move(get));
  });
  table.runtime("email_direct_route_save", [](ipc::Args& a) -> async::Task<Result<OJson>> {
    VF_CO_TRY(auto input, a.arg<EmailDirectRouteInput>("input"));
    VF_CO_TRY(auto watcher, a.state<EmailWatcherState>("watcher"));
    auto save = [input = std::move(input)] { return save_direct_route(input); };
    auto route = co_await async::run_blocking(std::move(save));
    if (route) watcher->wake.notify();
    co_return route;
  });
  table.runtime("email_direct_route_remove", [](ipc::Args& a) -> async::Task<Result<json>> {
    VF_CO_TRY(auto id, a.arg<std::string>("accountId"));
    VF_CO_TRY(auto watcher, a.state<EmailWatcherState>("watcher"));
    auto remove = [id] { return remove_direct_route(id); };
    VF_CO_TRY_VOID(co_await async::run_blocking(std::move(remove)));
    watcher->wake.notify();
    co_return json(nullptr);
  });
  table.runtime("email_list_folders", [](ipc::Args& a) -> async::Task<Result<json>> {
    VF_CO_TRY(auto id, a.arg<std::string>("accountId"));
    co_return co_await list_email_folders(a.app(), id);
  });
  table.runtime("email_search", [](ipc::Args& a) -> async::Task<Result<json>> {
    EmailSearchRequest r;
    VF_CO_TRY(r.accountId, a.arg<std::string>("accountId"));
    VF_CO_TRY(r.query, a.opt<std::string>("query"));
    VF_CO_TRY(r.folder, a.opt<std::string>("folder"));
    VF_CO_TRY(r.limit, a.opt<std::uint64_t>("limit"));
    co_return co_await search_email(a.app(), std::move(r));
  });
  table.runtime("email_read", [](ipc::Args& a) -> async::Task<Result<json>> {
    VF_CO_TRY(auto id, a.arg<std::string>("accountId"));
    VF_CO_TRY(auto key, a.arg<std::string>("messageKey"));
    VF_CO_TRY(auto folder, a.opt<std::string>("folder"));
    co_return co_await read_email(a.app(), id, key, folder);
  });
  table.runtime("email_mark_read", [](ipc::Args& a) -> async::Task<Result<json>> {
    VF_CO_TRY(auto id, a.arg<std::string>("accountId"));
    VF_CO_TRY(auto key, a.arg<std::string>("messageKey"));
    VF_CO_TRY(auto folder, a.opt<std::string>("folder"));
    co_return co_await mark_email_read(a.app(), id, key, folder);
  });
  table.runtime("email_move", [](ipc::Args& a) -> async::Task<Result<json>> {
    VF_CO_TRY(auto id, a.arg<std::string>("accountId"));
    VF_CO_TRY(auto key, a.arg<std::string>("messageKey"));
    VF_CO_TRY(auto source, a.opt<std::string>("sourceFolder"));
    VF_CO_TRY(auto target, a.arg<std::string>("targetFolder"));
    co_return co_await move_email(a.app(), id, key, source, target);
  });
  table.runtime("email_download_attachment", [](ipc::Args& a) -> async::Task<Result<json>> {
    VF_CO_TRY(auto id, a.arg<std::string>("accountId"));
    VF_CO_TRY(auto key, a.arg<std::string>("messageKey"));
    VF_CO_TRY(auto folder, a.opt<std::string>("folder"));
    co_return co_await download_email_attachments(a.app(), id, key, folder);
  });
  table.runtime("email_send", [](ipc::Args& a) -> async::Task<Result<OJson>> {
    VF_CO_TRY(auto request, a.arg<EmailSendRequest>("request"));
    co_return co_await send_email(a.app(), std::move(request));
  });
  table.runtime("email_reply", [](ipc::Args& a) -> async::Task<Result<OJson>> {
    VF_CO_TRY(auto request, a.arg<EmailReplyRequest>("request"));
    co_return co_await send_email_reply(a.app(), std::move(request));
  });
  table.calling_thread("email_watcher_refresh", [](ipc::Args& a) -> Result<json> {
    wake_email_watcher(a.app());
    return json(nullptr);
  });
}

void install_email_states(const ipc::AppHandle& app) {
  app.manage<EmailServiceSettings>(std::make_shared<EmailServiceSettings>(EmailServiceSettings::from_env()));
  app.manage<EmailWatcherState>(std::make_shared<EmailWatcherState>());
}

}  // namespace vf::email
