#include "local_ai/runtime_descriptors.hpp"

#include <gtest/gtest.h>

#include "local_ai/app_data_testkit.hpp"

namespace vf::local_ai {
using json::Json;

TEST(LocalAiDescriptors, ThreeRuntimesWithTheirFixedValues) {
  testkit::AppDataFixture fx;
  const auto app_data = fx.app_data().string();
  const auto ollama = managed_local_ai_descriptors(LocalAIProviderType::Ollama);
  EXPECT_EQ(serialize_managed_local_ai_service(ollama),
            R"({"id":"local-ai-ollama","kind":"local_ai","name":"Local AI - Ollama","provider_type":"ollama",)"
            R"("engine":"ollama","base_url":"http://127.0.0.1:11434","health_url":"http://127.0.0.1:11434/api/tags",)"
            R"("process_name":"ollama","install_path":")" +
                app_data + R"(/local-ai","data_path":")" + app_data +
                R"(/local-ai/models","version":null,"autostart":true})");

  const auto mlx = managed_local_ai_descriptors(LocalAIProviderType::Mlx);
  EXPECT_EQ(mlx.id, "local-ai-mlx");
  EXPECT_EQ(mlx.health_url, "http://127.0.0.1:11973/health");
  EXPECT_EQ(mlx.data_path, app_data + "/models-mlx");
  const auto cpp = managed_local_ai_descriptors(LocalAIProviderType::LlamaCpp);
  EXPECT_EQ(cpp.id, "local-ai-llamacpp");
  EXPECT_EQ(cpp.name, "Local AI - LLaMA.cpp");
  EXPECT_EQ(cpp.process_name, "veldra-orlix-ai-cpp");
  EXPECT_EQ(cpp.install_path, app_data + "/local-ai/llama-cpp");
  EXPECT_EQ(cpp.data_path, app_data + "/models-llamacpp");
  EXPECT_EQ(provider_display_name(LocalAIProviderType::LlamaCpp), "LLaMA.cpp");
  EXPECT_EQ(provider_log_name(LocalAIProviderType::Mlx), "Mlx");
}

TEST(LocalAiDescriptors, KindTextsReadExactly) {
  EXPECT_EQ(json::from_text<LocalAIProviderType>(R"("llamacpp")").value(), LocalAIProviderType::LlamaCpp);
  EXPECT_FALSE(json::from_text<LocalAIProviderType>(R"("LlamaCpp")"));
  EXPECT_FALSE(json::from_text<LocalAIProviderType>(R"("llama.cpp")"));
}

TEST(LocalAiDescriptors, ModelListingReaders) {
  struct Case {
    const char* listing;
    std::vector<std::string> ollama;
    std::vector<std::string> openai;
  };
  const Case cases[] = {
      {R"({"models":[{"name":"b"},{"name":"a"},{"name":"b"},{"name":7},"x",{"model":"m"}]})", {"a", "b", "b"}, {}},
      {R"({"models":{"name":"a"}})", {}, {}},
      {R"({"models":"a"})", {}, {}},
      {R"({"models":null})", {}, {}},
      {R"({"data":[{"id":"z"},{"id":"y","name":"n"}]})", {}, {"y", "z"}},
      {R"([1,2])", {}, {}},
  };
  for (const auto& c : cases) {
    const auto value = Json::parse(c.listing);
    EXPECT_EQ(ollama_model_names(value), c.ollama) << c.listing;
    EXPECT_EQ(openai_model_ids(value), c.openai) << c.listing;
  }
}

TEST(LocalAiDescriptors, RecordsWriteKeysInOrderAndGenericObjectsSorted) {
  LocalAIHardware hw{"linux", "x86_64", std::nullopt, 8, 16.0, {}};
  EXPECT_EQ(serialize_local_ai_hardware(hw),
            R"({"os":"linux","arch":"x86_64","cpu_name":null,"cpu_cores":8,"memory_gb":16.0,"gpu_names":[]})");

  ManagedServiceRecord r;
  r.id = "x";
  r.config = Json{{"provider_type", "ollama"}, {"base_url", "u"}, {"host", "127.0.0.1"}};
  r.capabilities.start = false;
  const auto text = json::to_text(r);
  EXPECT_EQ(text.substr(0, 60), R"({"id":"x","kind":"","name":"","provider_type":null,"install_)");
  EXPECT_NE(text.find(R"("capabilities":{"start":false,"stop":true,"restart":true,"remove":true,"update":true,)"
                      R"("health_check":true,"configure":true},"config":{"base_url":"u","host":"127.0.0.1",)"
                      R"("provider_type":"ollama"},"metadata":{},"last_error":null})"),
            std::string::npos)
      << text;

  const auto detected = new_detected_service("Veldra", DetectedProviderType::OpenAI, "http://e", {"m"});
  EXPECT_EQ(json::to_text(detected),
            R"({"name":"Veldra","provider_type":"openai","running":true,"endpoint":"http://e","models":["m"]})");
}

TEST(LocalAiDescriptors, EnvironmentValuesAreTrimmed) {
  testkit::ScopedEnv a("VF_TEST_TRIM", " \u00a0value\r\n");
  EXPECT_EQ(read_env_trimmed("VF_TEST_TRIM"), "value");
  testkit::ScopedEnv b("VF_TEST_TRIM", " \t ");
  EXPECT_EQ(read_env_trimmed("VF_TEST_TRIM"), std::nullopt);
  testkit::ScopedEnv c("VF_TEST_TRIM", std::nullopt);
  EXPECT_EQ(read_env_trimmed("VF_TEST_TRIM"), std::nullopt);
}

}  // namespace vf::local_ai
