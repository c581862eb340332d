#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "secrets/secrets_testkit.hpp"
#include "secrets/secure_storage.hpp"

namespace vf::secrets {
namespace {

using testkit::Harness;
using Op = MemoryBackend::Op;
constexpr auto kEmail = SecureStorageKind::Email;

TEST(SecureStorage, PreambleFailsBeforeTouchingTheStore) {
  auto h = Harness::memory_store();
  int calls = 0;
  h->memory->set_fault_hook([&](Op, std::string_view, std::string_view) {
    ++calls;
    return std::nullopt;
  });
  for (std::string account : {"", "   ", "\t\n", "\u00a0"}) {
    EXPECT_EQ(h->store.save_secret(kEmail, account, "v").error(), kAccountRequired);
    EXPECT_EQ(h->store.read_secret(kEmail, account).error(), kAccountRequired);
    EXPECT_EQ(h->store.delete_value(kEmail, account).error(), kAccountRequired);
  }
  h->profile.reset();
  EXPECT_EQ(h->store.save_secret(kEmail, "a", "v").error(), paths::kProfileUnconfirmed);
  EXPECT_EQ(h->store.read_secret(kEmail, "a").error(), paths::kProfileUnconfirmed);
  EXPECT_EQ(h->store.delete_value(kEmail, "a").error(), paths::kProfileUnconfirmed);
  EXPECT_EQ(h->store.load_mcp_oauth("srv").error(), paths::kProfileUnconfirmed);
  EXPECT_EQ(h->store.save_mcp_oauth("srv", "{}").error(), paths::kProfileUnconfirmed);
  EXPECT_EQ(h->store.delete_mcp_oauth("srv").error(), paths::kProfileUnconfirmed);
  EXPECT_EQ(calls, 0);
}

TEST(SecureStorage, SaveReadReplaceKeepsAccountUnchanged) {
  auto h = Harness::memory_store();
  VF_ASSERT_OK(h->store.save_secret(kEmail, "  me@example.com ", "first"));
  VF_ASSERT_OK(h->store.save_secret(kEmail, "  me@example.com ", "second value"));
  EXPECT_EQ(h->store.read_secret(kEmail, "  me@example.com ").value(), "second value");
  EXPECT_EQ(h->store.read_secret(kEmail, "me@example.com").value(), std::nullopt);
  const auto entries = h->memory->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.begin()->first, MemoryBackend::Key(h->profile->identifier + ".email", "  me@example.com "));
  EXPECT_FALSE(entries.begin()->second.binary);
}

TEST(SecureStorage, DeleteWritesMarkerThatStopsTakeoverUntilNextSave) {
  auto h = Harness::memory_store();
  h->memory->put(h->legacy_service(kEmail), "acct", "old secret");
  const std::string marker = std::string("acct") + std::string(kLegacyDisabledSuffix);

  VF_ASSERT_OK(h->store.delete_value(kEmail, "acct"));  // nothing stored yet: still succeeds
  EXPECT_EQ(h->memory->entries().at({h->service(kEmail), marker}).value, "1");
  EXPECT_EQ(h->store.read_secret(kEmail, "acct").value(), std::nullopt);
  EXPECT_EQ(h->store.legacy_fallback_disabled(kEmail, "acct").value(), true);

  VF_ASSERT_OK(h->store.save_secret(kEmail, "acct", "new"));
  EXPECT_FALSE(h->memory->entries().contains({h->service(kEmail), marker}));
  EXPECT_EQ(h->store.read_secret(kEmail, "acct").value(), "new");
}

TEST(SecureStorage, TakeoverCopiesOnceAndLeavesThePredecessor) {
  auto h = Harness::memory_store();
  const auto legacy = h->legacy_service(SecureStorageKind::Sync);
  EXPECT_EQ(legacy, h->profile->legacy_identifier.value() + ".sync");
  h->memory->put(legacy, "auth_state", "token-json");

  EXPECT_EQ(h->store.read_secret(SecureStorageKind::Sync, "auth_state").value(), "token-json");
  EXPECT_EQ(h->memory->entries().at({legacy, "auth_state"}).value, "token-json");
  EXPECT_EQ(h->memory->entries().at({h->service(SecureStorageKind::Sync), "auth_state"}).value, "token-json");

  // The next read is served by the current service alone.
  h->memory->set_fault_hook([&](Op, std::string_view service, std::string_view) -> std::optional<std::string> {
    if (service == legacy) return "predecessor touched";
    return std::nullopt;
  });
  EXPECT_EQ(h->store.read_secret(SecureStorageKind::Sync, "auth_state").value(), "token-json");
}

TEST(SecureStorage, ProfilesWithoutPredecessorNeverFallBack) {
  auto h = Harness::memory_store();
  const auto release = *h->profile;
  h->profile = testkit::profile_without_predecessor();
  h->memory->set_fault_hook([&](Op, std::string_view service, std::string_view) -> std::optional<std::string> {
    if (service.find("orlix") != std::string_view::npos) return "predecessor touched";
    return std::nullopt;
  });
  EXPECT_EQ(h->store.read_secret(kEmail, "acct").value(), std::nullopt);
  EXPECT_EQ(h->store.load_mcp_oauth("srv").value(), std::nullopt);
  EXPECT_EQ(legacy_keyring_service_name(SecureStorageKind::Mcp, release), release.legacy_mcp_service);
}

struct FaultCase {
  const char* name;
  Op op;
  bool on_marker;  // the fault hits the marker entry rather than the value entry
  int operation;   // 0 save, 1 read (takeover), 2 delete
  const char* expected;
};

TEST(SecureStorage, StoreFailuresGetTheirStepPrefix) {
  const std::vector<FaultCase> cases = {
      {"open value on save", Op::Open, false, 0, "Failed to open secure storage: boom"},
      {"write value", Op::WriteText, false, 0, "Failed to save secure storage: boom"},
      {"remove marker on save", Op::Remove, true, 0, "Failed to update secure storage: boom"},
      {"read value", Op::ReadText, false, 1, "Failed to read secure storage: boom"},
      {"read marker", Op::ReadBytes, true, 1, "Failed to read secure storage: boom"},
      {"move taken-over value", Op::WriteText, false, 1, "Failed to move secure storage: boom"},
      {"write marker", Op::WriteText, true, 2, "Failed to update secure storage: boom"},
      {"read marker back", Op::ReadText, true, 2, "Failed to verify secure storage update: boom"},
      {"delete value", Op::Remove, false, 2, "Failed to delete secure storage: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = Harness::memory_store();
    h->memory->put(h->legacy_service(kEmail), "acct", "old");
    if (c.operation != 1) h->memory->put(h->service(kEmail), "acct", "kept");
    h->memory->set_fault_hook(
        [&](Op op, std::string_view service, std::string_view account) -> std::optional<std::string> {
          const bool marker = account.ends_with(kLegacyDisabledSuffix);
          if (op == c.op && marker == c.on_marker && service == h->service(kEmail)) return "boom";
          return std::nullopt;
        });
    Status result;
    if (c.operation == 0) result = h->store.save_secret(kEmail, "acct", "new");
    if (c.operation == 2) result = h->store.delete_value(kEmail, "acct");
    if (c.operation == 1) {
      auto read = h->store.read_secret(kEmail, "acct");
      if (!read) result = fail(read.error());
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
    h->memory->set_fault_hook(nullptr);
    const auto entries = h->memory->entries();
    const bool value_kept = entries.contains({h->service(kEmail), "acct"});
    if (c.operation == 2) {
      EXPECT_TRUE(value_kept) << "a failed delete keeps the value";
    }
    if (c.operation == 0 && c.op == Op::Remove) {
      EXPECT_EQ(entries.at({h->service(kEmail), "acct"}).value, "new");
    }
  }
}

TEST(SecureStorage, VerifyMismatchesAreReported) {
  {  // The marker reads back as something other than "1".
    auto h = Harness::memory_store();
    MemoryBackend* mem = h->memory;
    h->memory->set_fault_hook(
        [&](Op op, std::string_view service, std::string_view account) -> std::optional<std::string> {
          if (op == Op::ReadText && account.ends_with(kLegacyDisabledSuffix))
            mem->put(std::string(service), std::string(account), "2");
          return std::nullopt;
        });
    EXPECT_EQ(h->store.delete_value(kEmail, "acct").error(), "Failed to verify secure storage update.");
  }
  {  // The taken-over value reads back different.
    auto h = Harness::memory_store();
    MemoryBackend* mem = h->memory;
    mem->put(h->legacy_service(kEmail), "acct", "old");
    int reads = 0;
    h->memory->set_fault_hook(
        [&](Op op, std::string_view service, std::string_view account) -> std::optional<std::string> {
          if (op == Op::ReadText && service == h->service(kEmail) && account == "acct" && ++reads == 2)
            mem->put(std::string(service), "acct", "changed");
          return std::nullopt;
        });
    EXPECT_EQ(h->store.read_secret(kEmail, "acct").error(), "Failed to verify secure storage.");
  }
}

TEST(SecureStorage, LockPoisonedByAnExceptionFailsEveryLaterOperation) {
  auto h = Harness::memory_store();
  EXPECT_THROW(
      {
        auto guard = h->lock.lock();
        ASSERT_TRUE(guard);
        throw std::runtime_error("failure while holding the lock");
      },
      std::runtime_error);
  EXPECT_TRUE(h->lock.poisoned());
  const std::string poisoned = "Failed to lock secure storage migration.";
  EXPECT_EQ(h->store.save_secret(kEmail, "a", "v").error(), poisoned);
  EXPECT_EQ(h->store.read_secret(kEmail, "").error(), poisoned);  // the lock comes before the account check
  EXPECT_EQ(h->store.load_mcp_oauth("srv").error(), poisoned);
  // A guard released normally leaves a fresh lock usable.
  StorageLock fresh;
  { auto g = fresh.lock(); }
  EXPECT_TRUE(fresh.lock());
}

}  // namespace
}  // namespace vf::secrets
