/*
 * Checks the helpers that turn what a user types or pastes, and what the hub lists, into owners,
 * repositories, file paths and cache folders. The tests are mostly tables of inputs with the
 * expected value or refusal, and they need neither a network nor files on disk. Of the two
 * reference parsers, one takes a bare owner and repository, while the other also finds a file path
 * and leaves stricter checks to the segment and path validators.
 */
#include "model_downloads/internal/huggingface.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace vf::model_downloads;
using nlohmann::json;

namespace {
constexpr std::string_view kHost = "hub.test";
const std::string kRefuseRef = "Choose a Hugging Face model.";
}  // namespace

TEST(HubReference, RepositoryIds) {
  // Spaces are trimmed only at the ends of the whole text, so "a / b" keeps its inner ones. An
  // address must hold just owner and repository; /tree/main after them is refused.
  const std::pair<const char*, std::optional<HubRepoId>> cases[] = {
      {"  mlx-community/Qwen3-1.7B-4bit/ ", HubRepoId{"mlx-community", "Qwen3-1.7B-4bit"}},
      {"https://hub.test/mlx-community/Qwen3-1.7B-4bit", HubRepoId{"mlx-community", "Qwen3-1.7B-4bit"}},
      {"http://hub.test/a/b//", HubRepoId{"a", "b"}},
      {"a / b", HubRepoId{"a ", " b"}},  // pieces as written
      {"https://hub.test/a/b/tree/main", std::nullopt},
      {"a/b/c", std::nullopt},
      {"HTTPS://hub.test/a/b", std::nullopt},  // the prefix is compared exactly
      {"https://elsewhere.test/a/b", std::nullopt},
      {"a/", std::nullopt},
      {" /b", std::nullopt},
      {"../b", std::nullopt},
      {"a/..", std::nullopt},
      {"a\\x/b", std::nullopt},
      {"c:/b", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    auto got = parse_hub_model_id(in, kHost);
    if (want) {
      ASSERT_TRUE(got) << in;
      EXPECT_EQ(*got, *want) << in;
    } else {
      ASSERT_FALSE(got) << in;
      EXPECT_EQ(got.error(), kHubIdMessage) << in;
    }
  }
}

TEST(HubReference, LlamacppReferences) {
  using Ref = LlamacppModelRef;
  // Among addresses only the resolve form yields a file, and its revision is dropped: neither main
  // nor abc123 appears in the result.
  const std::pair<const char*, std::optional<Ref>> cases[] = {
      {"https://hub.test/o/r/resolve/main/sub/dir/m.Q4.gguf", Ref{"o", "r", "sub/dir/m.Q4.gguf"}},
      {"http://hub.test/o/r/resolve/abc123/m.gguf/", Ref{"o", "r", "m.gguf"}},
      {"https://hub.test/o/r", Ref{"o", "r", std::nullopt}},
      {"https://hub.test/o/r/tree/main/x", Ref{"o", "r", std::nullopt}},
      {"https://other.test/o/r", Ref{"https:", "", std::nullopt}},  // refused later by the segment check
      {"o/r", Ref{"o", "r", std::nullopt}},
      {" o/r/folder/file.gguf ", Ref{"o", "r", "folder/file.gguf"}},
      {"o/", std::nullopt},
      {"o//x", std::nullopt},
      {"single", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    auto got = parse_llamacpp_model_ref(in, kHost);
    if (want) {
      // The streamed message is built only when the assertion fails, so error() is read only when
      // there is no value.
      ASSERT_TRUE(got) << in << ": " << got.error();
      EXPECT_EQ(*got, *want) << in;
    } else {
      ASSERT_FALSE(got) << in;
      EXPECT_EQ(got.error(), kRefuseRef) << in;
    }
  }
  // Nothing is left after trimming, which has its own message; "single" above has text but no
  // repository.
  auto empty = parse_llamacpp_model_ref("  / ", kHost);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Choose a model.");
}

TEST(HubReference, SegmentsAndFilePathsThatNameFolders) {
  EXPECT_EQ(validate_hub_segment("  owner ", "owner").value(), "owner");
  for (const char* bad : {"", "  ", ".", "..", "a/b", "a\\b", "c:", "https:"}) {
    auto r = validate_hub_segment(bad, "owner");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "Selected model has an invalid Hugging Face owner.");
  }
  EXPECT_EQ(validate_hub_segment("", "repository").error(), "Selected model has an invalid Hugging Face repository.");

  EXPECT_EQ(validate_model_file_path("m.gguf").value(), std::filesystem::path("m.gguf"));
  EXPECT_EQ(validate_model_file_path("sub//dir/./m.gguf").value(), std::filesystem::path("sub/dir/m.gguf"));
  // A leading dot is refused, though the inner one in sub//dir/./m.gguf is just dropped.
  for (const char* bad : {"", "  ", "../m.gguf", "sub/../../m", "/etc/passwd", "a\\b", "C:/m.gguf", "./m", "//"}) {
    auto r = validate_model_file_path(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "Selected model path is invalid.");
  }
}

TEST(HubReference, CacheFoldersAndSnapshotFiles) {
  EXPECT_EQ(hub_model_cache_dir("/m", "o", "r"), std::filesystem::path("/m/hub/models--o--r"));
  // A root already named hub is used as it is, so the folder is not doubled to /m/hub/hub.
  EXPECT_EQ(hub_model_cache_dir("/m/hub", "o", "r"), std::filesystem::path("/m/hub/models--o--r"));

  for (const char* yes : {"LICENSE", "sub/LICENSE", "README.md", "model.safetensors.index.json", "m.Q4_K_M.gguf",
                          ".gitattributes", "tokenizer.model", "chat_template.jinja", "vocab.tiktoken"})
    EXPECT_TRUE(is_model_snapshot_file(yes)) << yes;
  // Case counts: license and MODEL.GGUF fail where LICENSE and a lower-case .gguf name pass.
  for (const char* no : {"model.onnx", "MODEL.GGUF", "license", "image.png", "LICENSE.bak"})
    EXPECT_FALSE(is_model_snapshot_file(no)) << no;

  EXPECT_EQ(decode_hub_tree_entry(json::parse(R"({"type":"file","path":"a/b.gguf","size":12})")),
            (HubTreeEntry{"a/b.gguf", 12u}));
  EXPECT_EQ(decode_hub_tree_entry(json{{"path", "x"}, {"size", 7}}), (HubTreeEntry{"x", 7u}));
  // A size that is negative, fractional, text or missing costs only the size; the entry stays.
  // Without a string path the whole entry is dropped.
  for (const char* sizeless :
       {R"({"path":"x","size":-1})", R"({"path":"x","size":1.5})", R"({"path":"x"})", R"({"path":"x","size":"12"})"})
    EXPECT_EQ(decode_hub_tree_entry(json::parse(sizeless)), (HubTreeEntry{"x", std::nullopt})) << sizeless;
  for (const char* skipped : {R"({"size":3})", R"({"path":3})", R"(["x"])", "null"})
    EXPECT_FALSE(decode_hub_tree_entry(json::parse(skipped))) << skipped;
}
