// Installing from the code-hosting fake and running the daemon of a fake driver on a Unix socket.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "computer_use/commands.hpp"
#include "computer_use/internal/install.hpp"
#include "core/crypto.hpp"
#include "paths/paths.hpp"
#include "testkit/loopback_script_testkit.hpp"
#include "testkit/scratch_testkit.hpp"
#include "testkit/wait_testkit.hpp"

using namespace vf;
using namespace vf::computer_use;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

const std::string kTag = "cua-driver-rs-v1.2.3";
const std::string kAsset = "cua-driver-rs-1.2.3-linux-x86_64-binary.tar.gz";

struct DriverHost {
  testkit::ScratchDir scratch;
  fs::path host_dir = scratch.path() / "host";
  bool made = fs::create_directories(host_dir);
  testkit::LoopbackScript host{VF_FAKES_DIR "/github_fake.py", {host_dir.string()}};
  testkit::ScopedEnv owner{"VF_FAKE_OWNER_PID", std::to_string(::getpid())};
  testkit::ScopedEnv log{"FAKE_DRIVER_LOG", (scratch.path() / "driver.log").string()};
  // Short: the socket path must fit a sockaddr_un.
  fs::path dir = [] {
    auto d = fs::path("/tmp") / ("vfcu-" + std::to_string(::getpid()) + "-" + std::to_string(rand()));
    fs::create_directories(d);
    return d;
  }();
  ComputerUseSettings settings = [this] {
    ComputerUseSettings s;
    s.dir = dir / "computer-use";
    s.api_base = host.base();
    s.start_wait = std::chrono::seconds(3);
    s.poll = std::chrono::milliseconds(20);
    return s;
  }();
  ~DriverHost() {
    (void)stop_daemon(settings);
    fs::remove_all(dir);
  }

  // Builds the archive in the fake's folder; answers its SHA-256.
  std::string archive(const std::string& name, const std::vector<Json>& entries) {
    const auto list = scratch.path() / "entries.json";
    testkit::write_text(list, Json(entries).dump());
    int status = 0;
    const auto out = testkit::run_capture("python3 " VF_FAKES_DIR "/make_archive.py '" + (host_dir / name).string() +
                                              "' tar.gz < '" + list.string() + "' 2>&1",
                                          &status);
    EXPECT_EQ(status, 0) << out;
    return crypto::sha256_hex(testkit::read_text(host_dir / name));
  }
  std::vector<Json> driver_entries(const std::string& folder = "pkg/bin/") {
    return {{{"name", folder + "cua-driver"},
             {"data", testkit::read_text(VF_FAKES_DIR "/cua_driver_fake.py")},
             {"mode", 0755}}};
  }
  void releases(const Json& list) {
    testkit::write_text(host_dir / "github.json", Json({{"releases", {{"trycua/cua", list}}}}).dump());
  }
  Json asset(const std::string& name, const std::optional<std::string>& digest) {
    Json a = {{"name", name}, {"browser_download_url", "{base}/files/" + name}};
    a["digest"] = digest ? Json(*digest) : Json(nullptr);
    return a;
  }
  std::string log_text() {
    return fs::exists(scratch.path() / "driver.log") ? testkit::read_text(scratch.path() / "driver.log") : "";
  }
};

}  // namespace

