#include "records/himalaya.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace vf::records {

HimalayaEncryption himalaya_encryption_for(std::string_view security) {
  return HimalayaEncryption{security == "start_tls" ? "start-tls" : "tls"};
}

namespace {

// TOML text must be UTF-8; refuse rather than write a document the tool cannot read.
Status check_text(std::string_view key, const std::string& value) {
  if (!text::is_valid_utf8(value)) return failf("Failed to prepare Email settings: `{}` is not valid UTF-8", key);
  return {};
}

// A TOML basic string: quotes, backslashes and control characters escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04X}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

void key_value(std::string& out, std::string_view key, std::string_view text) {
  out += fmt::format("{} = {}\n", key, quoted(text));
}

// The backend table and its two sub-tables, each under its full dotted header.
Status write_backend(std::string& out, const std::string& path, const HimalayaBackend& b) {
  VF_TRY_VOID(check_text("type", b.type));
  VF_TRY_VOID(check_text("host", b.host));
  VF_TRY_VOID(check_text("encryption.type", b.encryption.type));
  VF_TRY_VOID(check_text("login", b.login));
  VF_TRY_VOID(check_text("auth.type", b.auth.type));
  VF_TRY_VOID(check_text("auth.cmd", b.auth.cmd));
  out += fmt::format("\n[{}]\n", path);
  key_value(out, "type", b.type);
  key_value(out, "host", b.host);
  out += fmt::format("port = {}\n", b.port);
  key_value(out, "login", b.login);
  out += fmt::format("\n[{}.encryption]\n", path);
  key_value(out, "type", b.encryption.type);
  out += fmt::format("\n[{}.auth]\n", path);
  key_value(out, "type", b.auth.type);
  key_value(out, "cmd", b.auth.cmd);
  return {};
}

}  // namespace

// Written by hand: the tool's tables and keys keep their documented order (plain values first, then
// sub-tables), which a general TOML writer that sorts keys would not keep.
Result<std::string> himalaya_settings_toml(const HimalayaAccount& account) {
  VF_TRY_VOID(check_text("email", account.email));
  const std::string base = fmt::format("accounts.{}", kHimalayaAccountName);
  std::string out = fmt::format("[{}]\n", base);
  out += "default = true\n";
  key_value(out, "email", account.email);
  if (account.display_name) {
    VF_TRY_VOID(check_text("display-name", *account.display_name));
    key_value(out, "display-name", *account.display_name);
  }
  if (account.backend) VF_TRY_VOID(write_backend(out, base + ".backend", *account.backend));
  if (account.send) {
    out += fmt::format("\n[{}.message.send]\n", base);
    out += fmt::format("save-copy = {}\n", account.send->save_copy ? "true" : "false");
    VF_TRY_VOID(write_backend(out, base + ".message.send.backend", account.send->backend));
  }
  return out;
}

}  // namespace vf::records
