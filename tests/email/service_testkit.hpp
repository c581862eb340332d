// The e-mail service against real servers: Dovecot and the SMTP sink on loopback, the stand-in tool
// doing the mail work over IMAP and SMTP, passwords in the real Secret Service.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "core/async/runtime.hpp"
#include "core/crypto.hpp"
#include "core/ids.hpp"
#include "email/commands.hpp"
#include "email/email_testkit.hpp"
#include "email/internal/account_ops.hpp"
#include "email/internal/delivery.hpp"
#include "email/mail_ops.hpp"
#include "email/mail_servers_testkit.hpp"
#include "email/runner.hpp"
#include "email/service_paths.hpp"
#include "email/status.hpp"
#include "ipc/table.hpp"
#include "secrets/backend.hpp"

namespace vf::email::testkit {

using namespace vf::testkit;

using Json = nlohmann::json;
namespace stdfs = std::filesystem;

// A profile of its own, so tests never share credential-store entries.
inline std::shared_ptr<secrets::SecretStore> test_store() {
  const std::string tag = "t" + ids::random_hex(12);
  secrets::StorageProfile profile{"test." + tag + ".fenn.desktop", std::nullopt, std::nullopt};
  // The lambda keeps its own copy of `profile`, so the store gets the same name back after
  // `test_store` has returned.
  return std::make_shared<secrets::SecretStore>(secrets::make_libsecret_backend(),
                                                [profile] { return std::optional(profile); });
}

// The stand-in tool installed as the e-mail service's `current` folder.
inline void install_stand_in(const std::string& tool_script) {
  const auto current = *email_service_dir() / "current";
  stdfs::create_directories(current);
  // `exec` lets Python replace the shell, so the process started from this path is the tool
  // itself, and `"$@"` hands the arguments on unchanged. The script path stands in single quotes
  // and so must not hold one.
  testkit::write_text(*email_helper_exe_path(), "#!/bin/sh\nexec python3 '" + tool_script + "' \"$@\"\n");
  // Replaces the whole mode with owner read, write and execute; without the execute bit the file
  // could not be started by its path.
  stdfs::permissions(*email_helper_exe_path(), stdfs::perms::owner_all);
  testkit::write_text(*email_credential_script_path(), credential_script_text());
  stdfs::permissions(*email_credential_script_path(), stdfs::perms::owner_all);
  testkit::write_text(current / "version", "1.2.0");
}

inline std::vector<stdfs::path> settings_files(const stdfs::path& dir) {
  std::vector<stdfs::path> out;
  // Looks at the top level only, in no fixed order, and throws when `dir` does not exist.
  for (const auto& e : stdfs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("veldra-email-")) out.push_back(e.path());
  return out;
}

// Derived fixtures must call this SetUp first: it gives them running servers, the account `acct`
// and its stored password.
class EmailWithMailServers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The Secret Service is reached over the session bus, so without one SetUp stops here, before
    // it starts servers.
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session and with-keyring.sh";
    servers = std::make_unique<MailServers>(f.dir / "mail");
    ASSERT_TRUE(servers->ok()) << "mail servers did not start (dovecot-imapd installed? npm ci in tests/fakes/mail?)";
    // The certificate path comes from the running servers. A member holds the setting, so it lasts
    // beyond SetUp and processes started by the test inherit it.
    ca = std::make_unique<testkit::ScopedEnv>("SSL_CERT_FILE", servers->text("ca"));
    install_stand_in(fakes_dir() + "/email_tool.py");
    settings->store = test_store();
    settings->run_timeout = std::chrono::seconds(20);
    settings->check_timeout = std::chrono::seconds(20);
    // The app gets the same shared objects as the fixture, so a test can change `settings` later
    // without a new app.
    f.app.manage(settings);
    f.app.manage(watcher);
    register_commands(table);
    const auto config = Json{{"incomingHost", "127.0.0.1"},     {"incomingPort", servers->port("imapPort")},
                             {"incomingSecurity", "start_tls"}, {"incomingUsername", servers->text("user")},
                             {"outgoingHost", "127.0.0.1"},     {"outgoingPort", servers->port("smtpPort")},
                             {"outgoingSecurity", "tls"},       {"outgoingUsername", servers->text("user")}};
    f.add_account("acct", servers->text("user"), "checking", R"(["send","read","watch"])",
                  nlohmann::ordered_json(config).dump());
    // The keyring that the test command starts may still be settling its default collection.
    Status saved = fail("not tried");
    // Up to 20 tries with 250 ms before each but the first, so at most 19 x 250 ms = 4.75 s of
    // pauses; the first success ends the loop.
    for (int i = 0; i < 20 && !saved; ++i) {
      if (i) std::this_thread::sleep_for(std::chrono::milliseconds(250));
      saved = save_email_account_password(*settings, "acct", servers->text("password"));
    }
    ASSERT_TRUE(saved) << saved.error();
  }
  // GoogleTest calls this after a failed SetUp too, when no password may be stored, so a failed
  // delete does not fail the test.
  void TearDown() override { (void)delete_email_account_password(*settings, "acct"); }

  ipc::Reply call(const std::string& name, const Json& args) { return table.call(name, args, f.app); }
  Json ok(const std::string& name, const Json& args) {
    auto r = call(name, args);
    EXPECT_TRUE(r.ok()) << name << ": " << r.text;
    // A failed EXPECT does not return, so error text can get here; with exceptions off it becomes
    // a discarded value.
    return Json::parse(r.text, nullptr, false);
  }
  std::string error(const std::string& name, const Json& args) {
    auto r = call(name, args);
    EXPECT_FALSE(r.ok()) << name;
    return r.text;
  }
  Json verify() { return ok("email_account_verify", {{"accountId", "acct"}}); }

  AppFixture f;
  // Declared after `f`, whose folder it needs.
  testkit::ScopedEnv tmpdir{"TMPDIR", f.dir.path().string()};
  std::unique_ptr<MailServers> servers;
  std::unique_ptr<testkit::ScopedEnv> ca;
  std::shared_ptr<EmailServiceSettings> settings = std::make_shared<EmailServiceSettings>();
  std::shared_ptr<EmailWatcherState> watcher = std::make_shared<EmailWatcherState>();
  ipc::CommandTable table;
};

}  // namespace vf::email::testkit