TEST(ComputerUseInstall, ReleaseAndAssetChoice) {
  const auto rel = [](std::string tag, std::vector<std::string> names, bool draft = false) {
    Release r{tag, draft, false, {}};
    for (auto& n : names) r.assets.push_back({n, "u/" + n, std::nullopt});
    return r;
  };
  EXPECT_EQ(version_from_tag("cua-driver-rs-v1.2.3"), "1.2.3");
  EXPECT_FALSE(choose_release({rel("cua-driver-rs-v2", {"cua-driver.tar.gz"}, true),
                               rel("cua-driver-v1.0.0", {"cua-driver.tar.gz"}),
                               rel("Cua-Driver-rs-v1.0.0", {"cua-driver.tar.gz"})}));
  auto chosen = choose_release({rel("cua-driver-rs-v2.0.0", {"cua-driver-rs-2.0.0-linux-arm64-binary.tar.gz"}),
                                rel(kTag, {"cua-driver-rs-1.2.3-linux-x86_64.tar.gz", kAsset})});
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->tag_name, kTag);
  EXPECT_EQ(choose_platform_asset(*chosen)->name, kAsset);
  EXPECT_EQ(choose_platform_asset(rel("t", {"x.zip"})).error(),
            "No Windows Computer Use helper download was found in t.");
  for (auto [digest, expected] :
       std::initializer_list<std::pair<std::optional<std::string>, std::optional<std::string>>>{
           {"sha256:ABCdef", "abcdef"},
           {"SHA256:abc", std::nullopt},
           {"sha512:abc", std::nullopt},
           {"sha256:", std::nullopt},
           {std::nullopt, std::nullopt}}) {
    auto got = expected_digest(ReleaseAsset{"a", "u", digest});
    EXPECT_EQ(got.value_or("<none>"), expected.value_or(digest == "sha256:" ? "" : "<none>"))
        << digest.value_or("null");
  }
}

TEST(ComputerUseInstall, InstallsFromTheReleaseServerAndRunsTheDaemon) {
  DriverHost t;
  const auto sha = t.archive(kAsset, t.driver_entries());
  t.releases({{{"tag_name", "cua-driver-rs-v9.0.0"}, {"draft", true}, {"assets", {t.asset(kAsset, "sha256:" + sha)}}},
              {{"tag_name", kTag}, {"prerelease", true}, {"assets", {t.asset(kAsset, "sha256:" + sha)}}}});
  auto status = install_or_update_driver(t.settings);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->installed);
  EXPECT_EQ(status->version, "cua-driver 0.3.1");
  EXPECT_EQ(status->binary_path, (t.settings.dir / "current/pkg/bin/cua-driver").string());
  EXPECT_EQ(status->daemon_socket_path, (t.settings.dir / "cua-driver.sock").string());
  EXPECT_FALSE(fs::exists(t.settings.dir / "staging"));
  EXPECT_FALSE(fs::exists(t.settings.dir / ("download-" + kAsset)));
  const auto meta = testkit::read_text(t.settings.dir / "current" / "metadata.json");
  EXPECT_TRUE(meta.starts_with("{\n  \"version\": \"1.2.3\",\n  \"assetName\": \"" + kAsset +
                               "\",\n  \"sourceUrl\": \"" + t.host.base() + "/files/" + kAsset +
                               "\",\n  \"sha256\": \"" + sha + "\",\n  \"installedAt\": \""))
      << meta;
  EXPECT_TRUE(meta.ends_with("+00:00\"\n}"));
  EXPECT_NE(t.log_text().find("config telemetry disable"), std::string::npos);

  // Start serves on the socket; a second start reuses the live daemon; stop ends it.
  ASSERT_TRUE(start_daemon(t.settings));
  EXPECT_TRUE(daemon_socket_ready(t.settings.dir / "cua-driver.sock"));
  ASSERT_TRUE(start_daemon(t.settings));
  const auto log = t.log_text();
  std::size_t serves = 0;
  for (auto pos = log.find("serve --socket"); pos != std::string::npos; pos = log.find("serve --socket", pos + 1))
    ++serves;
  EXPECT_EQ(serves, 1u);
  ASSERT_TRUE(stop_daemon(t.settings));
  EXPECT_TRUE(testkit::wait_until([&] { return !daemon_socket_ready(t.settings.dir / "cua-driver.sock"); }));
  ASSERT_TRUE(stop_daemon(t.settings));  // nothing running: nothing to do

  // A daemon that never opens its socket: start gives up after the wait.
  {
    testkit::ScopedEnv dead("FAKE_DRIVER_MODE", "dead");
    EXPECT_EQ(start_daemon(t.settings).error(),
              "Computer Use did not finish starting. Make sure you are signed in to a desktop session on this computer "
              "(an X11 or Wayland display the helper can reach) and try again.");
  }
  auto removed = uninstall(t.settings);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(removed->installed);
  EXPECT_FALSE(removed->binary_path);
  EXPECT_FALSE(fs::exists(t.settings.dir));
  EXPECT_EQ(start_daemon(t.settings).error(), "Computer Use helper binary is missing.");
}

