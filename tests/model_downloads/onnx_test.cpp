// Managed ONNX models: the installed test over refs/main, model files of a snapshot, the hub
// revision lookup, and the snapshot download with refs/main written last.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "ipc/events.hpp"
#include "ipc/table.hpp"
#include "model_downloads/commands.hpp"
#include "model_downloads/hub_api.hpp"
#include "model_downloads/internal/jobs.hpp"
#include "model_downloads/internal/onnx.hpp"
#include "paths/paths.hpp"
#include "testkit/loopback_script_testkit.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf;
using namespace vf::model_downloads;
namespace stdfs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Creates the missing parent folders first, so a test can name a deep path in one step. The tests
// also call it again on refs/main to replace the name stored there.
void put(const stdfs::path& p, const std::string& text = "x") {
  stdfs::create_directories(p.parent_path());
  testkit::write_text(p, text);
}

}  // namespace

TEST(ManagedSnapshot, InstalledOnlyWhenRefsMainNamesASnapshotWithAModelFile) {
  testkit::ScratchDir dir;
  const auto root = dir.path() / "models-onnx";
  const auto repo = root / "hub" / "models--o--r";
  // The root folder does not exist yet. That counts as not installed, not as an error.
  EXPECT_FALSE(find_model_snapshot(root, "o", "r"));

  // An interrupted run: a model file but no refs/main.
  put(repo / "snapshots" / "c1" / "onnx" / "model.onnx");
  EXPECT_FALSE(find_model_snapshot(root, "o", "r"));
  // refs/main with a line break finds it; names that are not one plain folder name are ignored.
  put(repo / "refs" / "main", "c1\n");
  // The two lookups return different folders: this one gives the snapshot itself, the next one the
  // repository folder that holds refs and snapshots.
  EXPECT_EQ(find_model_snapshot(root, "o", "r"), repo / "snapshots" / "c1");
  EXPECT_EQ(managed_model_repo_dir_if_ready(root, "o", "r"), repo);
  // Most of these would lead to a real model file if they were simply joined to the path: ".."
  // gives the repository folder, "c1/../c1" the good snapshot and "" the snapshots folder. So the
  // rule on the name has to reject them, not a missing folder.
  for (const char* bad : {"..", "c1/../c1", "a\\b", ""}) {
    put(repo / "refs" / "main", bad);
    EXPECT_FALSE(find_model_snapshot(root, "o", "r")) << bad;
  }
  // refs/main naming a snapshot that holds only configuration is not installed.
  put(repo / "snapshots" / "c2" / "config.json");
  put(repo / "refs" / "main", "c2");
  EXPECT_FALSE(find_model_snapshot(root, "o", "r"));
  // Owner and repository names become part of a folder name too, so they are held to a similar
  // rule.
  EXPECT_FALSE(find_model_snapshot(root, "..", "r"));
  EXPECT_FALSE(find_model_snapshot(root, "o\\x", "r"));

  // Model files: depth 8 counts, depth 9 does not; links and other letter cases do not.
  const auto s = dir.path() / "s";
  // Eight folders lie above this file, which puts it at depth 9. The .ort file below has seven
  // folders above it and sits at depth 8, so it is found.
  put(s / "1/2/3/4/5/6/7/9/model.onnx");
  EXPECT_FALSE(snapshot_has_model_file(s));
  put(s / "1/2/3/4/5/6/7/model.ort");
  EXPECT_TRUE(snapshot_has_model_file(s));
  const auto t = dir.path() / "t";
  put(t / "MODEL.ONNX");
  put(t / "elsewhere" / "x.bin");
  // The link's target ends in .bin so that it does not count as a model file itself; just the
  // link's own name would match. Having MODEL.ONNX beside model.onnx needs a file system that
  // tells letter cases apart.
  stdfs::create_symlink(t / "elsewhere" / "x.bin", t / "model.onnx");
  EXPECT_FALSE(snapshot_has_model_file(t));
  EXPECT_FALSE(snapshot_has_model_file(dir.path() / "missing"));
}

