/*
 * Exercises downloading and verifying bundle assets against a scripted loopback server, with
 * scratch folders for the files and a recording sink for the progress events. One server runs for
 * the whole fixture suite, while the folder, the event record and the stop flag are new for each
 * test. A test describes an asset by the body it expects, which yields size and digest, and names
 * the server path separately, so the two can be made to disagree. The outcome is then read from
 * the returned error, the destination, the temp file beside it and the events.
 */
#include "model_downloads/bundle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "ipc/events.hpp"
#include "testkit/loopback_script_testkit.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf;
using namespace vf::model_downloads;
namespace stdfs = std::filesystem;
using nlohmann::json;

namespace {

// The prefix has 13 characters, so 19987 fill bytes bring the body to 20000.
const std::string kModel = std::string("onnx-weights-").append(20000 - 13, 'w');  // 20000 bytes
const std::string kTokenizer = R"({"vocab":["a","b"]})";

// The hub's asset table: one good file sent in pieces, a corrupted copy of the same length, a
// server error and a connection that breaks off.
json hub_table() {
  std::string corrupted = kModel;
  // Only the last byte differs, so the length still matches and the digest alone has to catch the
  // change.
  corrupted.back() = 'x';
  return json{{"/m/model.onnx", {{"body", kModel}, {"chunk", 2000}, {"delay", 0.01}}},
              {"/m/corrupt.onnx", {{"body", corrupted}, {"chunk", 5000}}},
              {"/m/tokenizer.json", {{"body", kTokenizer}}},
              {"/m/slow.onnx", {{"body", kModel}, {"chunk", 1000}, {"delay", 0.02}}},
              {"/m/cut.onnx", {{"body", kModel}, {"cut", 3000}}},
              {"/m/gone.onnx", {{"status", 404}}}};
}

// Sets the stop flag when the first progress event goes out.
struct StoppingSink final : ipc::EventSink {
  // Borrowed, not owned. It has to be the same flag the download's target points to, or the event
  // would stop nothing.
  std::atomic<bool>* flag;
  explicit StoppingSink(std::atomic<bool>* f) : flag(f) {}
  void emit_json(std::string_view, std::string) override { flag->store(true); }
};

class BundleDownload : public ::testing::Test {
 protected:
  // asset() dereferences hub_ without a null check, so the server has to exist before the first
  // test body runs.
  static void SetUpTestSuite() { hub_ = new testkit::LoopbackScript(VF_HUB_FAKE, {hub_table().dump()}); }
  static void TearDownTestSuite() {
    delete hub_;
    hub_ = nullptr;
  }

  // Size and digest come from the body argument, not from what the hub serves under the path;
  // pairing a good body with a bad path is how a refusal is set up. The 5000 bytes on either side
  // place the asset mid-bundle: with kModel the total is 30000, and the finished asset stands at
  // 25000 / 30000 * 0.8, about 0.667.
  BundleAsset asset(const std::string& path, const std::string& body, const std::string& file = "model.onnx") {
    BundleAsset a;
    a.url = hub_->url(path);
    a.destination = dir_ / "bundle" / file;
    a.name = file;
    a.sha256 = crypto::sha256_hex(body);
    a.progress_message = "Downloading model";
    a.size = body.size();
    a.bytes_before = 5000;
    a.bundle_total = 5000 + body.size() + 5000;
    a.span = 0.8;
    return a;
  }
  // The target holds the address of stop_, so a change to the fixture's flag reaches a download
  // through a target built earlier. The last field is the text a stopped download returns as its
  // error.
  BundleTarget target(std::string service = std::string(kSemanticSearchServiceId)) {
    return BundleTarget{ipc::AppHandle(events_), std::move(service), &stop_, "Search update was stopped."};
  }
  http::Request request() {
    http::Request r;
    // Bounds the whole transfer, so a server that stalls gives a failed test and not a run that
    // hangs.
    r.limits.total = std::chrono::seconds(10);
    return r;
  }
  // Puts an older asset in place, which a refused download must leave alone.
  void put_old(const BundleAsset& a) {
    stdfs::create_directories(a.destination.parent_path());
    testkit::write_text(a.destination, "old");
  }

  static inline testkit::LoopbackScript* hub_ = nullptr;
  testkit::ScratchDir dir_;
  // The fixture keeps its own reference, so the events can still be read after the target and its
  // handle are gone.
  std::shared_ptr<ipc::RecordingEventSink> events_ = std::make_shared<ipc::RecordingEventSink>();
  std::atomic<bool> stop_{false};
};

}  // namespace

