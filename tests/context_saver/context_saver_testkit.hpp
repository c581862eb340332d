// A scratch application-data folder and the `rtk` stand-in (tests/fakes/rtk) to install into it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "context_saver/internal/storage.hpp"
#include "core/async/runtime.hpp"
#include "paths/paths.hpp"
#include "testkit/scratch_testkit.hpp"

namespace vf::context_saver::testkit {

using namespace vf::testkit;

namespace stdfs = std::filesystem;

struct SaverFixture {
  // Must stay the first member: both environment overrides read `dir.path()` while they are
  // constructed, and they are destroyed before the folder.
  testkit::ScratchDir dir;
  testkit::ScopedEnv appdata{"APPDATA", dir.path().string()};
  testkit::ScopedEnv log{"RTK_FAKE_LOG", (dir.path() / "rtk-calls.jsonl").string()};

  SaverFixture() {
    EXPECT_TRUE(paths::initialize_brand_profile(paths::application_identifier(paths::BrandProfile::Development)));
  }

  static std::string fake_rtk() { return std::string(VF_FAKES_DIR) + "/rtk"; }

  void install_stub() const {
    stdfs::create_directories(context_saver_dir());
    stdfs::copy_file(fake_rtk(), context_saver_binary_path(), stdfs::copy_options::overwrite_existing);
  }

  // Writes the stand-in's history "database" at `db`.
  static void history(const stdfs::path& db, std::uint64_t commands, std::uint64_t input, std::uint64_t output,
                      std::uint64_t saved) {
    stdfs::create_directories(db.parent_path());
    testkit::write_text(db, "{\"commands\":" + std::to_string(commands) + ",\"input\":" + std::to_string(input) +
                                ",\"output\":" + std::to_string(output) + ",\"saved\":" + std::to_string(saved) + "}");
  }

  // How often the stand-in was started.
  std::size_t rtk_runs() const {
    const auto path = dir.path() / "rtk-calls.jsonl";
    if (!stdfs::exists(path)) return 0;
    const auto text = testkit::read_text(path);
    // Counts newlines, so one logged call is one line.
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
};

}  // namespace vf::context_saver::testkit
