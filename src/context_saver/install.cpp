/*
 * Installs or updates the context saver tool and reports its state. An install looks up the latest
 * release, finds the asset's digest in the published checksum list, fetches and unpacks the
 * archive against it, puts the executable in place and finally records the version. File work and
 * downloads run as blocking jobs away from the coroutine, while progress events tell the front end
 * how far it is. `install_lock` covers a whole install, whereas `storage_lock` is taken only while
 * the saved totals are read or rebuilt, so a status query need not wait for a download.
 */
#include "context_saver/internal/install.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <system_error>

#include "core/archive/fetch.hpp"
#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "records/progress.hpp"

namespace vf::context_saver {

namespace {

void emit_progress(const ipc::AppHandle& app, std::string_view stage, double progress, std::string message) {
  app.emit(kProgressEvent,
           json::to_ordered(records::ContextSaverProgress{std::string(stage), progress, std::move(message)}));
}

// One event for a piece of a download: progress within [start, end], the percentage uncapped.
void emit_download_piece(const ipc::AppHandle& app, std::string_view label, double start, double end,
                         std::uint64_t received, std::uint64_t total) {
  // An unknown total leaves the bar at `start`. With a range of 0.25 to 0.72, half of the bytes
  // gives 0.485 and "50%"; 150 bytes of an expected 100 hold the bar at 0.72 while the label says
  // "150%".
  const double f = total == 0 ? 0.0 : static_cast<double>(received) / static_cast<double>(total);
  const auto percent = static_cast<std::uint64_t>(std::floor(f * 100.0));
  emit_progress(app, "download", start + (end - start) * std::min(f, 1.0), fmt::format("{} {}%", label, percent));
}

archive::ArchiveKind archive_kind_of(ContextSaverArchiveKind kind) {
  return kind == ContextSaverArchiveKind::Zip ? archive::ArchiveKind::Zip : archive::ArchiveKind::TarGz;
}

std::string extract_error_text(const archive::ExtractError& e, ContextSaverArchiveKind kind) {
  using archive::Failure;
  // A tar.gz failure is either an opening or an extraction error; the finer steps below are told
  // apart for zip only.
  if (kind == ContextSaverArchiveKind::TarGz) {
    if (e.failure == Failure::Open) return "Failed to open tar.gz archive: " + e.cause;
    return "Failed to extract tar.gz archive: " + e.cause;
  }
  switch (e.failure) {
    case Failure::Open: return "Failed to open zip archive: " + e.cause;
    case Failure::ReadArchive:
    case Failure::Decode: return "Failed to read zip archive: " + e.cause;
    case Failure::CreateDir: return "Failed to create extracted directory: " + e.cause;
    case Failure::CreateParent: return "Failed to create extracted parent directory: " + e.cause;
    case Failure::CreateFile: return "Failed to extract zip entry: " + e.cause;
    case Failure::Write: return "Failed to write extracted zip entry: " + e.cause;
    default: return "Failed to read zip entry: " + e.cause;
  }
}

std::string fetch_error_text(const archive::FetchError& e, ContextSaverArchiveKind kind) {
  using archive::FetchStep;
  switch (e.step) {
    case FetchStep::Download: {
      // Relies on a download failure carrying its HTTP error; the extract case below relies on
      // `e.extract` in the same way.
      const auto& h = *e.http;
      switch (h.kind) {
        case http::ErrorKind::FileCreate:
        case http::ErrorKind::FileWrite: return "Failed to write Context Saver download: " + h.text;
        case http::ErrorKind::Status:
          return "Failed to download Context Saver: HTTP status " + http::status_text(h.status);
        default:
          return (h.response_started ? "Context Saver download failed: " : "Failed to download Context Saver: ") +
                 h.text;
      }
    }
    case FetchStep::Verify: return "Context Saver download failed checksum verification.";
    case FetchStep::Save: return "Failed to finalize Context Saver download: " + e.cause;
    case FetchStep::CleanStaging:
    case FetchStep::PrepareStaging: return "Failed to prepare extraction directory: " + e.cause;
    case FetchStep::Extract: return extract_error_text(*e.extract, kind);
  }
  return e.cause;
}

// The checksum list, read whole with one progress event per piece.
Result<std::string> download_checksums(const ipc::AppHandle& app, const std::string& url) {
  auto request = context_saver_request(url);
  // The list is collected in memory, hence a 4 MiB limit, far below the one for the archive.
  request.max_body_bytes = 4u << 20;
  std::string body;
  std::uint64_t total = 0;
  http::Sink sink;
  long status = 0;
  sink.on_head = [&](const http::Head& head) {
    status = head.status;
    // Turns down an error page before its body is collected as if it were checksums.
    if (head.status < 200 || head.status > 299) return false;
    total = head.content_length.value_or(0);
    return true;
  };
  sink.on_data = [&](std::string_view piece) {
    body.append(piece);
    emit_download_piece(app, "Checking everything…", 0.12, 0.25, body.size(), total);
    return true;
  };
  auto got = http::stream(request, std::move(sink));
  // Tested before `got`, so that a response turned down above is reported by its HTTP status.
  // `status` is still 0 when no response head arrived, and that case goes on to the transport
  // errors.
  if (status != 0 && (status < 200 || status > 299))
    return failf("Failed to download Context Saver metadata: HTTP status {}", http::status_text(status));
  if (!got) {
    if (got.error().response_started) return failf("Context Saver download failed: {}", got.error().text);
    return failf("Failed to download Context Saver metadata: {}", got.error().text);
  }
  if (!text::is_valid_utf8(body))
    return fail("Failed to read Context Saver metadata: stream did not contain valid UTF-8");
  return body;
}

}  // namespace

// For `abc123  *tool.zip` and the asset `tool.zip` the result is `abc123`. The first matching line
// wins, and the digest is returned as written, without a check of its form.
Result<std::string> find_expected_checksum(std::string_view checksums, std::string_view asset_name) {
  std::size_t pos = 0;
  while (pos < checksums.size()) {
    std::size_t end = checksums.find('\n', pos);
    // The last line may lack a newline; `pos` then ends up past the text and the loop stops.
    if (end == std::string_view::npos) end = checksums.size();
    const std::string_view line = text::trim(checksums.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty()) continue;
    // Pieces separated by runs of white space (ASCII is all a checksum line uses).
    std::vector<std::string_view> pieces;
    std::size_t i = 0;
    // Two pieces are enough, digest and name; later text is ignored, so a listed name containing a
    // space would be cut there.
    while (i < line.size() && pieces.size() < 2) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      std::size_t j = i;
      while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
      if (j > i) pieces.push_back(line.substr(i, j - i));
      i = j;
    }
    // A line with a single piece gets an empty name. The loop below drops the `*` with which
    // checksum tools mark binary mode.
    std::string_view name = pieces.size() > 1 ? pieces[1] : std::string_view{};
    while (!name.empty() && name.front() == '*') name.remove_prefix(1);
    if (name == asset_name) return std::string(pieces[0]);
  }
  return failf("No checksum entry found for {}.", asset_name);
}

