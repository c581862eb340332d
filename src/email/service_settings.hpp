// Run-time settings of the e-mail service, registered as application state (tests give their own).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "ipc/call.hpp"
#include "secrets/secure_storage.hpp"

namespace vf::email {

struct EmailServiceSettings {
  // Every run of the e-mail tool (a hung tool never holds the service lock for good).
  std::chrono::milliseconds run_timeout{std::chrono::seconds(120)};
  // The account check and the tool's --version test.
  std::chrono::milliseconds check_timeout{std::chrono::seconds(30)};
  // The release archive of the tool and its published digest.
  std::string release_url = "https://github.com/pimalaya/himalaya/releases/download/v1.2.0/himalaya.x86_64-linux.tgz";
  std::string release_sha256 = "e04e6382e3e664ef34b01afa1a2216113194a2975d2859727647b22d9b36d4e4";
  std::chrono::milliseconds download_timeout{std::chrono::minutes(10)};
  // Direct routes (by id) that admit an allowed sender's mail without a passing dkim or dmarc
  // verdict from the receiving server. Empty by default: every route requires one.
  std::vector<std::string> unauthenticated_direct_routes;
  // The credential store; null: the process's store.
  std::shared_ptr<secrets::SecretStore> store;

  // VF_EMAIL_RUN_TIMEOUT_MS, VF_EMAIL_CHECK_TIMEOUT_MS, VF_EMAIL_RELEASE_URL, VF_EMAIL_RELEASE_SHA256,
  // VF_EMAIL_UNAUTHENTICATED_ROUTES (route ids separated by commas).
  static EmailServiceSettings from_env();
  secrets::SecretStore& secret_store() const;
};

// The registered settings, or from_env() when none are registered.
std::shared_ptr<const EmailServiceSettings> email_settings(const ipc::AppHandle& app);

// The account's app password in the e-mail area, keyed by the trimmed id.
Result<std::optional<std::string>> read_email_account_password(const EmailServiceSettings& s, std::string_view id);
Status save_email_account_password(const EmailServiceSettings& s, std::string_view id, std::string_view password);
Status delete_email_account_password(const EmailServiceSettings& s, std::string_view id);
// As read, with "This Email account needs its app password again." for a missing entry.
Result<std::string> read_email_run_password(const EmailServiceSettings& s, std::string_view id);

}  // namespace vf::email
