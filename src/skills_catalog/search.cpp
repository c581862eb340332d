/*
 * Searches the skills catalog over HTTP and turns loosely shaped JSON answers into uniform
 * entries. A search trims the query, clamps the limit, tries the keyed API if a key is stored,
 * falls back to the public endpoint, then writes the entries to the local cache before returning
 * them. The request builder, hit normalizer and archive URL builder are also open to other code,
 * and the repository download relies on the first and last of these. Nothing is kept in memory
 * between calls.
 */
#include "skills_catalog/internal/search.hpp"

#include <chrono>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/url/url.hpp"
#include "skills_catalog/internal/provider_keys.hpp"
#include "skills_catalog/internal/storage.hpp"

#ifndef VF_APP_VERSION
#define VF_APP_VERSION "0.14.1"
#endif

namespace vf::skills_catalog {
namespace {

constexpr std::string_view kTarget = "rovodo_zozuv_oro::commands::skills_catalog";

// The first of `keys` present in the object, or null.
const json::Json* first_present(const json::Json& obj, std::initializer_list<const char*> keys) {
  // Non-objects are answered with null, so callers may pass any JSON value without checking it
  // first.
  if (!obj.is_object()) return nullptr;
  for (const char* k : keys) {
    // Presence alone decides: a key holding null or a wrong type is still returned and hides the
    // later names, so callers check the type themselves.
    if (auto it = obj.find(k); it != obj.end()) return &*it;
  }
  return nullptr;
}

}  // namespace

// Percent-encodes one path segment byte by byte. A slash is encoded too, so a segment cannot add a
// path level, and so is the percent sign, which means text that is already encoded is encoded
// again: "a b" becomes "a%20b", but "a%20b" becomes "a%2520b". Bytes from 0x7F up are encoded
// singly, so a two-byte UTF-8 character gives two escapes.
std::string encode_path_segment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : s) {
    const bool enc = c <= 0x20 || c >= 0x7F || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
                     c == '{' || c == '}' || c == '/' || c == '%';
    if (enc) {
      out += '%';
      // The high four bits pick the first digit and the low four the second: 0x2F gives 2 and F,
      // hence "%2F".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

namespace {

// Only std::bad_alloc can escape its implicit members (a JSON value's destructor flattens nested values into a
// vector), which ends the process anyway.
// NOLINTNEXTLINE(bugprone-exception-escape): only std::bad_alloc can escape
struct SearchAnswer {
  std::string provider;
  std::vector<CatalogSkillEntry> entries;
  json::Json body;
};

// Runs one search request and reports failures as text. The presence of a key decides three things
// together: the authorization header, the wording of the errors and the provider name stamped on
// the entries. The path is chosen separately by the caller, so path and key must be passed as a
// matching pair.
Result<SearchAnswer> run_search(const SkillsCatalogSettings& settings, std::string_view path, const std::string& query,
                                std::uint32_t limit, const std::optional<std::string>& key) {
  const bool api = key.has_value();
  const std::string& name = settings.catalog_display_name;
  const std::string send_err = api ? "Failed to search " + name + " API: " : "Failed to search " + name + ": ";
  const std::string read_err = api ? "Failed to read " + name + " API response: "
                                   : "Failed to read " + name + " response: ";
  auto request = skills_hub_request(settings.catalog_site_base + std::string(path) +
                                    "?q=" + url::form_urlencode(query) + "&limit=" + std::to_string(limit));
  // The key goes to the catalog's own origin only, never along a redirect to another host.
  if (api) request.secret_headers.push_back("Authorization: Bearer " + *key);
  auto answer = http::perform(request);
  if (!answer) return fail(send_err + answer.error().text);
  // A completed request can still carry an error status, so 4xx and 5xx are turned into failures
  // here; for a keyed search this is what triggers the public fallback.
  if (answer->status >= 400 && answer->status <= 599) return fail(send_err + http::status_text(answer->status));
  // With exceptions switched off, a parse error comes back as a discarded value, which the next
  // check turns into an ordinary failure.
  auto body = json::Json::parse(answer->body, nullptr, false);
  if (body.is_discarded()) return fail(read_err + "the answer is not JSON");
  SearchAnswer out;
  out.provider = std::string(api ? kCatalogApiProvider : kCatalogPublicProvider);
  // The entries have to be collected before the body is moved from. They hold their own copies of
  // the hits, so the move does not affect them.
  out.entries = collect_search_entries(extract_search_hits(body), out.provider, settings);
  out.body = std::move(body);
  return out;
}

// Upserts each hit by id. On a repeat hit the conflict clause leaves first_seen_at, provider and
// catalog_skill_id as first stored and overwrites the descriptive fields. Parameter 14 fills all
// three timestamps on insert, so a new row starts with equal first-seen, last-seen and refreshed
// times.
Status cache_catalog_search_hits(const std::vector<CatalogSkillEntry>& entries) {
  VF_TRY(auto conn, ensure_skills_catalog_schema());
  const std::string now = time::now_rfc3339_millis();
  auto st = conn.prepare(
      "INSERT INTO skills_catalog_entries (id, provider, catalog_skill_id, name, description, source, source_owner, "
      "source_repo, skill_path, package_ref, detail_url, install_count, raw_json, first_seen_at, last_seen_at, "
      "last_refreshed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?14, ?14) "
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name, description = excluded.description, "
      "source = excluded.source, source_owner = excluded.source_owner, source_repo = excluded.source_repo, "
      "skill_path = excluded.skill_path, package_ref = excluded.package_ref, detail_url = excluded.detail_url, "
      "install_count = excluded.install_count, raw_json = excluded.raw_json, last_seen_at = excluded.last_seen_at, "
      "last_refreshed_at = excluded.last_refreshed_at");
  if (!st) return fail("Failed to cache catalog search result: " + st.error());
  for (const auto& e : entries) {
    const std::string raw = e.raw_json.dump();  // object keys in ascending byte order
    // The one prepared statement is reused for all entries, so it must be reset before new values
    // are bound.
    st->reset();
    st->bind(1, e.id).bind(2, e.provider).bind(3, e.catalog_skill_id).bind(4, e.name).bind(5, e.description);
    st->bind(6, e.source).bind(7, e.source_owner).bind(8, e.source_repo).bind(9, e.skill_path);
    st->bind(10, e.package_ref).bind(11, e.detail_url).bind(12, e.install_count).bind(13, raw).bind(14, now);
    if (auto done = st->run(); !done) return fail("Failed to cache catalog search result: " + done.error());
  }
  return {};
}

std::optional<std::uint64_t> non_negative_integer(const json::Json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  const auto it = body.find(key);
  if (it == body.end()) return std::nullopt;
  // JSON integers may be held as signed or unsigned. Unsigned values are taken first, so the
  // signed read below cannot meet one above the int64 range; negatives, fractions and strings give
  // nothing.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

std::string skills_hub_user_agent() { return std::string("VeldraFenn/") + VF_APP_VERSION + " ZozoziDez"; }

http::Request skills_hub_request(std::string url) {
  http::Request r;
  r.url = std::move(url);
  r.headers.push_back("User-Agent: " + skills_hub_user_agent());
  r.max_redirects = 5;
  // The limit covers the whole exchange. The archive download copies this value into its own
  // settings, so changing it here changes both.
  r.limits.total = std::chrono::seconds(45);
  r.accept_compressed = true;
  return r;
}

std::vector<json::Json> extract_search_hits(const json::Json& body) {
  // Accepts an object wrapping the hits under one of these names, or a bare array. Other shapes
  // give an empty list rather than an error, so a search on them succeeds with no results.
  if (const auto* v = first_present(body, {"skills", "data", "results"}); v != nullptr && v->is_array()) {
    return std::vector<json::Json>(v->begin(), v->end());
  }
  if (body.is_array()) return std::vector<json::Json>(body.begin(), body.end());
  return {};
}

// Takes the first two nonblank slash-separated parts as owner and repository and ignores the rest.
// "/acme//tools/x" gives "acme" and "tools", since empty parts are skipped; "acme" alone gives
// nothing.
std::optional<std::pair<std::string, std::string>> split_owner_repo(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (parts.size() < 2) {
    const auto slash = text.find('/', start);
    const auto part = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!text::blank(part)) parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() < 2) return std::nullopt;
  return std::pair{parts[0], parts[1]};
}

// Builds an entry from one hit, or nothing if no owner and repository can be read from it. For a
// source of "acme/tools" and a slug of "pdf" with no id or name, the id becomes "acme/tools:pdf",
// the name "pdf" and the package reference "acme/tools@pdf".
std::optional<CatalogSkillEntry> normalize_skill_search_result(const json::Json& hit, std::string_view provider,
                                                               const SkillsCatalogSettings& settings) {
  const auto* repo_value = first_present(hit, {"source", "repo", "repository"});
  // This return also covers hits that are not objects, which the direct find calls further down
  // depend on.
  if (repo_value == nullptr) return std::nullopt;
  std::string repo_text;
  if (repo_value->is_string()) {
    repo_text = repo_value->get<std::string>();
  } else if (repo_value->is_object() && repo_value->contains("full_name") && (*repo_value)["full_name"].is_string()) {
    repo_text = (*repo_value)["full_name"].get<std::string>();
  } else {
    return std::nullopt;
  }
  auto split = split_owner_repo(repo_text);
  if (!split) return std::nullopt;
  auto& [owner, repo] = *split;

  // The repository name stands in as skill id when the hit names no skill as a string.
  std::string skill_id = repo;
  if (const auto* v = first_present(hit, {"skillId", "skill_id", "slug", "path"}); v != nullptr && v->is_string()) {
    skill_id = v->get<std::string>();
  }
  CatalogSkillEntry e;
  const auto id = hit.find("id");
  e.id = id != hit.end() && id->is_string() ? id->get<std::string>() : owner + "/" + repo + ":" + skill_id;
  e.provider = std::string(provider);
  e.catalog_skill_id = skill_id;
  const auto name = hit.find("name");
  e.name = name != hit.end() && name->is_string() ? name->get<std::string>() : skill_id;
  if (const auto d = hit.find("description"); d != hit.end() && d->is_string()) e.description = d->get<std::string>();
  e.source = repo_text;
  e.source_owner = owner;
  e.source_repo = repo;
  e.skill_path = skill_id;
  e.package_ref = repo_text + "@" + skill_id;
  e.detail_url = settings.catalog_site_base + "/" + repo_text;
  if (const auto* c = first_present(hit, {"installs", "installCount", "install_count"}); c != nullptr) {
    // The library counts unsigned numbers as integers too, so signed ones are singled out first.
    // An unsigned count above the int64 maximum is left unset instead of wrapping to a negative
    // number.
    if (c->is_number_integer() && !c->is_number_unsigned()) e.install_count = c->get<std::int64_t>();
    else if (c->is_number_unsigned() && c->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
      e.install_count = static_cast<std::int64_t>(c->get<std::uint64_t>());
    }
  }
  e.installed = false;
  e.raw_json = hit;
  return e;
}

std::vector<CatalogSkillEntry> collect_search_entries(const std::vector<json::Json>& hits, std::string_view provider,
                                                      const SkillsCatalogSettings& settings) {
  std::vector<CatalogSkillEntry> out;
  out.reserve(4);
  for (const auto& hit : hits) {
    // Hits that cannot be normalized are dropped silently, so there may be fewer entries than
    // hits.
    if (auto e = normalize_skill_search_result(hit, provider, settings)) out.push_back(std::move(*e));
  }
  return out;
}

// Builds the zip download URL by appending owner, repository, "zip" and the ref to the archive
// base. With no ref the last segment is HEAD, so "acme" and "tools" end in "/acme/tools/zip/HEAD".
// Only scheme, host, port and path of the base are carried over.
Result<std::string> github_archive_url(const SkillsCatalogSettings& settings, std::string_view owner,
                                       std::string_view repo, const std::optional<std::string>& ref) {
  auto base = url::parse_url(settings.github_archive_base);
  if (!base) return fail("Failed to build GitHub URL: " + base.error());
  if (base->opaque_path || !base->host) return fail("Failed to build GitHub URL.");
  std::vector<std::string> segments = base->path;
  // A base ending in a slash parses with an empty last segment; dropping it avoids a double slash
  // in the result.
  if (!segments.empty() && segments.back().empty()) segments.pop_back();
  auto push = [&](std::string_view seg) {
    // Dot segments are left out because URL handling would resolve them and so change the path.
    // The test comes before encoding, which leaves dots as they are.
    if (seg == "." || seg == "..") return;
    segments.push_back(encode_path_segment(seg));
  };
  push(owner);
  push(repo);
  push("zip");
  if (ref) {
    std::size_t start = 0;
    // A ref is split at its slashes so that they stay separators instead of becoming "%2F":
    // "feature/x" adds two segments, and blank parts are skipped.
    for (;;) {
      const auto slash = ref->find('/', start);
      const auto part = std::string_view(*ref).substr(start,
                                                      slash == std::string::npos ? std::string::npos : slash - start);
      if (!text::blank(part)) push(part);
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  } else {
    push("HEAD");
  }
  std::string out = base->scheme + "://" + base->host_text();
  if (base->port) out += ":" + std::to_string(*base->port);
  for (const auto& s : segments) out += "/" + s;
  return out;
}

std::uint32_t clamp_search_limit(std::optional<std::uint32_t> limit) {
  // No limit means 24, zero is raised to 1 and anything above 50 is cut, so 200 becomes 50.
  if (!limit) return 24;
  if (*limit == 0) return 1;
  return std::min<std::uint32_t>(*limit, 50);
}

Result<CatalogSearchResult> skills_catalog_search(const CatalogSearchInput& input,
                                                  const SkillsCatalogSettings& settings, secrets::SecretStore& store) {
  CatalogSearchResult result;
  const std::string query(text::trim(input.query));
  // A blank query succeeds with an empty result and touches neither the key store, the network nor
  // the database.
  if (query.empty()) {
    result.provider = std::string(kCatalogPublicProvider);
    return result;
  }
  const auto limit = clamp_search_limit(input.limit);
  std::optional<std::string> key;
  // A failed key read is treated like having no key, so trouble in the secret store does not stop
  // a public search.
  if (auto read = read_skills_provider_api_key(store, kCatalogApiProvider); read) key = *read;

  // This placeholder error never reaches the caller: with a key the API call overwrites it, and
  // without one the public call does.
  Result<SearchAnswer> answer = fail("");
  if (key) {
    answer = run_search(settings, "/api/v1/skills/search", query, limit, key);
    if (!answer) {
      VF_LOG_DEBUG(kTarget, "[skills-hub] {} API search failed; falling back to public search: {}",
                   settings.catalog_display_name, answer.error());
    }
  }
  // Runs when there is no key or the keyed call failed. If both searches fail, the caller sees the
  // public error and the API error is only logged.
  if (!key || !answer) answer = run_search(settings, "/api/search", query, limit, std::nullopt);
  if (!answer) return fail(answer.error());
  // A cache write that fails makes the whole search fail, even though the hits are already in
  // hand.
  if (!answer->entries.empty()) VF_TRY_VOID(cache_catalog_search_hits(answer->entries));

  result.query = query;
  result.provider = answer->provider;
  // The count reported by the service wins and may exceed the number of entries returned;
  // otherwise the normalized entries are counted.
  result.count = non_negative_integer(answer->body, "count").value_or(answer->entries.size());
  result.duration_ms = non_negative_integer(answer->body, "duration_ms");
  result.skills = std::move(answer->entries);
  return result;
}

}  // namespace vf::skills_catalog