// Picks skipping for each of these entry kinds and a 1 GiB limit on the total. If the executable
// itself was among the skipped entries, the install stops later, when the search finds no file.
archive::Policy context_saver_extract_policy() {
  archive::Policy p;
  p.unsafe_path = archive::OnEntry::Skip;
  p.absolute_path = archive::OnEntry::Skip;
  p.links = archive::OnEntry::Skip;
  p.escaping_links = archive::OnEntry::Skip;
  p.special = archive::OnEntry::Skip;
  p.max_total_bytes = 1ULL << 30;
  return p;
}

Result<stdfs::path> find_context_saver_executable(const stdfs::path& folder) {
  // Searches below the folder because the package may hold the executable in a subfolder.
  auto found = archive::find_file(folder, kExecutableName, {.max_depth = 6, .stop_at_unreadable = false});
  if (!found) return failf("Could not find {} in the downloaded Context Saver package.", kExecutableName);
  return *found;
}

// Copies under a temporary name beside the destination and renames at the end, so an existing
// executable stays in place until the new one is complete. Both names share a folder, which keeps
// the rename within one file system.
Status install_context_saver_executable(const stdfs::path& found, const stdfs::path& destination) {
  std::error_code ec;
  if (destination.has_parent_path()) {
    if (auto made = fs::create_dirs(destination.parent_path()); !made)
      return failf("Failed to prepare Context Saver destination: {}", made.error());
  }
  auto temp = destination;
  // The random part keeps leftovers or a parallel copy from colliding with this one.
  temp += ".tmp-" + ids::uuid_v4_simple();
  stdfs::copy_file(found, temp, stdfs::copy_options::overwrite_existing, ec);
  // Set before the rename, so the file is already executable when it appears under its final name.
  // Each step runs only if `ec` is still clear.
  if (!ec) stdfs::permissions(temp, static_cast<stdfs::perms>(0755), ec);
  if (!ec) stdfs::rename(temp, destination, ec);
  if (ec) {
    // A separate code, so that the removal cannot overwrite the error about to be reported.
    std::error_code ignored;
    stdfs::remove(temp, ignored);
    return failf("Failed to install Context Saver: {}", fs::os_error_text(ec));
  }
  return {};
}

