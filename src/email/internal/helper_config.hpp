// The tool's settings file for one run: one account named "veldra", written to an exclusively
// created temporary file that is deleted when the run ends.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.hpp"
#include "email/account.hpp"
#include "records/himalaya.hpp"

namespace vf::email {

// An open temporary settings file; destroying it deletes the file.
class TempSettingsFile {
 public:
  TempSettingsFile() = default;
  TempSettingsFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  TempSettingsFile(TempSettingsFile&& o) noexcept;
  TempSettingsFile& operator=(TempSettingsFile&& o) noexcept;
  ~TempSettingsFile();
  const std::filesystem::path& path() const { return path_; }

 private:
  void close_and_remove();
  std::filesystem::path path_;
  int fd_ = -1;
};

// The settings records: incoming backend with `read` or include_incoming, sending backend with
// `send`; save-copy only for reading accounts whose outgoing server is not the Google preset's.
records::HimalayaAccount himalaya_account_for(const RunnerEmailAccount& account, const std::string& auth_cmd,
                                              bool include_incoming);

// Writes the settings into <temp>/veldra-email-XXXXXX.toml (created exclusively).
Result<TempSettingsFile> write_email_helper_config(
    const RunnerEmailAccount& account, const std::filesystem::path& script, bool include_incoming,
    const std::filesystem::path& temp_dir = std::filesystem::temp_directory_path());

}  // namespace vf::email
