// The sync sign-in record in the real credential store (gnome-keyring of the test session).
#include <gtest/gtest.h>

#include "secrets/secrets_testkit.hpp"
#include "sync/internal/auth_state.hpp"

using namespace vf;
using namespace vf::sync;
using secrets::SecureStorageKind;
using secrets::testkit::Harness;

namespace {

struct AuthStateTest : ::testing::Test {
  std::unique_ptr<Harness> h = Harness::keyring_store();
  void TearDown() override { (void)h->store.delete_value(SecureStorageKind::Sync, kSyncAuthAccount); }
  std::optional<std::string> stored() { return *h->store.read_secret(SecureStorageKind::Sync, kSyncAuthAccount); }
  void store_text(const std::string& text) {
    ASSERT_TRUE(h->store.save_secret(SecureStorageKind::Sync, kSyncAuthAccount, text));
  }
};

}  // namespace

TEST_F(AuthStateTest, SaveLoadClearThroughTheKeyring) {
  ASSERT_TRUE(secrets::testkit::session_bus_present());
  SyncAuthStore store(h->store);
  EXPECT_EQ(*store.load(), std::nullopt);
  // Nothing is read again while the cache knows the entry is absent.
  store_text(R"({"userId":"u"})");
  EXPECT_EQ(*store.load(), std::nullopt);

  SyncAuthState state;
  state.user_id = "u1";
  state.device_name = "Veldra Orlix on Linux";
  ASSERT_TRUE(store.save(state));
  EXPECT_EQ(*stored(),
            R"({"sessionToken":null,"userId":"u1","userEmail":null,"userName":null,"deviceId":null,)"
            R"("deviceName":"Veldra Orlix on Linux","devicePublicKey":null,"devicePrivateKey":null,)"
            R"("remoteEncryptionPublicKey":null,"remoteEncryptionPrivateKey":null,"rootKey":null,"recoveryKey":null,)"
            R"("rootKeyFingerprint":null})");
  EXPECT_EQ(*store.load(), state);  // saving never renames

  // A new process renames on its first load and writes the record back.
  SyncAuthStore next(h->store);
  auto loaded = next.load();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->device_name, "Veldra Fenn on Linux");
  EXPECT_EQ((*loaded)->user_id, "u1");
  EXPECT_NE(stored()->find("\"Veldra Fenn on Linux\""), std::string::npos);

  ASSERT_TRUE(next.clear());
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_EQ(*next.load(), std::nullopt);
  ASSERT_TRUE(next.clear());
}

TEST_F(AuthStateTest, UnreadableRecordFailsLoadsUntilCleared) {
  for (const char* text : {"not json", R"({"userId":5})", R"({"userId":"a","userId":"b"})"}) {
    store_text(text);
    SyncAuthStore store(h->store);
    auto loaded = store.load();
    ASSERT_FALSE(loaded) << text;
    EXPECT_TRUE(loaded.error().starts_with("Failed to parse stored sync auth state: ")) << loaded.error();
    EXPECT_FALSE(store.load());
    ASSERT_TRUE(store.clear());
    EXPECT_EQ(*store.load(), std::nullopt);
  }
  // Near misses of the old names are left alone and not written back.
  store_text(R"({"deviceName":"veldra orlix on Linux"})");
  SyncAuthStore store(h->store);
  EXPECT_EQ((*store.load())->device_name, "veldra orlix on Linux");
  EXPECT_EQ(*stored(), R"({"deviceName":"veldra orlix on Linux"})");
}
