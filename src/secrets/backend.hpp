// Credential store backends: entries addressed by (service, account) holding text or raw bytes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace vf::secrets {

// The primitives of a credential store. Reads report a missing entry as nullopt and a removal of a
// missing entry as false, apart from every other failure. Error texts come from the store and never
// contain a stored value.
class CredentialBackend {
 public:
  virtual ~CredentialBackend() = default;

  // Checks that (service, account) can address an entry.
  virtual Status open(std::string_view service, std::string_view account) = 0;

  virtual Result<std::optional<std::string>> read_text(std::string_view service, std::string_view account) = 0;
  virtual Result<std::optional<std::string>> read_bytes(std::string_view service, std::string_view account) = 0;
  virtual Status write_text(std::string_view service, std::string_view account, std::string_view value) = 0;
  virtual Status write_bytes(std::string_view service, std::string_view account, std::string_view bytes) = 0;
  // True when an entry was removed, false when there was none.
  virtual Result<bool> remove(std::string_view service, std::string_view account) = 0;
};

// Entry names must be non-empty UTF-8 text without NUL characters (the Secret Service stores them as
// D-Bus strings); the memory backend applies the same rule so both behave alike.
Status check_entry_name(std::string_view service, std::string_view account);

// The operating system's credential store: the freedesktop Secret Service through libsecret, entries
// carrying the attributes `service` and `account` in the default collection.
std::shared_ptr<CredentialBackend> make_libsecret_backend();

// An in-process store for tests, with a hook that can fail chosen operations.
class MemoryBackend final : public CredentialBackend {
 public:
  enum class Op { Open, ReadText, ReadBytes, WriteText, WriteBytes, Remove };
  // Returns an error text to make the operation fail, nullopt to let it run.
  using FaultHook = std::function<std::optional<std::string>(Op, std::string_view service, std::string_view account)>;

  struct Entry {
    std::string value;
    bool binary = false;
    bool operator==(const Entry&) const = default;
  };
  using Key = std::pair<std::string, std::string>;

  Status open(std::string_view service, std::string_view account) override;
  Result<std::optional<std::string>> read_text(std::string_view service, std::string_view account) override;
  Result<std::optional<std::string>> read_bytes(std::string_view service, std::string_view account) override;
  Status write_text(std::string_view service, std::string_view account, std::string_view value) override;
  Status write_bytes(std::string_view service, std::string_view account, std::string_view bytes) override;
  Result<bool> remove(std::string_view service, std::string_view account) override;

  void set_fault_hook(FaultHook hook);
  // A copy of every stored entry, for inspection in tests.
  std::map<Key, Entry> entries() const;
  // Stores a value directly, bypassing the fault hook.
  void put(std::string service, std::string account, std::string value, bool binary = false);

 private:
  std::optional<std::string> fault(Op op, std::string_view service, std::string_view account) const;
  Result<std::optional<std::string>> read(Op op, std::string_view service, std::string_view account);
  Status write(Op op, std::string_view service, std::string_view account, std::string_view value, bool binary);

  mutable std::mutex mutex_;
  std::map<Key, Entry> entries_;
  FaultHook hook_;
};

}  // namespace vf::secrets
