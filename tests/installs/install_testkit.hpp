// Shared pieces of the installer tests: fixture repositories served as zipballs by the
// code-hosting fake (API on one port, archive host on another), and the tool PATH.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "installs/internal/settings.hpp"
#include "testkit/loopback_script_testkit.hpp"
#include "testkit/scratch_testkit.hpp"

namespace vf::installs::testkit {

using namespace vf::testkit;

namespace stdfs = std::filesystem;

// Writes `files` (relative path -> content) below `dir`.
inline void write_tree(const stdfs::path& dir, const std::map<std::string, std::string>& files) {
  for (const auto& [rel, content] : files) {
    stdfs::create_directories((dir / rel).parent_path());
    testkit::write_text(dir / rel, content);
  }
}

// The code host: `api` answers /repos/O/R/zipball with a 302 to `archives`, which serves the
// zips. Both record the requests they saw.
struct CodeHost {
  testkit::ScratchDir dir;
  stdfs::path host_dir = dir / "host";
  bool made = stdfs::create_directories(host_dir / "repos");
  testkit::LoopbackScript archives{VF_FAKES_DIR "/github_fake.py", {host_dir.string()}};
  testkit::LoopbackScript api{VF_FAKES_DIR "/github_fake.py", {(dir / "api").string()}};

  CodeHost() {
    stdfs::create_directories(dir / "api" / "repos");
    testkit::write_text(dir / "api" / "github.json", nlohmann::json{{"zipball_base", archives.base()}}.dump());
  }

  installs::InstallSettings settings() const {
    installs::InstallSettings s;
    s.api_base = api.base();
    s.request_timeout = std::chrono::seconds(20);
    s.tool_timeout = std::chrono::minutes(5);
    return s;
  }

  // Commits `files` in a fresh git repository and publishes `git archive --format=zip` of it as
  // owner/repo (the API fake must see the file too, to answer with its redirect).
  void publish(const std::string& owner, const std::string& repo, const std::map<std::string, std::string>& files) {
    stdfs::path src = dir / "src" / owner / repo;
    stdfs::remove_all(src);
    write_tree(src, files);
    for (const auto* side : {"host", "api"}) stdfs::create_directories(dir / side / "repos" / owner);
    stdfs::path zip = host_dir / "repos" / owner / (repo + ".zip");
    int status = 0;
    std::string out = testkit::run_capture(
        "cd '" + src.string() + "' && git init -q && git add -A && git -c user.name=t -c user.email=t@t commit -qm f" +
            " && git archive --format=zip --prefix=" + owner + "-" + repo + "-0123abc/ -o '" + zip.string() +
            "' HEAD 2>&1",
        &status);
    ASSERT_EQ(status, 0) << out;
    stdfs::copy_file(zip, dir / "api" / "repos" / owner / (repo + ".zip"), stdfs::copy_options::overwrite_existing);
  }

  static nlohmann::json requests(const testkit::LoopbackScript& side) {
    return nlohmann::json::parse(testkit::run_capture("curl -s " + side.url("/_fake/requests")));
  }
};

// Debian's python3 first (its wheels match its venv), the pinned pnpm and yarn next, and offline pip.
struct ToolPath {
  testkit::ScopedEnv path{
      "PATH", std::string("/usr/bin:/bin:") + VF_INSTALLS_NODE_DIR + "/node_modules/.bin:" + std::getenv("PATH")};
  testkit::ScopedEnv no_index{"PIP_NO_INDEX", "1"};
  testkit::ScopedEnv links{"PIP_FIND_LINKS", "/usr/share/python-wheels"};
  testkit::ScopedEnv no_cache{"PIP_NO_CACHE_DIR", "1"};
  testkit::ScopedEnv quiet{"PIP_DISABLE_PIP_VERSION_CHECK", "1"};
  testkit::ScopedEnv npm_offline{"npm_config_offline", "true"};
};

}  // namespace vf::installs::testkit
