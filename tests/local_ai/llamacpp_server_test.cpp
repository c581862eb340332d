#include "local_ai/internal/llamacpp_server.hpp"

#include <gtest/gtest.h>

#include "core/async/async.hpp"
#include "local_ai/progress.hpp"
#include "local_ai/server_fakes_testkit.hpp"

namespace vf::local_ai {
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr auto kCpp = LocalAIProviderType::LlamaCpp;

Status start() { return async::block_on(start_llamacpp_service()); }
Status stop() { return async::block_on(stop_llamacpp_service()); }
bool reachable() { return async::block_on(llamacpp_reachable()); }
std::string local_ai_log() { return stdfs::exists(local_ai_log_path()) ? testkit::read_text(local_ai_log_path()) : ""; }

std::vector<std::uint32_t> managed_pids() {
  return find_processes_by_path(paths::local_ai_llamacpp_exe_path()).value();
}

// Something accepts connections on the loopback port.
bool listening(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

const char* kConflict =
    "LLaMA.cpp is already running outside Veldra Fenn. Stop it before starting the Veldra Fenn-managed service.";

}  // namespace

TEST(LocalAiLlamaCpp, PresetListsCatalogueModels) {
  testkit::ServerFakes fx;
  const auto x = fx.add_model("owner/a/x.gguf");
  const auto y = fx.add_model("owner/b/y.gguf");
  fx.add_model("owner/b/mmproj-y.gguf");
  fx.add_model("owner/c/odd]name.gguf");
  const auto preset = fx.dir / "out" / "models-preset.ini";
  ASSERT_TRUE(write_models_preset(fx.app_data() / "models-llamacpp", preset));
  EXPECT_EQ(testkit::read_text(preset),
            "version = 1\n\n[*]\nc = 32768\nnp = 1\njinja = true\n\n[owner/a/x.gguf]\nmodel = " + x.string() +
                "\n\n[owner/b/y.gguf]\nmodel = " + y.string());
  EXPECT_NE(local_ai_log().find("[WARN] skipping local model \"owner/c/odd]name.gguf\" in the preset"),
            std::string::npos)
      << local_ai_log();

  // No model: refused, and the earlier preset stays.
  stdfs::remove_all(fx.app_data() / "models-llamacpp");
  const auto before = testkit::read_text(preset);
  auto refused = write_models_preset(fx.app_data() / "models-llamacpp", preset);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Download a model before starting local AI.");
  EXPECT_EQ(testkit::read_text(preset), before);
}

TEST(LocalAiLlamaCpp, StartRefreshAndStop) {
  testkit::ServerFakes fx;
  fx.install_llamacpp();
  fx.add_model("owner/a/x.gguf");
  ASSERT_TRUE(start()) << start().error();
  ASSERT_EQ(fx.records().size(), 1u);
  const auto first = fx.records()[0];
  EXPECT_EQ(first["args"], Json({"--host", "127.0.0.1", "--port", std::to_string(fx.config.llamacpp_port),
                                 "--models-preset", llamacpp_preset_path().string(), "-t", "-1", "--no-webui",
                                 "--sleep-idle-seconds", "600", "--log-disable"}));
  EXPECT_EQ(first["preset"], testkit::read_text(llamacpp_preset_path()));
  EXPECT_EQ(read_pid_file(paths::local_ai_pid_file_path(kCpp)), first["pid"].get<std::uint32_t>());
  EXPECT_TRUE(reachable());

  // A new model: the running server is replaced by one that reads the new preset.
  fx.add_model("owner/b/y.gguf");
  ASSERT_TRUE(start());
  ASSERT_EQ(fx.records().size(), 2u);
  const auto second = fx.records()[1];
  EXPECT_NE(second["preset"].get<std::string>().find("[owner/b/y.gguf]"), std::string::npos);
  EXPECT_TRUE(testkit::eventually([&] { return !testkit::alive(first["pid"].get<std::uint32_t>()); }));
  EXPECT_EQ(managed_pids(), std::vector<std::uint32_t>{second["pid"].get<std::uint32_t>()});
  const auto log = local_ai_log();
  EXPECT_NE(log.find("[INFO] starting LLaMA.cpp service using " + paths::local_ai_llamacpp_exe_path().string()),
            std::string::npos);
  EXPECT_NE(log.find("[INFO] LLaMA.cpp service already reachable; refreshing model preset"), std::string::npos);
  EXPECT_NE(log.find("[INFO] LLaMA.cpp service started successfully"), std::string::npos);

  ASSERT_TRUE(stop());
  EXPECT_FALSE(reachable());
  EXPECT_TRUE(managed_pids().empty());
  EXPECT_FALSE(stdfs::exists(paths::local_ai_pid_file_path(kCpp)));
  EXPECT_TRUE(stop());  // nothing left: success
}

TEST(LocalAiLlamaCpp, SlowServerIsKeptAndRefreshedLater) {
  testkit::ServerFakes fx;
  fx.install_llamacpp();
  fx.add_model("owner/a/x.gguf");
  {
    testkit::ScopedEnv slow("VF_FAKE_START_DELAY_MS", "5000");  // the wait is 30 x 100 ms here
    auto late = start();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "Local AI did not start within 15 seconds");
  }
  EXPECT_NE(local_ai_log().find("[WARN] LLaMA.cpp service did not start within 15 seconds"), std::string::npos);
  const auto slow_pid = fx.records().at(0)["pid"].get<std::uint32_t>();
  EXPECT_EQ(managed_pids(), std::vector<std::uint32_t>{slow_pid});
  EXPECT_EQ(read_pid_file(paths::local_ai_pid_file_path(kCpp)), slow_pid);

