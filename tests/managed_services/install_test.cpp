// The Data Protection model install and the semantic-search service update against the loopback
// model hub, serving the generated test models.
#include <gtest/gtest.h>

#include <thread>

#include "core/crypto.hpp"
#include "core/http/client.hpp"
#include "data_protection/bundle.hpp"
#include "ipc/events.hpp"
#include "ipc/table.hpp"
#include "managed_services/commands.hpp"
#include "semantic/error.hpp"
#include "semantic/semantic_testkit.hpp"
#include "testkit/loopback_script_testkit.hpp"

using namespace vf;
namespace stdfs = std::filesystem;
using json::Json;

namespace {

// The order matters: redact_table() builds its asset list in this order, and the tests pick files
// by position. Index 2 is tokenizer_config.json, 3 is viterbi_calibration.json, and 0 and 5 are
// the two whose digests get cleared.
const char* const kRedactFiles[] = {"config.json",           "tokenizer.json",
                                    "tokenizer_config.json", "viterbi_calibration.json",
                                    "onnx/model_q4f16.onnx", "onnx/model_q4f16.onnx_data"};

// Each test first fills a hub table, then calls serve(), and only then sends commands through
// control(). The asset lists must describe the bytes the hub serves, so the table builders compute
// both from the same files.
class ServiceInstall : public semantic::testkit::SemanticFixture {
 protected:
  void TearDown() override {
    // The asset list is set through a free function and not held by the fixture, so without this
    // reset it would carry over into the next test.
    data_protection::set_privacy_filter_assets(std::nullopt);
    semantic::testkit::SemanticFixture::TearDown();
  }

  // Starts the hub with `table` and points the application at it.
  void serve(const Json& table) {
    // The hub has to be running before its base address can be read for the environment variable
    // below.
    hub_ = std::make_unique<testkit::LoopbackScript>(VF_FAKES_DIR "/hub_fake.py",
                                                     std::vector<std::string>{table.dump()});
    hub_env_.emplace("VF_MODEL_HUB_BASE", hub_->base());
  }

  // The Data Protection bundle served as generated; `tweak` may change one entry of the hub table.
  Json redact_table(std::vector<data_protection::BundleAsset>& assets) {
    Json table = Json::object();
    const auto src = inference::testkit::models_dir() / "redact";
    for (const char* f : kRedactFiles) {
      const auto bytes = semantic::testkit::file_bytes(src / f);
      // Size and digest come from the same file the hub will send, so an unchanged list passes
      // verification. Tests that need a failure alter a copy.
      assets.push_back({f, bytes.size(), crypto::sha256_hex(bytes)});
      // The relative path is kept in the route, so the entry "onnx/model_q4f16.onnx" is served at
      // "/openai/privacy-filter/resolve/main/onnx/model_q4f16.onnx".
      table[std::string("/openai/privacy-filter/resolve/main/") + f] = {{"file", (src / f).string()}};
    }
    return table;
  }

  // Unlike redact_table(), this also puts its asset list into effect. A test that wants a
  // different list must call this first, then read the list back, change it and set it again.
  Json embed_table() {
    Json table = Json::object();
    const auto src = inference::testkit::models_dir() / "embed";
    std::vector<semantic::SemanticModelAsset> assets;
    for (const char* f : {"config.json", "tokenizer.json", "onnx/model.onnx"}) {
      const auto bytes = semantic::testkit::file_bytes(src / f);
      // Position 1 is the tokenizer and position 2 the model file; later tests change entries by
      // these indexes.
      assets.push_back({f, f, crypto::sha256_hex(bytes), bytes.size()});
      table[fmt::format("/{}/resolve/{}/{}", semantic::kModelId, semantic::kModelRevision, f)] = {
          {"file", (src / f).string()}};
    }
    semantic::set_semantic_model_assets(assets);
    return table;
  }

  // Returns the raw reply, refused or not, so that callers can check the error text as well as the
  // result. The call ends only when the action has, which is why the overlapping cases run it on
  // threads.
  ipc::Reply control(const std::string& id, const std::string& action) {
    return table_.call("control_managed_service", Json{{"serviceId", id}, {"action", action}}, app_);
  }

