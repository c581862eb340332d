/*
 * Manages the list of skill sources: the built-in ones plus custom GitHub repositories stored in
 * the database. Saving and refreshing obtain the skills through the listing callback in the
 * context, replace the cached skills of that source and then read the stored state back for the
 * answer. Listing a source's skills uses the cache alone and needs no network. A failed listing
 * stops a save before anything is written, whereas a refresh records it on the source and still
 * answers with the cached skills.
 */
#include "skills_catalog/internal/sources.hpp"

#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "skills_catalog/internal/provider_keys.hpp"

namespace vf::skills_catalog {
namespace {

// Answers come from the database and not from the values just written, so save, list and refresh
// return the same shape and the same sort order.
Result<CatalogSourceSkills> read_back(db::Connection& conn, std::string_view id, bool refreshed,
                                      std::optional<std::string> last_error) {
  CatalogSourceSkills out;
  VF_TRY(out.source, load_catalog_source_row(conn, id));
  VF_TRY(out.skills, load_cached_source_skills(conn, id));
  out.refreshed = refreshed;
  out.last_error = std::move(last_error);
  return out;
}

}  // namespace

// Attaches the wanted skill to the repository name after "::", taking the first usable hint of
// path, package reference and name. With no hint the source comes back unchanged.
GithubSkillSource append_skill_hint_to_repo(GithubSkillSource source, const std::optional<std::string>& skill_path,
                                            const std::optional<std::string>& package_ref,
                                            const std::optional<std::string>& skill_name) {
  std::optional<std::string> hint;
  if (skill_path && !text::blank(*skill_path)) {
    hint = std::string(text::trim(*skill_path));
  } else if (package_ref && package_ref->find('@') != std::string::npos) {
    // The text after the last "@" is used, so "acme/tools@pdf" gives "pdf" and the repository
    // "tools" becomes "tools::pdf".
    hint = package_ref->substr(package_ref->rfind('@') + 1);
  } else if (skill_name && !text::blank(*skill_name)) {
    hint = std::string(text::trim(*skill_name));
  }
  if (hint) source.repo = source.repo + "::" + *hint;
  return source;
}

// Returns the built-in sources first, in their fixed order, followed by the stored ones sorted by
// label without regard to ASCII case.
Result<std::vector<SkillCatalogSource>> load_catalog_sources(const SourceContext& ctx) {
  VF_TRY(auto conn, ensure_skills_catalog_schema());
  auto out = builtin_catalog_sources(ctx.settings);
  if (ctx.store != nullptr) {
    // Both layers must hold: the read succeeded and it found a key. A failed read leaves the
    // status at "missing" and does not fail the listing.
    if (auto key = read_skills_provider_api_key(*ctx.store, kCatalogApiProvider); key && *key) {
      for (auto& s : out) {
        if (s.id == "quillory-api") s.auth_status = "configured";
      }
    }
  }
  auto st = conn.prepare(
      "SELECT id, kind, name, label, base_url, repo_url, source_owner, source_repo, source_ref, enabled, "
      "requires_auth, auth_status, last_skill_list_sync_at, last_sync_at, last_error FROM skills_catalog_sources "
      "ORDER BY label COLLATE NOCASE ASC, source_owner ASC, source_repo ASC");
  if (!st) return fail("Failed to load skill catalog sources: " + st.error());
  for (;;) {
    auto row = st->step();
    if (!row) return fail("Failed to load skill catalog sources: " + row.error());
    // A successful step that yields false marks the end of the rows; errors were handled just
    // above.
    if (!*row) break;
    out.push_back(catalog_source_from_row(*st));
  }
  return out;
}

Result<CatalogSourceSkills> save_catalog_source(const SourceContext& ctx, const SaveCatalogSourceInput& input) {
  VF_TRY(auto source, resolve_github_skill_source(input.repo, input.source_ref, ctx.settings.github_host()));
  const std::string repo_name = source_repository_label(source);
  const std::string label = input.label && !text::blank(*input.label) ? std::string(text::trim(*input.label))
                                                                      : repo_name;
  // Passing an existing id updates that source in place, while a blank or absent id creates a new
  // one.
  const std::string id = input.id && !text::blank(*input.id) ? std::string(text::trim(*input.id)) : ids::uuid_v4();
  if (!ctx.list_skills) return fail("Repository listing is not available.");
  // The listing runs before the database is opened, so an unreachable repository leaves no
  // half-saved source and no connection is held during the download.
  VF_TRY(auto skills, ctx.list_skills(source));
  const std::string now = time::now_rfc3339_millis();
  VF_TRY(auto conn, ensure_skills_catalog_schema());
  // Parameter 9 is one timestamp shared by both sync columns and updated_at. The conflict branch
  // clears last_error, because the listing has just succeeded, and leaves the kind and auth
  // columns alone.
  auto saved = conn.execute(
      "INSERT INTO skills_catalog_sources (id, kind, name, label, repo_url, source_owner, source_repo, source_ref, "
      "enabled, requires_auth, auth_status, last_skill_list_sync_at, last_sync_at, last_error, settings_json, "
      "updated_at) VALUES (?1, 'github_custom', ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0, 'none', ?9, ?9, NULL, '{}', ?9) "
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name, label = excluded.label, repo_url = excluded.repo_url, "
      "source_owner = excluded.source_owner, source_repo = excluded.source_repo, source_ref = excluded.source_ref, "
      "enabled = excluded.enabled, last_skill_list_sync_at = excluded.last_skill_list_sync_at, "
      "last_sync_at = excluded.last_sync_at, last_error = NULL, updated_at = excluded.updated_at",
      id, source.owner + "/" + repo_name, label, ctx.settings.github_web_base + "/" + source.owner + "/" + repo_name,
      source.owner, repo_name, source.ref, static_cast<std::int64_t>(input.enabled.value_or(true) ? 1 : 0), now);
  if (!saved) return fail("Failed to save skill source: " + saved.error());
  // The source row has to exist by now, since cache rows refer to it by foreign key.
  VF_TRY_VOID(replace_source_skill_cache(conn, id, skills, now));
  return read_back(conn, id, true, std::nullopt);
}

Status remove_catalog_source(std::string_view source_id) {
  VF_TRY(auto conn, ensure_skills_catalog_schema());
  // Loading the row first gives a clear "not found" error, where a DELETE that matches nothing
  // would pass as success.
  VF_TRY(auto source, load_catalog_source_row(conn, source_id));
  if (source.kind != "github_custom") return fail("Only custom GitHub sources can be removed.");
  if (auto done = conn.execute("DELETE FROM skills_catalog_sources WHERE id = ?1", source_id); !done) {
    return fail("Failed to remove skill source: " + done.error());
  }
  return {};
}

Result<CatalogSourceSkills> list_catalog_source_skills(std::string_view source_id) {
  VF_TRY(auto conn, ensure_skills_catalog_schema());
  VF_TRY(auto source, load_catalog_source_row(conn, source_id));
  // Passes on the error stored by the last refresh, so a caller can tell that the cached list may
  // be out of date.
  return read_back(conn, source_id, false, source.last_error);
}

Result<CatalogSourceSkills> refresh_catalog_source_skills(const SourceContext& ctx, std::string_view source_id) {
  GithubSkillSource repo;
  {
    VF_TRY(auto conn, ensure_skills_catalog_schema());
    VF_TRY(auto source, load_catalog_source_row(conn, source_id));
    // Without owner or repository there is nothing to download, so these cases fail outright and
    // are not recorded in last_error.
    if (!source.source_owner) return fail("Source is missing a GitHub owner.");
    if (!source.source_repo) return fail("Source is missing a GitHub repo.");
    repo = GithubSkillSource{*source.source_owner, *source.source_repo, source.source_ref};
  }  // the connection is not held across the download
  // A missing callback is turned into a failed listing, so it is recorded like a download error;
  // saving a source rejects it directly instead.
  auto listed = ctx.list_skills ? ctx.list_skills(repo)
                                : Result<std::vector<DiscoveredSkill>>(fail("Repository listing is not available."));
  VF_TRY(auto conn, ensure_skills_catalog_schema());
  const std::string now = time::now_rfc3339_millis();
  // A failed listing still returns success to the caller, with refreshed false and the error text
  // inside. Only last_sync_at moves, so last_skill_list_sync_at keeps the time of the last listing
  // that worked, and the cached skills stay.
  if (!listed) {
    auto done = conn.execute(
        "UPDATE skills_catalog_sources SET last_sync_at = ?2, last_error = ?3, updated_at = ?2 WHERE id = ?1",
        source_id, now, listed.error());
    if (!done) return fail("Failed to record skill source refresh error: " + done.error());
    return read_back(conn, source_id, false, listed.error());
  }
  // The cache is replaced before the row is marked as synced, so a failed replacement cannot leave
  // a fresh sync time beside old skills.
  VF_TRY_VOID(replace_source_skill_cache(conn, source_id, *listed, now));
  auto done = conn.execute(
      "UPDATE skills_catalog_sources SET last_skill_list_sync_at = ?2, last_sync_at = ?2, last_error = NULL, "
      "updated_at = ?2 WHERE id = ?1",
      source_id, now);
  if (!done) return fail("Failed to update skill source refresh state: " + done.error());
  return read_back(conn, source_id, true, std::nullopt);
}

}  // namespace vf::skills_catalog
