#include "local_ai/internal/runtime_settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ipc/table.hpp"
#include "local_ai/app_data_testkit.hpp"

namespace vf::local_ai {
using json::Json;

namespace {

std::filesystem::path settings_file() { return paths::app_data_dir_checked() / "local-ai" / "runtime-settings.json"; }

}  // namespace

TEST(LocalAiSettings, JsonFormsHoldAllSixKeys) {
  EXPECT_EQ(ollama_runtime_settings_json({}),
            R"({"context_length":null,"flash_attention":null,"kv_cache_type":null,"keep_alive":null,)"
            R"("max_loaded_models":null,"num_parallel":null})");
  OllamaRuntimeSettings s;
  s.flash_attention = false;
  s.keep_alive = "a\"b\\c";
  EXPECT_EQ(ollama_runtime_settings_json(s),
            R"({"context_length":null,"flash_attention":false,"kv_cache_type":null,"keep_alive":"a\"b\\c",)"
            R"("max_loaded_models":null,"num_parallel":null})");
  // The array form is read in field order; a seventh value is refused.
  auto from_array = json::from_text<OllamaRuntimeSettings>("[4096, true]");
  ASSERT_TRUE(from_array);
  EXPECT_EQ(from_array->context_length, 4096u);
  EXPECT_EQ(from_array->flash_attention, true);
  EXPECT_FALSE(json::from_text<OllamaRuntimeSettings>("[null,null,null,null,null,null,null]"));
  for (const char* bad :
       {R"({"num_parallel":-1})", R"({"num_parallel":1.5})", R"({"num_parallel":4294967296})",
        R"({"context_length":"4096"})", R"({"kv_cache_type":8})", R"({"keep_alive":"a","keep_alive":"b"})"}) {
    EXPECT_FALSE(json::from_text<OllamaRuntimeSettings>(bad)) << bad;
  }
}

TEST(LocalAiSettings, SaveNormalisesAndEnvironmentFollows) {
  struct Case {
    Json input;
    Json stored;
  };
  const Case cases[] = {
      {{{"context_length", 255}}, {{"context_length", nullptr}}},
      {{{"context_length", 256}}, {{"context_length", 256}}},
      {{{"max_loaded_models", 0}, {"num_parallel", 0}}, {{"max_loaded_models", nullptr}, {"num_parallel", nullptr}}},
      {{{"kv_cache_type", " q8_0 "}}, {{"kv_cache_type", "q8_0"}}},
      {{{"kv_cache_type", "Q8_0"}}, {{"kv_cache_type", nullptr}}},
      {{{"kv_cache_type", ""}}, {{"kv_cache_type", nullptr}}},
      {{{"keep_alive", "   "}}, {{"keep_alive", nullptr}}},
      {{{"keep_alive", " 10m "}}, {{"keep_alive", "10m"}}},
      {{{"flash_attention", false}, {"extra", 1}}, {{"flash_attention", false}}},
  };
  for (const auto& c : cases) {
    testkit::AppDataFixture fx;
    auto saved = save_ollama_runtime_settings(json::from_value<OllamaRuntimeSettings>(c.input).value());
    ASSERT_TRUE(saved) << saved.error();
    const auto stored = json::to_json(*saved);
    for (const auto& [key, value] : c.stored.items()) EXPECT_EQ(stored[key], value) << c.input.dump();
    EXPECT_EQ(load_ollama_runtime_settings(), *saved);
  }

  // The file: eight lines, two-space indentation, no final line break.
  testkit::AppDataFixture fx;
  OllamaRuntimeSettings s;
  s.flash_attention = false;
  s.context_length = 8192;
  ASSERT_TRUE(save_ollama_runtime_settings(s));
  EXPECT_EQ(testkit::read_text(settings_file()),
            "{\n  \"context_length\": 8192,\n  \"flash_attention\": false,\n  \"kv_cache_type\": null,\n"
            "  \"keep_alive\": null,\n  \"max_loaded_models\": null,\n  \"num_parallel\": null\n}");
  const std::vector<std::pair<std::string, std::string>> env = {{"OLLAMA_FLASH_ATTENTION", "0"},
                                                                {"OLLAMA_CONTEXT_LENGTH", "8192"}};
  EXPECT_EQ(ollama_runtime_env(load_ollama_runtime_settings()), env);
  // Without a file only flash attention is set, to "1".
  std::filesystem::remove(settings_file());
  const std::vector<std::pair<std::string, std::string>> defaults = {{"OLLAMA_FLASH_ATTENTION", "1"}};
  EXPECT_EQ(ollama_runtime_env(load_ollama_runtime_settings()), defaults);
}

