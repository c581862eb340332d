/*
 * Keeps secrets in an in-memory map behind one mutex, with a hook that can make a chosen operation
 * fail. Reads, writes and removals take the same path: check the entry name, ask the hook, then
 * touch the map under the mutex. Opening asks the hook before the name check and touches no entry.
 * put and entries go straight to the map, past both the name check and the hook.
 */
#include "core/text.hpp"
#include "secrets/backend.hpp"

namespace vf::secrets {

Status check_entry_name(std::string_view service, std::string_view account) {
  if (service.empty()) return fail("the service name is empty");
  // Both parts go through the same character checks, but an empty account passes; only the service
  // has to be non-empty.
  for (std::string_view part : {service, account}) {
    if (part.find('\0') != std::string_view::npos) return fail("an entry name contains a NUL character");
    if (!text::is_valid_utf8(part)) return fail("an entry name is not valid UTF-8");
  }
  return {};
}

std::optional<std::string> MemoryBackend::fault(Op op, std::string_view service, std::string_view account) const {
  FaultHook hook;
  {
    std::lock_guard lock(mutex_);
    // The hook is copied out so that it runs with the mutex released. It may therefore call
    // entries() or put() itself, and replacing it meanwhile does not disturb a call already
    // running.
    hook = hook_;
  }
  if (!hook) return std::nullopt;
  return hook(op, service, account);
}

Status MemoryBackend::open(std::string_view service, std::string_view account) {
  if (auto err = fault(Op::Open, service, account)) return fail(*err);
  return check_entry_name(service, account);
}

Result<std::optional<std::string>> MemoryBackend::read(Op op, std::string_view service, std::string_view account) {
  VF_TRY_VOID(check_entry_name(service, account));
  if (auto err = fault(op, service, account)) return fail(*err);
  std::lock_guard lock(mutex_);
  auto it = entries_.find(Key(service, account));
  // A missing entry is a successful read with no value, so callers must test the inner optional as
  // well as the result.
  if (it == entries_.end()) return std::optional<std::string>();
  // The bytes decide, not the stored binary flag: a value put in by write_bytes reads as text if
  // it is valid UTF-8, while a lone 0xFF byte comes back from read_bytes and fails here.
  if (op == Op::ReadText && !text::is_valid_utf8(it->second.value)) return fail("the stored secret is not text");
  return std::optional<std::string>(it->second.value);
}

Result<std::optional<std::string>> MemoryBackend::read_text(std::string_view service, std::string_view account) {
  return read(Op::ReadText, service, account);
}

Result<std::optional<std::string>> MemoryBackend::read_bytes(std::string_view service, std::string_view account) {
  return read(Op::ReadBytes, service, account);
}

Status MemoryBackend::write(Op op, std::string_view service, std::string_view account, std::string_view value,
                            bool binary) {
  VF_TRY_VOID(check_entry_name(service, account));
  if (auto err = fault(op, service, account)) return fail(*err);
  std::lock_guard lock(mutex_);
  entries_[Key(service, account)] = Entry{std::string(value), binary};
  return {};
}

Status MemoryBackend::write_text(std::string_view service, std::string_view account, std::string_view value) {
  return write(Op::WriteText, service, account, value, false);
}

Status MemoryBackend::write_bytes(std::string_view service, std::string_view account, std::string_view bytes) {
  return write(Op::WriteBytes, service, account, bytes, true);
}

Result<bool> MemoryBackend::remove(std::string_view service, std::string_view account) {
  VF_TRY_VOID(check_entry_name(service, account));
  if (auto err = fault(Op::Remove, service, account)) return fail(*err);
  std::lock_guard lock(mutex_);
  // erase counts 0 or 1, so removing a missing entry answers false rather than an error.
  return entries_.erase(Key(service, account)) > 0;
}

void MemoryBackend::set_fault_hook(FaultHook hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::map<MemoryBackend::Key, MemoryBackend::Entry> MemoryBackend::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

void MemoryBackend::put(std::string service, std::string account, std::string value, bool binary) {
  std::lock_guard lock(mutex_);
  entries_[Key(std::move(service), std::move(account))] = Entry{std::move(value), binary};
}

}  // namespace vf::secrets
