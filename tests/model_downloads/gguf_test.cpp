// The GGUF download end to end against the loopback hub: part file, Range resume after a cut or a
// stall, a server that ignores Range, a short body, a whole part file answered with 416.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "ipc/events.hpp"
#include "model_downloads/hub_api.hpp"
#include "model_downloads/internal/file_transfer.hpp"
#include "model_downloads/internal/providers.hpp"
#include "testkit/loopback_script_testkit.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf;
using namespace vf::model_downloads;
namespace stdfs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Byte i is 'A' + (i * 7) % 53, so the pattern repeats only after 53 bytes. Byte 0 is 'A', while
// byte 400 has 2800 % 53 = 44 and is 'm'. A body sent from byte 0 but joined at 400 therefore
// shows up in the whole-file comparison.
std::string model_bytes() {
  std::string s;
  for (int i = 0; i < 1000; ++i) s.push_back(static_cast<char>('A' + (i * 7) % 53));
  return s;
}

Json file_entry(const std::string& path, std::optional<int> size) {
  Json e{{"type", "file"}, {"path", path}};
  if (size) e["size"] = *size;
  return e;
}

// A repository "o/<repo>" whose tree lists one file, served with `serve` options.
void add_repo(Json& table, const std::string& repo, const std::string& file, std::optional<int> listed, Json serve) {
  // The tree address carries the sha that the model record returns, so the record has to be asked
  // for first; the file itself is served under main. Its body is 1000 bytes whatever size is
  // listed, which is how a listing can disagree with the file.
  table["/api/models/o/" + repo] = {{"body", Json{{"sha", "c0ffee"}}.dump()}};
  table["/api/models/o/" + repo + "/tree/c0ffee"] = {{"body", Json::array({file_entry(file, listed)}).dump()}};
  serve["body"] = model_bytes();
  table["/o/" + repo + "/resolve/main/" + file] = serve;
}

// A hub is started for each test, so the request log and the count of faults already played begin
// anew and no test sees another's requests.
class Gguf : public ::testing::Test {
 protected:
  void SetUp() override {
    Json table = Json::object();
    // fault_times 1 spends the fault on the first transfer: it breaks after 400 bytes, and the
    // next request gets the rest. The stall entry does the same at 300 bytes, with silence in
    // place of a cut.
    add_repo(table, "cut", "q4/model.gguf", 1000, {{"chunk", 100}, {"cut", 400}, {"fault_times", 1}});
    add_repo(table, "stall", "model.gguf", 1000, {{"chunk", 100}, {"stall", 300}, {"fault_times", 1}});
    add_repo(table, "norange", "model.gguf", 1000, {{"norange", true}});
    add_repo(table, "short", "model.gguf", 1200, Json::object());
    add_repo(table, "unlisted", "model.gguf", std::nullopt, Json::object());
    hub_ = std::make_unique<testkit::LoopbackScript>(VF_HUB_FAKE, std::vector<std::string>{table.dump()});
    DownloadSettings settings;
    settings.hub_base = hub_->url("");
    settings.idle = std::chrono::milliseconds(300);
    set_download_settings(settings);
  }
  // The settings are not tied to the fixture, so defaults are put back here; otherwise they would
  // still name the address of a hub that is gone.
  void TearDown() override { set_download_settings({}); }

  // Blocks until the download ends. Each call has its own control that nobody pauses or cancels,
  // so repeated calls differ only in what earlier ones left on disk and at the hub.
  DownloadOutcome run(const std::string& model) {
    DownloadControl control;
    return download_gguf_model_into(app_, "job-1", model, control, models_);
  }
  // One entry per request for the path, in the log's order: back() is the latest request, and an
  // unchanged size() shows that none was added.
  std::vector<Json> ranges(const std::string& path) {
    http::Request r;
    r.url = hub_->url("/_requests");
    std::vector<Json> out;
    for (const auto& e : Json::parse(http::perform(r)->body))
      if (e["path"] == path) out.push_back(e["range"]);
    return out;
  }
  // A failure yields its message, and an outcome neither failed nor completed reads "other", so
  // one string comparison covers the result and a mismatch prints the reason.
  static std::string text_of(const DownloadOutcome& o) {
    if (const auto* f = std::get_if<DownloadFailedOutcome>(&o)) return f->text;
    return std::holds_alternative<DownloadCompleted>(o) ? "completed" : "other";
  }
  Json last_event() { return events_->payloads(kModelDownloadProgressEvent).back(); }