TEST(BundleProgress, ReportersClampAndNameTheirService) {
  auto sink = std::make_shared<ipc::RecordingEventSink>();
  ipc::AppHandle app(sink);
  // Out-of-range progress is clamped, not refused: 1.7 is reported as 1.0 and -0.2 as 0.0, while
  // 0.25 passes unchanged.
  emit_semantic_search_bundle_progress(app, "download", 1.7, "a");
  emit_data_protection_bundle_progress(app, "download", -0.2, "b");
  emit_data_protection_bundle_progress(app, "download", 0.25, "c");
  const auto got = sink->payloads(kManagedServiceProgressEvent);
  ASSERT_EQ(got.size(), 3u);
  // Comparing the whole object also fails on an extra or renamed field, which the single-key
  // checks below would not notice.
  EXPECT_EQ(got[0],
            (json{{"service_id", "semantic-search"}, {"stage", "download"}, {"progress", 1.0}, {"message", "a"}}));
  EXPECT_EQ(got[1]["service_id"], "data-protection");
  EXPECT_EQ(got[1]["progress"], 0.0);
  EXPECT_EQ(got[2]["progress"], 0.25);
}

TEST(BundleVerify, SizeThenDigest) {
  testkit::ScratchDir dir;
  const std::string body = "weights";
  testkit::write_text(dir / "m.bin", body);
  testkit::write_text(dir / "empty.bin", "");
  std::string changed = body;
  // Same length as the original, so this file gets past the size check and fails on the digest.
  changed.back() = 'X';
  testkit::write_text(dir / "changed.bin", changed);
  const auto digest = crypto::sha256_hex(body);
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  auto ok = verify_bundle_asset(dir / "m.bin", "models/m.bin", body.size(), digest);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (AssetManifestEntry{"models/m.bin", digest, body.size()}));
  // A zero-length file is a valid asset when size 0 and the matching digest are expected; it is
  // not reported as missing.
  auto empty = verify_bundle_asset(dir / "empty.bin", "e", 0, crypto::sha256_hex(""));
  ASSERT_TRUE(empty) << empty.error();

  // The rows pin the order of the checks and their texts. A file that does not exist is reported
  // as missing whatever size is asked for, and with its full path, while the other errors carry
  // the relative name. The upper-case digest is refused because the comparison is case-sensitive.
  const std::tuple<stdfs::path, std::uint64_t, std::string, std::string> refused[] = {
      {dir / "none.bin", 99, digest, "Missing model asset: " + (dir / "none.bin").string()},
      {dir / "m.bin", body.size() + 1, digest, "Model asset rel has the wrong size."},
      {dir / "changed.bin", body.size(), digest, "Model asset rel failed verification."},
      {dir / "m.bin", body.size(), upper, "Model asset rel failed verification."},
  };
  for (const auto& [file, size, want_digest, text] : refused) {
    auto r = verify_bundle_asset(file, "rel", size, want_digest);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), text);
  }
  EXPECT_EQ(testkit::read_text(dir / "changed.bin"), changed);  // nothing is deleted
}

TEST(BundleVerify, TempNames) {
  // Only the last extension is replaced, so model.q4.onnx keeps its .q4. A name without an
  // extension gets the suffix appended, and a leading dot does not count as the start of an
  // extension.
  const std::pair<const char*, const char*> names[] = {
      {"/a/model.onnx", "/a/model.download"},       {"/a/tokenizer.json", "/a/tokenizer.download"},
      {"/a/model.q4.onnx", "/a/model.q4.download"}, {"/a/vocab", "/a/vocab.download"},
      {"/a/.hidden", "/a/.hidden.download"},
  };
  for (const auto& [in, want] : names) EXPECT_EQ(bundle_temp_path(in), stdfs::path(want)) << in;
}

TEST_F(BundleDownload, AGoodAssetReplacesTheOldOneWithProgressAlongTheWay) {
  auto a = asset("/m/model.onnx", kModel);
  put_old(a);
  auto done = download_bundle_asset(target(), a, request());
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(testkit::read_text(a.destination), kModel);
  EXPECT_FALSE(stdfs::exists(bundle_temp_path(a.destination)));

  const auto got = events_->payloads(kManagedServiceProgressEvent);
  ASSERT_GE(got.size(), 2u);  // ten pieces of 0.05 of the scale each
  for (const auto& e : got) {
    EXPECT_EQ(e["service_id"], "semantic-search");
    EXPECT_EQ(e["stage"], "download");
    EXPECT_EQ(e["message"], "Downloading model");
  }
  // Strictly greater: repeating a progress value would fail here just as going backwards would.
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_GT(got[i]["progress"], got[i - 1]["progress"]);
  // The last event has to stand at the end of this asset, not at the end of the bundle: the 5000
  // bytes after it are still outstanding, so the value stays below the span of 0.8.
  const double last = (5000.0 + kModel.size()) / static_cast<double>(a.bundle_total) * 0.8;
  EXPECT_DOUBLE_EQ(got.back()["progress"].get<double>(), last);

  // Data protection form, a small file in a folder that does not exist yet.
  auto t = asset("/m/tokenizer.json", kTokenizer, "tokenizer.json");
  t.destination = dir_ / "fresh" / "deeper" / "tokenizer.json";
  events_->clear();
  // Neither a stop flag nor a stop message is given here, so the download also has to work with
  // both left at their defaults.
  auto tok = download_bundle_asset(BundleTarget{ipc::AppHandle(events_), std::string(kDataProtectionServiceId)}, t,
                                   request());
  ASSERT_TRUE(tok) << tok.error();
  EXPECT_EQ(testkit::read_text(t.destination), kTokenizer);
  ASSERT_EQ(events_->count(kManagedServiceProgressEvent), 1u);
  EXPECT_EQ(events_->payloads(kManagedServiceProgressEvent)[0]["service_id"], "data-protection");
}

