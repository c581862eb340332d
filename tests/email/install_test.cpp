// Installing and removing the e-mail tool from release archives built at test time and served by the
// code-hosting fake on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/http/client.hpp"
#include "email/commands.hpp"
#include "email/email_testkit.hpp"
#include "email/internal/install.hpp"
#include "email/mail_servers_testkit.hpp"
#include "email/service_paths.hpp"
#include "email/status.hpp"
#include "ipc/table.hpp"
#include "testkit/loopback_script_testkit.hpp"

namespace vf::email {
using namespace testkit;
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

class EmailInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(assets);
    fake = std::make_unique<testkit::LoopbackScript>(fakes_dir() + "/github_fake.py",
                                                     std::vector<std::string>{assets.string()});
    ASSERT_GT(fake->port(), 0);
    settings->check_timeout = std::chrono::seconds(10);
    f.app.manage(settings);
    f.app.manage(watcher);
    register_commands(table);
  }

  // Builds the archive, serves it as the release asset and points the settings at it.
  void publish(const Json& entries, const std::string& url_path = "/o/r/releases/download/v1.2.0/tool.tgz") {
    const auto spec = f.dir / "entries.json";
    testkit::write_text(spec, entries.dump());
    int status = -1;
    const auto out = testkit::run_capture("python3 '" + fakes_dir() + "/make_archive.py' '" +
                                              (assets / "tool.tgz").string() + "' tar.gz < '" + spec.string() +
                                              "' 2>&1",
                                          &status);
    ASSERT_EQ(status, 0) << out;
    settings->release_url = fake->url(url_path);
    settings->release_sha256 = testkit::run_capture("sha256sum '" + (assets / "tool.tgz").string() + "' | cut -c1-64");
    settings->release_sha256.resize(64);
  }

  static Json tool_entry(const std::string& name, const std::string& body = "") {
    const std::string text = body.empty() ? testkit::read_text(fakes_dir() + "/email_tool.py") : body;
    return {{"name", name}, {"data", text}, {"mode", 0755}};
  }

  ipc::Reply install() { return table.call("email_service_install_or_update", Json::object(), f.app); }
  stdfs::path service() const { return *email_service_dir(); }

  AppFixture f;
  stdfs::path assets = f.dir / "assets";
  std::unique_ptr<testkit::LoopbackScript> fake;
  std::shared_ptr<EmailServiceSettings> settings = std::make_shared<EmailServiceSettings>();
  std::shared_ptr<EmailWatcherState> watcher = std::make_shared<EmailWatcherState>();
  ipc::CommandTable table;
};

TEST_F(EmailInstall, InstallsFromTheReleaseAndReinstallsOverIt) {
  publish(Json::array({tool_entry("himalaya-1.2.0/bin/himalaya"),
                       {{"name", "/tools/x"}, {"data", "x"}},
                       {{"name", "himalaya-1.2.0/"}, {"type", "dir"}}}));
  for (auto& c : settings->release_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto r = install();
    ASSERT_TRUE(r.ok()) << r.text;
    const auto status = Json::parse(r.text);
    EXPECT_EQ(status["installed"], true);
    EXPECT_EQ(status["version"], "1.2.0");
    EXPECT_EQ(status["statusMessage"], "Email is ready.");
    const auto current = service() / "current";
    EXPECT_TRUE(stdfs::is_regular_file(current / "himalaya"));
    EXPECT_TRUE(stdfs::is_regular_file(current / "himalaya-1.2.0/bin/himalaya"));  // the found copy stays
    EXPECT_EQ(testkit::read_text(current / "tools/x"), "x");
    EXPECT_EQ(testkit::read_text(current / "version"), "1.2.0");
    EXPECT_EQ(testkit::file_mode(current / "email-credential"), 0700u);
    for (const auto* gone : {"staging", "previous", "download.tgz", "download.tgz.part"})
      EXPECT_FALSE(stdfs::exists(service() / gone)) << gone;
  }
  // Every installation downloads anew, with the product's user agent.
  http::Request ask;
  ask.url = fake->url("/_fake/requests");
  auto answer = http::perform(ask);
  ASSERT_TRUE(answer) << answer.error().text;
  const auto requests = Json::parse(answer->body);
  int downloads = 0;
  for (const auto& q : requests) {
    if (q["path"].get<std::string>().starts_with("/files/")) ++downloads;
    EXPECT_EQ(q["headers"]["User-Agent"], "VeldraFenn/0.14.1");
  }
  EXPECT_EQ(downloads, 2);
}