  std::unique_ptr<testkit::LoopbackScript> hub_;
  testkit::ScratchDir dir_;
  // Built from dir_, as app_ is from events_, so these members must keep their order: they are
  // initialised as declared. The folder is not created here, and the refusal test relies on that.
  stdfs::path models_ = dir_.path() / "models-llamacpp";
  std::shared_ptr<ipc::RecordingEventSink> events_ = std::make_shared<ipc::RecordingEventSink>();
  ipc::AppHandle app_{events_};
};

}  // namespace

TEST_F(Gguf, CutAtFortyPercentResumesWithRangeAndEndsModelReady) {
  const auto target = models_ / "o" / "cut" / "q4" / "model.gguf";
  const auto part = models_ / "o" / "cut" / "q4" / "model.part";
  // The second run after << is evaluated only when the check fails, so a passing test runs the
  // download once here and leaves 400 bytes.
  EXPECT_TRUE(text_of(run("o/cut/q4/model.gguf")).starts_with("Stream error: ")) << text_of(run("o/cut/q4/model.gguf"));
  EXPECT_FALSE(stdfs::exists(target));
  EXPECT_EQ(stdfs::file_size(part), 400u);

  events_->clear();
  ASSERT_EQ(text_of(run("o/cut/q4/model.gguf")), "completed");
  EXPECT_EQ(ranges("/o/cut/resolve/main/q4/model.gguf").back(), "bytes=400-");
  EXPECT_FALSE(stdfs::exists(part));
  EXPECT_EQ(crypto::sha256_hex(testkit::read_text(target)), crypto::sha256_hex(model_bytes()));

  const auto all = events_->payloads(kModelDownloadProgressEvent);
  ASSERT_GE(all.size(), 2u);
  for (std::size_t i = 0; i + 1 < all.size(); ++i) {
    EXPECT_EQ(all[i]["message"], "Downloading model");
    // Even a chunk that reaches 1000 of 1000 bytes may report at most 0.99; 1.0 belongs to the
    // closing report, which the loop leaves out.
    EXPECT_LE(all[i]["pct"].get<double>(), 0.99);
    EXPECT_EQ(all[i]["totalBytes"], 1000);
    EXPECT_EQ(all[i]["currentFile"], "q4/model.gguf");
  }
  EXPECT_EQ(all.back(), (Json{{"jobId", "job-1"},
                              {"status", "running"},
                              {"pct", 1.0},
                              {"bytes", 1000},
                              {"totalBytes", 1000},
                              {"currentFile", "q4/model.gguf"},
                              {"message", "Model ready"}}));

  // Present with the listed size: no transfer, one "Already downloaded" report.
  events_->clear();
  // Clearing the events does not touch the hub's log, so the earlier requests still count and the
  // comparison is against this number, not zero.
  const auto before = ranges("/o/cut/resolve/main/q4/model.gguf").size();
  ASSERT_EQ(text_of(run("o/cut/q4/model.gguf")), "completed");
  EXPECT_EQ(ranges("/o/cut/resolve/main/q4/model.gguf").size(), before);
  EXPECT_EQ(events_->count(kModelDownloadProgressEvent), 1u);
  EXPECT_EQ(last_event()["message"], "Already downloaded");
}

TEST_F(Gguf, StallEndsWithStreamErrorThenResumes) {
  const auto outcome = run("o/stall/model.gguf");
  EXPECT_TRUE(text_of(outcome).starts_with("Stream error: ")) << text_of(outcome);
  EXPECT_EQ(stdfs::file_size(models_ / "o" / "stall" / "model.part"), 300u);
  ASSERT_EQ(text_of(run("o/stall/model.gguf")), "completed");
  EXPECT_EQ(ranges("/o/stall/resolve/main/model.gguf").back(), "bytes=300-");
  EXPECT_EQ(testkit::read_text(models_ / "o" / "stall" / "model.gguf"), model_bytes());
}

