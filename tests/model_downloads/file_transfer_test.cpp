#include "model_downloads/internal/file_transfer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "testkit/loopback_script_testkit.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf;
using namespace vf::model_downloads;
namespace stdfs = std::filesystem;
using nlohmann::json;

namespace {

std::string file_body() {
  std::string s;
  for (int i = 0; i < 1000; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

class Transfer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const json table{{"/f.gguf", {{"body", file_body()}, {"chunk", 100}, {"delay", 0.01}}},
                     {"/plain.gguf", {{"body", file_body()}, {"norange", true}}},
                     {"/wrong.gguf", {{"body", file_body()}, {"wrong_range", true}}},
                     {"/gappy.gguf", {{"body", file_body()}, {"chunk", 500}, {"delay", 0.8}}},
                     {"/empty.gguf", {{"body", ""}}},
                     {"/gone.gguf", {{"status", 404}}}};
    hub_ = new testkit::LoopbackScript(VF_HUB_FAKE, {table.dump()});
  }
  static void TearDownTestSuite() {
    delete hub_;
    hub_ = nullptr;
  }

  FileTransfer transfer(const std::string& path, std::optional<std::uint64_t> size) {
    FileTransfer t;
    t.request.url = hub_->url(path);
    t.request.limits.total = std::chrono::seconds(10);
    t.part_path = dir_ / "models" / "m.part";
    t.expected_size = size;
    t.reporter = [this](std::uint64_t n) { reported_.push_back(n); };
    return t;
  }
  // The Range header of each request the hub saw for `path`.
  std::vector<json> ranges(const std::string& path) {
    http::Request r;
    r.url = hub_->url("/_requests");
    auto log = http::perform(r);
    std::vector<json> out;
    if (!log) return out;
    for (const auto& e : json::parse(log->body))
      if (e["path"] == path) out.push_back(e["range"]);
    return out;
  }
  void put_part(std::size_t bytes) {
    stdfs::create_directories(dir_ / "models");
    testkit::write_text(dir_ / "models" / "m.part",
                        file_body().substr(0, bytes) + std::string(bytes > 1000 ? bytes - 1000 : 0, '!'));
  }

  static inline testkit::LoopbackScript* hub_ = nullptr;
  testkit::ScratchDir dir_;
  std::vector<std::uint64_t> reported_;
  DownloadControl control_;
};

}  // namespace

TEST(PartFile, Names) {
  const std::pair<const char*, const char*> names[] = {
      {"/a/model.Q4_K_M.gguf", "/a/model.Q4_K_M.part"},
      {"/a/model-00001-of-00002.safetensors", "/a/model-00001-of-00002.part"},
      {"/a/.gitattributes", "/a/.gitattributes.part"},
      {"/a/LICENSE", "/a/LICENSE.part"},
  };
  for (const auto& [in, want] : names) EXPECT_EQ(part_path_for(in), stdfs::path(want)) << in;
}

TEST_F(Transfer, ResumesAppendsOrRestarts) {
  // 400 bytes left behind, server honours Range: the tail is appended.
  put_part(400);
  auto r = transfer_file(transfer("/f.gguf", 1000), control_);
  ASSERT_EQ(std::get<std::uint64_t>(r), 1000u);
  EXPECT_EQ(testkit::read_text(dir_ / "models" / "m.part"), file_body());
  EXPECT_EQ(ranges("/f.gguf"), (std::vector<json>{"bytes=400-"}));
  ASSERT_FALSE(reported_.empty());
  EXPECT_GT(reported_.front(), 400u);
  EXPECT_EQ(reported_.back(), 1000u);

  // Already whole: no request, one report.
  reported_.clear();
  r = transfer_file(transfer("/f.gguf", 1000), control_);
  EXPECT_EQ(std::get<std::uint64_t>(r), 1000u);
  EXPECT_EQ(reported_, (std::vector<std::uint64_t>{1000}));
  EXPECT_EQ(ranges("/f.gguf").size(), 1u);

  // Without a size the Range goes out anyway; the server holds nothing more and answers 416 with
  // "bytes */1000", the part file's length: it is whole.
  for (std::optional<std::uint64_t> size : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{0}}) {
    r = transfer_file(transfer("/f.gguf", size), control_);
    EXPECT_EQ(std::get<std::uint64_t>(r), 1000u);
    EXPECT_EQ(testkit::read_text(dir_ / "models" / "m.part"), file_body());
  }
  EXPECT_EQ(ranges("/f.gguf").back(), "bytes=1000-");

  // A 416 for a part file of another length (the file changed on the server): fetched again.
  testkit::write_text(dir_ / "models" / "m.part", std::string(1200, '!'));
  r = transfer_file(transfer("/f.gguf", std::nullopt), control_);
  EXPECT_EQ(std::get<std::uint64_t>(r), 1000u);
  EXPECT_EQ(testkit::read_text(dir_ / "models" / "m.part"), file_body());

  // Longer than the listing says: deleted and fetched from byte 0 without Range.
  put_part(1500);
  r = transfer_file(transfer("/f.gguf", 1000), control_);
  EXPECT_EQ(std::get<std::uint64_t>(r), 1000u);
  EXPECT_EQ(ranges("/f.gguf").back(), nullptr);
  EXPECT_EQ(testkit::read_text(dir_ / "models" / "m.part"), file_body());

  // A 206 that starts at byte 0 instead of the part file's end is not appended: fetched afresh.
  put_part(300);
  r = transfer_file(transfer("/wrong.gguf", 1000), control_);
  EXPECT_EQ(std::get<std::uint64_t>(r), 1000u);
  EXPECT_EQ(ranges("/wrong.gguf"), (std::vector<json>{"bytes=300-", nullptr}));
  EXPECT_EQ(testkit::read_text(dir_ / "models" / "m.part"), file_body());

  // A server that ignores Range answers 200: the part file is rewritten from its first byte.
  testkit::write_text(dir_ / "models" / "m.part", "XXXX");
  r = transfer_file(transfer("/plain.gguf", 1000), control_);
  EXPECT_EQ(std::get<std::uint64_t>(r), 1000u);
  EXPECT_EQ(ranges("/plain.gguf"), (std::vector<json>{"bytes=4-"}));
  EXPECT_EQ(testkit::read_text(dir_ / "models" / "m.part"), file_body());
}