  // Once it answers, the next start refreshes it.
  ASSERT_TRUE(testkit::eventually([] { return reachable(); }, std::chrono::seconds(10)));
  ASSERT_TRUE(start());
  EXPECT_TRUE(testkit::eventually([&] { return !testkit::alive(slow_pid); }));
  EXPECT_EQ(fx.records().size(), 2u);
}

TEST(LocalAiLlamaCpp, SilentManagedProcessIsStoppedWithoutWaiting) {
  testkit::ServerFakes fx;
  fx.install_llamacpp();
  fx.add_model("owner/a/x.gguf");
  testkit::ScopedEnv slow("VF_FAKE_START_DELAY_MS", "60000");
  ASSERT_FALSE(start());
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(stop());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1000ms);  // no shutdown wait (12 x 100 ms)
  EXPECT_TRUE(testkit::eventually([] { return managed_pids().empty(); }));
}

TEST(LocalAiLlamaCpp, ForeignServerIsLeftAlone) {
  testkit::ServerFakes fx;
  fx.add_model("owner/a/x.gguf");
  // Not installed: start refuses; stop succeeds while nothing answers.
  auto missing = start();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Local AI is not installed yet");
  EXPECT_TRUE(stop());

  fx.start_foreign_llamacpp();
  ASSERT_TRUE(testkit::eventually([] { return reachable(); }));
  auto not_ours = stop();
  ASSERT_FALSE(not_ours);
  EXPECT_EQ(not_ours.error(), kConflict);

  fx.install_llamacpp();
  auto refused = start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Local AI is already running outside Veldra Fenn. Stop it and try again.");
  auto conflict = stop();
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error(), kConflict);
  EXPECT_TRUE(reachable());
  EXPECT_TRUE(fx.records().size() == 1u);  // only the foreign server ever started
}

// An outside server on the same port that is still loading its model answers no request yet: the
// managed server cannot listen there, and the start says so rather than reporting the other
// server's answers, once it has loaded, as its own.
TEST(LocalAiLlamaCpp, AnOutsideServerStillLoadingOnThePortFailsTheStart) {
  testkit::ServerFakes fx;
  fx.config.start_attempts = 100;  // 10 s: the outside server finishes loading well within the wait
  set_runtime_config(fx.config);
  fx.install_llamacpp();
  fx.add_model("owner/a/x.gguf");
  fx.start_foreign_llamacpp(1500);
  ASSERT_TRUE(testkit::eventually([&] { return listening(fx.config.llamacpp_port); }));  // still loading
  ASSERT_FALSE(reachable());
  auto started = start();
  ASSERT_FALSE(started) << "the start took the outside server for its own";
  EXPECT_EQ(started.error(), "Local AI could not start: 127.0.0.1:" + std::to_string(fx.config.llamacpp_port) +
                                 " is already in use by another program. Stop it and try again.");
  EXPECT_TRUE(managed_pids().empty());
  EXPECT_FALSE(read_pid_file(paths::local_ai_pid_file_path(kCpp)));
  ASSERT_TRUE(testkit::eventually([] { return reachable(); }, 10s));  // the outside one, loaded
  auto stopped = stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), kConflict);
}

// A managed server that ends while starting is reported at once, not after the whole wait.
TEST(LocalAiLlamaCpp, AManagedServerThatEndsWhileStartingIsReported) {
  testkit::ServerFakes fx;
  fx.config.start_attempts = 100;
  set_runtime_config(fx.config);
  fx.install_llamacpp();
  fx.add_model("owner/a/x.gguf");
  testkit::ScopedEnv dies("VF_FAKE_EXIT", "1");
  const auto begun = std::chrono::steady_clock::now();
  auto started = start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Local AI stopped while starting. Check the downloaded models and try again.");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
}

}  // namespace vf::local_ai
