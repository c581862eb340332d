#include "local_ai/service_control.hpp"

#include <gtest/gtest.h>

#include "core/async/async.hpp"
#include "ipc/events.hpp"
#include "local_ai/internal/llamacpp_server.hpp"
#include "local_ai/server_fakes_testkit.hpp"

namespace vf::local_ai {
namespace stdfs = std::filesystem;
using json::Json;

TEST(LocalAiControl, IdsActionsAndMessages) {
  testkit::AppDataFixture fx;
  EXPECT_EQ(parse_managed_local_ai_id("local-ai-mlx").value(), LocalAIProviderType::Mlx);
  EXPECT_EQ(parse_managed_local_ai_id("local-ai-llamacpp").value(), LocalAIProviderType::LlamaCpp);
  auto unknown = parse_managed_local_ai_id("Local-AI-Ollama");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Unknown managed service: Local-AI-Ollama");
  EXPECT_EQ(external_runtime_conflict_message(LocalAIProviderType::Mlx),
            "MLX is already running outside Veldra Fenn. Stop it before starting the Veldra Fenn-managed service.");
  EXPECT_EQ(parse_local_ai_control_action("repair").value(), LocalAIControlAction::Repair);
  EXPECT_FALSE(parse_local_ai_control_action("Repair"));
  EXPECT_EQ(serialize_local_ai_control_action(LocalAIControlAction::Restart), "\"restart\"");
  LocalAIControlResult result;
  result.action = LocalAIControlAction::Restart;
  result.message = "Local AI restarted.";
  EXPECT_TRUE(serialize_local_ai_control_result(result).starts_with(
      R"({"action":"restart","provider_type":"llamacpp","message":"Local AI restarted.","status":{"services":[])"));
}

TEST(LocalAiControl, MlxIsRefusedOrANoOp) {
  testkit::AppDataFixture fx;
  for (auto op : {start_local_ai_runtime, restart_local_ai_runtime}) {
    auto refused = async::block_on(op(LocalAIProviderType::Mlx));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "MLX is only supported on Apple Silicon Macs");
  }
  EXPECT_TRUE(async::block_on(stop_local_ai_runtime(LocalAIProviderType::Mlx)));
  EXPECT_FALSE(managed_runtime_installed(LocalAIProviderType::Mlx));
}

TEST(LocalAiControl, RemovalKeepsModelsAndSettings) {
  testkit::AppDataFixture fx;
  write_local_ai_pid_file(LocalAIProviderType::LlamaCpp, 31);
  EXPECT_TRUE(remove_local_ai_runtime(LocalAIProviderType::LlamaCpp));  // nothing installed: success
  EXPECT_FALSE(stdfs::exists(paths::local_ai_pid_file_path(LocalAIProviderType::LlamaCpp)));

  testkit::write_text((stdfs::create_directories(paths::local_ai_llamacpp_dir()), paths::local_ai_llamacpp_exe_path()),
                      "x");
  stdfs::create_directories(fx.app_data() / "models-llamacpp" / "o");
  testkit::write_text(fx.app_data() / "models-llamacpp" / "o" / "m.gguf", "GGUF");
  testkit::write_text(fx.app_data() / "local-ai" / "runtime-settings.json", "{}");
  ASSERT_TRUE(managed_runtime_installed(LocalAIProviderType::LlamaCpp));
  ASSERT_TRUE(remove_local_ai_runtime(LocalAIProviderType::LlamaCpp));
  EXPECT_FALSE(stdfs::exists(paths::local_ai_llamacpp_dir()));
  EXPECT_TRUE(stdfs::exists(fx.app_data() / "models-llamacpp" / "o" / "m.gguf"));
  EXPECT_TRUE(stdfs::exists(fx.app_data() / "local-ai" / "runtime-settings.json"));
}

TEST(LocalAiControl, RestartStopsFirstAndRepairNeedsAModel) {
  testkit::ServerFakes fx;
  auto events = std::make_shared<ipc::RecordingEventSink>();
  ipc::AppHandle app(events);
  fx.install_llamacpp();
  auto no_model = async::block_on(repair_local_ai_runtime(app));
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error(), "Install a local model before starting Local AI.");
  EXPECT_TRUE(fx.records().empty());

  fx.add_model("owner/a/x.gguf");
  ASSERT_TRUE(async::block_on(repair_local_ai_runtime(app)));  // installed already: no download, a start
  ASSERT_EQ(fx.records().size(), 1u);
  ASSERT_TRUE(async::block_on(restart_local_ai_runtime(LocalAIProviderType::LlamaCpp)));
  ASSERT_EQ(fx.records().size(), 2u);
  EXPECT_TRUE(testkit::eventually([&] { return !testkit::alive(fx.records()[0]["pid"].get<std::uint32_t>()); }));
  EXPECT_TRUE(events->payloads("local-ai:progress").empty());

  // A foreign server makes the stop fail: the start is never tried.
  ASSERT_TRUE(async::block_on(stop_local_ai_runtime(LocalAIProviderType::LlamaCpp)));
  fx.start_foreign_llamacpp();
  ASSERT_TRUE(testkit::eventually([] { return async::block_on(llamacpp_reachable()); }));
  auto refused = async::block_on(restart_local_ai_runtime(LocalAIProviderType::LlamaCpp));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), external_runtime_conflict_message(LocalAIProviderType::LlamaCpp));
  EXPECT_EQ(fx.records().size(), 3u);  // the foreign one only
}

TEST(LocalAiControl, DataProtectionProgressIsClamped) {
  auto events = std::make_shared<ipc::RecordingEventSink>();
  ipc::AppHandle app(events);
  emit_data_protection_progress(app, "download", 1.5, "m");
  emit_data_protection_progress(app, "verify", -2, "n");
  const auto sent = events->payloads("managed-service:progress");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0],
            (Json{{"service_id", "data-protection"}, {"stage", "download"}, {"progress", 1.0}, {"message", "m"}}));
  EXPECT_EQ(sent[1]["progress"], 0.0);

  int resets = 0;
  reset_data_protection_cache();  // nothing installed: nothing happens
  set_data_protection_cache_reset([&] { ++resets; });
  reset_data_protection_cache();
  set_data_protection_cache_reset(nullptr);
  EXPECT_EQ(resets, 1);
}

}  // namespace vf::local_ai