TEST_F(Transfer, EmptyBodiesAndFailures) {
  auto r = transfer_file(transfer("/empty.gguf", std::nullopt), control_);
  EXPECT_EQ(std::get<std::uint64_t>(r), 0u);
  EXPECT_TRUE(stdfs::exists(dir_ / "models" / "m.part"));
  EXPECT_TRUE(reported_.empty());

  r = transfer_file(transfer("/gone.gguf", 1000), control_);
  EXPECT_EQ(std::get<TransferFailed>(r).text, "Download failed (404 Not Found): " + hub_->url("/gone.gguf"));

  auto refused = transfer("/f.gguf", 1000);
  refused.request.url = "http://127.0.0.1:1/f.gguf";
  r = transfer_file(refused, control_);
  ASSERT_TRUE(std::holds_alternative<TransferFailed>(r));
  EXPECT_TRUE(std::get<TransferFailed>(r).text.starts_with("HTTP error: ")) << std::get<TransferFailed>(r).text;
}

TEST_F(Transfer, PauseSleepsAtTheCheckPointAndCancelWakesIt) {
  // Pause at the first chunk, resume from another thread: the file completes.
  std::atomic<int> calls{0};
  auto t = transfer("/f.gguf", 1000);
  t.reporter = [&](std::uint64_t) {
    if (calls++ == 0) control_.pause();
  };
  std::jthread resumer([&] {
    while (!control_.is_paused()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    control_.resume();
  });
  auto r = transfer_file(t, control_);
  EXPECT_EQ(std::get<std::uint64_t>(r), 1000u);
  resumer.join();

  // Pause, then cancel while sleeping: canceled, and the part file keeps what was written.
  stdfs::remove(dir_ / "models" / "m.part");
  std::uint64_t last = 0;
  DownloadControl control;
  t.reporter = [&](std::uint64_t n) {
    last = n;
    control.pause();
  };
  std::jthread canceler([&] {
    while (!control.is_paused()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    control.cancel();
  });
  r = transfer_file(t, control);
  canceler.join();
  EXPECT_TRUE(std::holds_alternative<TransferCanceled>(r));
  EXPECT_GT(last, 0u);
  EXPECT_EQ(stdfs::file_size(dir_ / "models" / "m.part"), last);
}

TEST_F(Transfer, TimePausedIsNotCountedAsTheServersSilence) {
  // The first chunk waits 600 ms at the check point; the idle limit is 400 ms and the server's
  // next chunk comes 800 ms after the first, so only the server's own silence may count.
  auto t = transfer("/gappy.gguf", 1000);
  t.request.limits.idle = std::chrono::milliseconds(400);
  control_.pause();
  std::jthread resumer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    control_.resume();
  });
  const auto r = transfer_file(t, control_);
  ASSERT_TRUE(std::holds_alternative<std::uint64_t>(r)) << std::get<TransferFailed>(r).text;
  EXPECT_EQ(std::get<std::uint64_t>(r), 1000u);
}
