#include "email/service_settings.hpp"

#include <cstdlib>

#include "core/text.hpp"

namespace vf::email {

namespace {

std::optional<long long> env_number(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  const long long n = std::strtoll(v, &end, 10);
  if (*end != '\0' || n <= 0) return std::nullopt;
  return n;
}

}  // namespace

EmailServiceSettings EmailServiceSettings::from_env() {
  EmailServiceSettings s;
  if (auto n = env_number("VF_EMAIL_RUN_TIMEOUT_MS")) s.run_timeout = std::chrono::milliseconds(*n);
  if (auto n = env_number("VF_EMAIL_CHECK_TIMEOUT_MS")) s.check_timeout = std::chrono::milliseconds(*n);
  if (const char* v = std::getenv("VF_EMAIL_RELEASE_URL"); v && *v) s.release_url = v;
  if (const char* v = std::getenv("VF_EMAIL_RELEASE_SHA256"); v && *v) s.release_sha256 = v;
  if (const char* v = std::getenv("VF_EMAIL_UNAUTHENTICATED_ROUTES"); v && *v) {
    std::string_view rest(v);
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const auto id = text::trim(rest.substr(0, comma));
      if (!id.empty()) s.unauthenticated_direct_routes.emplace_back(id);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return s;
}

secrets::SecretStore& EmailServiceSettings::secret_store() const {
  return store ? *store : secrets::default_secret_store();
}

std::shared_ptr<const EmailServiceSettings> email_settings(const ipc::AppHandle& app) {
  if (auto s = app.state<EmailServiceSettings>()) return s;
  return std::make_shared<const EmailServiceSettings>(EmailServiceSettings::from_env());
}

Result<std::optional<std::string>> read_email_account_password(const EmailServiceSettings& s, std::string_view id) {
  return s.secret_store().read_secret(secrets::SecureStorageKind::Email, text::trim(id));
}

Status save_email_account_password(const EmailServiceSettings& s, std::string_view id, std::string_view password) {
  return s.secret_store().save_secret(secrets::SecureStorageKind::Email, text::trim(id), password);
}

Status delete_email_account_password(const EmailServiceSettings& s, std::string_view id) {
  return s.secret_store().delete_value(secrets::SecureStorageKind::Email, text::trim(id));
}

Result<std::string> read_email_run_password(const EmailServiceSettings& s, std::string_view id) {
  VF_TRY(auto value, read_email_account_password(s, id));
  if (!value) return fail("This Email account needs its app password again.");
  return std::move(*value);
}

}  // namespace vf::email