  // Both services report on the same event name, so the payloads are told apart by their
  // service_id. The order of sending is kept.
  std::vector<Json> progress(const std::string& service) {
    std::vector<Json> out;
    for (auto& p : events_->payloads("managed-service:progress"))
      if (p["service_id"] == service) out.push_back(p);
    return out;
  }

  // Declared before app_, which is built from it; members are initialized in declaration order.
  std::shared_ptr<ipc::RecordingEventSink> events_ = std::make_shared<ipc::RecordingEventSink>();
  ipc::AppHandle app_{events_};
  ipc::CommandTable table_;
  std::unique_ptr<testkit::LoopbackScript> hub_;
  // Declared after hub_ and therefore destroyed before it, so the override does not outlive the
  // server it points to.
  std::optional<testkit::ScopedEnv> hub_env_;

  void SetUp() override {
    semantic::testkit::SemanticFixture::SetUp();
    managed_services::register_commands(table_);
  }
};

}  // namespace

TEST_F(ServiceInstall, DataProtectionInstallsChecksAndReplacesTheModel) {
  std::vector<data_protection::BundleAsset> assets;
  // redact_table() fills `assets` as a side effect, so the list can be set only after this line.
  serve(redact_table(assets));
  data_protection::set_privacy_filter_assets(assets);
  auto r = control("data-protection", "update");
  ASSERT_TRUE(r.ok()) << r.text;
  auto result = Json::parse(r.text);
  EXPECT_EQ(result["message"], "Data Protection is ready.");
  EXPECT_EQ(result["service"]["install_state"], "installed");
  EXPECT_FALSE(stdfs::exists(data_protection::data_protection_staging_dir()));
  const auto events = progress("data-protection");
  // The checks below read the first event and the last three by position, which takes at least
  // four.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front(), (Json{{"service_id", "data-protection"},
                                  {"stage", "download"},
                                  {"progress", 0.0},
                                  {"message", "Preparing privacy model"}}));
  // Progress may stand still but must not go back, across stage borders too. Download stops at
  // 0.97 at the latest, which leaves room for the stages after it.
  double last = 0;
  for (const auto& e : events) {
    EXPECT_GE(e["progress"].get<double>(), last) << e;
    last = e["progress"].get<double>();
    if (e["stage"] == "download") {
      EXPECT_LE(last, 0.97);
    }
  }
  // Counting from the end works however many download events came before: the last three must be
  // verify, activate and complete, with nothing in between.
  EXPECT_EQ(events[events.size() - 3]["stage"], "verify");
  EXPECT_EQ(events[events.size() - 2]["stage"], "activate");
  EXPECT_EQ(events.back(), (Json{{"service_id", "data-protection"},
                                 {"stage", "complete"},
                                 {"progress", 1.0},
                                 {"message", "Data Protection is ready"}}));
  EXPECT_TRUE(control("data-protection", "health_check").ok());

  // Bad files fail the install and leave the installed model as it was.
  const auto manifest = testkit::read_text(data_protection::data_protection_model_dir() / "manifest.json");
  // One damaged entry of the asset list. `index` selects the file, and the other fields say
  // whether its expected size or its expected digest is made wrong, so each case has a single
  // cause of failure.
  struct Case {
    std::size_t index;
    std::int64_t size_delta;
    bool wrong_digest;
    std::string text;
  };
  const Case cases[] = {
      {2, 1, false, "Downloaded tokenizer_config.json with the wrong size."},
      {3, 0, true, "Downloaded viterbi_calibration.json failed verification."},
  };
  for (const auto& c : cases) {
    auto bad = assets;
    // The sum is done in signed numbers so that a negative delta would work too. With a delta of 1
    // the list expects one byte more than the hub sends, while the digest stays right.
    bad[c.index].size = static_cast<std::uint64_t>(static_cast<std::int64_t>(bad[c.index].size) + c.size_delta);
    // Still 64 characters, the length of a SHA-256 in hex, so the value is well formed and simply
    // does not match the file.
    if (c.wrong_digest) bad[c.index].sha256 = std::string(64, '0');
    data_protection::set_privacy_filter_assets(bad);
    // The successful install above did send a verify event; without clearing, the loop below would
    // find it.
    events_->clear();
    auto failed = control("data-protection", "update");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.text, c.text);
    // Size and digest are checked file by file while downloading, so a bad file ends the install
    // before the verify stage is announced.
    for (const auto& e : progress("data-protection")) EXPECT_NE(e["stage"], "verify");
    // The refused file never reached its place and its temporary file is gone.
    for (const auto& job : stdfs::directory_iterator(data_protection::data_protection_staging_dir())) {
      EXPECT_FALSE(stdfs::exists(job.path() / kRedactFiles[c.index])) << job.path();
      // The temporary name replaces the extension instead of adding to it: tokenizer_config.json
      // is looked for as tokenizer_config.download.
      EXPECT_FALSE(stdfs::exists(job.path() / stdfs::path(kRedactFiles[c.index]).replace_extension("download")));
    }
    EXPECT_EQ(testkit::read_text(data_protection::data_protection_model_dir() / "manifest.json"), manifest);
  }

  // Two installs at once both end well: the second waits for the first, whose cleanup would
  // otherwise delete the second's job folder.
  data_protection::set_privacy_filter_assets(assets);
  // Each thread writes only its own reply, and both are read after the joins, so no lock is
  // needed.
  ipc::Reply first, second;
  std::thread a([&] { first = control("data-protection", "update"); });
  std::thread b([&] { second = control("data-protection", "update"); });
  a.join();
  b.join();
  EXPECT_TRUE(first.ok()) << first.text;
  EXPECT_TRUE(second.ok()) << second.text;
  // A failed install leaves the staging folder behind, as the loop above needs it to exist. This
  // shows that a later success clears it, leftovers included.
  EXPECT_FALSE(stdfs::exists(data_protection::data_protection_staging_dir()));
}

