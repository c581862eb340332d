/*
 * Exercises the file operations behind an install on scratch folders: finding the server in an
 * unpacked archive, swapping a runtime folder in with a way back, and merging an Ollama payload
 * into a folder that also holds other data. Staging records the payload's top-level names in a
 * manifest that later stagings extend. Removal then has to clear the payload and leave the
 * neighbours in the shared folder alone.
 */
#include "local_ai/internal/install_staging.hpp"

#include <gtest/gtest.h>

#include "local_ai/install_testkit.hpp"
#include "local_ai/progress.hpp"

namespace vf::local_ai {
namespace stdfs = std::filesystem;

namespace {

void touch(const stdfs::path& p, const std::string& text = "x") {
  stdfs::create_directories(p.parent_path());
  testkit::write_text(p, text);
}

// Names directly in a folder, sorted.
std::vector<std::string> names_in(const stdfs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  // A directory iterator gives entries in no fixed order, so without the sort the list comparisons
  // could fail at random.
  std::sort(out.begin(), out.end());
  return out;
}

const std::string kOllama = "ollama" + std::string(paths::kExeSuffix);

}  // namespace

TEST(LocalAiStaging, ServerIsFoundWithinSixLevelsByExactName) {
  testkit::ScratchDir dir;
  touch(dir / "a/1/2/3/4/5/6/llama-server");  // depth 7
  // Two near misses that must not match: a name that differs only in case, and a folder with the
  // right name.
  touch(dir / "b/Llama-Server");
  stdfs::create_directories(dir / "c/llama-server");
  EXPECT_EQ(find_in_local_ai_archive(dir.path(), "llama-server").error(),
            "Could not find llama-server in downloaded local AI archive.");
  touch(dir / "a/1/2/3/4/llama-server");  // depth 6
  // The result is the folder that holds the server, not the path of the server itself.
  EXPECT_EQ(find_in_local_ai_archive(dir.path(), "llama-server"), dir / "a/1/2/3/4");
}

TEST(LocalAiStaging, ReplacingKeepsABackupUntilTheNewRuntimeIsInPlace) {
  testkit::ScratchDir dir;
  // The parent "local-ai" does not exist yet either, so the first install has to create it.
  const auto dest = dir / "local-ai/llama-cpp";
  // Onto a missing destination: moved, nothing else left.
  touch(dir / "stage1/server", "one");
  touch(dir / "stage1/lib/libx.so", "lib");
  stdfs::create_symlink("libx.so", dir / "stage1/lib/libx.so.1");
  ASSERT_TRUE(install_runtime_dir(dir / "stage1", dest));
  EXPECT_EQ(testkit::read_text(dest / "server"), "one");
  EXPECT_FALSE(stdfs::exists(dir / "stage1"));
  // Over an existing one: replaced, and the backup is gone.
  touch(dir / "stage2/server", "two");
  ASSERT_TRUE(install_runtime_dir(dir / "stage2", dest));
  // A backup left behind would show up here as a second entry beside "llama-cpp".
  EXPECT_EQ(names_in(dest.parent_path()), (std::vector<std::string>{"llama-cpp"}));
  // The "lib" folder of the first stage is gone too: the new folder replaces the old one and is
  // not merged into it.
  EXPECT_EQ(names_in(dest), (std::vector<std::string>{"server"}));
  // A copy that fails (the staged folder vanished) puts the previous runtime back.
  const auto failed = install_runtime_dir(dir / "stage-missing", dest);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to walk directory: ")) << failed.error();
  EXPECT_EQ(testkit::read_text(dest / "server"), "two");
  EXPECT_EQ(names_in(dest.parent_path()), (std::vector<std::string>{"llama-cpp"}));

  const auto file_failed = install_runtime_file(dir / "missing-file", dest / "server");
  ASSERT_FALSE(file_failed);
  EXPECT_TRUE(file_failed.error().starts_with("Failed to copy runtime from ")) << file_failed.error();
  EXPECT_EQ(testkit::read_text(dest / "server"), "two");

  // The tree copy keeps links as links.
  touch(dir / "tree/lib/libx.so", "lib");
  stdfs::create_symlink("libx.so", dir / "tree/lib/libx.so.1");
  ASSERT_TRUE(copy_runtime_tree(dir / "tree", dir / "copy"));
  // read_symlink fails on a regular file, so a copy that followed the link could not pass. The
  // target also has to stay relative, or the copied link would point back into the source tree.
  EXPECT_EQ(stdfs::read_symlink(dir / "copy/lib/libx.so.1"), "libx.so");
}

TEST(LocalAiStaging, ManifestReadingKeepsOnlyPayloadNames) {
  testkit::ScratchDir dir;
  // A missing manifest reads as an empty list and is no error, unlike one that cannot be parsed.
  EXPECT_EQ(read_ollama_payload_manifest(dir.path()), std::vector<std::string>{});
  // Only "lib" gets through. The empty string, ".." and "lib/ollama" do not name a single entry of
  // the folder, "pids" belongs to the shared folder, and the manifest must not list itself.
  touch(dir / ".ollama-runtime-payload.json",
        R"(["..", "pids", "lib/ollama", "lib", "", ".ollama-runtime-payload.json"])");
  EXPECT_EQ(read_ollama_payload_manifest(dir.path()), std::vector<std::string>{"lib"});
  touch(dir / ".ollama-runtime-payload.json", "not json");
  const auto bad = read_ollama_payload_manifest(dir.path());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to parse Ollama runtime manifest ")) << bad.error();
}

TEST(LocalAiStaging, StagingGrowsTheManifestAndRemovalTakesOnlyOllamasEntries) {
  testkit::Profile profile;
  const auto install = profile.app_data() / "local-ai";
  // These entries share the folder and must outlive the removal. "ollama-notes.txt" is there
  // because a removal that matched the bare prefix "ollama" would take it as well.
  for (const auto* kept : {"models/m.bin", "pids/ollama.pid", "mlx/x", "llama-cpp/veldra-orlix-ai-cpp",
                           "runtime-settings.json", "ollama-notes.txt"})
    touch(install / kept);
  // Staging has to get past a manifest it cannot parse: it logs a warning and writes a new one.
  touch(install / ".ollama-runtime-payload.json", "{broken");
  touch(profile.dir / "s1" / kOllama, "v1");
  touch(profile.dir / "s1/lib/ollama/libggml-base.so");
  // A payload folder named like the shared "models" folder is neither moved nor recorded in the
  // manifest.
  touch(profile.dir / "s1/models/should-not-move");
  ASSERT_TRUE(stage_ollama_runtime(profile.dir / "s1", install));
  EXPECT_EQ(testkit::read_text(install / ".ollama-runtime-payload.json"), "[\n  \"lib\",\n  \"" + kOllama + "\"\n]");
  EXPECT_FALSE(stdfs::exists(install / "models/should-not-move"));
  EXPECT_NE(testkit::read_text(local_ai_log_path()).find("] [WARN] Failed to parse Ollama runtime manifest "),
            std::string::npos);
  EXPECT_TRUE(managed_ollama_installed());

  touch(profile.dir / "s2" / kOllama, "v2");
  touch(profile.dir / "s2/lib/ollama/libggml-base.so");
  // The second payload brings one new name, so the manifest grows from two entries to three, still
  // sorted.
  touch(profile.dir / "s2/llama-quantize");
  ASSERT_TRUE(stage_ollama_runtime(profile.dir / "s2", install));
  EXPECT_EQ(read_ollama_payload_manifest(install), (std::vector<std::string>{"lib", "llama-quantize", kOllama}));
  EXPECT_EQ(testkit::read_text(install / kOllama), "v2");

  // Neither file came with a payload, so the manifest does not list them, yet the removal is
  // expected to take both.
  touch(install / "ollama.png");
  touch(install / "libggml-cuda.so");
  ASSERT_TRUE(remove_managed_ollama_runtime());
  // The manifest itself has to be gone as well, since it would sort first in this list.
  EXPECT_EQ(names_in(install), (std::vector<std::string>{"llama-cpp", "mlx", "models", "ollama-notes.txt", "pids",
                                                         "runtime-settings.json"}));
  EXPECT_FALSE(managed_ollama_installed());
}

TEST(LocalAiStaging, OllamaPayloadNeedsTheExecutableAndARunner) {
  testkit::ScratchDir dir;
  touch(dir / kOllama);
  EXPECT_FALSE(ollama_payload_complete(dir.path()));
  // A runner nested under "dist/darwin" counts too, so the payload is complete before staging has
  // reshaped it.
  touch(dir / "dist/darwin/lib/ollama" / ("llama-server" + std::string(paths::kExeSuffix)));
  EXPECT_TRUE(ollama_payload_complete(dir.path()));
  stdfs::remove(dir / kOllama);
  EXPECT_FALSE(ollama_payload_complete(dir.path()));
}

}  // namespace vf::local_ai
