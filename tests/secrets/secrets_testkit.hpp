// Shared set-up of the secret store tests: a store over the memory backend or the real keyring, with
// a profile of its own so tests never share credential-store entries.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "core/ids.hpp"
#include "secrets/backend.hpp"
#include "secrets/secure_storage.hpp"
#include "testkit/scratch_testkit.hpp"

// Asserts that a Result or Status holds a value, showing the error text otherwise.
#define VF_ASSERT_OK(expr)                             \
  do {                                                 \
    const auto& vf_ok_result = (expr);                 \
    ASSERT_TRUE(vf_ok_result) << vf_ok_result.error(); \
  } while (0)

namespace vf::secrets::testkit {

using namespace vf::testkit;

// A release-like profile with predecessor services, unique per test.
inline StorageProfile release_profile() {
  const std::string tag = "t" + ids::random_hex(12);
  return StorageProfile{"test." + tag + ".fenn.desktop", "test." + tag + ".orlix", "test." + tag + "orlix.mcp"};
}

// A profile without predecessor services (local-update and enterprise builds).
inline StorageProfile profile_without_predecessor() {
  auto p = release_profile();
  p.legacy_identifier.reset();
  p.legacy_mcp_service.reset();
  return p;
}

// A loaded value for comparisons: the text, "<nothing>", or "error: " and the error text.
inline std::string shown(const Result<std::optional<std::string>>& loaded) {
  if (!loaded) return "error: " + loaded.error();
  return loaded->value_or("<nothing>");
}

inline bool session_bus_present() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

struct Harness {
  std::shared_ptr<CredentialBackend> backend;
  MemoryBackend* memory = nullptr;  // set for the memory backend
  std::optional<StorageProfile> profile = release_profile();
  StorageLock lock;
  SecretStore store{backend, [this] { return profile; }, lock};

  explicit Harness(std::shared_ptr<CredentialBackend> b) : backend(std::move(b)) {
    memory = dynamic_cast<MemoryBackend*>(backend.get());
  }
  static std::unique_ptr<Harness> memory_store() {
    return std::make_unique<Harness>(std::make_shared<MemoryBackend>());
  }
  static std::unique_ptr<Harness> keyring_store() { return std::make_unique<Harness>(make_libsecret_backend()); }

  std::string service(SecureStorageKind kind = SecureStorageKind::Mcp) const { return service_name(kind, *profile); }
  std::string legacy_service(SecureStorageKind kind = SecureStorageKind::Mcp) const {
    return *legacy_keyring_service_name(kind, *profile);
  }
};

}  // namespace vf::secrets::testkit