TEST_F(EmailInstall, FailuresGiveTheirTextsAndLeaveTheInstalledToolAlone) {
  const auto current = service() / "current";
  stdfs::create_directories(current);
  testkit::write_text(current / "marker", "old");

  const std::string no_smtp = "#!/bin/sh\necho 'himalaya v1.2.0 +imap'\n";
  const std::string exit_one = "#!/bin/sh\necho 'himalaya v1.2.0 +imap +smtp'\nexit 1\n";
  struct Case {
    const char* name;
    Json entries;
    std::string path;  // served path; empty: the release asset
    const char* error;
    bool bad_digest = false;
  };
  const Case cases[] = {
      {"404", Json::array({tool_entry("himalaya")}), "/o/r/releases/download/v1.2.0/missing.tgz",
       "Failed to download Email support: HTTP 404 Not Found"},
      {"declared too large", Json::array({tool_entry("himalaya")}), "/huge",
       "Email support download is unexpectedly large."},
      {"undeclared too large", Json::array({tool_entry("himalaya")}), "/unsized/big.tgz",
       "Email support download is unexpectedly large."},
      {"digest", Json::array({tool_entry("himalaya")}), "", "Email support download failed verification.", true},
      {"link", Json::array({tool_entry("himalaya"), {{"name", "l"}, {"type", "symlink"}, {"target", "himalaya"}}}), "",
       "Email support download contains an unsupported file type."},
      {"dotdot", Json::array({tool_entry("himalaya"), {{"name", "../x"}, {"data", "x"}}}), "",
       "Email support download contains an unsafe file path."},
      {"depth 5", Json::array({tool_entry("a/b/c/d/himalaya")}), "",
       "Email support download did not include its helper."},
      {"letter case", Json::array({tool_entry("Himalaya")}), "", "Email support download did not include its helper."},
      {"no smtp", Json::array({tool_entry("himalaya", no_smtp)}), "", "Email helper failed its version check."},
      {"exit 1", Json::array({tool_entry("himalaya", exit_one)}), "", "Email helper failed its version check."},
  };
  // One byte over the cap, sent without a declared length.
  testkit::write_text(assets / "big.tgz", "");
  stdfs::resize_file(assets / "big.tgz", kEmailToolMaxDownload + 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.entries, c.path.empty() ? "/o/r/releases/download/v1.2.0/tool.tgz" : c.path);
    if (c.bad_digest) settings->release_sha256 = std::string(64, 'a');
    auto r = install();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.text, c.error);
    EXPECT_EQ(testkit::read_text(current / "marker"), "old");
    EXPECT_FALSE(stdfs::exists(service() / "previous"));
    if (std::string(c.name).ends_with("too large") || c.bad_digest) {
      EXPECT_FALSE(stdfs::exists(service() / "download.tgz"));
      EXPECT_FALSE(stdfs::exists(service() / "download.tgz.part"));
    }
  }
  EXPECT_FALSE(stdfs::exists(service() / "x"));  // the "../x" entry went nowhere
}

TEST_F(EmailInstall, RemovingWithoutAnInstallationSucceedsAndAfterOneLeavesAccounts) {
  f.add_account("acct", "me@example.org");
  auto r = table.call("email_service_remove", Json::object(), f.app);
  ASSERT_TRUE(r.ok()) << r.text;
  EXPECT_EQ(Json::parse(r.text)["installed"], false);

  publish(Json::array({tool_entry("himalaya")}));
  ASSERT_TRUE(install().ok());
  r = table.call("email_service_remove", Json::object(), f.app);
  ASSERT_TRUE(r.ok()) << r.text;
  const auto status = Json::parse(r.text);
  EXPECT_EQ(status["installed"], false);
  EXPECT_EQ(status["statusMessage"], "Enable Email to connect an account.");
  EXPECT_EQ(status["accounts"].size(), 1u);
  EXPECT_FALSE(stdfs::exists(service()));
}

}  // namespace
}  // namespace vf::email