TEST_F(BundleDownload, RefusedAssetsKeepTheOldFile) {
  struct Case {
    std::string path;
    std::string expected_body;  // gives the expected size and digest
    // Shifts the expected size away from the 20000 bytes served: +1 asks for 20001 and -1 for
    // 19999, so both a short and an overlong body are covered.
    std::int64_t size_delta;
    std::string text;
    // True only for the broken connection, where the partial file stays on disk; the other
    // refusals leave no temp file.
    bool temp_left;
  };
  std::string upper = crypto::sha256_hex(kModel);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {"/m/model.onnx", kModel, +1, "Downloaded model.onnx with the wrong size.", false},
      {"/m/model.onnx", kModel, -1, "Downloaded model.onnx with the wrong size.", false},
      {"/m/corrupt.onnx", kModel, 0, "Downloaded model.onnx failed verification.", false},
      {"/m/gone.onnx", kModel, 0, "Failed to download model.onnx: 404 Not Found for " + hub_->url("/m/gone.onnx"),
       false},
      {"/m/cut.onnx", kModel, 0, "Failed while downloading model.onnx: ", true},
  };
  for (const auto& c : cases) {
    auto a = asset(c.path, c.expected_body);
    // The sum is done in signed arithmetic so that a delta of -1 is a plain subtraction.
    a.size = static_cast<std::uint64_t>(static_cast<std::int64_t>(a.size) + c.size_delta);
    put_old(a);
    auto r = download_bundle_asset(target(), a, request());
    ASSERT_FALSE(r) << c.path;
    // A prefix match, because the row for the broken connection ends in a colon and the reason
    // that follows is not fixed.
    EXPECT_TRUE(r.error().starts_with(c.text)) << r.error();
    EXPECT_EQ(testkit::read_text(a.destination), "old") << c.path;
    EXPECT_EQ(stdfs::exists(bundle_temp_path(a.destination)), c.temp_left) << c.path;
    // Removing a path that does not exist is not an error, so this line serves the rows with and
    // without a leftover.
    stdfs::remove(bundle_temp_path(a.destination));
  }

  // An upper-case expected digest never matches the computed one.
  auto a = asset("/m/model.onnx", kModel);
  // No put_old is needed: the destination is the one used in the loop and still holds "old" from
  // its last row.
  a.sha256 = upper;
  auto r = download_bundle_asset(target(), a, request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Downloaded model.onnx failed verification.");
  EXPECT_EQ(testkit::read_text(a.destination), "old");

  // A temp file a broken run left behind is emptied by the next one.
  auto t = asset("/m/tokenizer.json", kTokenizer, "tokenizer.json");
  stdfs::create_directories(t.destination.parent_path());
  // Far longer than the 19-byte tokenizer, so appending to the leftover or overwriting it in place
  // would leave stray bytes in the result.
  testkit::write_text(bundle_temp_path(t.destination), std::string(5000, 'z'));
  ASSERT_TRUE(download_bundle_asset(target(), t, request()));
  EXPECT_EQ(testkit::read_text(t.destination), kTokenizer);
}

TEST_F(BundleDownload, TheStopFlagEndsTheDownloadAndDropsTheTempFile) {
  auto a = asset("/m/slow.onnx", kModel);
  put_old(a);
  stop_ = true;
  auto before = download_bundle_asset(target(), a, request());
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), "Search update was stopped.");
  // Asks the hub for its own request log. This has to come before the second download, which does
  // fetch the slow asset.
  auto log = http::perform([&] {
    auto r = request();
    r.url = hub_->url("/_requests");
    return r;
  }());
  ASSERT_TRUE(log);
  // The hub and its log are shared by the suite, but no other test asks for this path, so an entry
  // could only come from the call above.
  for (const auto& entry : json::parse(log->body)) EXPECT_NE(entry["path"], "/m/slow.onnx");  // nothing was sent

  // Set while the pieces arrive: the first progress event raises it.
  stop_ = false;
  auto t = target();
  // Swaps the recording sink for one that raises stop_. The body comes in twenty pieces, so the
  // first event leaves plenty of the transfer to be cut short.
  t.app = ipc::AppHandle(std::make_shared<StoppingSink>(&stop_));
  auto during = download_bundle_asset(t, a, request());
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error(), "Search update was stopped.");
  EXPECT_FALSE(stdfs::exists(bundle_temp_path(a.destination)));
  EXPECT_EQ(testkit::read_text(a.destination), "old");
}