// A build without the digests of some model files cannot verify them: both services say so while
// not installed, and an install is refused before anything is asked of the hub.
TEST_F(ServiceInstall, WithoutModelDigestsNothingIsDownloaded) {
  std::vector<data_protection::BundleAsset> redact;
  Json table = redact_table(redact);
  // One hub serves both services here, so the two tables are merged before it starts.
  table.update(embed_table());
  serve(table);
  // Positions 0 and 5 are config.json and the model data file, which is why the expected text
  // names the CONFIG and MODEL_DATA variables, in list order.
  redact[0].sha256.clear();
  redact[5].sha256.clear();
  data_protection::set_privacy_filter_assets(redact);
  auto embed = semantic::semantic_model_assets();
  embed[1].sha256.clear();
  semantic::set_semantic_model_assets(embed);
  const std::pair<std::string, std::string> services[] = {
      {"data-protection",
       "This build has no model digests: set VF_DP_SHA256_CONFIG, VF_DP_SHA256_MODEL_DATA when building. Without "
       "them it cannot verify the Data Protection model, so it does not download it."},
      {"semantic-search",
       "This build has no model digests: set VF_SEMANTIC_TOKENIZER_SHA256 when building. Without them it cannot "
       "verify the semantic search model, so it does not download it."}};
  for (const auto& [id, text] : services) {
    SCOPED_TRACE(id);
    auto shown = table_.call("get_managed_service_snapshot", Json{{"serviceId", id}}, app_);
    ASSERT_TRUE(shown.ok()) << shown.text;
    EXPECT_EQ(Json::parse(shown.text)["install_state"], "not_installed");
    // The snapshot and the refused update must give the same text, so a user sees the reason
    // before trying.
    EXPECT_EQ(Json::parse(shown.text)["last_error"], text);
    auto refused = control(id, "update");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.text, text);
  }
  // The hub keeps a log of what it was asked. An empty array shows that not even a first request
  // went out, which the refusal text alone would not prove.
  http::Request asked;
  asked.url = hub_->url("/_requests");
  auto log = http::perform(asked);
  ASSERT_TRUE(log) << log.error().text;
  EXPECT_EQ(Json::parse(log->body), Json::array());
  EXPECT_TRUE(progress("data-protection").empty());
  EXPECT_TRUE(progress("semantic-search").empty());
}

