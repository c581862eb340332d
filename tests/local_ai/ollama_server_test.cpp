#include "local_ai/internal/ollama_server.hpp"

#include <gtest/gtest.h>

#include "core/async/async.hpp"
#include "local_ai/internal/runtime_settings.hpp"
#include "local_ai/progress.hpp"
#include "local_ai/server_fakes_testkit.hpp"
#include "testkit/loopback_script_testkit.hpp"

namespace vf::local_ai {
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using Json = nlohmann::json;

namespace {

Status start() { return async::block_on(start_ollama_service()); }
Status stop() { return async::block_on(stop_ollama_service()); }
bool reachable() { return async::block_on(ollama_reachable()); }
std::string local_ai_log() { return stdfs::exists(local_ai_log_path()) ? testkit::read_text(local_ai_log_path()) : ""; }

}  // namespace

TEST(LocalAiOllama, StartsWithTheSavedSettingsAsEnvironment) {
  testkit::ServerFakes fx;
  fx.install_ollama();
  OllamaRuntimeSettings settings;
  settings.flash_attention = false;
  settings.num_parallel = 2;
  ASSERT_TRUE(save_ollama_runtime_settings(settings));
  ASSERT_TRUE(start()) << start().error();
  ASSERT_EQ(fx.records().size(), 1u);
  const auto record = fx.records()[0];
  EXPECT_EQ(record["args"], Json({"serve"}));
  EXPECT_EQ(record["env"], Json({{"OLLAMA_HOST", "127.0.0.1:" + std::to_string(fx.config.ollama_port)},
                                 {"OLLAMA_FLASH_ATTENTION", "0"},
                                 {"OLLAMA_NUM_PARALLEL", "2"},
                                 {"OLLAMA_MODELS", paths::local_ai_models_dir().string()}}));
  EXPECT_TRUE(stdfs::is_directory(paths::local_ai_models_dir()));
  EXPECT_EQ(read_pid_file(paths::local_ai_pid_file_path(LocalAIProviderType::Ollama)),
            record["pid"].get<std::uint32_t>());

  // Already answering: nothing new is started, and the settings wait for the next launch.
  settings.flash_attention = true;
  ASSERT_TRUE(save_ollama_runtime_settings(settings));
  ASSERT_TRUE(start());
  EXPECT_EQ(fx.records().size(), 1u);
  EXPECT_NE(local_ai_log().find("[INFO] Ollama service already reachable"), std::string::npos);

  ASSERT_TRUE(stop());
  EXPECT_FALSE(reachable());
  EXPECT_FALSE(stdfs::exists(paths::local_ai_pid_file_path(LocalAIProviderType::Ollama)));

  // Without a settings file the server gets flash attention on.
  stdfs::remove(paths::app_data_dir_checked() / "local-ai" / "runtime-settings.json");
  ASSERT_TRUE(start());
  EXPECT_EQ(fx.records().back()["env"]["OLLAMA_FLASH_ATTENTION"], "1");
}

TEST(LocalAiOllama, ForeignServerAndMissingRuntime) {
  testkit::ServerFakes fx;
  EXPECT_TRUE(stop());  // nothing installed, nothing answering
  fx.start_foreign_ollama();
  ASSERT_TRUE(testkit::eventually([] { return reachable(); }));
  auto missing = start();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Local AI is not installed yet");
  auto leave = stop();
  ASSERT_FALSE(leave);
  EXPECT_EQ(leave.error(), "Veldra Fenn-managed Ollama is not installed. Leaving external Ollama alone.");

  fx.install_ollama();
  auto refused = start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Ollama is already running outside Veldra Fenn. Stop it and try again.");
  auto conflict = stop();
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error(),
            "Ollama is already running outside Veldra Fenn. Stop it before starting the Veldra Fenn-managed service.");
  EXPECT_TRUE(reachable());
}

TEST(LocalAiOllama, SlowStartFailsAndKeepsTheServer) {
  testkit::ServerFakes fx;
  fx.install_ollama();
  testkit::ScopedEnv slow("VF_FAKE_START_DELAY_MS", "60000");
  auto late = start();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "Ollama service did not start within 15 seconds");
  EXPECT_NE(local_ai_log().find("[WARN] Ollama service did not start within 15 seconds"), std::string::npos);
  const auto pid = fx.records().at(0)["pid"].get<std::uint32_t>();
  EXPECT_TRUE(testkit::alive(pid));
  // Not answering yet: the stop ends it without the shutdown wait.
  ASSERT_TRUE(stop());
  EXPECT_TRUE(testkit::eventually([&] { return !testkit::alive(pid); }));
}

TEST(LocalAiOllama, ProbeCountsAnyAnswer) {
  testkit::ServerFakes fx;
  // Status 404 and 500 count; a listener that never answers does not.
  testkit::ScratchDir dir;
  const auto script = dir / "answers.py";
  testkit::write_text(script, R"(import http.server, socket, sys, threading
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(int(sys.argv[1])); self.send_header('Content-Length', '0'); self.end_headers()
    def log_message(self, *a): pass
s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
silent = socket.socket(); silent.bind(('127.0.0.1', 0)); silent.listen(5)
print(s.server_address[1], silent.getsockname()[1], flush=True)
s.serve_forever()
)");
  auto config = fx.config;
  for (const char* status : {"404", "500"}) {
    testkit::LoopbackScript server(script.string(), {status});
    ASSERT_NE(server.port(1), 0);
    config.ollama_port = static_cast<std::uint16_t>(server.port(0));
    set_runtime_config(config);
    EXPECT_TRUE(reachable()) << status;
    config.ollama_port = static_cast<std::uint16_t>(server.port(1));
    set_runtime_config(config);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(reachable());
    // The transfer's own clock may end a hair before ours: allow a few milliseconds.
    EXPECT_GE(std::chrono::steady_clock::now() - asked + std::chrono::milliseconds(20), fx.config.ollama_probe_timeout);
  }
  const testkit::HeldPort refused;  // bound, never listening
  config.ollama_port = static_cast<std::uint16_t>(refused.port());
  set_runtime_config(config);
  EXPECT_FALSE(reachable());
}

TEST(LocalAiOllama, SandboxedLaunchPassesVariablesAsArguments) {
  const std::vector<std::pair<std::string, std::string>> env = {{"OLLAMA_HOST", "127.0.0.1:11434"},
                                                                {"OLLAMA_FLASH_ATTENTION", "1"}};
  const auto direct = ollama_launch_command("/d/ollama", env, false);
  EXPECT_EQ(direct.program, "/d/ollama");
  EXPECT_EQ(direct.args, std::vector<std::string>{"serve"});
  EXPECT_EQ(direct.env_value("OLLAMA_FLASH_ATTENTION"), "1");
  const auto sandboxed = ollama_launch_command("/d/ollama", env, true);
  EXPECT_EQ(sandboxed.program, "flatpak-spawn");
  EXPECT_EQ(sandboxed.args, (std::vector<std::string>{"--host", "--env=OLLAMA_HOST=127.0.0.1:11434",
                                                      "--env=OLLAMA_FLASH_ATTENTION=1", "/d/ollama", "serve"}));
  EXPECT_TRUE(sandboxed.env.empty());
  testkit::ScopedEnv flatpak("FLATPAK_ID", "org.example");
  EXPECT_TRUE(running_in_flatpak());
}

}  // namespace vf::local_ai
