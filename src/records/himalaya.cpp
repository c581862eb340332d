#include "records/himalaya.hpp"

#include <exception>
#include <sstream>

#include <toml++/toml.h>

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

Result<toml::table> backend_table(const HimalayaBackend& b) {
  VF_TRY_VOID(check_text("type", b.type));
  VF_TRY_VOID(check_text("host", b.host));
  VF_TRY_VOID(check_text("encryption.type", b.encryption.type));
  VF_TRY_VOID(check_text("login", b.login));
  VF_TRY_VOID(check_text("auth.type", b.auth.type));
  VF_TRY_VOID(check_text("auth.cmd", b.auth.cmd));
  toml::table t;
  t.insert("type", b.type);
  t.insert("host", b.host);
  t.insert("port", static_cast<std::int64_t>(b.port));
  t.insert("encryption", toml::table{{"type", b.encryption.type}});
  t.insert("login", b.login);
  t.insert("auth", toml::table{{"type", b.auth.type}, {"cmd", b.auth.cmd}});
  return t;
}

}  // namespace

Result<std::string> himalaya_settings_toml(const HimalayaAccount& account) {
  VF_TRY_VOID(check_text("email", account.email));
  toml::table acc;
  acc.insert("default", true);
  acc.insert("email", account.email);
  if (account.display_name) {
    VF_TRY_VOID(check_text("display-name", *account.display_name));
    acc.insert("display-name", *account.display_name);
  }
  if (account.backend) {
    VF_TRY(auto t, backend_table(*account.backend));
    acc.insert("backend", std::move(t));
  }
  if (account.send) {
    VF_TRY(auto t, backend_table(account.send->backend));
    toml::table send;
    send.insert("save-copy", account.send->save_copy);
    send.insert("backend", std::move(t));
    acc.insert("message", toml::table{{"send", std::move(send)}});
  }
  toml::table accounts;
  accounts.insert(std::string(kHimalayaAccountName), std::move(acc));
  toml::table root;
  root.insert("accounts", std::move(accounts));
  try {
    std::ostringstream out;
    out << root << '\n';
    return out.str();
  } catch (const std::exception& e) {
    return failf("Failed to prepare Email settings: {}", e.what());
  }
}

}  // namespace vf::records
