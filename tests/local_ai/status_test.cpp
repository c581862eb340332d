#include "local_ai/status.hpp"

#include <gtest/gtest.h>

#include "core/async/async.hpp"
#include "local_ai/internal/http_calls.hpp"
#include "local_ai/internal/llamacpp_server.hpp"
#include "local_ai/internal/ollama_server.hpp"
#include "local_ai/progress.hpp"
#include "local_ai/server_fakes_testkit.hpp"

namespace vf::local_ai {
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using json::Json;

namespace {

Json status_of(LocalAIProviderType kind) { return json::to_json(async::block_on(collect_local_ai_status(kind))); }
std::string local_ai_log() { return stdfs::exists(local_ai_log_path()) ? testkit::read_text(local_ai_log_path()) : ""; }

void expect_states(const Json& s, const char* install, const char* runtime, const char* health, const char* desired) {
  EXPECT_EQ(s["install_state"], install) << s.dump();
  EXPECT_EQ(s["runtime_state"], runtime) << s.dump();
  EXPECT_EQ(s["health_state"], health) << s.dump();
  EXPECT_EQ(s["desired_state"], desired) << s.dump();
}

const Json kAll = {{"start", true},  {"stop", true},         {"restart", true},  {"remove", true},
                   {"update", true}, {"health_check", true}, {"configure", true}};
const Json kConflictOnly = {{"start", false}, {"stop", false},         {"restart", false}, {"remove", true},
                            {"update", true}, {"health_check", false}, {"configure", true}};

}  // namespace

TEST(LocalAiStatus, VersionOutputAndLoadedModels) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"version: 4242 (1a2b3c4)\nbuilt with cc\n", "b4242"},
      {"\n  \r\n   version:    77\n", "b77"},
      {"ollama 0.5.7\n", "ollama"},
      {"version:\n", std::nullopt},
      {" \n\t\n", std::nullopt},
      {"Version: 12", "Version:"},
  };
  for (const auto& [text, version] : cases) EXPECT_EQ(parse_version_output(text), version) << text;

  const auto summary = summarize_running_models(Json::parse(
      R"([{"model":"m","size_vram":5},{"name":"n","model":"x","context_length":4096,"size_vram":null},3])"));
  EXPECT_EQ(json::dump_compact(summary),
            R"([{"context_length":null,"name":"m","size_vram":5},{"context_length":4096,"name":"n","size_vram":null},)"
            R"({"context_length":null,"name":null,"size_vram":null}])");
}