TEST(ManagedSnapshot, NamedFilesAndModelFilePreference) {
  testkit::ScratchDir dir;
  const auto s = dir.path() / "snap";
  put(s / "onnx" / "tokenizer.json");
  EXPECT_EQ(find_named_model_file(s, "tokenizer.json"), s / "onnx" / "tokenizer.json");
  put(s / "a/b/c/d/config.json");
  // This copy lies four folders down, which is beyond the reach of the search by name, although
  // snapshot_has_model_file looks deeper than that.
  EXPECT_FALSE(find_named_model_file(s, "config.json"));
  put(s / "config.json");
  EXPECT_EQ(find_named_model_file(s, "config.json"), s / "config.json");

  // The files are added from least to most preferred, so each later addition must take over from
  // the one before: first the quantized model, then fp16, then plain model.onnx.
  put(s / "model.ort");
  put(s / "decoder.onnx");
  put(s / "onnx" / "model_quantized.onnx");
  EXPECT_EQ(preferred_model_file(s), s / "onnx" / "model_quantized.onnx");
  put(s / "onnx" / "model_fp16.onnx");
  EXPECT_EQ(preferred_model_file(s), s / "onnx" / "model_fp16.onnx");
  put(s / "onnx" / "model.onnx");
  EXPECT_EQ(preferred_model_file(s), s / "onnx" / "model.onnx");
  // The key is a rank and a text: decoder.onnx has rank 2 and both .ort files rank 3. For a file
  // at the snapshot root the text is just its name.
  EXPECT_EQ(model_file_preference_key(s / "model.ort", s), (std::pair<int, std::string>{3, "model.ort"}));
  EXPECT_EQ(model_file_preference_key(s / "decoder.onnx", s), (std::pair<int, std::string>{2, "decoder.onnx"}));
  EXPECT_EQ(model_file_preference_key(s / "a.ort", s).first, 3);

  // The status keeps the model as sent and writes path and message as null.
  auto status = managed_local_model_status({ManagedLocalModelRuntime::onnx, " o/r "}, dir.path(), "huggingface.co");
  ASSERT_TRUE(status);
  // Comparing the text, not the parsed value, also fixes the order of the fields and the explicit
  // nulls.
  EXPECT_EQ(json::to_text(*status),
            R"({"runtime":"onnx","model":" o/r ","installed":false,"path":null,"message":null})");
  EXPECT_EQ(managed_local_model_status({ManagedLocalModelRuntime::onnx, "o/r/x"}, dir.path(), "huggingface.co").error(),
            "Enter a Hugging Face id like mlx-community/Qwen3-1.7B-4bit or a full URL.");
}

// Runs a fake hub from one table of canned answers and points the process-wide download settings
// at it; TearDown puts the defaults back. Each repository in the table stands for one case. The
// order of the members matters, since they are built in the order they are declared: root_ needs
// dir_, and app_ needs events_.
class OnnxHub : public ::testing::Test {
 protected:
  void SetUp() override {
    Json table = Json::object();
    // Adds the two answers a revision lookup asks for: the model info that names the commit, and
    // the file tree of that commit.
    const auto repo = [&](const std::string& r, const Json& files, const std::string& sha = "c0ffee") {
      table["/api/models/o/" + r] = {{"body", Json{{"sha", sha}}.dump()}};
      table["/api/models/o/" + r + "/tree/" + sha] = {{"body", files.dump()}};
    };
    // Without a size the key is left out altogether, which is how the sizeless repository gets its
    // unknown total.
    const auto file = [](const std::string& p, std::optional<int> size) {
      Json e{{"type", "file"}, {"path", p}};
      if (size) e["size"] = *size;
      return e;
    };
    // One folder and eight files. The five that should be fetched add up to 600 + 300 + 20 + 30 +
    // 10 = 960 bytes; script.py and the two paths that leave the snapshot are not part of that
    // sum.
    repo("full", Json::array({Json{{"type", "directory"}, {"path", "onnx"}}, file("onnx/model.onnx", 600),
                              file("onnx/model_quantized.onnx", 300), file("config.json", 20),
                              file("tokenizer.json", 30), file("model.safetensors", 10), file("script.py", 5),
                              file("../evil.onnx", 3), file("/abs.onnx", 3)}));
    const auto serve = [&](const std::string& path, int bytes, Json extra = Json::object()) {
      extra["body"] = std::string(static_cast<std::size_t>(bytes), 'm');
      table["/o/full/resolve/c0ffee/" + path] = extra;
    };
    // The first transfer of this file breaks off after 250 bytes. The fault happens once, so the
    // next request can complete it.
    serve("onnx/model.onnx", 600, {{"chunk", 100}, {"cut", 250}, {"fault_times", 1}});
    serve("onnx/model_quantized.onnx", 300);
    serve("config.json", 20);
    serve("tokenizer.json", 30);
    serve("model.safetensors", 10);
    repo("slow", Json::array({file("model.onnx", 200)}));
    // 200 bytes in chunks of 20 with 0.05 s between them take about half a second, long enough for
    // a test to act while the download is running.
    table["/o/slow/resolve/c0ffee/model.onnx"] = {{"body", std::string(200, 's')}, {"chunk", 20}, {"delay", 0.05}};
    // A .onnx_data file holds weights for a model but is not a model file, so this repository has
    // nothing to install.
    repo("dataonly", Json::array({file("onnx/model.onnx_data", 5), file("config.json", 2)}));
    repo("sizeless", Json::array({file("model.ort", std::nullopt)}));
    table["/o/sizeless/resolve/c0ffee/model.ort"] = {{"body", "ort!"}};
    table["/api/models/o/priv"] = {{"status", 401}};
    table["/api/models/o/nosha"] = {{"body", R"({"sha":null})"}};
    table["/api/models/o/notjson"] = {{"body", "<html>"}};
    // The tree answer is valid JSON but an object where a list is expected.
    repo("objtree", Json{{"error", "nope"}});
    hub_ = std::make_unique<testkit::LoopbackScript>(VF_HUB_FAKE, std::vector<std::string>{table.dump()});
    DownloadSettings settings;
    settings.hub_base = hub_->url("");
    set_download_settings(settings);
  }
  void TearDown() override { set_download_settings({}); }

