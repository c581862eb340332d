#include "email/service_paths.hpp"

#include <exception>

#include "paths/paths.hpp"

namespace vf::email {

Result<stdfs::path> email_service_dir() {
  try {
    return paths::app_data_dir() / "email-service";
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<stdfs::path> email_helper_exe_path() {
  VF_TRY(auto dir, email_service_dir());
  return dir / "current" / std::string(kEmailToolExe);
}

Result<stdfs::path> email_credential_script_path() {
  VF_TRY(auto dir, email_service_dir());
  return dir / "current" / std::string(kCredentialScriptName);
}

std::string credential_script_text() {
#ifdef _WIN32
  return "@echo off\r\npowershell.exe -NoLogo -NoProfile -NonInteractive -Command "
         "\"[Console]::Out.Write($env:VELDRA_EMAIL_PASSWORD)\"\r\n";
#else
  return "#!/bin/sh\nprintf '%s' \"${VELDRA_EMAIL_PASSWORD-}\"\n";
#endif
}

std::string credential_command_for(const stdfs::path& script) {
  const std::string s = script.string();
#ifdef _WIN32
  return "\"" + s + "\"";
#else
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
#endif
}

async::AsyncRwLock& email_service_lock() {
  static auto* lock = new async::AsyncRwLock();  // lives until the process ends
  return *lock;
}

}  // namespace vf::email