TEST_F(Gguf, IgnoredRangeShortBodyAndWholePartFile) {
  // The server ignores Range: the part file is rewritten from byte 0.
  stdfs::create_directories(models_ / "o" / "norange");
  // Eight bytes, hence bytes=8- below. Were the full answer appended, the result would be 1008
  // bytes starting with this text.
  testkit::write_text(models_ / "o" / "norange" / "model.part", "garbage!");
  ASSERT_EQ(text_of(run("o/norange/model.gguf")), "completed");
  EXPECT_EQ(ranges("/o/norange/resolve/main/model.gguf").back(), "bytes=8-");
  EXPECT_EQ(testkit::read_text(models_ / "o" / "norange" / "model.gguf"), model_bytes());

  // Listed as 1200 bytes, served 1000: failed, the part file kept for the next run.
  EXPECT_EQ(text_of(run("o/short/model.gguf")), "Download incomplete: received 1000 of 1200 bytes");
  EXPECT_EQ(stdfs::file_size(models_ / "o" / "short" / "model.part"), 1000u);
  EXPECT_FALSE(stdfs::exists(models_ / "o" / "short" / "model.gguf"));

  // A part file already whole, with no listed size: the hub answers 416 "bytes */1000" and the
  // download finishes from the part file.
  stdfs::create_directories(models_ / "o" / "unlisted");
  testkit::write_text(models_ / "o" / "unlisted" / "model.part", model_bytes());
  ASSERT_EQ(text_of(run("o/unlisted/model.gguf")), "completed");
  EXPECT_EQ(testkit::read_text(models_ / "o" / "unlisted" / "model.gguf"), model_bytes());
  EXPECT_EQ(last_event()["message"], "Model ready");
  // No size was listed, so the key stays absent even though the final length is known by now.
  EXPECT_FALSE(last_event().contains("totalBytes"));
}

TEST_F(Gguf, ReferencesAndTheirRefusals) {
  const std::string base = hub_->url("");
  // The extension is compared with case, so .GGUF is refused. A blob address gives an owner and a
  // repository but no file, which is why it gets the same answer as o/cut.
  const std::pair<std::string, std::string> cases[] = {
      {"", "Choose a model."},
      {"o", "Choose a Hugging Face model."},
      {"o/cut", "Choose a specific GGUF model file for local setup."},
      {base + "/o/cut/blob/main/model.gguf", "Choose a specific GGUF model file for local setup."},
      {"o/cut/model.GGUF", "Selected model file is not a supported local model."},
      {"o/cut/model.bin", "Selected model file is not a supported local model."},
      {"o/cut/../x.gguf", "Selected model path is invalid."},
      {"o/cut/a\\b.gguf", "Selected model path is invalid."},
      {"o/cut/c:x.gguf", "Selected model path is invalid."},
      {"../cut/x.gguf", "Selected model has an invalid Hugging Face owner."},
      {"o/a:b/x.gguf", "Selected model has an invalid Hugging Face repository."},
  };
  for (const auto& [model, want] : cases) EXPECT_EQ(text_of(run(model)), want) << model;
  // The refusals above come before a folder is made. This check has to precede the setup below,
  // which creates models_ itself.
  EXPECT_FALSE(stdfs::exists(models_));

  // Present while the hub's model API is closed: complete whatever its length, nothing fetched.
  std::filesystem::create_directories(models_ / "closed" / "r");
  testkit::write_text(models_ / "closed" / "r" / "m.gguf", "old");
  EXPECT_EQ(text_of(run("closed/r/m.gguf")), "completed");
  EXPECT_EQ(last_event(), (Json{{"jobId", "job-1"},
                                {"status", "running"},
                                {"pct", 1.0},
                                {"currentFile", "m.gguf"},
                                {"message", "Already downloaded"}}));
  EXPECT_TRUE(ranges("/closed/r/resolve/main/m.gguf").empty());

  // A pasted resolve address of another revision still fetches main.
  ASSERT_EQ(text_of(run(base + "/o/norange/resolve/abc123/model.gguf")), "completed");
  // This test sends no other request for this repository's file, so one entry under main shows
  // that abc123 was replaced.
  EXPECT_EQ(ranges("/o/norange/resolve/main/model.gguf").size(), 1u);
}