TEST(ComputerUseInstall, RefusesBadListingsDigestsAndArchives) {
  DriverHost t;
  const auto sha = t.archive(kAsset, t.driver_entries());
  // 404 listing.
  testkit::write_text(t.host_dir / "github.json", Json({{"status", {{"/repos/trycua/cua/releases", 404}}}}).dump());
  EXPECT_EQ(install_or_update_driver(t.settings).error(), "Failed to check Computer Use releases: HTTP 404 Not Found");
  t.releases(Json::array());
  EXPECT_EQ(install_or_update_driver(t.settings).error(), "No Computer Use helper release was found.");
  for (const auto& digest : std::vector<std::optional<std::string>>{std::nullopt, "sha256:", "SHA256:" + sha,
                                                                    "sha256:" + std::string(64, '0')}) {
    t.releases({{{"tag_name", kTag}, {"assets", {t.asset(kAsset, digest)}}}});
    EXPECT_EQ(install_or_update_driver(t.settings).error(), "Computer Use helper download failed verification.");
    EXPECT_FALSE(fs::exists(t.settings.dir / ("download-" + kAsset)));
    EXPECT_FALSE(fs::exists(t.settings.dir / "current"));
  }
  // Upper-case digits verify.
  std::string upper = sha;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  t.releases({{{"tag_name", kTag}, {"assets", {t.asset(kAsset, "sha256:" + upper)}}}});
  ASSERT_TRUE(install_or_update_driver(t.settings));

  // An entry climbing out of staging is never written; a link leading out stops the install and
  // leaves the current install as it was.
  auto entries = t.driver_entries();
  entries.push_back({{"name", "../outside.txt"}, {"data", "x"}});
  const auto sha2 = t.archive(kAsset, entries);
  t.releases({{{"tag_name", kTag}, {"assets", {t.asset(kAsset, "sha256:" + sha2)}}}});
  ASSERT_TRUE(install_or_update_driver(t.settings));
  EXPECT_FALSE(fs::exists(t.settings.dir / "outside.txt"));
  entries = t.driver_entries();
  entries.push_back({{"name", "pkg/escape"}, {"type", "symlink"}, {"target", "../../../../etc"}});
  const auto sha3 = t.archive(kAsset, entries);
  t.releases({{{"tag_name", kTag}, {"assets", {t.asset(kAsset, "sha256:" + sha3)}}}});
  EXPECT_TRUE(install_or_update_driver(t.settings).error().starts_with("Failed to unpack Computer Use helper: "));
  EXPECT_TRUE(fs::exists(t.settings.dir / "current/pkg/bin/cua-driver"));
  // No driver four levels down.
  const auto sha4 = t.archive(kAsset, t.driver_entries("a/b/c/d/"));
  t.releases({{{"tag_name", kTag}, {"assets", {t.asset(kAsset, "sha256:" + sha4)}}}});
  EXPECT_EQ(install_or_update_driver(t.settings).error(),
            "The Computer Use download did not include the helper binary.");
}

TEST(ComputerUseInstall, QuittingStopsARunningDaemon) {
  DriverHost t;
  const auto sha = t.archive(kAsset, t.driver_entries());
  t.releases({{{"tag_name", kTag}, {"assets", {t.asset(kAsset, "sha256:" + sha)}}}});
  // The application's own computer-use folder, as the quit sequence finds it.
  paths::testing::reset_brand_profile();
  ASSERT_TRUE(paths::initialize_brand_profile("org.veldra.fenn.desktop"));
  testkit::ScopedEnv roaming("APPDATA", t.dir.string());
  auto app = ComputerUseSettings::for_app();
  ASSERT_TRUE(app) << app.error();
  app->api_base = t.host.base();
  app->start_wait = std::chrono::seconds(3);
  ASSERT_TRUE(install_or_update_driver(*app));
  ASSERT_TRUE(start_daemon(*app));
  ASSERT_TRUE(daemon_socket_ready(app->dir / "cua-driver.sock"));
  async::block_on(stop_helper_on_quit());
  EXPECT_TRUE(testkit::wait_until([&] { return !daemon_socket_ready(app->dir / "cua-driver.sock"); }));
  paths::testing::reset_brand_profile();
}
