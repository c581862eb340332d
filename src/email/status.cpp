/*
 * Reports on the e-mail service: what is installed, what the watcher is doing and which accounts
 * exist. The status call checks the files first, then reads the accounts, and adds the watcher's
 * state from the registered EmailWatcherState. The wake-up goes through the same object. Both cope
 * with no watcher being registered: the wake-up does nothing and the state reads as stopped.
 */
#include "email/status.hpp"

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "db/app_db.hpp"
#include "email/account.hpp"
#include "email/service_paths.hpp"

namespace vf::email {

void wake_email_watcher(const ipc::AppHandle& app) {
  if (auto w = app.state<EmailWatcherState>()) w->wake.notify();
}

std::string_view email_watcher_status(const ipc::AppHandle& app) {
  auto w = app.state<EmailWatcherState>();
  switch (w ? w->state.load() : 0) {
    case 1: return "starting";
    case 2: return "running";
    case 3: return "error";
    default: return "stopped";
  }
}

Result<nlohmann::ordered_json> compute_email_service_status(const ipc::AppHandle& app) {
  const bool supported = true;
  bool installed = false;
  std::optional<std::string> version;
  VF_TRY(auto exe, email_helper_exe_path());
  std::error_code ec;
  // The error_code form does not throw, so a path that cannot be examined counts as not installed.
  // Both the program and the credential script have to be regular files.
  if (std::filesystem::is_regular_file(exe, ec)) {
    VF_TRY(auto script, email_credential_script_path());
    installed = std::filesystem::is_regular_file(script, ec);
    if (installed) {
      VF_TRY(auto dir, email_service_dir());
      // A version file that cannot be read or is not UTF-8 leaves the version null while installed
      // stays true.
      if (auto text = fs::read_file(dir / "current" / "version"); text && text::is_valid_utf8(*text))
        version = std::string(text::trim(*text));
    }
  }
  VF_TRY(auto c, db::open_app_database(db::default_open_options(5, false)));
  auto st = c.prepare(fmt::format("SELECT {} FROM email_accounts ORDER BY lower(address), id", kAccountColumns));
  if (!st) return failf("Failed to read Email accounts: {}", st.error());
  nlohmann::ordered_json accounts = nlohmann::ordered_json::array();
  for (;;) {
    auto row = st->step();
    if (!row) return failf("Failed to read Email accounts: {}", row.error());
    if (!*row) break;
    // One row that cannot be decoded fails the whole status; no partial list is returned.
    VF_TRY(auto account, decode_email_account_row(*st));
    accounts.push_back(email_account_json(account));
  }
  nlohmann::ordered_json o;
  o["supported"] = supported;
  o["installed"] = installed;
  o["version"] = version ? nlohmann::ordered_json(*version) : nlohmann::ordered_json(nullptr);
  o["updateAvailable"] = false;
  o["watcher"] = email_watcher_status(app);
  o["accounts"] = std::move(accounts);
  o["statusMessage"] = !supported  ? "Email is not available on this computer yet."
                       : installed ? "Email is ready."
                                   : "Enable Email to connect an account.";
  return o;
}

}  // namespace vf::email
