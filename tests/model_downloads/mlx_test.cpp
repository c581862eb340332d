// MLX snapshots: refused off Apple Silicon; the download body keeps listed paths inside the
// snapshot, takes the commit only as a plain folder name and fetches every file from it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ipc/events.hpp"
#include "model_downloads/hub_api.hpp"
#include "model_downloads/internal/mlx.hpp"
#include "model_downloads/internal/providers.hpp"
#include "testkit/loopback_script_testkit.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf;
using namespace vf::model_downloads;
namespace stdfs = std::filesystem;
using Json = nlohmann::json;

TEST(MlxSnapshot, RefusedOffAppleSiliconAndPathRulesOfTheBody) {
  testkit::ScratchDir dir;
  auto events = std::make_shared<ipc::RecordingEventSink>();
  ipc::AppHandle app(events);
  DownloadControl control;
  // The refusal is checked where kMlxSupported is false. The rest of the test calls
  // download_mlx_snapshot_into directly, so the download body runs whatever that constant says.
  if constexpr (!kMlxSupported) {
    const auto outcome = download_mlx_snapshot(app, "j", "mlx-community/Qwen3-1.7B-4bit", control);
    EXPECT_EQ(std::get<DownloadFailedOutcome>(outcome).text, "MLX model management is only supported on Apple Silicon");
  }

  const auto file = [](const std::string& p, int size) { return Json{{"type", "file"}, {"path", p}, {"size", size}}; };
  Json table = Json::object();
  table["/api/models/o/r"] = {{"body", Json{{"sha", "c1"}}.dump()}};
  // Of these seven entries three must arrive. image.png is dropped for its kind, the next three
  // for their paths, and sub/./x.json is kept with its dot component removed.
  table["/api/models/o/r/tree/c1"] = {
      {"body",
       Json::array({file("config.json", 2), file("model.safetensors", 3), file("image.png", 1),
                    file("../escape.json", 1), file("/abs.json", 1), file("a\\b.json", 1), file("sub/./x.json", 1)})
           .dump()}};
  // Bodies exist just for the three expected files, with lengths equal to the listed sizes 2, 3
  // and 1. The last is served as sub/x.json, so a request that still held the dot would find
  // nothing.
  for (const auto& [path, body] :
       std::map<std::string, std::string>{{"config.json", "{}"}, {"model.safetensors", "abc"}, {"sub/x.json", "y"}})
    table["/o/r/resolve/c1/" + path] = {{"body", body}};
  // Counting starts at 2, so o/bad2 answers "..", o/bad3 "a/b" and o/bad4 "a\b". The loop near the
  // end uses these names.
  int bad = 2;
  for (const char* sha : {"..", "a/b", "a\\b"})
    table["/api/models/o/bad" + std::to_string(bad++)] = {{"body", Json{{"sha", sha}}.dump()}};
  testkit::LoopbackScript hub(VF_HUB_FAKE, {table.dump()});
  DownloadSettings settings;
  settings.hub_base = hub.url("");
  set_download_settings(settings);

  const auto root = dir.path() / "models-mlx";
  const auto outcome = download_mlx_snapshot_into(app, "j", "o/r", control, root);
  // The streamed text is evaluated only when the assertion fails. On success std::get would throw,
  // because the outcome then holds DownloadCompleted.
  ASSERT_TRUE(std::holds_alternative<DownloadCompleted>(outcome)) << std::get<DownloadFailedOutcome>(outcome).text;
  const auto repo = root / "hub" / "models--o--r";
  EXPECT_EQ(testkit::read_text(repo / "refs" / "main"), "c1");
  EXPECT_EQ(testkit::read_text(repo / "snapshots" / "c1" / "model.safetensors"), "abc");
  EXPECT_EQ(testkit::read_text(repo / "snapshots" / "c1" / "sub" / "x.json"), "y");
  EXPECT_FALSE(stdfs::exists(repo / "snapshots" / "c1" / "image.png"));
  // Seen from snapshots/c1, "../escape.json" would land here, one level above the snapshot.
  EXPECT_FALSE(stdfs::exists(repo / "snapshots" / "escape.json"));
  // A backslash is an ordinary file name character on POSIX, so the entry could have been written
  // as one oddly named file.
  EXPECT_FALSE(stdfs::exists(root / "hub" / "models--o--r" / "snapshots" / "c1" / "a\\b.json"));
  for (const auto& e : events->payloads(kModelDownloadProgressEvent)) EXPECT_FALSE(e.contains("message"));

  // Commit ids that are not one plain folder name are refused before anything is written.
  for (const char* repo_name : {"bad2", "bad3", "bad4"}) {
    const auto refused = download_mlx_snapshot_into(app, "j", std::string("o/") + repo_name, control, root);
    EXPECT_EQ(std::get<DownloadFailedOutcome>(refused).text,
              std::string("Unable to resolve commit hash for o/") + repo_name);
    // Not even an empty repository folder may be left behind by a refused commit id.
    EXPECT_FALSE(stdfs::exists(root / "hub" / (std::string("models--o--") + repo_name)));
  }
  // "o" has no slash and so no repository part.
  EXPECT_EQ(std::get<DownloadFailedOutcome>(download_mlx_snapshot_into(app, "j", "o", control, root)).text,
            "Enter a Hugging Face id like mlx-community/Qwen3-1.7B-4bit or a full URL.");
  // The settings outlive this test, while the fake hub ends with it. The defaults are put back for
  // whatever runs next in the process.
  set_download_settings({});
}
