#include "local_ai/internal/ai_commands.hpp"

#include <fmt/format.h>

#include "core/http/client.hpp"
#include "core/text.hpp"
#include "ipc/table.hpp"
#include "local_ai/internal/catalogue.hpp"
#include "local_ai/internal/http_calls.hpp"
#include "local_ai/internal/llamacpp_server.hpp"
#include "local_ai/internal/ollama_server.hpp"
#include "local_ai/progress.hpp"
#include "local_ai/service_control.hpp"
#include "local_ai/status.hpp"
#include "model_downloads/hub_api.hpp"
#include "paths/paths.hpp"

namespace vf::local_ai {

namespace stdfs = std::filesystem;

namespace {

std::string_view control_message(LocalAIControlAction action) {
  switch (action) {
    case LocalAIControlAction::Start: return "Local AI is running.";
    case LocalAIControlAction::Stop: return "Local AI is stopped.";
    case LocalAIControlAction::Restart: return "Local AI restarted.";
    case LocalAIControlAction::Repair: return "Local AI is ready.";
  }
  return "";
}

async::Task<Status> run_control(const ipc::AppHandle& app, LocalAIControlAction action) {
  const auto kind = LocalAIProviderType::LlamaCpp;
  switch (action) {
    case LocalAIControlAction::Start: co_return co_await start_local_ai_runtime(kind);
    case LocalAIControlAction::Stop: co_return co_await stop_local_ai_runtime(kind);
    case LocalAIControlAction::Restart: co_return co_await restart_local_ai_runtime(kind);
    case LocalAIControlAction::Repair: co_return co_await repair_local_ai_runtime(app);
  }
  co_return Status{};
}

// Removal of one GGUF model, then the running server brought in line with what is left.
async::Task<Result<LocalAIModelRemovalResult>> remove_model(const std::string& model) {
  const auto models_dir = paths::local_ai_llamacpp_models_dir();
  VF_CO_TRY(const bool removed, remove_local_gguf_model(models_dir, model, model_downloads::hub_base()));
  bool restarted = false;
  if (removed && co_await llamacpp_reachable() && !scan_local_models(models_dir).empty()) {
    VF_CO_TRY_VOID(co_await start_llamacpp_service());  // refreshes the preset with the remaining models
    restarted = true;
  }
  if (removed && !restarted && co_await llamacpp_reachable()) VF_CO_TRY_VOID(co_await stop_llamacpp_service());
  LocalAIModelRemovalResult result;
  result.provider_type = LocalAIProviderType::LlamaCpp;
  result.model = model;
  result.removed = removed;
  result.message = removed ? "Model removed." : "No matching local model was found.";
  result.status = co_await detect_local_ai_services();
  co_return result;
}

json::OrderedJson list_llamacpp_models() {
  auto models = json::OrderedJson::array();
  for (const auto& m : scan_local_models(paths::local_ai_llamacpp_models_dir())) {
    std::error_code ec;
    const auto size = stdfs::file_size(m.path, ec);
    json::OrderedJson entry;
    entry["id"] = m.id;
    entry["size_bytes"] = ec ? json::OrderedJson(nullptr) : json::OrderedJson(size);
    entry["path"] = text::utf8_lossy(m.path.string());
    models.push_back(std::move(entry));
  }
  json::OrderedJson out;
  out["provider_type"] = "llamacpp";
  out["models"] = std::move(models);
  return out;
}

}  // namespace

async::Task<Result<json::Json>> chat_ollama(std::string_view base_url, const json::Json& request) {
  const auto base = trim_trailing_slashes(base_url);
  const auto model_member = request.is_object() ? request.find("model") : request.end();
  const std::string model = request.is_object() && model_member != request.end() && model_member->is_string()
                                ? model_member->get<std::string>()
                                : "<unknown>";
  const auto stream_member = request.is_object() ? request.find("stream") : request.end();
  const bool stream = request.is_object() && stream_member != request.end() && *stream_member == true;
  log_local_ai_info(fmt::format("sending Ollama chat request to {} for model {} (stream={})", base, model, stream));

  const auto settings = model_downloads::download_settings();
  http::Request post;
  post.method = "POST";
  post.url = base + "/api/chat";
  post.headers = {"Content-Type: application/json"};
  post.body = request.dump();
  post.limits.connect = settings.connect;
  post.limits.total = std::chrono::milliseconds(0);
  post.limits.idle = settings.idle;  // a server that stops answering ends the call
  post.max_body_bytes = 64u << 20;
  auto call = [post = std::move(post)] { return http::perform(post); };
  auto answer = co_await async::run_blocking(std::move(call));
  if (!answer) {
    const auto& e = answer.error();
    const auto text = !e.response_started && (e.kind == http::ErrorKind::Connect || e.kind == http::ErrorKind::Timeout)
                          ? fmt::format("Cannot connect to Ollama at {}. Make sure Ollama is running (ollama serve).",
                                        base)
                          : fmt::format("Request to Ollama at {} failed: {}", base, e.text);
    log_local_ai_warn(text);
    co_return fail(text);
  }
  if (answer->status < 200 || answer->status > 299) {
    const auto text = fmt::format("Ollama error {}: {}", http::status_text(answer->status),
                                  text::trim(text::utf8_lossy(answer->body)));
    log_local_ai_warn(fmt::format("chat request failed for {} model {} with {}", base, model, text));
    co_return fail(text);
  }
  try {
    auto value = json::Json::parse(answer->body);
    log_local_ai_info(fmt::format("Ollama chat request completed successfully for {} model {}", base, model));
    co_return value;
  } catch (const std::exception& e) {
    const auto text = fmt::format("Failed to decode Ollama response from {}: {}", base, e.what());
    log_local_ai_warn(text);
    co_return fail(text);
  }
}

void register_ai_commands(ipc::CommandTable& table) {
  table.runtime("detect_local_ai", [](ipc::Args&) -> async::Task<Result<ipc::Answer>> {
    co_return ipc::Answer(json::to_ordered(co_await detect_local_ai_services()));
  });
  table.runtime("start_local_ai", [](ipc::Args&) -> async::Task<Status> {
    co_return co_await start_local_ai_runtime(LocalAIProviderType::LlamaCpp);
  });
  table.runtime("stop_local_ai", [](ipc::Args&) -> async::Task<Status> {
    co_return co_await stop_local_ai_runtime(LocalAIProviderType::LlamaCpp);
  });
  table.runtime("restart_local_ai", [](ipc::Args&) -> async::Task<Status> {
    co_return co_await restart_local_ai_runtime(LocalAIProviderType::LlamaCpp);
  });
  table.runtime("install_local_ai", [](ipc::Args& a) -> async::Task<Result<std::string>> {
    co_return co_await install_local_ai_runtime(a.app(), LocalAIProviderType::LlamaCpp);
  });
  table.runtime("repair_local_ai",
                [](ipc::Args& a) -> async::Task<Status> { co_return co_await repair_local_ai_runtime(a.app()); });
  table.runtime("control_local_ai", [](ipc::Args& a) -> async::Task<Result<ipc::Answer>> {
    VF_CO_TRY(auto action, a.arg<LocalAIControlAction>("action"));
    VF_CO_TRY_VOID(co_await run_control(a.app(), action));
    LocalAIControlResult result;
    result.action = action;
    result.provider_type = LocalAIProviderType::LlamaCpp;
    result.message = std::string(control_message(action));
    result.status = co_await detect_local_ai_services();
    co_return ipc::Answer(json::to_ordered(result));
  });
  table.runtime("remove_local_ai_model", [](ipc::Args& a) -> async::Task<Result<ipc::Answer>> {
    VF_CO_TRY(auto model, a.arg<std::string>("model"));
    VF_CO_TRY(auto result, co_await remove_model(model));
    co_return ipc::Answer(json::to_ordered(result));
  });
  table.runtime("list_local_ai_models",
                [](ipc::Args&) -> async::Task<Result<ipc::Answer>> { co_return ipc::Answer(list_llamacpp_models()); });
  table.runtime("chat_ollama", [](ipc::Args& a) -> async::Task<Result<json::Json>> {
    VF_CO_TRY(auto base, a.arg<std::string>("baseUrl"));
    VF_CO_TRY(auto request, a.arg<json::Json>("request"));
    co_return co_await chat_ollama(base, request);
  });
  table.runtime("list_ollama_models", [](ipc::Args& a) -> async::Task<Result<json::Json>> {
    VF_CO_TRY(auto base, a.arg<std::string>("baseUrl"));
    VF_CO_TRY(auto names, co_await fetch_ollama_models(base));
    co_return json::Json(names);
  });
}

}  // namespace vf::local_ai
