// The local AI commands against the fake servers: Ollama pull and chat, control of the managed
// llama.cpp runtime, model removal with its restart or stop, and the model listings.
#include "local_ai/internal/ai_commands.hpp"

#include <gtest/gtest.h>

#include "core/async/async.hpp"
#include "ipc/events.hpp"
#include "ipc/table.hpp"
#include "local_ai/commands.hpp"
#include "local_ai/internal/http_calls.hpp"
#include "local_ai/internal/llamacpp_server.hpp"
#include "local_ai/progress.hpp"
#include "local_ai/server_fakes_testkit.hpp"
#include "model_downloads/hub_api.hpp"
#include "model_downloads/internal/jobs.hpp"
#include "model_downloads/internal/providers.hpp"

namespace vf::local_ai {
namespace md = vf::model_downloads;
namespace stdfs = std::filesystem;
using json::Json;

namespace {

// A log that does not exist yet reads as empty text, so a search in it finds nothing instead of
// failing on the read.
std::string local_ai_log() { return stdfs::exists(local_ai_log_path()) ? testkit::read_text(local_ai_log_path()) : ""; }

// Calls the commands by name with JSON arguments through the same table that register_commands
// fills, and records the events they emit. `events` must stay above `app`, which is initialised
// from it.
struct Commands : testkit::ServerFakes {
  std::shared_ptr<ipc::RecordingEventSink> events = std::make_shared<ipc::RecordingEventSink>();
  ipc::AppHandle app{events};
  ipc::CommandTable table;
  Commands() { register_commands(table); }
  ipc::Reply call(std::string_view name, Json args = Json::object()) { return table.call(name, std::move(args), app); }
  std::string ollama() const { return "http://127.0.0.1:" + std::to_string(config.ollama_port); }
  std::vector<Json> progress() const { return events->payloads(md::kModelDownloadProgressEvent); }
};

// Flattens the outcome variant to one string, so a test can compare success, failure text, pause
// and cancel with a single expectation. The last line treats whatever is not failed, completed or
// paused as canceled.
std::string outcome_text(const md::DownloadOutcome& o) {
  if (const auto* f = std::get_if<md::DownloadFailedOutcome>(&o)) return f->text;
  if (std::holds_alternative<md::DownloadCompleted>(o)) return "completed";
  return std::holds_alternative<md::DownloadPaused>(o) ? "paused" : "canceled";
}

}  // namespace

TEST(OllamaPull, StatusLinesBecomeEventsAndOnlySuccessCompletes) {
  Commands fx;
  fx.start_foreign_ollama();
  // The fake server needs a moment to start listening, so the test polls its model list until it
  // answers; a pull sent earlier could fail to connect.
  ASSERT_TRUE(testkit::eventually([&] { return async::block_on(fetch_ollama_models(fx.ollama())).has_value(); }));
  // Clearing the events first makes progress() hold only this pull's events, and each pull gets a
  // fresh control. The model name selects the reply script of the fake server.
  const auto pull = [&](const std::string& model, const std::string& base) {
    fx.events->clear();
    md::DownloadControl control;
    return outcome_text(md::pull_ollama_model(fx.app, "p", base, model, control));
  };

  // Two objects in one write, one split over two, blank and non-JSON lines skipped, an "error"
  // that is not text ignored, a line without keys reported bare, and an unterminated last
  // "success" line.
  EXPECT_EQ(pull("good", fx.ollama() + "//"), "completed");
  const auto j = [](Json extra) {
    extra["jobId"] = "p";
    extra["status"] = "running";
    return extra;
  };
  // The second event has pct 50 / 200 = 0.25. The third has a total of 0, so pct is left out while
  // both byte counts stay. The bare event comes from the line `[1]`, which is valid JSON but no
  // object. The numeric "error" of 7 does not stop the "verifying" line from being reported, and
  // the closing "success" line produces no event of its own.
  EXPECT_EQ(fx.progress(), (std::vector<Json>{
                               j({{"message", "pulling manifest"}}),
                               j({{"pct", 0.25}, {"bytes", 50}, {"totalBytes", 200}, {"message", "downloading"}}),
                               j({{"bytes", 50}, {"totalBytes", 0}, {"message", "downloading"}}),
                               j(Json::object()),
                               j({{"pct", 1.0}, {"bytes", 200}, {"totalBytes", 200}, {"message", "verifying"}}),
                           }));

  // The error line has no newline at its end, so the rest of the buffer must still be read when
  // the stream closes. Its text becomes the outcome, and only the two status lines before it
  // become events.
  EXPECT_EQ(pull("error-tail", fx.ollama()), "pull model manifest: file does not exist");
  EXPECT_EQ(fx.progress().size(), 2u);
  // The reply has status 200 and ends normally, but without a "success" line that still counts as
  // a failure.
  EXPECT_EQ(pull("no-success", fx.ollama()), "Ollama pull ended before the model was complete");
  // The body is sent as "  model not found \n"; the surrounding white space is trimmed before it
  // goes into the message.
  EXPECT_EQ(pull("missing", fx.ollama()), "Ollama error 404 Not Found: model not found");
  EXPECT_TRUE(pull("good", "http://127.0.0.1:1").starts_with("Pull request failed: "));
}

TEST(OllamaPull, PauseAndCancelEndTheJobAndUnregisterIt) {
  Commands fx;
  fx.start_foreign_ollama();
  ASSERT_TRUE(testkit::eventually([&] { return async::block_on(fetch_ollama_models(fx.ollama())).has_value(); }));
  const auto start = [&](const std::string& job) {
    return fx.call(
        "start_model_download",
        {{"input", {{"jobId", job}, {"providerType", "ollama"}, {"baseUrl", fx.ollama()}, {"modelId", "slow"}}}});
  };
  // Polls for an event of this job that is no longer "running". If none arrives in time the result
  // stays null, and the caller's comparison fails.
  const auto final_of = [&](const std::string& job) {
    Json found;
    testkit::eventually([&] {
      for (const auto& e : fx.progress())
        if (e["jobId"] == job && e["status"] != "running") found = e;
      return !found.is_null();
    });
    return found;
  };
  for (const char* command : {"pause_model_download", "cancel_model_download"}) {
    const std::string job = command;
    ASSERT_TRUE(start(job).ok());
    // Two progress events show that the pull is streaming, so the command interrupts a transfer
    // under way and not one still connecting.
    ASSERT_TRUE(testkit::eventually([&] { return fx.progress().size() >= 2; }));
    ASSERT_TRUE(fx.call(command, {{"jobId", job}}).ok());
    EXPECT_EQ(final_of(job), (Json{{"jobId", job}, {"status", job == "pause_model_download" ? "paused" : "canceled"}}));
    // Polled, because the final event alone does not prove that the registry entry is already
    // gone.
    ASSERT_TRUE(testkit::eventually([&] { return md::download_registry(fx.app)->size() == 0; }));
    // Holds after a pause as well: pausing an Ollama pull ends its job, so there is nothing left
    // to resume.
    EXPECT_EQ(fx.call("resume_model_download", {{"jobId", job}}).text, "No active download for job " + job);
    // Without this, the first round's events would satisfy the wait for two events in the second
    // round.
    fx.events->clear();
  }
}

TEST(OllamaChat, PassesTheRequestThroughAndNamesEachFailure) {
  Commands fx;
  // Must be set before the server starts, since a process gets its environment at launch. The
  // names are out of order on purpose for the sorted listing at the end.
  testkit::ScopedEnv models("VF_FAKE_MODELS", "zeta,alpha");
  fx.start_foreign_ollama();
  ASSERT_TRUE(testkit::eventually([&] { return async::block_on(fetch_ollama_models(fx.ollama())).has_value(); }));
  // "stream" is the text "true", not a boolean. It is passed on unchanged, and the log below still
  // says stream=false.
  const Json request{{"model", "llama3"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}, {"stream", "true"}};
  auto reply = fx.call("chat_ollama", {{"baseUrl", fx.ollama() + "///"}, {"request", request}});
  ASSERT_TRUE(reply.ok()) << reply.text;
  // The fake server sends the body it received back under "request", so equality shows that
  // nothing was added, dropped or converted on the way.
  EXPECT_EQ(reply.value()["request"], request);
  EXPECT_EQ(reply.value()["message"]["content"], "hello");
  auto log = local_ai_log();
  EXPECT_NE(log.find("sending Ollama chat request to " + fx.ollama() + " for model llama3 (stream=false)"),
            std::string::npos);
  EXPECT_NE(log.find("Ollama chat request completed successfully for " + fx.ollama() + " model llama3"),
            std::string::npos);

  // A request that is not an object is still sent, logged with model "<unknown>".
  reply = fx.call("chat_ollama", {{"baseUrl", fx.ollama()}, {"request", Json::array({1, 2})}});
  ASSERT_TRUE(reply.ok()) << reply.text;
  EXPECT_EQ(reply.value()["request"], Json::array({1, 2}));
  EXPECT_NE(local_ai_log().find("for model <unknown> (stream=false)"), std::string::npos);

  // The 404 body is only white space, so nothing follows the colon and the space after trimming.
  EXPECT_EQ(fx.call("chat_ollama", {{"baseUrl", fx.ollama()}, {"request", {{"model", "missing"}}}}).text,
            "Ollama error 404 Not Found: ");
  EXPECT_NE(local_ai_log().find("chat request failed for " + fx.ollama() + " model missing with Ollama error 404"),
            std::string::npos);
  // The fake server answers 200 with the cut-off text {"model":, so the failure comes from
  // decoding and not from the status.
  EXPECT_TRUE(fx.call("chat_ollama", {{"baseUrl", fx.ollama()}, {"request", {{"model", "broken"}}}})
                  .text.starts_with("Failed to decode Ollama response from " + fx.ollama() + ": "));
  // Keeping the port bound stops another process from taking it, so the connection is refused for
  // the whole test.
  const testkit::HeldPort refused;  // bound, never listening
  const std::string dead = refused.base();
  EXPECT_EQ(fx.call("chat_ollama", {{"baseUrl", dead + "/"}, {"request", request}}).text,
            "Cannot connect to Ollama at " + dead + ". Make sure Ollama is running (ollama serve).");

  reply = fx.call("list_ollama_models", {{"baseUrl", fx.ollama() + "/"}});
  ASSERT_TRUE(reply.ok()) << reply.text;
  EXPECT_EQ(reply.value(), Json::array({"alpha", "zeta"}));
}

// One long sequence in which each step builds on the state left by the one before: not installed,
// running with four models, restarted with three, stopped with none.
TEST(LocalAiCommands, ControlDetectionRemovalRestartAndStop) {
  Commands fx;
  EXPECT_EQ(fx.call("start_local_ai").text, "Local AI is not installed yet");
  // Action names are case-sensitive: "Start" is refused just like the unknown "pause".
  EXPECT_FALSE(fx.call("control_local_ai", {{"action", "Start"}}).ok());
  EXPECT_FALSE(fx.call("control_local_ai", {{"action", "pause"}}).ok());
  auto listed = fx.call("list_local_ai_models");
  EXPECT_EQ(listed.value(), (Json{{"models", Json::array()}, {"provider_type", "llamacpp"}}));

  fx.install_llamacpp();
  fx.add_model("Owner/Repo/Model-Q4.gguf");
  fx.add_model("owner/other/keep.gguf");
  fx.add_model("x/a/same.gguf");
  fx.add_model("x/b/same.gguf");

  auto started = fx.call("control_local_ai", {{"action", "start"}});
  ASSERT_TRUE(started.ok()) << started.text;
  EXPECT_EQ(started.value()["message"], "Local AI is running.");
  EXPECT_EQ(started.value()["provider_type"], "llamacpp");
  const auto services = started.value()["status"]["services"];
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0]["name"], "Local AI");
  // The service entry reports "openai" while the reply around it reports "llamacpp"; the two
  // fields differ by design of this expectation.
  EXPECT_EQ(services[0]["provider_type"], "openai");
  // The fake server writes one record per launch, so the number of records counts starts. A
  // `--version` run exits before recording and does not count.
  const auto starts = fx.records().size();

  EXPECT_EQ(fx.call("remove_local_ai_model", {{"model", "same.gguf"}}).text,
            "More than one local model matches 'same.gguf'. Use the full model id.");
  auto removed = fx.call("remove_local_ai_model", {{"model", " nothing.gguf"}});
  EXPECT_EQ(removed.value()["removed"], false);
  EXPECT_EQ(removed.value()["message"], "No matching local model was found.");
  // The reference is echoed as it was given, with its leading space.
  EXPECT_EQ(removed.value()["model"], " nothing.gguf");
  // Neither the ambiguous reference nor the one without a match may restart the server.
  EXPECT_EQ(fx.records().size(), starts);

  // Models remain: the running server is started again with the rest.
  const auto hub_url = model_downloads::hub_base() + "/owner/repo/resolve/main/model-q4.gguf";
  // The link is all lower case while the file is Owner/Repo/Model-Q4.gguf, so the match has to
  // ignore case.
  removed = fx.call("remove_local_ai_model", {{"model", hub_url}});
  ASSERT_TRUE(removed.ok()) << removed.text;
  EXPECT_EQ(removed.value()["removed"], true);
  EXPECT_EQ(removed.value()["message"], "Model removed.");
  // Repo and then Owner became empty with the removal, so both folders are gone.
  EXPECT_FALSE(stdfs::exists(fx.app_data() / "models-llamacpp" / "Owner"));
  EXPECT_EQ(fx.records().size(), starts + 1);
  // The newest record holds the preset of the restarted server, which must no longer name the
  // removed model.
  EXPECT_EQ(fx.records().back()["preset"].get<std::string>().find("Model-Q4"), std::string::npos);

  listed = fx.call("list_local_ai_models");
  ASSERT_EQ(listed.value()["models"].size(), 3u);
  EXPECT_EQ(listed.value()["models"][0]["id"], "owner/other/keep.gguf");
  EXPECT_EQ(listed.value()["models"][0]["size_bytes"], 4);

  // The last model gone: the server is stopped.
  for (const char* m : {"x/a/same.gguf", "x/b/same.gguf"})
    ASSERT_TRUE(fx.call("remove_local_ai_model", {{"model", m}}).ok());
  removed = fx.call("remove_local_ai_model", {{"model", "OWNER/OTHER/KEEP.GGUF"}});
  ASSERT_TRUE(removed.ok()) << removed.text;
  // With no model left the server must not come back, unlike after the first removal.
  EXPECT_FALSE(async::block_on(llamacpp_reachable()));
  EXPECT_EQ(removed.value()["status"]["services"], Json::array());

  // Stopping a server that is already stopped succeeds.
  auto stopped = fx.call("control_local_ai", {{"action", "stop"}});
  ASSERT_TRUE(stopped.ok()) << stopped.text;
  EXPECT_EQ(stopped.value()["message"], "Local AI is stopped.");
  auto detected = fx.call("detect_local_ai");
  ASSERT_TRUE(detected.ok());
  EXPECT_EQ(detected.value()["has_binary"], true);
  EXPECT_EQ(detected.value()["default_provider_type"], "llamacpp");
}

}  // namespace vf::local_ai
