/*
 * Builds the ordered list of folder and file pairs to move for a profile and keeps the on-disk
 * journal that lets an interrupted move resume. build_migration_plan collects candidate pairs,
 * sorts them, drops those already covered by another pair, and derives the journal and database
 * paths from the config pair. ensure_migration_journal then writes that plan as JSON, or compares
 * the plan with the journal it finds and refuses to go on when they differ. The journal folder is
 * looked up on disk at each call, so the new location takes over as soon as it exists. Journal and
 * step markers both go through write_file_atomically.
 */
#include "migration/internal/plan.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/json/codec.hpp"

namespace vf::migration {

namespace {

constexpr std::string_view kPrepareFailed = "Veldra Fenn could not prepare its data migration.";

std::string prepare_failed(std::string_view why) {
  return fmt::format("Veldra Fenn could not prepare its data migration: {}", why);
}

// Component-wise: `inner` equals `outer` or lies below it.
bool path_within(const stdfs::path& inner, const stdfs::path& outer) {
  // Comparing whole components keeps sibling names apart: "/h/VeldraOrlix.dev" is not within
  // "/h/VeldraOrlix", though a plain string prefix test would say so. The test is purely lexical
  // and resolves no links.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Serves as the depth by which roots are sorted, so that a parent folder comes before anything
// inside it.
std::size_t component_count(const stdfs::path& p) { return std::distance(p.begin(), p.end()); }

}  // namespace

// Gives text such as "No such file or directory (os error 2)".
std::string system_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// These strings are stored in the journal and compared again on resume, so changing one makes an
// unfinished journal count as a different migration.
std::string_view transfer_text(RootTransfer transfer) {
  switch (transfer) {
    case RootTransfer::AtomicRename: return "AtomicRename";
    case RootTransfer::FlatpakCopy: return "FlatpakCopy";
    case RootTransfer::WindowsConfigWithMcpDestination: return "WindowsConfigWithMcpDestination";
    case RootTransfer::WindowsManagedMcp: return "WindowsManagedMcp";
  }
  return "AtomicRename";
}

std::string_view legacy_folder_name(BrandProfile profile) {
  switch (profile) {
    case BrandProfile::Release: return "VeldraOrlix";
    case BrandProfile::Development: return "VeldraOrlix.dev";
    case BrandProfile::LocalUpdate: return "VeldraOrlix.localupdate";
    case BrandProfile::Enterprise: return "VeldraFennEnterpriseLegacy";
  }
  return "VeldraOrlix";
}

Result<PlatformFolders> current_platform_folders() {
  PlatformFolders f;
  const auto home = paths::user_home_dir();
  if (!home) return fail("Veldra Fenn could not find your home folder.");
  f.home = *home;
  try {
    // Config and data share one folder here, as do local data, cache and logs below. The plan
    // therefore starts with duplicate pairs, which build_migration_plan drops.
    f.config = f.data = paths::roaming_root();
  } catch (const paths::FatalPathError&) {
    return fail("Veldra Fenn could not find your app data folder.");
  }
  try {
    f.local_data = f.cache = f.logs = paths::local_root();
  } catch (const paths::FatalPathError&) {
    return fail("Veldra Fenn could not find your local app data folder.");
  }
  // An empty FLATPAK_ID counts as not set.
  if (const char* id = std::getenv("FLATPAK_ID"); id && *id) f.flatpak_app_id = id;
  f.platform = Platform::Linux;
  return f;
}

Result<MigrationPlan> build_migration_plan(BrandProfile profile, const PlatformFolders& f) {
  const std::string legacy(legacy_folder_name(profile));
  const std::string fresh(paths::product_folder_name(profile));
  const std::string app_id = paths::application_identifier(profile);
  std::vector<RootPair> roots;
  const auto add = [&](std::string name, stdfs::path o, stdfs::path n, RootTransfer t = RootTransfer::AtomicRename) {
    roots.push_back(RootPair{std::move(name), std::move(o), std::move(n), t});
  };
  const bool production = profile == BrandProfile::Release;
  // The copying transfer is chosen only when the sandbox id equals this profile's own application
  // id; under another id the roots are planned as plain renames.
  if (production && f.platform == Platform::Linux && f.flatpak_app_id && *f.flatpak_app_id == app_id) {
    const auto old_app = f.home / ".var" / "app" / (std::string(paths::kMakerPrefix) + ".orlix");
    const auto new_app = f.home / ".var" / "app" / app_id;
    for (const char* name : {"config", "data", "cache"})
      add(name, old_app / name / legacy, new_app / name / fresh, RootTransfer::FlatpakCopy);
  } else {
    add("config", f.config / legacy, f.config / fresh);
    add("data", f.data / legacy, f.data / fresh);
    add("local-data", f.local_data / legacy, f.local_data / fresh);
    add("cache", f.cache / legacy, f.cache / fresh);
    if (production && f.platform == Platform::Windows) {
      // Relies on "config" having been added first, so front() must be changed before anything is
      // placed ahead of it.
      roots.front().transfer = RootTransfer::WindowsConfigWithMcpDestination;
      add("windows-managed-mcp", f.home / ".veldraorlix" / "mcp_servers", f.config / fresh / "mcp_servers",
          RootTransfer::WindowsManagedMcp);
    }
    // On Linux this pair lies below the local-data pair on both sides, so the coverage test
    // further down removes it.
    if (f.platform != Platform::MacOS) {
      add("logs", f.logs / legacy / "logs", f.logs / fresh / "logs");
    } else {
      add("logs", f.logs / legacy, f.logs / fresh);
      if (f.webkit) add("webkit", *f.webkit / legacy, *f.webkit / app_id);
      if (f.preferences) add("preferences", *f.preferences / (legacy + ".plist"), *f.preferences / (app_id + ".plist"));
      if (f.saved_application_state)
        add("saved-application-state", *f.saved_application_state / (legacy + ".savedState"),
            *f.saved_application_state / (app_id + ".savedState"));
      if (f.http_storage) {
        add("http-storage", *f.http_storage / legacy, *f.http_storage / app_id);
        add("http-cookie-storage", *f.http_storage / (legacy + ".binarycookies"),
            *f.http_storage / (app_id + ".binarycookies"));
      }
      if (f.cookies) add("cookies", *f.cookies / (legacy + ".binarycookies"), *f.cookies / (app_id + ".binarycookies"));
      if (f.computer_use_private_cache)
        add("computer-use-private-cache", *f.computer_use_private_cache / legacy,
            *f.computer_use_private_cache / fresh);
    }
  }
  if (production && f.platform != Platform::Windows) add("app-state", f.home / ".veldraorlix", f.home / ".veldrafenn");

  // Managed MCP goes last because its destination lies inside the new config root. The others go
  // shallowest first, since the coverage test looks only at roots already kept. Stability matters
  // too: with equal paths the pair added first survives, which keeps "config" when "data" has the
  // same folders.
  std::stable_sort(roots.begin(), roots.end(), [](const RootPair& a, const RootPair& b) {
    const bool am = a.transfer == RootTransfer::WindowsManagedMcp, bm = b.transfer == RootTransfer::WindowsManagedMcp;
    if (am != bm) return bm;
    return component_count(a.old_path) < component_count(b.old_path);
  });
  MigrationPlan plan;
  plan.profile = profile;
  for (auto& root : roots) {
    if (root.old_path.lexically_normal() == root.new_path.lexically_normal())
      return fail("Veldra Fenn found an unsafe data migration path.");
    // A pair is redundant only if one kept root contains both its old and its new path, because
    // moving that root then carries it along. A pair whose old path is covered but whose new path
    // lies elsewhere still needs its own move.
    const bool covered = std::any_of(plan.roots.begin(), plan.roots.end(), [&](const RootPair& a) {
      return path_within(root.old_path, a.old_path) && path_within(root.new_path, a.new_path);
    });
    if (!covered) plan.roots.push_back(std::move(root));
  }
  // The journal lives inside the config root and the database path is taken from its new side, so
  // no plan can exist without a root of that name.
  const auto config = std::find_if(plan.roots.begin(), plan.roots.end(),
                                   [](const RootPair& r) { return r.name == "config"; });
  if (config == plan.roots.end()) return fail(std::string(kPrepareFailed));
  // Since the journal sits inside the config folder, renaming that folder carries the journal and
  // its step markers to the new path.
  plan.old_journal_dir = config->old_path / kJournalDirName;
  plan.new_journal_dir = config->new_path / kJournalDirName;
  plan.database_path = config->new_path / "veldra-fenn.db";
  return plan;
}

stdfs::path journal_dir_in_use(const MigrationPlan& plan) {
  std::error_code ec;
  // A lookup error counts as "not there" and selects the old folder. The answer can change once
  // the config root has moved, so a path built from it must not be kept across that step.
  return stdfs::exists(plan.new_journal_dir, ec) ? plan.new_journal_dir : plan.old_journal_dir;
}

stdfs::path migration_steps_dir(const MigrationPlan& plan) { return journal_dir_in_use(plan) / kStepsDirName; }

stdfs::path copy_verified_marker_path(const stdfs::path& new_journal_dir, const RootPair& root) {
  // The root name keeps the markers of different roots apart, for example "data-copy-verified-v1".
  return new_journal_dir / kStepsDirName / (root.name + "-copy-verified-v1");
}

stdfs::path delete_intents_path(const stdfs::path& new_journal_dir, const RootPair& root) {
  return new_journal_dir / kStepsDirName / (root.name + "-delete-intents-v1.jsonl");
}

Result<std::string> journal_text(const MigrationPlan& plan) {
  json::OrderedJson doc;
  doc["schema_version"] = 1;
  doc["profile"] = std::string(paths::profile_name(plan.profile));
  auto roots = json::OrderedJson::array();
  for (const auto& r : plan.roots) {
    json::OrderedJson root;
    root["name"] = r.name;
    root["old"] = r.old_path.string();
    root["new"] = r.new_path.string();
    root["transfer"] = std::string(transfer_text(r.transfer));
    roots.push_back(std::move(root));
  }
  doc["roots"] = std::move(roots);
  try {
    // dump throws on text it cannot encode; the catch turns that into an ordinary failure before
    // anything is written.
    return doc.dump(2);
  } catch (const json::OrderedJson::exception& e) {
    return fail(prepare_failed(e.what()));
  }
}

namespace {

// The journal as found, checked field by field against the plan.
Result<bool> journal_matches(const std::string& text, const MigrationPlan& plan) {
  // Two outcomes are kept apart: a malformed journal is an error that says why, while a
  // well-formed one describing another plan returns false. Keys beyond those checked are ignored.
  const auto resume_failed = [](std::string_view why) {
    return fail(fmt::format("Veldra Fenn could not resume its data migration: {}", why));
  };
  json::Json doc;
  try {
    doc = json::Json::parse(text);
  } catch (const json::Json::exception& e) {
    return resume_failed(e.what());
  }
  if (!doc.is_object()) return resume_failed("invalid type, expected struct JournalManifest");
  for (const char* key : {"schema_version", "profile", "roots"})
    if (!doc.contains(key)) return resume_failed(fmt::format("missing field `{}`", key));
  const auto& version = doc["schema_version"];
  const auto& profile = doc["profile"];
  const auto& roots = doc["roots"];
  // The type is tested before the value is read. 300 or -1 is malformed here, whereas 2 passes and
  // is then reported as a mismatch below.
  if (!version.is_number_unsigned() || version.get<std::uint64_t>() > 255)
    return resume_failed("invalid value for `schema_version`, expected u8");
  if (!profile.is_string()) return resume_failed("invalid type for `profile`, expected a string");
  if (!roots.is_array()) return resume_failed("invalid type for `roots`, expected a sequence");
  for (const auto& r : roots) {
    if (!r.is_object()) return resume_failed("invalid type, expected struct RootPair");
    for (const char* key : {"name", "old", "new", "transfer"})
      if (!r.contains(key) || !r[key].is_string())
        return resume_failed(fmt::format("missing or invalid field `{}`", key));
  }
  // The size comparison must come before the loop, which uses the same index for both lists.
  if (version.get<std::uint64_t>() != 1 || profile.get<std::string>() != paths::profile_name(plan.profile) ||
      roots.size() != plan.roots.size())
    return false;
  // Order counts: the same roots in another sequence do not match. Paths are normalised first, so
  // "/a/./b" equals "/a/b".
  for (std::size_t i = 0; i < roots.size(); ++i) {
    const auto& r = roots[i];
    const auto& p = plan.roots[i];
    if (r["name"].get<std::string>() != p.name ||
        stdfs::path(r["old"].get<std::string>()).lexically_normal() != p.old_path.lexically_normal() ||
        stdfs::path(r["new"].get<std::string>()).lexically_normal() != p.new_path.lexically_normal() ||
        r["transfer"].get<std::string>() != transfer_text(p.transfer))
      return false;
  }
  return true;
}

}  // namespace

Status ensure_migration_journal(const MigrationPlan& plan) {
  std::error_code ec;
  // Until the new journal folder exists, this creates the old one, including missing parents.
  stdfs::create_directories(journal_dir_in_use(plan) / kStepsDirName, ec);
  if (ec) return fail(prepare_failed(system_error_text(ec)));
  const auto file = journal_dir_in_use(plan) / kJournalFileName;
  // symlink_status does not follow links, so even a dangling link counts as an existing journal
  // and is never replaced by a new one. A journal that exists is only read, not rewritten.
  if (!stdfs::exists(stdfs::symlink_status(file, ec))) {
    VF_TRY(auto text, journal_text(plan));
    return write_file_atomically(file, text);
  }
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return fail(fmt::format("Veldra Fenn could not resume its data migration: {}",
                            system_error_text(std::error_code(errno, std::generic_category()))));
  std::stringstream buffer;
  buffer << in.rdbuf();
  VF_TRY(const bool matches, journal_matches(buffer.str(), plan));
  if (!matches) return fail("Veldra Fenn found a different unfinished data migration.");
  return {};
}

Status mark_step_done(const stdfs::path& marker) {
  std::error_code ec;
  // Presence alone is the signal, so repeating a step leaves the marker untouched.
  if (stdfs::exists(stdfs::symlink_status(marker, ec))) return {};
  return write_file_atomically(marker, "done\n");
}

Status write_file_atomically(const stdfs::path& path, std::string_view bytes) {
  // The temporary file goes into the parent folder, so a bare file name without one is refused.
  if (!path.has_parent_path() || !path.has_filename()) return fail(std::string(kPrepareFailed));
  std::error_code ec;
  stdfs::create_directories(path.parent_path(), ec);
  if (ec) return fail(prepare_failed(system_error_text(ec)));
  // Being in the target's folder keeps the later rename on one file system, and the random id
  // keeps concurrent or leftover temporary files from colliding.
  const auto temp = path.parent_path() / ("." + path.filename().string() + "." + ids::uuid_v4() + ".tmp");
  // O_EXCL refuses a name that already exists, link or not, and mode 0600 limits the file to its
  // owner.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(prepare_failed(system_error_text(std::error_code(errno, std::generic_category()))));
  // Callers build the error text as the argument, so errno is read before close can change it.
  const auto save_failed = [&](std::string why) {
    ::close(fd);
    return fail(fmt::format("Veldra Fenn could not save its data migration: {}", why));
  };
  std::size_t done = 0;
  // write may accept only part of the data, so the loop continues from what was taken. Empty input
  // skips it and produces an empty file.
  while (done < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return save_failed(system_error_text(std::error_code(errno, std::generic_category())));
    if (n == 0) return save_failed("failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  // The data must be flushed before the rename; otherwise a crash could leave the final name
  // pointing at incomplete content.
  if (::fsync(fd) != 0) return save_failed(system_error_text(std::error_code(errno, std::generic_category())));
  ::close(fd);
  // rename replaces an existing target in one step, so a reader sees either the old content or the
  // whole new one.
  if (::rename(temp.c_str(), path.c_str()) != 0)
    return fail(fmt::format("Veldra Fenn could not save its data migration: {}",
                            system_error_text(std::error_code(errno, std::generic_category()))));
  return {};
}

}  // namespace vf::migration