// Problems end up in the status, not in an error result: an unavailable platform or a failed
// release lookup fills `error`, and the rest stays usable.
async::Task<ContextSaverStatus> get_context_saver_status(ContextSaverState& state, bool refresh_latest,
                                                         std::optional<ContextSaverPlatformAsset> platform) {
  const auto info = co_await installed_context_saver_binary();
  ContextSaverStatus status;
  if (info.metadata) status.installed_version = info.metadata->version;
  if (!platform) {
    status.error = "Context Saver isn't available on this device yet.";
    co_return status;
  }
  std::optional<ContextSaverAggregateStats> totals;
  {
    // The inner block releases the lock before the release lookup, so a slow network does not hold
    // up commands that add their savings.
    auto guard = co_await state.storage_lock.lock();
    auto read = co_await read_context_saver_totals();
    if (read) {
      totals = *read;
    } else if (auto rebuilt = co_await rebuild_context_saver_totals(state.tool_time_limit)) {
      totals = *rebuilt;
    }
  }
  // Totals of all zeros are left out, just like totals that could be neither read nor rebuilt.
  if (totals && (totals->total_commands || totals->total_input_tokens || totals->total_output_tokens ||
                 totals->total_saved_tokens))
    status.stats = totals;
  status.supported = true;
  status.installed = info.executable_present;
  if (!refresh_latest) co_return status;
  auto latest = co_await check_latest_context_saver_release(state.api_base, platform);
  if (latest) {
    status.latest_version = latest->version;
    // Versions are compared for equality, not order: any difference counts as an update, and so
    // does an unknown installed version.
    status.update_available = !status.installed_version || *status.installed_version != latest->version;
  } else {
    status.error = latest.error();
  }
  co_return status;
}

