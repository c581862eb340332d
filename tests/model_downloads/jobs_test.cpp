// Download jobs: identity and duplicate refusal, the registry's replace and remove rules, the
// control record's waits, the progress record, and the job commands end to end.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/async/runtime.hpp"
#include "core/text.hpp"
#include "ipc/events.hpp"
#include "ipc/table.hpp"
#include "model_downloads/commands.hpp"
#include "model_downloads/hub_api.hpp"
#include "model_downloads/internal/jobs.hpp"
#include "paths/paths.hpp"
#include "testkit/loopback_script_testkit.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf;
using namespace vf::model_downloads;
using Json = nlohmann::json;

namespace {
constexpr std::string_view kHost = "huggingface.co";

StartDownloadInput input(std::string job, DownloadProvider p, std::string base, std::string model) {
  return StartDownloadInput{std::move(job), p, std::move(base), std::move(model)};
}

// Passes events on to a recording sink and notes, as each final event goes out, whether its job
// could still be reached: a listener acting on the outcome at once must find the job ended.
class FinalEventProbe final : public ipc::EventSink {
 public:
  // Recorded after the check in emit_json, so a test that sees a final event here knows that its
  // check is done.
  std::shared_ptr<ipc::RecordingEventSink> events = std::make_shared<ipc::RecordingEventSink>();
  // Unset means no check. It is filled in late because the registry is reached through the app
  // handle, which itself needs this sink.
  std::function<bool(const std::string&)> reachable;