  // Downloads in the calling thread, then passes the outcome to emit_model_download_progress as
  // the last event and returns that event. The running events before it stay in events_ until the
  // next run clears them.
  Json run(const std::string& repo) {
    events_->clear();
    DownloadControl control;
    emit_model_download_progress(app_, download_managed_onnx_model(app_, "j", "o/" + repo, "o", repo, root_, control));
    return events_->payloads(kModelDownloadProgressEvent).back();
  }
  // Asks the fake hub for its log of the requests it has received, with the path and Range header
  // of each.
  std::vector<Json> requests() {
    http::Request r;
    r.url = hub_->url("/_requests");
    return Json::parse(http::perform(r)->body).get<std::vector<Json>>();
  }

  std::unique_ptr<testkit::LoopbackScript> hub_;
  testkit::ScratchDir dir_;
  stdfs::path root_ = dir_.path() / "models-onnx";
  std::shared_ptr<ipc::RecordingEventSink> events_ = std::make_shared<ipc::RecordingEventSink>();
  ipc::AppHandle app_{events_};
};

TEST_F(OnnxHub, RevisionLookupFailures) {
  const std::pair<const char*, const char*> cases[] = {
      {"priv", "Model info fetch failed for o/priv: 401 Unauthorized"},
      {"nosha", "Unable to resolve commit hash for o/nosha"},
      {"objtree", "Unexpected tree response"},
      {"missing", "Model info fetch failed for o/missing: 404 Not Found"},
  };
  // "missing" has no entry in the table, so the hub itself answers 404.
  for (const auto& [repo, want] : cases) EXPECT_EQ(resolve_hub_revision("o", repo).error(), want);
  // Just the start is compared, because the rest is the JSON parser's own wording.
  EXPECT_TRUE(resolve_hub_revision("o", "notjson").error().starts_with("Model info decode failed: "));
  // Once the model info has been refused, the tree must not be asked for.
  for (const auto& r : requests()) EXPECT_NE(r["path"], "/api/models/o/priv/tree/c0ffee");

  const auto full = resolve_hub_revision("o", "full");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->commit, "c0ffee");
  // The lookup does not filter: script.py and the paths that leave the snapshot are still listed
  // here. Dropping them is the job of the download that uses this list.
  ASSERT_EQ(full->files.size(), 8u);  // the directory is not listed
  EXPECT_EQ(full->files[0], (HubTreeEntry{"onnx/model.onnx", 600}));
}