TEST(LocalAiStatus, HardwareOfThisHost) {
  EXPECT_EQ(memory_gb_from_bytes(17179869184.0), 16.0);
  EXPECT_EQ(memory_gb_from_bytes(8589934591.0), 8.0);
  EXPECT_EQ(memory_gb_from_bytes(1610612736.0), 1.5);
  const auto hw = detect_host_hardware();
  EXPECT_EQ(hw.os, "linux");
  EXPECT_EQ(hw.cpu_cores, static_cast<std::uint64_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
  ASSERT_TRUE(hw.memory_gb);
  EXPECT_GT(*hw.memory_gb, 0.0);
}

TEST(LocalAiStatus, FourSituationsOfLlamaCpp) {
  testkit::ServerFakes fx;
  auto s = status_of(LocalAIProviderType::LlamaCpp);
  expect_states(s, "not_installed", "stopped", "unknown", "stopped");
  EXPECT_EQ(s["version"], nullptr);
  EXPECT_EQ(s["capabilities"], kAll);

  fx.install_llamacpp();
  fx.add_model("owner/a/x.gguf");
  s = status_of(LocalAIProviderType::LlamaCpp);
  expect_states(s, "installed", "stopped", "unknown", "running");
  EXPECT_EQ(s["version"], "b4242");
  EXPECT_EQ(s["metadata"]["models"], Json::array());
  EXPECT_EQ(s["config"]["runtime_settings"], nullptr);

  ASSERT_TRUE(async::block_on(start_llamacpp_service()));
  s = status_of(LocalAIProviderType::LlamaCpp);
  expect_states(s, "installed", "running", "healthy", "running");
  EXPECT_EQ(s["metadata"]["models"], Json::array({"owner/a/x.gguf"}));
  EXPECT_EQ(s["metadata"]["pid"], fx.records().at(0)["pid"]);
  EXPECT_EQ(s["metadata"]["external_endpoint_conflict"], false);
  EXPECT_EQ(s["last_error"], nullptr);
  ASSERT_TRUE(async::block_on(stop_llamacpp_service()));

  fx.start_foreign_llamacpp();
  ASSERT_TRUE(testkit::eventually([] { return async::block_on(llamacpp_reachable()); }));
  s = status_of(LocalAIProviderType::LlamaCpp);
  expect_states(s, "installed", "error", "unhealthy", "running");
  EXPECT_EQ(s["capabilities"], kConflictOnly);
  EXPECT_EQ(s["metadata"]["external_endpoint_conflict"], true);
  EXPECT_EQ(s["metadata"]["models"], Json::array());
  EXPECT_EQ(s["metadata"]["pid"], nullptr);
  EXPECT_EQ(s["version"], "b4242");
  EXPECT_EQ(
      s["last_error"],
      "LLaMA.cpp is already running outside Veldra Fenn. Stop it before starting the Veldra Fenn-managed service.");
}

TEST(LocalAiStatus, LlamaCppVersionFailures) {
  testkit::ServerFakes fx;
  fx.install_llamacpp();
  {
    testkit::ScopedEnv code("VF_FAKE_VERSION_EXIT", "1");
    EXPECT_EQ(async::block_on(llamacpp_version()), std::nullopt);
  }
  {
    auto config = fx.config;
    config.version_timeout = 200ms;
    set_runtime_config(config);
    testkit::ScopedEnv slow("VF_FAKE_VERSION_DELAY_MS", "3000");
    EXPECT_EQ(async::block_on(llamacpp_version()), std::nullopt);
  }
  testkit::ScopedEnv out("VF_FAKE_VERSION_OUT", "llama-server 1.2\n");
  EXPECT_EQ(async::block_on(llamacpp_version()), "llama-server");
}

TEST(LocalAiStatus, FourSituationsOfOllama) {
  testkit::ServerFakes fx;
  // Not installed: a foreign server on the port is not even probed.
  fx.start_foreign_ollama();
  ASSERT_TRUE(testkit::eventually([] { return async::block_on(ollama_reachable()); }));
  auto s = status_of(LocalAIProviderType::Ollama);
  expect_states(s, "not_installed", "stopped", "unknown", "stopped");
  EXPECT_EQ(s["metadata"]["external_endpoint_conflict"], false);
  EXPECT_TRUE(s["config"]["runtime_settings"].is_object());

  fx.install_ollama();
  s = status_of(LocalAIProviderType::Ollama);
  expect_states(s, "installed", "error", "unhealthy", "running");
  EXPECT_EQ(s["capabilities"], kConflictOnly);
  EXPECT_EQ(s["version"], nullptr);
  EXPECT_EQ(s["metadata"]["loaded_models"], Json::array());
  EXPECT_EQ(s["last_error"],
            "Ollama is already running outside Veldra Fenn. Stop it before starting the Veldra Fenn-managed service.");
  for (auto& child : fx.foreign) (void)child.kill();
  ASSERT_TRUE(testkit::eventually([] { return !async::block_on(ollama_reachable()); }));

  s = status_of(LocalAIProviderType::Ollama);
  expect_states(s, "installed", "stopped", "unknown", "running");

  ASSERT_TRUE(async::block_on(start_ollama_service()));
  s = status_of(LocalAIProviderType::Ollama);
  expect_states(s, "installed", "running", "healthy", "running");
  EXPECT_EQ(s["version"], "0.9.1");
  EXPECT_EQ(s["metadata"]["models"], Json::array({"llama3:8b"}));
  EXPECT_EQ(json::dump_compact(s["metadata"]["loaded_models"]),
            R"([{"context_length":4096,"name":"llama3:8b","size_vram":5}])");
  EXPECT_EQ(s["config"]["runtime_settings"]["flash_attention"], nullptr);
  EXPECT_EQ(s["metadata"]["supported"], true);
}

TEST(LocalAiStatus, MlxIsNeverContacted) {
  testkit::ServerFakes fx;
  // Nothing is asked of any server: not even a line reaches the local AI log.
  const auto s = status_of(LocalAIProviderType::Mlx);
  expect_states(s, "not_installed", "stopped", "unknown", "stopped");
  EXPECT_EQ(s["metadata"]["supported"], false);
  EXPECT_EQ(s["version"], nullptr);
  EXPECT_FALSE(async::block_on(managed_runtime_reachable(LocalAIProviderType::Mlx)));
  EXPECT_EQ(local_ai_log(), "");
}

TEST(LocalAiStatus, DetectionOrderAndCompanionOverOpenAi) {
  testkit::ServerFakes fx;
  // The companion answers only the OpenAI-compatible listing: a llama.cpp fake on its port.
  const auto exe = fx.scratch / "companion" / "server";
  testkit::copy_executable(VF_FAKE_LLAMA_SERVER, exe);
  testkit::write_text(fx.scratch / "c.ini", "[*]\n\n[helper-model]\nmodel = /x");
  auto cmd = process::Command(exe.string())
                 .arg("--port")
                 .arg(std::to_string(fx.config.companion_port))
                 .arg("--models-preset")
                 .arg((fx.scratch / "c.ini").string());
  cmd.kill_on_drop = true;
  fx.foreign.push_back(process::spawn(cmd).value());
  fx.start_foreign_ollama();
  const auto companion = "http://127.0.0.1:" + std::to_string(fx.config.companion_port);
  ASSERT_TRUE(testkit::eventually([&] {
    return async::block_on(fetch_openai_compatible_models(companion, "Veldra")).has_value() &&
           async::block_on(ollama_reachable());
  }));

  auto status = async::block_on(detect_local_ai_services());
  const auto j = json::to_json(status);
  ASSERT_EQ(j["services"].size(), 2u) << j.dump();
  EXPECT_EQ(j["services"][0]["name"], "Ollama");
  EXPECT_EQ(j["services"][0]["provider_type"], "ollama");
  EXPECT_EQ(j["services"][1], (Json{{"name", "Veldra"},
                                    {"provider_type", "openai"},
                                    {"running", true},
                                    {"endpoint", companion},
                                    {"models", {"helper-model"}}}));
  EXPECT_EQ(j["has_binary"], false);
  EXPECT_EQ(j["default_provider_type"], "llamacpp");
  EXPECT_EQ(j["managed_service"]["id"], "local-ai-llamacpp");
  EXPECT_EQ(j["hardware"]["os"], "linux");
  const auto log = local_ai_log();
  EXPECT_NE(log.find("[INFO] detected Veldra service at " + companion + " via OpenAI-compatible model listing"),
            std::string::npos);
  EXPECT_NE(log.find("[INFO] local AI detection finished: 2 service(s), managed binary present=false, "
                     "default_provider=LlamaCpp"),
            std::string::npos);
}

}  // namespace vf::local_ai