  // Parses the payload before it is moved on. The lookup runs inside the job's own emit call, so
  // it finds the registry just as a listener acting on the event at once would.
  void emit_json(std::string_view event, std::string payload_json) override {
    const auto p = Json::parse(payload_json);
    if (event == kModelDownloadProgressEvent && p["status"] != "running" && reachable) {
      std::lock_guard lock(mutex_);
      if (reachable(p["jobId"])) reached_.push_back(p["jobId"]);
    }
    events->emit_json(event, std::move(payload_json));
  }
  std::vector<std::string> reached() const {
    std::lock_guard lock(mutex_);
    return reached_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> reached_;
};
}  // namespace

TEST(DownloadJobs, DuplicatesAreRefusedByProviderBaseAndModelKey) {
  using P = DownloadProvider;
  // Registers job a in a fresh registry. The second job is b, which keeps these cases apart from
  // the replacement of a job under its own id, tested below.
  const auto first = [](P p, std::string base, std::string model) {
    auto r = std::make_unique<ModelDownloadRegistry>();
    EXPECT_TRUE(r->register_job(input("a", p, std::move(base), std::move(model)), kHost));
    return r;
  };
  struct Case {
    P provider;
    std::string base1, model1, base2, model2;
    bool duplicate;
  };
  const Case cases[] = {
      {P::llamacpp, "http://h:1", "o/r/f.gguf", " http://h:1// ", "  o/r/f.gguf/ ", true},
      {P::llamacpp, "http://h:1", "o/r/q4/f.gguf", "http://h:1", "https://huggingface.co/o/r/resolve/main/q4/f.gguf",
       true},
      {P::llamacpp, "http://h:1", "o/r/f.gguf", "http://h:1", "o/r", false},
      {P::llamacpp, "http://h:1", "o/r/f.gguf", "http://h:2", "o/r/f.gguf", false},
      {P::ollama, "http://h:1", "llama3", "http://h:1", " llama3 ", true},
      {P::ollama, "http://h:1", "llama3", "http://h:1", "llama3/", false},
      {P::mlx, "", "mlx-community/Qwen3-1.7B-4bit", "", "https://huggingface.co/mlx-community/Qwen3-1.7B-4bit", true},
  };
  for (const auto& c : cases) {
    auto r = first(c.provider, c.base1, c.model1);
    auto second = r->register_job(input("b", c.provider, c.base2, c.model2), kHost);
    EXPECT_EQ(!second, c.duplicate) << c.model2;
    if (!second) {
      // The message repeats the second request as typed apart from outer spaces, not the key: for
      // a pasted address it shows the whole address.
      EXPECT_EQ(second.error(), std::string(vf::text::trim(c.model2)) +
                                    " is already downloading for this provider. Pause, resume, or cancel the "
                                    "existing job instead.");
    }
  }
  // The same model under another provider is another job.
  auto r = first(P::llamacpp, "http://h:1", "o/r");
  EXPECT_TRUE(r->register_job(input("b", P::mlx, "http://h:1", "o/r"), kHost));
}

TEST(DownloadJobs, ReplacedJobStaysCancellableAndOnlyItsOwnerRemovesIt) {
  ModelDownloadRegistry r;
  // Same id, different model: not a duplicate, so the second registration takes over the entry
  // while the first control lives on with its holder.
  auto first = *r.register_job(input("j", DownloadProvider::ollama, "http://h", "a"), kHost);
  auto second = *r.register_job(input("j", DownloadProvider::ollama, "http://h", "b"), kHost);
  EXPECT_EQ(r.find("j"), second);
  r.remove("j", first);  // the first task ends: the entry is no longer its own
  EXPECT_EQ(r.find("j"), second);
  cancel_model_download(r, "j");
  EXPECT_TRUE(second->is_canceled());
  // Neither the takeover nor a cancel by id touches the replaced control; whoever holds it has to
  // stop it directly.
  EXPECT_FALSE(first->is_canceled());
  r.remove("j", second);
  EXPECT_EQ(r.size(), 0u);

  EXPECT_EQ(pause_model_download(r, "j").error(), "No active download for job j");
  EXPECT_EQ(resume_model_download(r, "j").error(), "No active download for job j");
  cancel_model_download(r, "j");  // silent
}

TEST(DownloadControlWaits, TogglesLoseNoWakeUpAndCancelBeatsPause) {
  // A fake chunk source obeys the check point while another thread toggles pause 10,000 times.
  DownloadControl control;
  std::atomic<int> chunks{0};
  std::atomic<bool> toggling{true};
  std::jthread source([&] {
    // Both conditions must end: at least 100,000 passes through the check point are made even if
    // the toggling finishes first.
    while (toggling.load() || chunks.load() < 100000) {
      if (control.wait_while_paused()) return;
      ++chunks;
    }
  });
  for (int i = 0; i < 10000; ++i) {
    control.pause();
    control.resume();
  }
  control.pause();
  control.resume();
  // Set only after the last resume(): a source asleep in wait_while_paused() does not look at this
  // flag.
  toggling = false;
  source.join();  // a lost wake-up would leave it asleep forever
  EXPECT_FALSE(control.is_canceled());

  // A sleeping waiter is woken by cancel; both waits report canceled when both flags are set.
  DownloadControl paused;
  paused.pause();
  // Declared after the control it uses, so the thread is joined before that control is destroyed.
  std::jthread canceler([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    paused.cancel();
  });
  EXPECT_TRUE(paused.wait_while_paused());
  EXPECT_TRUE(paused.wait_for_stop());
  paused.resume();
  // resume() lifts the pause but not the cancel, so the wait still reports canceled and does not
  // sleep.
  EXPECT_TRUE(paused.wait_while_paused());

  DownloadControl stopped;
  std::jthread pauser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stopped.pause();
  });
  // A pause ends this wait too, with false; true is for cancel. wait_while_paused() would sleep
  // here instead.
  EXPECT_FALSE(stopped.wait_for_stop());
}

TEST(DownloadProgressRecord, AbsentKeysAreLeftOutAndRatiosCapped) {
  ModelDownloadProgress p;
  p.jobId = "j";
  p.status = ModelDownloadStatus::canceled;
  EXPECT_EQ(json::to_text(p), R"({"jobId":"j","status":"canceled"})");

  // One of four files is done and 50 of the current file's 100 bytes are in: (1 + 0.5) / 4 =
  // 0.375.
  SnapshotTracker by_files{std::nullopt, 0, 1, 4, 100};
  EXPECT_DOUBLE_EQ(*by_files.pct(50), 0.375);
  // Of 1000 bytes in total, 900 were done before and 100 are in now: the ratio would be 1.0 and is
  // capped at 0.99.
  SnapshotTracker by_bytes{1000, 900, 3, 4, 100};
  EXPECT_DOUBLE_EQ(*by_bytes.pct(100), 0.99);
  EXPECT_FALSE(SnapshotTracker{}.pct(0));

  auto events = std::make_shared<ipc::RecordingEventSink>();
  GgufReporter{ipc::AppHandle(events), "j", "m.gguf", std::nullopt}(10);
  EXPECT_EQ(events->payloads(kModelDownloadProgressEvent).at(0), (Json{{"jobId", "j"},
                                                                       {"status", "running"},
                                                                       {"bytes", 10},
                                                                       {"currentFile", "m.gguf"},
                                                                       {"message", "Downloading model"}}));
}