TEST_F(OnnxHub, SnapshotDownloadResumesAndWritesRefsMainLast) {
  const auto repo = root_ / "hub" / "models--o--full";
  const auto snap = repo / "snapshots" / "c0ffee";
  // The first run meets the cut at 250 bytes. It must fail, keep what it has and leave the
  // repository not installed.
  auto final = run("full");
  EXPECT_EQ(final["status"], "failed");
  EXPECT_TRUE(final["error"].get<std::string>().starts_with("Stream error: ")) << final;
  EXPECT_FALSE(stdfs::exists(repo / "refs" / "main"));
  // The partial file takes the place of the extension, so model.onnx is collected in model.part.
  // Its length is where the next run continues.
  EXPECT_EQ(stdfs::file_size(snap / "onnx" / "model.part"), 250u);
  EXPECT_FALSE(managed_model_repo_dir_if_ready(root_, "o", "full"));

  final = run("full");
  EXPECT_EQ(final, (Json{{"jobId", "j"}, {"status", "completed"}, {"pct", 1.0}, {"message", "Model ready"}}));
  EXPECT_EQ(testkit::read_text(repo / "refs" / "main"), "c0ffee");
  for (const char* f :
       {"onnx/model.onnx", "onnx/model_quantized.onnx", "config.json", "tokenizer.json", "model.safetensors"})
    EXPECT_TRUE(stdfs::is_regular_file(snap / f)) << f;
  EXPECT_EQ(stdfs::file_size(snap / "onnx" / "model.onnx"), 600u);
  EXPECT_FALSE(stdfs::exists(snap / "script.py"));
  EXPECT_FALSE(stdfs::exists(root_ / "hub" / "models--o--full" / "snapshots" / "evil.onnx"));
  // Every file comes from the resolved commit; the cut file was continued with Range.
  std::vector<Json> model_ranges;
  for (const auto& r : requests()) {
    const auto path = r["path"].get<std::string>();
    if (path.starts_with("/o/")) {
      EXPECT_TRUE(path.starts_with("/o/full/resolve/c0ffee/")) << path;
    }
    if (path == "/o/full/resolve/c0ffee/onnx/model.onnx") model_ranges.push_back(r["range"]);
  }
  // The first request had no Range header, and the second asked for the bytes from offset 250 on.
  // More than two entries would mean a needless repeat.
  EXPECT_EQ(model_ranges, (std::vector<Json>{nullptr, "bytes=250-"}));
  const auto running = events_->payloads(kModelDownloadProgressEvent);
  // The last event is left out because it reports completion with pct 1.0. The ones before it stay
  // at 0.99 or below, so a full bar means the download has really ended.
  for (std::size_t i = 0; i + 1 < running.size(); ++i) {
    EXPECT_EQ(running[i]["totalBytes"], 960);
    EXPECT_LE(running[i]["pct"].get<double>(), 0.99);
  }
  EXPECT_EQ(managed_model_repo_dir_if_ready(root_, "o", "full"), repo);

  // Everything present: no transfer, only the final event.
  const auto before = requests().size();
  final = run("full");
  EXPECT_EQ(final["message"], "Model ready");
  EXPECT_EQ(events_->count(kModelDownloadProgressEvent), 1u);
  // Model info and tree are still fetched, to learn the current commit and its files. The count
  // also shows that reading the log does not add to it.
  EXPECT_EQ(requests().size(), before + 2);  // the two listing requests

  final = run("dataonly");
  EXPECT_EQ(final["error"], "No ONNX model files were found for o/dataonly");
  // The check for a model file comes before any folder is created.
  EXPECT_FALSE(stdfs::exists(root_ / "hub" / "models--o--dataonly"));

  // Sizes unknown: pct by file count, no totalBytes.
  final = run("sizeless");
  EXPECT_EQ(final["status"], "completed");
  const auto events = events_->payloads(kModelDownloadProgressEvent);
  // At least one running event must come before the final one, so that events[0] below is a
  // running event.
  ASSERT_GE(events.size(), 2u);
  EXPECT_FALSE(events[0].contains("totalBytes"));
  EXPECT_TRUE(events[0].contains("pct"));
}

