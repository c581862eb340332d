// The real Secret Service (gnome-keyring under the test command), checked with `secret-tool` as an
// outside reader and writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "secrets/internal/mcp_oauth_store.hpp"
#include "secrets/secrets_testkit.hpp"
#include "testkit/scratch_testkit.hpp"

namespace vf::secrets {
namespace {

using testkit::Harness;

class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::session_bus_present()) GTEST_SKIP() << "no session bus: run under the test command";
    h = Harness::keyring_store();
  }
  void TearDown() override {
    if (!h) return;
    for (const auto& service : {h->service(), h->legacy_service(), h->service(SecureStorageKind::Email),
                                h->legacy_service(SecureStorageKind::Email)})
      testkit::run_capture("secret-tool clear service '" + service + "' 2>/dev/null");
  }

  static std::string lookup(const std::string& service, const std::string& account, int* status = nullptr) {
    return testkit::run_capture("secret-tool lookup service '" + service + "' account '" + account + "'", status);
  }
  static void store(const std::string& service, const std::string& account, const std::string& value) {
    int status = -1;
    testkit::run_capture("printf %s '" + value + "' | secret-tool store --label=seed service '" + service +
                             "' account '" + account + "'",
                         &status);
    ASSERT_EQ(status, 0);
  }
  // Accounts of every entry of a service, as secret-tool lists them.
  static std::vector<std::string> accounts(const std::string& service) {
    std::istringstream out(testkit::run_capture("secret-tool search --all service '" + service + "' 2>&1"));
    std::vector<std::string> found;
    const std::string key = "attribute.account = ";
    for (std::string line; std::getline(out, line);)
      if (line.starts_with(key)) found.push_back(line.substr(key.size()));
    std::sort(found.begin(), found.end());
    return found;
  }

  std::unique_ptr<Harness> h;
};

TEST_F(Keyring, SecretsAreVisibleToAndTakenOverFromOutsideReaders) {
  const auto kind = SecureStorageKind::Email;
  VF_ASSERT_OK(h->store.save_secret(kind, "me@example.com", "app password"));
  EXPECT_EQ(lookup(h->service(kind), "me@example.com"), "app password");

  store(h->legacy_service(kind), "old@example.com", "legacy password");
  EXPECT_EQ(h->store.read_secret(kind, "old@example.com").value(), "legacy password");
  EXPECT_EQ(lookup(h->service(kind), "old@example.com"), "legacy password");
  EXPECT_EQ(lookup(h->legacy_service(kind), "old@example.com"), "legacy password");

  VF_ASSERT_OK(h->store.delete_value(kind, "old@example.com"));
  int status = 0;
  EXPECT_EQ(lookup(h->service(kind), "old@example.com", &status), "");
  EXPECT_NE(status, 0);
  EXPECT_EQ(lookup(h->service(kind), "old@example.com:veldra-fenn-legacy-disabled-v1"), "1");
  EXPECT_EQ(h->store.read_secret(kind, "old@example.com").value(), std::nullopt);
}

TEST_F(Keyring, McpCredentialsAreChunkedUnderTheServiceAndDeletedWhole) {
  const std::string payload(5000, 'z');
  VF_ASSERT_OK(h->store.save_mcp_oauth("srv", payload));
  const std::string manifest = lookup(h->service(), "srv:oauth");
  EXPECT_TRUE(manifest.starts_with(
      R"({"format":"veldra-oauth-credential-chunks","version":1,"active":{"slot":"a","chunks":3,)"))
      << manifest;
  EXPECT_EQ(accounts(h->service()), (std::vector<std::string>{"srv:oauth", "srv:oauth:chunk:a:000",
                                                              "srv:oauth:chunk:a:001", "srv:oauth:chunk:a:002"}));
  VF_ASSERT_OK(h->store.save_mcp_oauth("srv", payload + "!"));
  VF_ASSERT_OK(h->store.delete_mcp_oauth("srv"));
  EXPECT_EQ(accounts(h->service()), std::vector<std::string>{"srv:oauth:veldra-fenn-legacy-disabled-v1"});
}

TEST_F(Keyring, SingleEntryWrittenOutsideIsTakenOverFromThePredecessor) {
  store(h->legacy_service(), "files:oauth", R"({"access_token":"abc"})");
  EXPECT_EQ(testkit::shown(h->store.load_mcp_oauth("files")), R"({"access_token":"abc"})");
  EXPECT_EQ(lookup(h->legacy_service(), "files:oauth"), R"({"access_token":"abc"})");
  EXPECT_EQ(accounts(h->service()), (std::vector<std::string>{"files:oauth", "files:oauth:chunk:a:000"}));
}

}  // namespace
}  // namespace vf::secrets

namespace vf::secrets {
namespace {

TEST(ProcessSecretStore, ServicesFollowTheStorageProfile) {
  using paths::BrandProfile;
  struct Case {
    BrandProfile profile;
    std::string sync_service;
    std::optional<std::string> legacy_sync;
    std::optional<std::string> legacy_mcp;
  };
  for (const auto& c : std::vector<Case>{
           {BrandProfile::Release, "org.veldra.fenn.desktop.sync", "org.veldra.orlix.sync", "org.veldraorlix.mcp"},
           {BrandProfile::Development, "org.veldra.fenn.desktop.dev.sync", "org.veldra.orlix.dev.sync",
            "org.veldraorlix.mcp"},
           {BrandProfile::LocalUpdate, "org.veldra.fenn.desktop.localupdate.sync", std::nullopt, std::nullopt},
           {BrandProfile::Enterprise, "org.veldra.fenn.enterprise.sync", std::nullopt, std::nullopt}}) {
    const auto p = storage_profile(c.profile);
    EXPECT_EQ(service_name(SecureStorageKind::Sync, p), c.sync_service);
    EXPECT_EQ(legacy_keyring_service_name(SecureStorageKind::Sync, p), c.legacy_sync);
    EXPECT_EQ(legacy_keyring_service_name(SecureStorageKind::Mcp, p), c.legacy_mcp);
  }
}

// The only test that sets this process's storage profile.
TEST(ProcessSecretStore, FollowsTheProfileInForce) {
  if (!testkit::session_bus_present()) GTEST_SKIP() << "no session bus: run under the test command";
  const std::string account = "acct-" + ids::random_hex(12);
  if (!paths::current_brand_profile()) {
    EXPECT_EQ(read_secure_secret(SecureStorageKind::Skills, account).error(), paths::kProfileUnconfirmed);
    ASSERT_TRUE(paths::initialize_brand_profile(paths::application_identifier(paths::BrandProfile::Release)));
  }
  ASSERT_TRUE(save_secure_secret(SecureStorageKind::Skills, account, "key"));
  const std::string service = service_name(SecureStorageKind::Skills, *current_storage_profile());
  EXPECT_EQ(testkit::run_capture("secret-tool lookup service '" + service + "' account '" + account + "'"), "key");
  ASSERT_TRUE(delete_secure_value(SecureStorageKind::Skills, account));
  EXPECT_EQ(read_secure_secret(SecureStorageKind::Skills, account).value(), std::nullopt);
  testkit::run_capture("secret-tool clear service '" + service + "' account '" + account +
                       std::string(kLegacyDisabledSuffix) + "'");
}

}  // namespace
}  // namespace vf::secrets
