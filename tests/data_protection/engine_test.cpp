/*
 * Runs the redaction commands and the bundle functions against a small generated model in a
 * scratch APPDATA folder. The fixture resets process-wide state around each test, and install()
 * puts a bundle in place, so a test that skips it sees the state before setup. Requests go through
 * a command table as JSON, which lets the tests compare both parsed values and the exact reply
 * text. Later checks in a test often build on files that earlier steps altered or removed, so the
 * order of the steps matters.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/crypto.hpp"
#include "data_protection/bundle.hpp"
#include "data_protection/engine.hpp"
#include "inference/models_testkit.hpp"
#include "paths/paths.hpp"
#include "testkit/scratch_testkit.hpp"

namespace vf::data_protection {
namespace {

using nlohmann::json;

// Binary mode keeps the byte count and the digest equal to what is on disk. A file that cannot be
// opened gives an empty string rather than an error.
std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Redaction : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(paths::initialize_brand_profile(paths::application_identifier(paths::BrandProfile::Development)));
    // The model cache outlives a fixture, while each test has its own scratch folder. Clearing it
    // before and after keeps a test from being served a model loaded from another test's folder.
    clear_redaction_model_cache();
    register_commands(table_);
  }
  void TearDown() override {
    // The asset list set by install() is process-wide too, so it is taken back here and does not
    // reach later tests.
    set_privacy_filter_assets(std::nullopt);
    clear_redaction_model_cache();
  }
  // Installs the generated bundle the way the install flow does: staging, verify, manifest, swap.
  void install() {
    // An ASSERT that fails in here returns from install() alone. The calling test goes on and then
    // fails at its own checks, so look at the first failure reported.
    const auto src = inference::testkit::models_dir() / "redact";
    std::vector<BundleAsset> assets;
    for (const char* f : {"config.json", "tokenizer.json", "tokenizer_config.json", "viterbi_calibration.json",
                          "onnx/model_q4f16.onnx", "onnx/model_q4f16.onnx_data"}) {
      const auto bytes = file_bytes(src / f);
      // Sizes and digests are computed from the generated files themselves, so regenerating the
      // model needs no change here. The order of the names matters: ManifestValidationTexts relies
      // on config.json being first and on the .onnx file being at index 4.
      assets.push_back({f, bytes.size(), crypto::sha256_hex(bytes)});
    }
    set_privacy_filter_assets(assets);
    const auto staged = data_protection_staging_dir() / "q4f16-test";
    // Just the parent is created, because the recursive copy makes the last folder itself. The
    // copy has to be recursive to bring the onnx subfolder along.
    std::filesystem::create_directories(staged.parent_path());
    std::filesystem::copy(src, staged, std::filesystem::copy_options::recursive);
    std::vector<AssetManifestEntry> entries;
    for (const auto& a : assets) {
      auto e = verify_bundle_assets(staged, a);
      ASSERT_TRUE(e.has_value()) << e.error();
      entries.push_back(*e);
    }
    ASSERT_TRUE(write_privacy_filter_manifest(staged, entries).has_value());
    ASSERT_TRUE(read_privacy_filter_manifest(staged, false).has_value());
    // A rename needs the parent of its target to exist, and it fails on a target folder that
    // already has content. install() therefore works once per test unless the bundle is removed in
    // between.
    std::filesystem::create_directories(data_protection_model_dir().parent_path());
    std::filesystem::rename(staged, data_protection_model_dir());
  }
  ipc::Reply call(const std::string& name, json payload = json::object()) {
    return table_.call(name, std::move(payload), app_);
  }

  testkit::ScratchDir dir_;
  // Declared after dir_ because it reads the path from it. Members are destroyed in reverse, so
  // the variable is restored before the scratch folder goes away.
  testkit::ScopedEnv appdata_{"APPDATA", dir_.path().string()};
  ipc::AppHandle app_{std::make_shared<ipc::RecordingEventSink>()};
  ipc::CommandTable table_;
};

TEST_F(Redaction, GeneratedModelRedactsAnAddressKeepingTheSpaces) {
  EXPECT_EQ(call("data_protection_redact_text", {{"text", "hi"}}).text, "Data Protection has not been set up yet.");
  install();
  auto r = call("data_protection_redact_text", {{"text", "contact me at  bob@example.com\tnow"}});
  ASSERT_TRUE(r.ok()) << r.text;
  EXPECT_EQ(r.value()["redacted_text"], "contact me at  [redacted: private email]\tnow");
  EXPECT_EQ(r.value()["changed"], true);
  ASSERT_EQ(r.value()["spans"].size(), 1u);
  // Offsets are half-open. "contact me at" takes 0 to 12 and the two spaces 13 and 14, so the
  // address starts at 15 and its 15 characters end at 30.
  EXPECT_EQ(r.value()["spans"][0]["start"], 15);
  EXPECT_EQ(r.value()["spans"][0]["end"], 30);
  EXPECT_EQ(r.value()["spans"][0]["score"], 6);
  // Compares the tail of the raw reply, which also pins "model" as the last key; the final brace
  // closes the whole reply.
  EXPECT_EQ(r.text.substr(r.text.find("\"model\"")), R"("model":{"id":"openai/privacy-filter","variant":"q4f16"}})");
  auto plain = call("data_protection_redact_text", {{"text", ""}});
  EXPECT_EQ(
      plain.text,
      R"({"redacted_text":"","changed":false,"spans":[],"model":{"id":"openai/privacy-filter","variant":"q4f16"}})");
}

// An address in the 128 tokens that two windows share is found in both and reported once.
TEST_F(Redaction, LongTextWindowsMergeTheirSpans) {
  install();
  std::string text;
  // The word counts place the address. 4,000 words of four bytes make it start at byte 16000 and
  // end at 16015, and the 300 words after it carry the text into a second window. Changing either
  // count can move it out of the shared tokens.
  for (int i = 0; i < 4000; ++i) text += "dog ";
  const auto start = text.size();
  text += "bob@example.com";
  const auto end = text.size();
  for (int i = 0; i < 300; ++i) text += " dog";
  auto result = redact_text_blocking(text);
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_EQ(result->spans.size(), 1u);
  EXPECT_EQ(result->spans[0].start, start);
  EXPECT_EQ(result->spans[0].end, end);
  EXPECT_NE(result->redacted_text.find("dog [redacted: private email] dog"), std::string::npos);
}

TEST_F(Redaction, ManifestMatchesPythonsJsonLayout) {
  PrivacyFilterManifest m{
      "openai/privacy-filter",
      "q4f16",
      "2024-05-01T10:00:00.5+00:00",
      {{"config.json", std::string(64, 'a'), 3039}, {"onnx/model_q4f16.onnx", std::string(64, 'b'), 165744}}};
  // The manifest must equal Python's json.dumps with an indent of 2 byte for byte, including key
  // order and the absence of a final newline, since the script uses write and not print.
  const auto ours = privacy_filter_manifest_text(m);
  const auto script = dir_.path() / "m.py";
  // The stream is a temporary that closes at the end of this statement, so the script is complete
  // on disk before Python runs it.
  std::ofstream(script)
      << "import json,sys\n"
         "m={'model_id':'openai/privacy-filter','variant':'q4f16','downloaded_at':'2024-05-01T10:00:00.5+00:00',"
         "'assets':[{'relative_path':'config.json','sha256':'" +
             std::string(64, 'a') +
             "','bytes':3039},"
             "{'relative_path':'onnx/model_q4f16.onnx','sha256':'" +
             std::string(64, 'b') +
             "','bytes':165744}]}\n"
             "sys.stdout.write(json.dumps(m, indent=2))\n";
  EXPECT_EQ(ours, inference::testkit::run_capture(std::string(VF_SYSTEM_PYTHON) + " " + script.string()));
}

TEST_F(Redaction, StatusForTheThreeBundleStates) {
  auto none = call("data_protection_status").value();
  EXPECT_EQ(none["ready"], false);
  EXPECT_EQ(none["service"]["install_state"], "not_installed");
  EXPECT_EQ(none["service"]["health_state"], "unknown");
  EXPECT_EQ(none["service"]["runtime_state"], "stopped");
  EXPECT_TRUE(none["service"]["version"].is_null());
  // Not installed, its last error names the model digests the build lacks, if any.
  if (const auto missing = missing_digests_message()) EXPECT_EQ(none["service"]["last_error"], *missing);
  else EXPECT_TRUE(none["service"]["last_error"].is_null());
  // Compared as parsed values, so the order of the keys plays no part. Before installation
  // "update" is the one action on offer.
  EXPECT_EQ(none["service"]["capabilities"], (json{{"configure", false},
                                                   {"health_check", false},
                                                   {"remove", false},
                                                   {"restart", false},
                                                   {"start", false},
                                                   {"stop", false},
                                                   {"update", true}}));
  install();
  const auto ready = call("data_protection_status");
  EXPECT_EQ(ready.value()["ready"], true);
  EXPECT_EQ(ready.value()["service"]["version"], "q4f16");
  EXPECT_NE(
      ready.text.find(
          R"("config":{"max_prompt_tokens":4096,"model_id":"openai/privacy-filter","runtime":"onnx","variant":"q4f16"})"),
      std::string::npos);
  EXPECT_EQ(data_protection_installed().value(), "Data Protection is ready.");

  // Altered in place with the same size: the status passes, the full health check does not.
  const auto cfg = data_protection_model_dir() / "tokenizer_config.json";
  auto bytes = file_bytes(cfg);
  // Picks a different byte whatever the first one is, and keeps the length, so a size comparison
  // cannot notice the change and a digest does.
  bytes[0] = bytes[0] == '{' ? '[' : '{';
  std::ofstream(cfg, std::ios::binary) << bytes;
  EXPECT_EQ(call("data_protection_status").value()["ready"], true);
  EXPECT_EQ(data_protection_installed().error(), "Data Protection asset tokenizer_config.json failed verification.");

  // tokenizer_config.json is still altered at this point, yet the status reports the missing file,
  // as it did not object to the altered one above.
  std::filesystem::remove(data_protection_model_dir() / "tokenizer.json");
  auto broken = call("data_protection_status").value();
  EXPECT_EQ(broken["service"]["install_state"], "error");
  EXPECT_EQ(broken["service"]["runtime_state"], "error");
  EXPECT_EQ(broken["service"]["health_state"], "unhealthy");
  EXPECT_EQ(broken["service"]["last_error"], "Missing Data Protection asset: tokenizer.json");
  EXPECT_EQ(uninstall_data_protection().value(), "Data Protection uninstalled.");
  // Uninstalling again with nothing left gives the same success text.
  EXPECT_EQ(uninstall_data_protection().value(), "Data Protection uninstalled.");
}

TEST_F(Redaction, ManifestValidationTexts) {
  install();
  const auto dir = data_protection_model_dir();
  // Replaces the manifest in the installed bundle and returns the error text, or "ok" when the
  // manifest is accepted.
  auto manifest = [&](const std::string& text) {
    std::ofstream(dir / "manifest.json", std::ios::trunc) << text;
    auto r = read_privacy_filter_manifest(dir, false);
    return r ? std::string("ok") : r.error();
  };
  EXPECT_TRUE(manifest("not json").starts_with("Data Protection manifest is invalid: "));
  // Valid JSON without downloaded_at is reported like a parse failure.
  EXPECT_TRUE(manifest(R"({"model_id":"openai/privacy-filter","variant":"q4f16","assets":[]})")
                  .starts_with("Data Protection manifest is invalid: "));
  // The variant is checked before the assets: the list is empty here as well, but the mismatch is
  // what gets reported. With the right variant, the next case reaches the asset check and names
  // the first asset lacking an entry.
  EXPECT_EQ(manifest(R"({"model_id":"openai/privacy-filter","variant":"fp32","downloaded_at":"x","assets":[]})"),
            "Data Protection model bundle is not compatible.");
  EXPECT_EQ(manifest(R"({"model_id":"openai/privacy-filter","variant":"q4f16","downloaded_at":"x","assets":[]})"),
            "Data Protection manifest is missing config.json.");
  std::filesystem::remove(dir / "manifest.json");
  // The helper writes the file anew, so this is an empty manifest, not a missing one. The missing
  // one follows after the second remove.
  EXPECT_EQ(manifest("").substr(0, 2), "Da");
  std::filesystem::remove(dir / "manifest.json");
  EXPECT_EQ(read_privacy_filter_manifest(dir, false).error(), "Data Protection has not been set up yet.");
  const auto item = privacy_filter_download_item(privacy_filter_assets()[4], "http://127.0.0.1:9/");
  // The base ends in a slash and the joined address has just one there.
  EXPECT_EQ(item.url, "http://127.0.0.1:9/openai/privacy-filter/resolve/main/onnx/model_q4f16.onnx");
}

}  // namespace
}  // namespace vf::data_protection
