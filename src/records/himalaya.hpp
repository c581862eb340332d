// Settings document of the outside e-mail tool: one account with its reading and sending
// connections, written as TOML for one run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vf::records {

struct HimalayaEncryption {
  std::string type;  // "tls" or "start-tls"
};

struct HimalayaAuth {
  std::string type = "password";
  std::string cmd;  // command line that prints the password; the password itself is never written
};

struct HimalayaBackend {
  std::string type;  // "imap" (reading) or "smtp" (sending)
  std::string host;
  std::uint16_t port = 0;
  HimalayaEncryption encryption;
  std::string login;
  HimalayaAuth auth;
};

struct HimalayaSend {
  bool save_copy = false;
  HimalayaBackend backend;  // type "smtp"
};

// "start-tls" for the server security setting "start_tls", "tls" for every other one.
HimalayaEncryption himalaya_encryption_for(std::string_view security);

inline constexpr std::string_view kHimalayaAccountName = "veldra";

// The outer records: the one account of the document.
struct HimalayaAccount {
  std::string email;
  std::optional<std::string> display_name;  // key left out when absent
  std::optional<HimalayaBackend> backend;   // reading connection; left out when absent
  std::optional<HimalayaSend> send;         // written as message.send; left out when absent
};

// The whole TOML document: accounts.<kHimalayaAccountName> with default = true.
// Fails with "Failed to prepare Email settings: <cause>".
Result<std::string> himalaya_settings_toml(const HimalayaAccount& account);

}  // namespace vf::records
