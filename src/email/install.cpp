#include "email/internal/install.hpp"

#include <system_error>

#include "core/archive/fetch.hpp"
#include "core/fs.hpp"
#include "core/process/process.hpp"
#include "core/text.hpp"
#include "email/service_paths.hpp"

namespace vf::email {

namespace {

namespace stdfs = std::filesystem;

std::string os_text(const std::error_code& ec) { return fs::os_error_text(ec); }

std::string download_error_text(const archive::FetchError& e) {
  using archive::FetchStep;
  switch (e.step) {
    case FetchStep::Download: {
      const auto& h = *e.http;
      switch (h.kind) {
        case http::ErrorKind::Status: return "Failed to download Email support: HTTP " + http::status_text(h.status);
        case http::ErrorKind::TooLarge: return "Email support download is unexpectedly large.";
        case http::ErrorKind::FileCreate:
        case http::ErrorKind::FileWrite: return "Failed to save Email support: " + h.text;
        default:
          return (h.response_started ? "Failed to read Email download: " : "Failed to download Email support: ") +
                 h.text;
      }
    }
    case FetchStep::Verify: return "Email support download failed verification.";
    case FetchStep::Save: return "Failed to save Email support: " + e.cause;
    case FetchStep::CleanStaging: return "Failed to clean Email setup: " + e.cause;
    case FetchStep::PrepareStaging: return "Failed to prepare Email setup: " + e.cause;
    case FetchStep::Extract: return email_unpack_error_text(*e.extract);
  }
  return e.cause;
}

}  // namespace

archive::Policy email_unpack_policy() {
  archive::Policy p;
  p.unsafe_path = archive::OnEntry::Fail;
  p.absolute_path = archive::OnEntry::Accept;  // "/tools/x" lands as tools/x
  p.links = archive::OnEntry::Fail;
  p.escaping_links = archive::OnEntry::Fail;
  p.special = archive::OnEntry::Fail;
  return p;
}

std::string email_unpack_error_text(const archive::ExtractError& e) {
  using archive::Failure;
  switch (e.failure) {
    case Failure::Open: return "Failed to open Email download: " + e.cause;
    case Failure::Decode:
    case Failure::ReadArchive: return "Failed to read Email download: " + e.cause;
    case Failure::ReadEntry: return "Failed to read Email file: " + e.cause;
    case Failure::UnsupportedType:
    case Failure::EscapingLink: return "Email support download contains an unsupported file type.";
    case Failure::UnsafePath: return "Email support download contains an unsafe file path.";
    default: return "Failed to unpack Email support: " + e.cause;
  }
}

std::optional<stdfs::path> find_email_tool_exe(const stdfs::path& folder) {
  return archive::find_file(folder, std::string(kEmailToolExe),
                            {.max_depth = kEmailToolSearchDepth, .stop_at_unreadable = false});
}

Status check_email_tool_version(const stdfs::path& exe, std::chrono::milliseconds limit) {
  process::Command cmd(exe.string());
  cmd.arg("--version");
  auto out = process::output_blocking(std::move(cmd), {.timeout = limit});
  if (!out) return failf("Failed to check Email helper: {}", out.error());
  const std::string text = text::utf8_lossy(out->stdout_text);
  const bool passes = !out->timed_out && out->status.success() && text.find(kEmailToolVersion) != std::string::npos &&
                      text.find("+imap") != std::string::npos && text.find("+smtp") != std::string::npos;
  if (!passes) return fail("Email helper failed its version check.");
  return {};
}

Status write_email_credential_script(const stdfs::path& folder) {
  auto written = fs::atomic_write(folder / std::string(kCredentialScriptName), credential_script_text(), 0700);
  if (!written) return failf("Failed to prepare secure Email access: {}", written.error());
  return {};
}

Status install_email_tool(const EmailServiceSettings& settings, const std::stop_token& stop) {
  VF_TRY(const auto dir, email_service_dir().transform_error(
                             [](const std::string& e) { return "Failed to prepare Email setup: " + e; }));
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return failf("Failed to prepare Email setup: {}", os_text(ec));

  const auto archive_path = dir / "download.tgz";
  const auto staging = dir / "staging";
  const auto current = dir / "current";
  const auto previous = dir / "previous";

  archive::FetchRequest req;
  req.request.url = settings.release_url;
  req.request.headers.push_back("User-Agent: " + std::string(kEmailInstallUserAgent));
  req.request.max_redirects = 10;  // release downloads answer with a redirect
  req.request.max_body_bytes = kEmailToolMaxDownload;
  req.request.limits.connect = std::chrono::seconds(30);
  req.request.limits.idle = std::chrono::seconds(60);
  req.request.limits.total = settings.download_timeout;
  req.archive_path = archive_path;
  req.expected_sha256 = settings.release_sha256;
  req.kind = archive::ArchiveKind::TarGz;
  req.staging = staging;
  req.policy = email_unpack_policy();
  auto fetched = archive::fetch_and_extract(req, stop);
  if (!fetched) return fail(download_error_text(fetched.error()));

  auto found = find_email_tool_exe(staging);
  if (!found) return fail("Email support download did not include its helper.");
  const auto target = staging / std::string(kEmailToolExe);
  if (*found != target) {
    stdfs::copy_file(*found, target, stdfs::copy_options::overwrite_existing, ec);
    if (ec) return failf("Failed to prepare Email helper: {}", os_text(ec));
  }
  // Our own program from here on: runnable whatever mode the archive gave it.
  stdfs::permissions(target, static_cast<stdfs::perms>(fs::kExecutableMode), ec);
  if (ec) return failf("Failed to prepare Email helper: {}", os_text(ec));

  VF_TRY_VOID(check_email_tool_version(target, settings.check_timeout));
  VF_TRY_VOID(write_email_credential_script(staging));
  if (auto v = fs::atomic_write(staging / "version", kEmailToolVersion, 0644); !v)
    return failf("Failed to save Email version: {}", v.error());

  if (stdfs::exists(stdfs::symlink_status(previous, ec))) {
    stdfs::remove_all(previous, ec);
    if (ec) return failf("Failed to clean old Email support: {}", os_text(ec));
  }
  const bool had_current = stdfs::exists(stdfs::symlink_status(current, ec));
  if (had_current) {
    stdfs::rename(current, previous, ec);
    if (ec) return failf("Failed to prepare Email update: {}", os_text(ec));
  }
  stdfs::rename(staging, current, ec);
  if (ec) {
    std::error_code ignored;
    if (had_current) stdfs::rename(previous, current, ignored);
    return failf("Failed to finish Email setup: {}", os_text(ec));
  }
  stdfs::remove_all(previous, ec);
  stdfs::remove(archive_path, ec);
  return {};
}

}  // namespace vf::email
