#include "model_downloads/commands.hpp"

#include "core/async/runtime.hpp"
#include "core/ids.hpp"
#include "ipc/table.hpp"
#include "model_downloads/hub_api.hpp"
#include "model_downloads/providers.hpp"

namespace vf::model_downloads {

void register_commands(ipc::CommandTable& table) {
  table.runtime("start_model_download", [](ipc::Args& a) -> async::Task<Status> {
    VF_CO_TRY(auto input, a.arg<StartDownloadInput>("input"));
    const auto app = a.app();
    auto registry = download_registry(app);
    VF_CO_TRY(auto control, registry->register_job(input, hub_host()));
    async::spawn_detached(
        [](ipc::AppHandle app, std::shared_ptr<ModelDownloadRegistry> registry, StartDownloadInput input,
           std::shared_ptr<DownloadControl> control) -> async::Task<void> {
          co_await async::run_blocking([&] { run_model_download(app, *registry, input, control); });
        }(app, registry, std::move(input), std::move(control)),
        "model-download");
    co_return Status{};
  });
  table.runtime("pause_model_download", [](ipc::Args& a) -> async::Task<Status> {
    VF_CO_TRY(auto job_id, a.arg<std::string>("jobId"));
    co_return pause_model_download(*download_registry(a.app()), job_id);
  });
  table.runtime("resume_model_download", [](ipc::Args& a) -> async::Task<Status> {
    VF_CO_TRY(auto job_id, a.arg<std::string>("jobId"));
    co_return resume_model_download(*download_registry(a.app()), job_id);
  });
  table.runtime("cancel_model_download", [](ipc::Args& a) -> async::Task<Status> {
    VF_CO_TRY(auto job_id, a.arg<std::string>("jobId"));
    cancel_model_download(*download_registry(a.app()), job_id);
    co_return Status{};
  });
  table.runtime("pull_local_ai_model", [](ipc::Args& a) -> async::Task<Status> {
    VF_CO_TRY(auto model, a.arg<std::string>("model"));
    const auto app = a.app();
    const auto job_id = "onboarding:" + ids::uuid_v4();
    auto outcome = co_await async::run_blocking([&] {
      DownloadControl control;  // reachable by no command
      return download_gguf_model(app, job_id, model, control);
    });
    if (const auto* f = std::get_if<DownloadFailedOutcome>(&outcome)) co_return fail(f->text);
    if (!std::holds_alternative<DownloadCompleted>(outcome)) co_return fail("The download was canceled");
    ModelDownloadProgress done;
    done.jobId = job_id;
    done.status = ModelDownloadStatus::completed;
    done.pct = 1.0;
    emit_model_download_progress(app, done);
    co_return Status{};
  });
}

}  // namespace vf::model_downloads