async::Task<Result<ContextSaverStatus>> install_or_update_context_saver(
    ipc::AppHandle app, ContextSaverState& state, std::optional<ContextSaverPlatformAsset> platform) {
  // Held to the end, because runs share the download file and the `extract` folder. A second
  // caller waits, then usually finds the version in place and returns early.
  auto run_guard = co_await state.install_lock.lock();
  emit_progress(app, "checking", 0.05, "Getting things ready…");
  const auto info = co_await installed_context_saver_binary();
  auto latest = co_await check_latest_context_saver_release(state.api_base, platform);
  if (!latest) {
    // A failed lookup is an error only when there is nothing to fall back on; with an executable
    // present the caller gets a normal status with a note.
    if (!info.executable_present) co_return fail(std::move(latest.error()));
    auto status = co_await get_context_saver_status(state, false, platform);
    status.error = "Couldn't reach the latest version right now. What's already set up will keep working. " +
                   latest.error();
    co_return status;
  }
  // All three must hold: a version record without the executable, or an executable without a
  // record, leads to a fresh install.
  if (info.executable_present && info.metadata && info.metadata->version == latest->version) {
    emit_progress(app, "ready", 1, "Ready.");
    auto status = co_await get_context_saver_status(state, false, platform);
    status.latest_version = latest->version;
    status.update_available = false;
    co_return status;
  }

  const auto dir = context_saver_dir();
  auto job1 = [dir]() -> Status {
    if (auto made = fs::create_dirs(dir); !made)
      return failf("Failed to prepare Context Saver directory: {}", made.error());
    return {};
  };
  VF_CO_TRY_VOID(co_await async::run_blocking(std::move(job1)));
  emit_progress(app, "download", 0.12, "Setting this up…");
  const auto release = *latest;
  // Captures copies, since the job runs apart from the coroutine. The checksums fill the bar from
  // 0.12 to 0.25 and the archive goes on from there to 0.72, so it does not jump back.
  auto job2 = [app, url = release.checksums_url] { return download_checksums(app, url); };
  VF_CO_TRY(auto checksums, co_await async::run_blocking(std::move(job2)));
  VF_CO_TRY(auto expected, find_expected_checksum(checksums, release.asset_name));

  archive::FetchRequest fetch;
  fetch.request = context_saver_request(release.download_url);
  fetch.request.max_body_bytes = 512u << 20;
  fetch.archive_path = dir / ("download-" + release.asset_name);
  fetch.expected_sha256 = expected;
  fetch.kind = archive_kind_of(release.archive_kind);
  fetch.staging = dir / "extract";
  fetch.policy = context_saver_extract_policy();
  const std::uint64_t fallback_total = release.size;
  fetch.progress = [app, fallback_total](std::uint64_t done, std::uint64_t total) {
    // Without a length from the server, the size given in the release serves as the total.
    emit_download_piece(app, "Setting this up…", 0.25, 0.72, done, total ? total : fallback_total);
  };
  // A listed digest of the wrong length can never match; say so as a failed check, not a download error.
  if (expected.size() != 64) co_return fail("Context Saver download failed checksum verification.");
  auto job3 = [fetch] { return archive::fetch_and_extract(fetch); };
  auto fetched = co_await async::run_blocking(std::move(job3));
  if (!fetched) co_return fail(fetch_error_text(fetched.error(), release.archive_kind));
  emit_progress(app, "extract", 0.78, "Almost there…");

  // The version is recorded only after the executable is in place. If the step in between fails,
  // the old or absent record does not match the release, and the next run installs again.
  auto job4 = [dir, release]() -> Status {
    VF_TRY(auto found, find_context_saver_executable(dir / "extract"));
    VF_TRY_VOID(install_context_saver_executable(found, context_saver_binary_path()));
    InstalledContextSaverMetadata meta{release.version, release.asset_name, time::now_rfc3339_auto_offset()};
    if (auto written = fs::atomic_write(context_saver_metadata_path(), installed_metadata_text(meta), 0644); !written)
      return failf("Failed to write Context Saver metadata: {}", written.error());
    // Clean-up errors are dropped, because the install is already complete here.
    std::error_code ec;
    stdfs::remove(dir / ("download-" + release.asset_name), ec);
    stdfs::remove_all(dir / "extract", ec);
    return {};
  };
  VF_CO_TRY_VOID(co_await async::run_blocking(std::move(job4)));
  emit_progress(app, "ready", 1, "Ready.");
  // Read without a release lookup; the two fields below come from the release just installed.
  auto status = co_await get_context_saver_status(state, false, platform);
  status.latest_version = release.version;
  status.update_available = false;
  co_return status;
}

}  // namespace vf::context_saver
