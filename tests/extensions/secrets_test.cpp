// Extension secret maps against the session's gnome-keyring, under a storage profile of the test's own.
#include <gtest/gtest.h>

#include "extensions/commands.hpp"
#include "extensions/internal/secrets.hpp"
#include "ipc/table.hpp"
#include "secrets/secrets_testkit.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf;
using Json = nlohmann::json;

// Each step goes through the command table as a caller would, then reads the keyring with
// secret-tool, so what was stored is checked apart from the commands' own replies.
TEST(ExtensionSecrets, RoundTripEmptyMapDeletesAndBlankIdsRefuse) {
  ASSERT_TRUE(secrets::testkit::session_bus_present()) << "run under the test command (a session bus with a keyring)";
  auto keyring = secrets::testkit::Harness::keyring_store();
  extensions::set_extension_secret_store(&keyring->store);
  ipc::AppHandle app{std::make_shared<ipc::RecordingEventSink>()};
  ipc::CommandTable table;
  extensions::register_commands(table);
  auto call = [&](const char* name, Json args) { return table.call(name, std::move(args), app); };
  auto lookup = [&](const std::string& account) {
    return testkit::run_capture("secret-tool lookup service '" +
                                keyring->service(secrets::SecureStorageKind::Extensions) + "' account '" + account +
                                "'");
  };

  // The id is saved with a blank on each side and looked up without them, so trimming has to
  // happen before the account name is made. The empty value of "b" must survive too.
  ASSERT_TRUE(
      call("extension_save_secrets", Json{{"extensionId", " acme.x "}, {"secrets", {{"API_KEY", "k"}, {"b", ""}}}})
          .ok());
  EXPECT_EQ(Json::parse(lookup("acme.x")), Json({{"API_KEY", "k"}, {"b", ""}}));
  EXPECT_EQ(call("extension_load_secrets", Json{{"extensionId", "acme.x"}}).value(),
            Json({{"API_KEY", "k"}, {"b", ""}}));
  // An empty map removes the keyring entry instead of storing "{}", and a later load still answers
  // an empty object.
  EXPECT_EQ(call("extension_save_secrets", Json{{"extensionId", "acme.x"}, {"secrets", Json::object()}}).text, "null");
  EXPECT_TRUE(lookup("acme.x").empty());
  EXPECT_EQ(call("extension_load_secrets", Json{{"extensionId", "acme.x"}}).value(), Json::object());
  EXPECT_TRUE(call("extension_delete_secrets", Json{{"extensionId", "acme.x"}}).ok());

  EXPECT_EQ(call("extension_load_secrets", Json{{"extensionId", "  "}}).text, "Extension id is required.");
  EXPECT_EQ(call("extension_save_secrets", Json{{"extensionId", ""}, {"secrets", {{"a", "b"}}}}).text,
            "Extension id is required.");
  // One value that is not a string refuses the whole save, and nothing is stored under "x".
  EXPECT_FALSE(call("extension_save_secrets", Json{{"extensionId", "x"}, {"secrets", {{"a", 1}}}}).ok());
  EXPECT_TRUE(lookup("x").empty());
  // Written straight to the store, since the save command takes only a map and could not put an
  // array there.
  ASSERT_TRUE(keyring->store.save_secret(secrets::SecureStorageKind::Extensions, "bad", "[1]"));
  EXPECT_TRUE(call("extension_load_secrets", Json{{"extensionId", "bad"}})
                  .text.starts_with("Failed to parse stored extension secrets: "));
  EXPECT_TRUE(call("extension_delete_secrets", Json{{"extensionId", "bad"}}).ok());
  // Clears the registered pointer while keyring still owns the store, which is destroyed when the
  // test body ends.
  extensions::set_extension_secret_store(nullptr);
}
