/*
 * Stores, reads and removes a provider key through the secret store and checks the status text
 * after each change. The steps share one keyring entry, so their order matters: each status
 * depends on the call before it.
 */
#include <gtest/gtest.h>

#include "secrets/secrets_testkit.hpp"
#include "skills_catalog/internal/provider_keys.hpp"

namespace vf::skills_catalog {
namespace {

// Turns a status or its error into one string for comparison.
std::string status(secrets::SecretStore& store, const char* provider) {
  auto s = skills_provider_auth_status(store, provider);
  return s ? json::to_text(*s) : "error: " + s.error();
}

// Against the session's real keyring: the key lands under the skills service with the trimmed id.
TEST(SkillsProviderKeys, SaveReadRemoveOnTheKeyring) {
  ASSERT_TRUE(secrets::testkit::session_bus_present()) << "needs a session bus with a keyring";
  auto h = secrets::testkit::Harness::keyring_store();
  EXPECT_EQ(status(h->store, " quillory_api "),
            R"({"provider":"quillory_api","hasApiKey":false,"authStatus":"missing"})");
  ASSERT_TRUE(store_skills_provider_api_key(h->store, " quillory_api ", "  secret-key  "));
  EXPECT_EQ(status(h->store, "quillory_api"),
            R"({"provider":"quillory_api","hasApiKey":true,"authStatus":"configured"})");
  // Reads past the store, straight from the backend, to show that the key was saved trimmed.
  auto raw = h->backend->read_text(h->service(secrets::SecureStorageKind::Skills), "quillory_api");
  ASSERT_TRUE(raw && *raw);
  EXPECT_EQ(**raw, "secret-key");

  // Saving a blank key succeeds and clears the stored one.
  ASSERT_TRUE(store_skills_provider_api_key(h->store, "quillory_api", "   "));
  EXPECT_EQ(status(h->store, "quillory_api"),
            R"({"provider":"quillory_api","hasApiKey":false,"authStatus":"missing"})");
  // Removing a key that was never stored is a success.
  ASSERT_TRUE(remove_skills_provider_api_key(h->store, "never-had-one"));
  EXPECT_EQ(status(h->store, ""), "error: Provider id is required.");
  EXPECT_EQ(store_skills_provider_api_key(h->store, " ", "k").error(), "Provider id is required.");
}

}  // namespace
}  // namespace vf::skills_catalog