TEST_F(ServiceInstall, SemanticSearchUpdateInstallsIndexesAndRemoves) {
  serve(embed_table());
  auto r = control("semantic-search", "update");
  ASSERT_TRUE(r.ok()) << r.text;
  auto result = Json::parse(r.text);
  EXPECT_EQ(result["message"], "Semantic Search is ready.");
  EXPECT_EQ(result["service"]["install_state"], "installed");
  EXPECT_EQ(result["service"]["health_state"], "healthy");
  EXPECT_EQ(result["service"]["metadata"]["indexReady"], true);
  EXPECT_FALSE(stdfs::exists(semantic::semantic_model_staging_root()));
  // Runs of the same stage are folded into one entry: download, download, verify becomes download,
  // verify. A stage that came back later would appear twice and fail the comparison below.
  std::vector<std::string> stages;
  double top_download = 0;
  for (const auto& e : progress("semantic-search")) {
    if (stages.empty() || stages.back() != e["stage"].get<std::string>()) stages.push_back(e["stage"]);
    if (e["stage"] == "download") top_download = std::max(top_download, e["progress"].get<double>());
    if (e["stage"] == "verify") {
      EXPECT_DOUBLE_EQ(e["progress"].get<double>(), 0.96);
    }
    if (e["stage"] == "activate") {
      EXPECT_DOUBLE_EQ(e["progress"].get<double>(), 0.98);
    }
  }
  // The highest download value must be exactly 0.94, so the download reports its end and still
  // stays below the 0.96 of verify.
  EXPECT_DOUBLE_EQ(top_download, 0.94);
  std::erase(stages, "index");  // sent only when there are chats to index
  EXPECT_EQ(stages, (std::vector<std::string>{"prepare", "download", "verify", "activate", "complete"}));
  EXPECT_TRUE(control("semantic-search", "health_check").ok());

  auto removed = control("semantic-search", "remove");
  ASSERT_TRUE(removed.ok()) << removed.text;
  EXPECT_EQ(Json::parse(removed.text)["service"]["install_state"], "not_installed");
}

TEST_F(ServiceInstall, SemanticSearchCancelKeepsThePreviousModel) {
  install_model();
  // Read before the update starts; the last check compares the installed file with these bytes.
  const auto before = semantic::testkit::file_bytes(semantic::embedding_model_dir() / "onnx/model.onnx");
  // A newer model whose large file arrives slowly.
  auto table = embed_table();
  const std::string body(4'000'000, 'x');
  auto assets = semantic::semantic_model_assets();
  // Digest and size match the slow body, so this download would pass if left alone and the failure
  // below can come only from the cancel.
  assets[2].sha256 = crypto::sha256_hex(body);
  assets[2].size = body.size();
  semantic::set_semantic_model_assets(assets);
  // Replaces the entry embed_table() made for this file. Body and repeat count describe the
  // 4,000,000 bytes without putting them in the table; in chunks of 65536 that makes 62, the last
  // one partial.
  table[fmt::format("/{}/resolve/{}/onnx/model.onnx", semantic::kModelId, semantic::kModelRevision)] = Json{
      {"body", "x"}, {"repeat", body.size()}, {"chunk", 65536}, {"delay", 0.05}};
  serve(table);

  ipc::Reply update;
  std::thread running([&] { update = control("semantic-search", "update"); });
  // Waits until the update has reported several times, so that the second update and the cancel
  // meet one that is really under way.
  ASSERT_TRUE(events_->wait_for("managed-service:progress", 4));
  // A second update is refused at once here, whereas Data Protection lets it wait for the first.
  auto second = control("semantic-search", "update");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.text, "Semantic Search is already being updated.");
  auto cancel = control("semantic-search", "cancel");
  // The cancel reply only says that the update will stop. The outcome is in the update's own
  // reply, which may be read once its thread has been joined.
  running.join();
  ASSERT_TRUE(cancel.ok()) << cancel.text;
  EXPECT_EQ(Json::parse(cancel.text)["message"], "Search update will stop.");
  ASSERT_FALSE(update.ok());
  EXPECT_EQ(update.text, "Search update stopped.");
  EXPECT_EQ(progress("semantic-search").back(), (Json{{"service_id", "semantic-search"},
                                                      {"stage", "cancel"},
                                                      {"progress", 1.0},
                                                      {"message", "Search update stopped."}}));
  // The stop request is shared by all updates, so it has to be lowered again or it would still
  // stand when the next one starts.
  EXPECT_FALSE(semantic::search_update_stop_requested().load());
  EXPECT_EQ(semantic::testkit::file_bytes(semantic::embedding_model_dir() / "onnx/model.onnx"), before);
}
