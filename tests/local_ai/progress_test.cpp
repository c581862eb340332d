#include "local_ai/progress.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "core/log.hpp"
#include "local_ai/install_testkit.hpp"
#include "testkit/ports_testkit.hpp"

namespace vf::local_ai {
namespace stdfs = std::filesystem;

namespace {

struct CapturingSink final : log::Sink {
  std::vector<std::string> lines;
  void write(const log::Record& r) override {
    lines.push_back(std::string(log::level_name(r.level)) + " " + std::string(r.target) + " " + std::string(r.message));
  }
};

}  // namespace

TEST(LocalAiLog, LinesAreAppendedAndMirroredOnlyAtAdmittedLevels) {
  testkit::Profile profile;
  const auto file = local_ai_log_path();
  EXPECT_EQ(file, profile.app_data() / "logs" / "local-ai.log");
  auto sink = std::make_shared<CapturingSink>();
  auto previous = log::set_sink(sink);
  log::set_filter(log::Filter::parse("warn"));
  log_local_ai_info("listing Ollama models from http://127.0.0.1:11434");
  log_local_ai_warn("two\nlines");
  log::set_filter(log::Filter::defaults());
  log::set_sink(previous);

  const std::regex stamp(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )");
  const auto text = testkit::read_text(file);
  EXPECT_EQ(std::regex_replace(text, stamp, "[T] "),
            "[T] [INFO] listing Ollama models from http://127.0.0.1:11434\n[T] [WARN] two\nlines\n");
  EXPECT_EQ(sink->lines, (std::vector<std::string>{"WARN rovodo_zozuv_oro::local_ai_logging [local-ai] two\nlines"}));

  // An existing log is appended to, never cut.
  log_local_ai_warn("x");
  EXPECT_TRUE(testkit::read_text(file).starts_with(text));
}

TEST(LocalAiLog, AFullLogIsRotatedLikeTheAppLog) {
  testkit::Profile profile;
  const auto file = local_ai_log_path();
  stdfs::create_directories(file.parent_path());
  testkit::write_text(file, std::string(kLocalAiLogRotateBytes - 1, 'a'));
  log_local_ai_info("still below");  // the check comes before the line
  EXPECT_FALSE(stdfs::exists(stdfs::path(file.string() + ".1")));
  log_local_ai_info("first of the new file");
  EXPECT_GE(stdfs::file_size(file.string() + ".1"), kLocalAiLogRotateBytes);
  const auto fresh = testkit::read_text(file);
  EXPECT_TRUE(fresh.ends_with("] [INFO] first of the new file\n")) << fresh;
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 1);
}

TEST(LocalAiProgress, EventsCarryTheServiceIdOnlyWhenBound) {
  auto sink = std::make_shared<testkit::TextEventSink>();
  ipc::AppHandle app(sink);
  emit_local_ai_progress({app, std::nullopt}, "extract", 0.5, "Extracting...");
  emit_local_ai_progress({app, "local-ai-ollama"}, "install", 1.0, "Local AI installed");
  EXPECT_EQ(
      sink->events(),
      (std::vector<std::string>{
          R"(local-ai:progress {"stage":"extract","progress":0.5,"message":"Extracting..."})",
          R"(local-ai:progress {"service_id":"local-ai-ollama","stage":"install","progress":1.0,"message":"Local AI installed"})"}));
}

TEST(LocalAiProgress, PercentIsTruncatedAfterTheMultiplication) {
  EXPECT_EQ(download_progress_message("Downloading local AI", 29, 100), "Downloading local AI... 28%");
  EXPECT_EQ(download_progress_message("Downloading local AI", 1, 3), "Downloading local AI... 33%");
  EXPECT_EQ(download_progress_message("L", 100, 100), "L... 100%");
  EXPECT_EQ(download_progress_message("L", 250, 100), "L... 250%");  // not clamped
}

TEST(LocalAiDownload, ReportsEachChunkAndMapsFailures) {
  testkit::Profile profile;
  testkit::ScriptedHost host(profile.dir.path());
  host.route("/chunks", {{"chunks", {std::string(400, 'a'), std::string(400, 'b'), std::string(200, 'c')}},
                         {"chunk_delay_ms", 150}});
  host.route("/unsized", {{"body", "whole body"}, {"no_length", true}});
  host.route("/empty", {{"body", ""}});
  host.route("/stall", {{"chunks", {"start", "never"}}, {"chunk_delay_ms", 5000}});
  auto sink = std::make_shared<testkit::TextEventSink>();
  ipc::AppHandle app(sink);
  const auto dest = profile.dir / "archive.zip";
  const auto download = [&](const std::string& path, stdfs::path to) {
    DownloadWithProgress req{host.base() + path, std::move(to), "Downloading local AI", 0.05, 0.55};
    req.idle_limit = std::chrono::milliseconds(400);
    return async::block_on(download_file_with_progress({app, "local-ai-llamacpp"}, std::move(req)));
  };

  ASSERT_TRUE(download("/chunks", dest));
  EXPECT_EQ(stdfs::file_size(dest), 1000u);
  std::vector<std::string> progress;
  for (const auto& e : sink->events()) {
    const auto j = nlohmann::json::parse(e.substr(e.find(' ') + 1));
    progress.push_back(fmt::format("{:.2f} {}", j["progress"].get<double>(), j["message"].get<std::string>()));
    EXPECT_EQ(j["stage"], "download");
    EXPECT_EQ(j["service_id"], "local-ai-llamacpp");
  }
  EXPECT_EQ(progress, (std::vector<std::string>{"0.25 Downloading local AI... 40%", "0.45 Downloading local AI... 80%",
                                                "0.55 Downloading local AI... 100%"}));

  const auto before = sink->events().size();
  ASSERT_TRUE(download("/unsized", dest));
  EXPECT_EQ(testkit::read_text(dest), "whole body");
  ASSERT_TRUE(download("/empty", dest));
  EXPECT_EQ(stdfs::file_size(dest), 0u);
  EXPECT_EQ(sink->events().size(), before);  // no length, or a length of 0: no event

  const auto missing = profile.dir / "absent.zip";
  EXPECT_EQ(download("/nothing-here", missing).error(), "Download failed: 404 Not Found");
  EXPECT_FALSE(stdfs::exists(missing));
  EXPECT_EQ(download("/chunks", profile.dir / "no" / "such" / "folder.zip").error(),
            "Failed to create download file: No such file or directory");
  const auto stalled = download("/stall", missing);
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().starts_with("Download error: ")) << stalled.error();
  EXPECT_EQ(testkit::read_text(missing), "start");  // the partial file stays for the caller

  const testkit::HeldPort refused;  // bound, never listening
  const auto r = async::block_on(
      download_file_with_progress({app, std::nullopt}, {refused.base() + "/x", dest, "L", 0, 1}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Download failed: ")) << r.error();
}

}  // namespace vf::local_ai
