#include "email/internal/helper_config.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "email/service_paths.hpp"

namespace vf::email {

TempSettingsFile::TempSettingsFile(TempSettingsFile&& o) noexcept
    : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {
  o.path_.clear();
}

TempSettingsFile& TempSettingsFile::operator=(TempSettingsFile&& o) noexcept {
  if (this != &o) {
    close_and_remove();
    path_ = std::move(o.path_);
    o.path_.clear();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

TempSettingsFile::~TempSettingsFile() { close_and_remove(); }

void TempSettingsFile::close_and_remove() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    path_.clear();
  }
}

namespace {

records::HimalayaBackend backend(std::string type, const std::string& host, std::uint16_t port, EmailSecurity sec,
                                 const std::string& login, const std::string& cmd) {
  return records::HimalayaBackend{
      std::move(type),
      host,
      port,
      records::himalaya_encryption_for(sec == EmailSecurity::start_tls ? "start_tls" : "tls"),
      login,
      records::HimalayaAuth{"password", cmd}};
}

std::string random_name() {
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  auto bytes = ids::random_bytes(6);
  std::string out = "veldra-email-";
  for (auto b : bytes) out += kChars[b % kChars.size()];
  return out + ".toml";
}

}  // namespace

records::HimalayaAccount himalaya_account_for(const RunnerEmailAccount& a, const std::string& cmd,
                                              bool include_incoming) {
  records::HimalayaAccount out;
  out.email = a.address;
  out.display_name = a.display_name;
  const auto& s = a.settings;
  const bool read = has_capability(a.capabilities, EmailCapability::read);
  if (read || include_incoming)
    out.backend = backend("imap", s.incomingHost, s.incomingPort, s.incomingSecurity, s.incomingUsername, cmd);
  if (has_capability(a.capabilities, EmailCapability::send)) {
    const bool save_copy = read && a.provider != EmailProvider::google &&
                           !text::iequals_ascii(s.outgoingHost,
                                                email_server_preset(EmailProvider::google).outgoing_host);
    out.send = records::HimalayaSend{
        save_copy, backend("smtp", s.outgoingHost, s.outgoingPort, s.outgoingSecurity, s.outgoingUsername, cmd)};
  }
  return out;
}

Result<TempSettingsFile> write_email_helper_config(const RunnerEmailAccount& account,
                                                   const std::filesystem::path& script, bool include_incoming,
                                                   const std::filesystem::path& temp_dir) {
  if (!text::is_valid_utf8(script.string())) return fail("Failed to resolve secure Email access.");
  VF_TRY(auto toml, records::himalaya_settings_toml(
                        himalaya_account_for(account, credential_command_for(script), include_incoming)));
  int fd = -1;
  std::filesystem::path path;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    path = temp_dir / random_name();
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return failf("Failed to prepare temporary Email settings: {}", std::strerror(errno));
  }
  if (fd < 0) return fail("Failed to prepare temporary Email settings: no free file name");
  TempSettingsFile file(path, fd);
  std::string_view rest = toml;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return failf("Failed to prepare temporary Email settings: {}",
                   n < 0 ? std::strerror(errno) : "write accepted no bytes");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return file;
}

}  // namespace vf::email
