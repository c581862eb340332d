// Taking a command's parameters from its call, with the dispatcher's error texts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/core.h>

#include "core/json/codec.hpp"
#include "core/result.hpp"
#include "ipc/call.hpp"

namespace vf::ipc {

// Error texts of argument and state decoding.
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view error);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string bytes_payload_text(std::string_view command, std::string_view key);
std::string unnamed_key_text(std::string_view command);
std::string state_not_registered_text(std::string_view command, std::string_view key);

// Arguments may nest at most this many arrays and objects deep. Decoding copies values, and a copy
// recurses once per level, so deeper payloads are refused before any handler sees them.
inline constexpr std::size_t kMaxArgsDepth = 512;
// Nothing, or "command <name> has arguments nested deeper than 512 levels".
Status check_args_depth(std::string_view command, const Payload& payload);
// The same for arguments held as JSON (a plugin call's): without this overload a Json argument
// would be copied into a Payload first, and that copy recurses once per level.
Status check_args_depth(std::string_view command, const Json& args);

// Read-only view of one call for its handler. Parameters are taken in the order the handler asks for
// them; the handler stops at the first error (VF_CO_TRY / VF_TRY), so later ones are not examined.
class Args {
 public:
  explicit Args(const CommandCall& call) : call_(call) {}

  std::string_view command() const { return call_.command; }
  const Payload& payload() const { return call_.payload; }
  const AppHandle& app() const { return call_.app; }

  // Required JSON argument `key`, decoded into T.
  template <class T>
  Result<T> arg(std::string_view key) const {
    auto member = find_required(key);
    if (!member) return std::unexpected(std::move(member.error()));
    return decode<T>(key, **member);
  }

  // Optional JSON argument `key`: a missing member or null is absent; any other value decodes as T.
  template <class T>
  Result<std::optional<T>> opt(std::string_view key) const {
    auto member = find_optional(key);
    if (!member) return std::unexpected(std::move(member.error()));
    if (*member == nullptr) return std::optional<T>();
    auto value = decode<T>(key, **member);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<T>(std::move(*value));
  }

  // Registered state object of type T; `key` names the parameter in the error text only.
  template <class T>
  Result<std::shared_ptr<T>> state(std::string_view key) const {
    auto object = call_.app.state<T>();
    if (!object) return fail(state_not_registered_text(call_.command, key));
    return object;
  }

 private:
  // The member named `key`, or the wrapped error text.
  Result<const Json*> find_required(std::string_view key) const;
  // The member named `key`, null when missing or JSON null, or the wrapped error text.
  Result<const Json*> find_optional(std::string_view key) const;

  template <class T>
  Result<T> decode(std::string_view key, const Json& member) const {
    if constexpr (std::is_same_v<T, Json>) {
      return member;
    } else {
      auto value = vf::json::from_value<T>(member);
      if (!value) return fail(invalid_args_text(call_.command, key, value.error()));
      return value;
    }
  }

  const CommandCall& call_;
};

}  // namespace vf::ipc
