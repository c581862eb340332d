/*
 * Binds the model download and local classification command names to their handlers. Each handler
 * decodes its arguments first, so a malformed call ends before any work starts. The two start
 * commands register a job, hand the transfer to a detached task and answer at once, leaving the
 * outcome to progress events; classification and the onboarding pull await their work and answer
 * with its result. Long work goes through run_blocking, and the registry is what connects a
 * running transfer to the pause, resume and cancel commands.
 */
#include "model_downloads/commands.hpp"

#include <fmt/format.h>

#include "core/async/runtime.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "ipc/table.hpp"
#include "model_downloads/hub_api.hpp"
#include "model_downloads/internal/classify.hpp"
#include "model_downloads/internal/huggingface.hpp"
#include "model_downloads/internal/onnx.hpp"
#include "model_downloads/internal/providers.hpp"

namespace vf::model_downloads {

void register_commands(ipc::CommandTable& table) {
  table.runtime("start_model_download", [](ipc::Args& a) -> async::Task<Status> {
    VF_CO_TRY(auto input, a.arg<StartDownloadInput>("input"));
    const auto& app = a.app();
    auto registry = download_registry(app);
    // Registration comes before the spawn, so a refused job is reported as this command's own
    // error and no task is started for it.
    VF_CO_TRY(auto control, registry->register_job(input, hub_host()));
    // The coroutine lambda takes its state as parameters, not captures: parameters live in the
    // coroutine frame, while captures would die with the temporary lambda once this statement
    // ends. The inner lambda may capture by reference because the frame stays suspended until the
    // blocking call is done.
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
    // Unlike pause and resume, cancel answers with success once the id is decoded, whatever the
    // registry holds.
    cancel_model_download(*download_registry(a.app()), job_id);
    co_return Status{};
  });
  table.runtime("start_managed_local_model_download", [](ipc::Args& a) -> async::Task<Status> {
    VF_CO_TRY(auto input, a.arg<StartManagedLocalModelDownloadInput>("input"));
    VF_CO_TRY(auto id, parse_hub_model_id(input.model, hub_host()));
    const auto& app = a.app();
    const auto root = managed_onnx_root();
    // A model already on disk takes no claim and enters no job. The completed event is still sent,
    // so a listener waiting on this job id sees it finish.
    if (managed_model_repo_dir_if_ready(root, id.owner, id.repository)) {
      ModelDownloadProgress done;
      done.jobId = input.jobId;
      done.status = ModelDownloadStatus::completed;
      done.pct = 1.0;
      done.message = "Already downloaded";
      emit_model_download_progress(app, done);
      co_return Status{};
    }
    // One download per repository: two would write the same part files.
    if (!claim_managed_download(id.owner, id.repository))
      co_return fail(fmt::format("{} is already downloading.", text::trim(input.model)));
    // Entered in the download registry, so the pause, resume and cancel commands reach it.
    auto registry = download_registry(app);
    auto control = registry->register_managed_job(input.jobId);
    // From here the task is responsible for giving back the claim taken above; an early return
    // added between the claim and this spawn would have to release it itself, or later starts for
    // the repository would be refused.
    async::spawn_detached(
        [](ipc::AppHandle app, std::shared_ptr<ModelDownloadRegistry> registry,
           std::shared_ptr<DownloadControl> control, StartManagedLocalModelDownloadInput input, HubRepoId id,
           std::filesystem::path root) -> async::Task<void> {
          auto final = co_await async::run_blocking([&] {
            return download_managed_onnx_model(app, input.jobId, input.model, id.owner, id.repository, root, *control);
          });
          // Ended before it is reported, so a start or pause on hearing the outcome finds it gone.
          registry->remove(input.jobId, control);
          release_managed_download(id.owner, id.repository);
          emit_model_download_progress(app, final);
        }(app, registry, std::move(control), std::move(input), std::move(id), root),
        "managed-model-download");
    co_return Status{};
  });
  table.runtime("get_managed_local_model_status", [](ipc::Args& a) -> async::Task<Result<ipc::Answer>> {
    VF_CO_TRY(auto input, a.arg<ManagedLocalModelStatusInput>("input"));
    VF_CO_TRY(auto status, managed_local_model_status(input, managed_onnx_root(), hub_host()));
    co_return ipc::Answer(json::to_ordered(status));
  });
  table.runtime("classify_managed_local_text", [](ipc::Args& a) -> async::Task<Result<ipc::Answer>> {
    VF_CO_TRY(auto input, a.arg<ManagedLocalTextClassificationInput>("input"));
    // `mutable` lets the body move `input` out, so the callable is good for one run. The host is
    // read here, before the work moves to the blocking pool.
    auto work = [input = std::move(input), host = hub_host()]() mutable {
      return classify_text_zero_shot(std::move(input), managed_onnx_root(), host, onnx_pair_scorer_loader());
    };
    // A starting value is needed because the result is assigned inside the try block and read
    // after it; a normal return replaces it.
    Result<ManagedLocalTextClassificationResult> result = fail("Local text classification task failed: no result");
    try {
      result = co_await async::run_blocking(std::move(work));
    } catch (const std::exception& e) {
      // classify_text_zero_shot rethrows after marking the classifier broken; this turns such an
      // exception into an ordinary command failure.
      co_return fail(std::string("Local text classification task failed: ") + e.what());
    }
    if (!result) co_return fail(result.error());
    co_return ipc::Answer(classification_result_json(*result));
  });
  table.runtime("pull_local_ai_model", [](ipc::Args& a) -> async::Task<Status> {
    VF_CO_TRY(auto model, a.arg<std::string>("model"));
    const auto& app = a.app();
    // A fresh UUID gives each pull its own job id, so the events of two pulls of the same model
    // can be told apart.
    const auto job_id = "onboarding:" + ids::uuid_v4();
    // Awaited rather than detached: the command answers only when the download has ended, which
    // also keeps the captured locals alive.
    auto outcome = co_await async::run_blocking([&] {
      DownloadControl control;  // reachable by no command
      return download_gguf_model(app, job_id, model, control);
    });
    // A failure returns its own text, and any other outcome short of completion is reported as
    // canceled. Only a completed download gets past these two lines to the final event.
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