TEST(LocalAiSettings, LoadTakesTheFileAsWrittenOrFallsBack) {
  testkit::AppDataFixture fx;
  std::filesystem::create_directories(settings_file().parent_path());
  // Hand-edited values out of the save's ranges reach the environment unchanged.
  testkit::write_text(settings_file(), R"({"context_length":100,"kv_cache_type":"Q4_0","other":1})"
                                       "\n");
  const auto loaded = load_ollama_runtime_settings();
  EXPECT_EQ(loaded.context_length, 100u);
  EXPECT_EQ(loaded.kv_cache_type, "Q4_0");
  for (const char* broken : {R"({"num_parallel":"2"})", "{", "\xff\xfe"}) {
    testkit::write_text(settings_file(), broken);
    EXPECT_EQ(load_ollama_runtime_settings(), OllamaRuntimeSettings{}) << broken;
  }
}

TEST(LocalAiSettings, FailedSaveKeepsTheOldFile) {
  testkit::AppDataFixture fx;
  OllamaRuntimeSettings s;
  s.num_parallel = 2;
  ASSERT_TRUE(save_ollama_runtime_settings(s));
  const auto before = testkit::read_text(settings_file());
  // A read-only folder: the temporary file cannot be created.
  ASSERT_EQ(::chmod(settings_file().parent_path().c_str(), 0500), 0);
  s.num_parallel = 3;
  auto failed = save_ollama_runtime_settings(s);
  ::chmod(settings_file().parent_path().c_str(), 0700);
  if (::geteuid() != 0) {
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Failed to save Local AI settings: ")) << failed.error();
    EXPECT_EQ(testkit::read_text(settings_file()), before);
  }
  // A folder where the file should be: the save fails and nothing is left behind.
  std::filesystem::remove(settings_file());
  std::filesystem::create_directories(settings_file() / "x");
  auto blocked = save_ollama_runtime_settings(s);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("Failed to save Local AI settings: ")) << blocked.error();
}

TEST(LocalAiSettings, Commands) {
  testkit::AppDataFixture fx;
  ipc::CommandTable table;
  register_runtime_settings_commands(table);
  auto got = table.call("get_local_ai_runtime_settings");
  ASSERT_TRUE(got.ok()) << got.text;
  EXPECT_EQ(got.text, ollama_runtime_settings_json({}));

  auto set = table.call("set_local_ai_runtime_settings",
                        Json{{"settings", {{"context_length", 100}, {"num_parallel", 4}, {"keep_alive", " 5m"}}}});
  ASSERT_TRUE(set.ok()) << set.text;
  EXPECT_EQ(set.text, R"({"context_length":null,"flash_attention":null,"kv_cache_type":null,"keep_alive":"5m",)"
                      R"("max_loaded_models":null,"num_parallel":4})");
  EXPECT_EQ(table.call("get_local_ai_runtime_settings").text, set.text);

  for (const Json& bad : {Json::object(), Json{{"settings", {{"num_parallel", -1}}}}, Json{{"settings", "x"}}}) {
    auto refused = table.call("set_local_ai_runtime_settings", bad);
    EXPECT_FALSE(refused.ok()) << bad.dump();
    EXPECT_NE(refused.text.find("settings"), std::string::npos) << refused.text;
  }
  EXPECT_EQ(table.call("get_local_ai_runtime_settings").text, set.text);
}

}  // namespace vf::local_ai