TEST(DownloadCommands, JobsEndWithOneFinalEventAndLeaveTheRegistry) {
  testkit::ScratchDir dir;
  // Set before any path is asked for, so the models folder falls inside the scratch folder;
  // declared after dir, so the variable is restored before that folder goes.
  testkit::ScopedEnv appdata("APPDATA", dir.path().string());
  ASSERT_TRUE(paths::initialize_brand_profile(paths::application_identifier(paths::BrandProfile::Development)));
  const std::string body(2000, 'g');
  // 2000 bytes in chunks of 200 with 50 ms between them take about half a second, time enough to
  // try a duplicate and to pause in mid-file.
  const Json table{{"/api/models/o/r", {{"body", Json{{"sha", "abc"}}.dump()}}},
                   {"/api/models/o/r/tree/abc",
                    {{"body", Json::array({{{"type", "file"}, {"path", "m.gguf"}, {"size", 2000}}}).dump()}}},
                   {"/o/r/resolve/main/m.gguf", {{"body", body}, {"chunk", 200}, {"delay", 0.05}}}};
  testkit::LoopbackScript hub(VF_HUB_FAKE, {table.dump()});
  DownloadSettings settings;
  settings.hub_base = hub.url("");
  set_download_settings(settings);

  auto probe = std::make_shared<FinalEventProbe>();
  auto events = probe->events;
  ipc::AppHandle app(probe);
  // Installed before the first job starts, so no final event goes unchecked and nothing reads
  // reachable while it is written.
  probe->reachable = [registry = download_registry(app)](const std::string& job) {
    return registry->find(job) != nullptr;
  };
  ipc::CommandTable commands;
  register_commands(commands);
  // The llamacpp files come from settings.hub_base. baseUrl matters here as part of the key: it is
  // the same in each call, so g2 counts as a duplicate of g1.
  const auto start = [&](std::string job, const char* p, std::string model) {
    return commands.call(
        "start_model_download",
        Json{{"input", {{"jobId", job}, {"providerType", p}, {"baseUrl", "http://127.0.0.1:1"}, {"modelId", model}}}},
        app);
  };
  const auto finals = [&] {
    std::vector<Json> out;
    for (const auto& e : events->payloads(kModelDownloadProgressEvent))
      if (e["status"] != "running") out.push_back(e);
    return out;
  };
  // Polls for up to 1000 times 10 ms, about 10 s, and then returns what there is, so a missing
  // event fails the size check instead of hanging the test.
  const auto wait_finals = [&](std::size_t n) {
    for (int i = 0; i < 1000 && finals().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return finals();
  };

  // Paused in place mid-file, resumed, completed; then gone from the registry.
  const auto g1 = start("g1", "llamacpp", "o/r/m.gguf");
  ASSERT_TRUE(g1.ok()) << g1.text;
  EXPECT_EQ(start("g2", "llamacpp", " o/r/m.gguf ").text,
            "o/r/m.gguf is already downloading for this provider. Pause, resume, or cancel the existing job instead.");
  // One report proves that the transfer is under way, so the pause lands in the middle of the
  // file.
  ASSERT_TRUE(events->wait_for(kModelDownloadProgressEvent, 1));
  ASSERT_TRUE(commands.call("pause_model_download", Json{{"jobId", "g1"}}, app).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto while_paused = events->count(kModelDownloadProgressEvent);
  // Six chunk delays long: an unpaused transfer would go on reporting chunks or reach its final
  // event.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(events->count(kModelDownloadProgressEvent), while_paused + 1);  // at most the chunk in flight
  EXPECT_TRUE(finals().empty());
  ASSERT_TRUE(commands.call("resume_model_download", Json{{"jobId", "g1"}}, app).ok());
  auto ended = wait_finals(1);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0], (Json{{"jobId", "g1"}, {"status", "completed"}, {"pct", 1.0}}));
  EXPECT_EQ(testkit::read_text(paths::local_ai_llamacpp_models_dir() / "o" / "r" / "m.gguf"), body);
  EXPECT_EQ(commands.call("pause_model_download", Json{{"jobId", "g1"}}, app).text, "No active download for job g1");

  // MLX fails at once; a refused reference fails later through its final event.
  ASSERT_TRUE(start("m1", "mlx", "mlx-community/Qwen3-1.7B-4bit").ok());
  ASSERT_TRUE(start("x1", "llamacpp", "o").ok());
  // Counts g1's event as well, since the events were not cleared. m1 and x1 may end in either
  // order, hence the map by job.
  ended = wait_finals(3);
  ASSERT_EQ(ended.size(), 3u);
  std::map<std::string, Json> by_job;
  for (const auto& e : ended) by_job[e["jobId"]] = e;
  EXPECT_EQ(by_job["m1"], (Json{{"jobId", "m1"},
                                {"status", "failed"},
                                {"error", "MLX model management is only supported on Apple Silicon"}}));
  EXPECT_EQ(by_job["x1"]["error"], "Choose a Hugging Face model.");

  // A paused job canceled: wakes and ends canceled, never failed.
  events->clear();
  // With the file in place g3 would finish as already downloaded, and there would be nothing to
  // pause.
  std::filesystem::remove(paths::local_ai_llamacpp_models_dir() / "o" / "r" / "m.gguf");
  ASSERT_TRUE(start("g3", "llamacpp", "o/r/m.gguf").ok());
  ASSERT_TRUE(events->wait_for(kModelDownloadProgressEvent, 1));
  ASSERT_TRUE(commands.call("pause_model_download", Json{{"jobId", "g3"}}, app).ok());
  ASSERT_TRUE(commands.call("cancel_model_download", Json{{"jobId", "g3"}}, app).ok());
  ended = wait_finals(1);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0], (Json{{"jobId", "g3"}, {"status", "canceled"}}));
  EXPECT_EQ(commands.call("pause_model_download", Json{{"jobId", "g3"}}, app).text, "No active download for job g3");
  // Covers the completed, failed and canceled endings above: at each final event the registry no
  // longer had the job.
  EXPECT_TRUE(probe->reached().empty()) << testing::PrintToString(probe->reached());

  // The onboarding pull: outside the registry, one report of its own on success.
  events->clear();
  std::filesystem::remove(paths::local_ai_llamacpp_models_dir() / "o" / "r" / "m.gguf");
  const auto pulled = commands.call("pull_local_ai_model", Json{{"model", "o/r/m.gguf"}}, app);
  ASSERT_TRUE(pulled.ok()) << pulled.text;
  // The command returns after the download has ended, so the events are read without waiting.
  const auto all = events->payloads(kModelDownloadProgressEvent);
  ASSERT_GE(all.size(), 2u);
  const auto job = all.back()["jobId"].get<std::string>();
  EXPECT_TRUE(job.starts_with("onboarding:") && job.size() == 11 + 36) << job;
  EXPECT_EQ(all.back(), (Json{{"jobId", job}, {"status", "completed"}, {"pct", 1.0}}));
  EXPECT_EQ(all[all.size() - 2]["message"], "Model ready");
  EXPECT_EQ(commands.call("pause_model_download", Json{{"jobId", job}}, app).text, "No active download for job " + job);
  events->clear();
  EXPECT_EQ(commands.call("pull_local_ai_model", Json{{"model", "o/r"}}, app).text,
            "Choose a specific GGUF model file for local setup.");
  // Unlike x1, a refused pull answers through the command's own result and emits nothing.
  EXPECT_EQ(events->count(kModelDownloadProgressEvent), 0u);
  set_download_settings({});
}