TEST_F(OnnxHub, StartCommandAnswersInstalledRefusesASecondStartAndChecksItsInput) {
  // The app data folder is derived from APPDATA, so the command writes into the scratch folder and
  // not into the user's data.
  testkit::ScopedEnv appdata("APPDATA", dir_.path().string());
  // The profile slot can be set once per process, but setting the same profile again succeeds.
  // Both command tests therefore use Development and can run in one process.
  ASSERT_TRUE(paths::initialize_brand_profile(paths::application_identifier(paths::BrandProfile::Development)));
  ipc::CommandTable commands;
  register_commands(commands);
  const auto start = [&](const std::string& job, const Json& model, const char* runtime = "onnx") {
    return commands.call("start_managed_local_model_download",
                         Json{{"input", {{"jobId", job}, {"runtime", runtime}, {"model", model}}}}, app_);
  };
  // Runtime names are matched with their letter case: "onnx" is accepted, "ONNX" is not.
  EXPECT_FALSE(start("a", "o/full", "ONNX").ok());
  EXPECT_EQ(start("a", "o/full/x").text, "Enter a Hugging Face id like mlx-community/Qwen3-1.7B-4bit or a full URL.");

  // A second start of a repository being fetched is refused.
  ASSERT_TRUE(start("a", hub_->url("/o/slow/")).ok());
  EXPECT_EQ(start("b", "o/slow").text, "o/slow is already downloading.");
  Json final;
  // The command returns while the download goes on, so the test polls for the final event, for at
  // least 500 × 10 ms = 5 s. If none comes, final stays null and the comparison fails.
  for (int i = 0; i < 500 && final.is_null(); ++i) {
    for (const auto& e : events_->payloads(kModelDownloadProgressEvent))
      if (e["status"] != "running") final = e;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(final, (Json{{"jobId", "a"}, {"status", "completed"}, {"pct", 1.0}, {"message", "Model ready"}}));
  // The refused start of job b must not have sent any event.
  for (const auto& e : events_->payloads(kModelDownloadProgressEvent)) EXPECT_EQ(e["jobId"], "a");

  events_->clear();
  ASSERT_TRUE(start("d", "o/slow").ok());
  // The event is read right after the call, without polling: for an installed model the answer has
  // to be sent before the command returns.
  EXPECT_EQ(events_->payloads(kModelDownloadProgressEvent).at(0),
            (Json{{"jobId", "d"}, {"status", "completed"}, {"pct", 1.0}, {"message", "Already downloaded"}}));
  const auto status = commands.call("get_managed_local_model_status",
                                    Json{{"input", {{"runtime", "onnx"}, {"model", "o/slow"}}}}, app_);
  EXPECT_EQ(status.value()["installed"], true);
  // The reported path is the repository folder, not the snapshot inside it.
  EXPECT_EQ(status.value()["path"], (paths::app_data_dir_checked() / "models-onnx/hub/models--o--slow").string());
}

// A managed download is in the download registry: pause holds it at its next chunk, resume lets it
// go on, cancel ends it as canceled; once it has ended the commands no longer find it.
TEST_F(OnnxHub, ManagedDownloadsArePausedResumedAndCanceledThroughTheRegistry) {
  testkit::ScopedEnv appdata("APPDATA", dir_.path().string());
  ASSERT_TRUE(paths::initialize_brand_profile(paths::application_identifier(paths::BrandProfile::Development)));
  ipc::CommandTable commands;
  register_commands(commands);
  const auto job = [&](const char* command) { return commands.call(command, Json{{"jobId", "p"}}, app_); };
  ASSERT_TRUE(commands
                  .call("start_managed_local_model_download",
                        Json{{"input", {{"jobId", "p"}, {"runtime", "onnx"}, {"model", "o/slow"}}}}, app_)
                  .ok());
  // Paused before its 200 bytes can arrive (a chunk every 50 ms), it cannot finish until resumed.
  EXPECT_TRUE(job("pause_model_download").ok());
  EXPECT_TRUE(job("resume_model_download").ok());
  EXPECT_TRUE(job("pause_model_download").ok());
  // The job is paused when the cancel arrives, so a paused download has to notice it without being
  // resumed first.
  EXPECT_TRUE(job("cancel_model_download").ok());
  Json final;
  for (int i = 0; i < 1000 && final.is_null(); ++i) {
    for (const auto& e : events_->payloads(kModelDownloadProgressEvent))
      if (e["status"] != "running") final = e;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(final, (Json{{"jobId", "p"}, {"status", "failed"}, {"error", "Download canceled."}}));
  // Reported only once ended: neither the job nor the repository's claim outlives the report.
  EXPECT_EQ(job("pause_model_download").text, "No active download for job p");
  // Taking the claim succeeds only if the ended job has given it up. The test then releases it so
  // that the repository is not left blocked.
  EXPECT_TRUE(claim_managed_download("o", "slow"));
  release_managed_download("o", "slow");
  // A canceled download must not leave refs/main behind, or a partial snapshot would count as
  // installed.
  EXPECT_FALSE(managed_model_repo_dir_if_ready(paths::app_data_dir_checked() / "models-onnx", "o", "slow"));
}
