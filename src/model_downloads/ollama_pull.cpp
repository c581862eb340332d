/*
 * Asks an Ollama server to pull a model and follows its streamed reply, one JSON object per line.
 * Chunks gather in a buffer, complete lines go to a handler, and that handler either emits a
 * progress event or records the final outcome, which stops the stream. After the stream returns,
 * the order of the checks decides which outcome wins: a recorded one, then cancel, then pause,
 * then transport and HTTP errors.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/http/client.hpp"
#include "core/text.hpp"
#include "model_downloads/internal/providers.hpp"

namespace vf::model_downloads {
namespace {

// Accepts only non-negative integers: 12 gives 12, while -1, 1.5, "12" or a missing key gives
// nothing.
std::optional<std::uint64_t> count_of(const nlohmann::json& line, const char* key) {
  const auto found = line.find(key);
  if (found == line.end()) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) return found->get<std::uint64_t>();
  return std::nullopt;
}

}  // namespace

DownloadOutcome pull_ollama_model(const ipc::AppHandle& app, std::string_view job_id, std::string_view base_url,
                                  std::string_view model, DownloadControl& control) {
  std::string base(base_url);
  while (base.ends_with('/')) base.pop_back();
  http::Request request;
  request.method = "POST";
  request.url = base + "/api/pull";
  request.headers = {"Content-Type: application/json"};
  request.body = nlohmann::json{{"name", std::string(model)}, {"stream", true}}.dump();
  request.limits.connect = std::chrono::seconds(30);
  request.limits.total = std::chrono::seconds(3600);

  std::stop_source stop;
  // Lets a pause or cancel on another thread stop the request. Declared after the stop source, the
  // link is destroyed before it.
  DownloadControl::StopLink link(control, stop);

  long status = 0;
  std::string error_body;
  std::string buffer;
  std::optional<DownloadOutcome> ended;

  // Handles one line; sets `ended` on an "error" text or a "success" status.
  const auto handle_line = [&](std::string_view raw) {
    const auto decoded = text::utf8_lossy(raw);
    const auto line = text::trim(decoded);
    if (line.empty()) return;
    // Parsing without exceptions lets a malformed line be dropped while the pull continues.
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_discarded()) return;
    if (!value.is_object()) value = nlohmann::json::object();  // a line without keys still reports
    if (const auto e = value.find("error"); e != value.end() && e->is_string()) {
      ended = DownloadFailedOutcome{e->get<std::string>()};
      return;
    }
    std::string state;
    if (const auto s = value.find("status"); s != value.end() && s->is_string()) state = s->get<std::string>();
    if (state == "success") {
      ended = DownloadCompleted{};
      return;
    }
    ModelDownloadProgress p;
    p.jobId = std::string(job_id);
    const auto completed = count_of(value, "completed");
    const auto total = count_of(value, "total");
    // 50 of 200 gives 0.25. A missing or zero total leaves the fraction unset, but the counts are
    // still reported.
    if (completed && total && *total > 0) p.pct = static_cast<double>(*completed) / static_cast<double>(*total);
    p.bytes = completed;
    p.totalBytes = total;
    if (!state.empty()) p.message = state;
    emit_model_download_progress(app, p);
  };

  http::Sink sink;
  sink.on_head = [&](const http::Head& head) {
    status = head.status;
    return true;
  };
  sink.on_data = [&](std::string_view chunk) {
    if (status < 200 || status > 299) {
      // Keeps at most 65536 bytes of an error reply; the rest is read and discarded.
      if (error_body.size() < 65536) error_body.append(chunk.substr(0, 65536 - error_body.size()));
      return true;
    }
    buffer.append(chunk);
    // Chunks need not match lines: one may hold several lines or end in the middle of one. An
    // unfinished tail stays in the buffer for the next chunk.
    for (auto newline = buffer.find('\n'); newline != std::string::npos; newline = buffer.find('\n')) {
      const std::string line = buffer.substr(0, newline + 1);
      buffer.erase(0, newline + 1);
      handle_line(line);
      // Stops at the first final line, so nothing after a success or an error is handled.
      if (ended) return false;
    }
    return true;
  };

  auto head = http::stream(request, std::move(sink), stop.get_token());
  // Checked first because stopping the stream early may itself look like a failure, and because a
  // success already received outweighs a later cancel.
  if (ended) return *ended;
  // Cancel comes before pause, so a job with both flags set ends as canceled.
  if (control.is_canceled()) return DownloadCanceledOutcome{};
  if (control.is_paused()) return DownloadPaused{};
  if (!head) {
    const auto& e = head.error();
    if (!e.response_started) return DownloadFailedOutcome{"Pull request failed: " + e.text};
    // A break during a non-2xx reply falls through, so the server's status and the collected body
    // are reported instead.
    if (status >= 200 && status <= 299) return DownloadFailedOutcome{"Stream error: " + e.text};
  }
  if (status < 200 || status > 299)
    return DownloadFailedOutcome{
        fmt::format("Ollama error {}: {}", http::status_text(status), text::trim(text::utf8_lossy(error_body)))};
  // The reply ended: a last line without its newline is read like any other.
  handle_line(buffer);
  if (ended) return *ended;
  return DownloadFailedOutcome{"Ollama pull ended before the model was complete"};
}

}  // namespace vf::model_downloads
