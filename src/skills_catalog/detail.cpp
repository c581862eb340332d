/*
 * Produces the detail view of one catalog skill. resolve_catalog_detail_target turns a stored
 * source or a repository reference into an owner, repository and ref, with any skill hint carried
 * in the repository text. fetch_catalog_skill_detail then downloads into a temporary folder,
 * locates the skill, reads its files within fixed limits and adds repository metadata when the API
 * answers. The temporary folder is removed before the result is returned, so the result holds text
 * and no paths into it.
 */
#include "skills_catalog/internal/detail.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "core/http/client.hpp"
#include "core/text.hpp"
#include "installs/github.hpp"
#include "skills/front_matter.hpp"
#include "skills/locate.hpp"
#include "skills/names.hpp"
#include "skills_catalog/installed.hpp"
#include "skills_catalog/internal/repositories.hpp"
#include "skills_catalog/internal/search.hpp"
#include "skills_catalog/internal/storage.hpp"

namespace vf::skills_catalog {
namespace fs = std::filesystem;

namespace {

// Counts listed files and links; folders are skipped before the check and use up no entry.
constexpr std::size_t kMaxEntries = 80;
constexpr std::uint64_t kLargestRead = 128'000;
// Shared by all files of one skill, whereas kLargestRead applies to each file's size on disk.
constexpr std::size_t kTextBudget = 120'000;

// The JSON library stores non-negative parsed integers as unsigned and also reports them as
// integers, hence the two branches. An unsigned value above INT64_MAX gives no value rather than
// wrapping to a negative one; floats and strings give none either.
std::optional<std::int64_t> int_member(const json::Json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  }
  return std::nullopt;
}

std::optional<std::string> text_member(const json::Json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> bool_member(const json::Json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace

Result<LocatedSkillFiles> read_located_skill_files(const fs::path& folder) {
  LocatedSkillFiles out;
  std::size_t used = 0;
  std::error_code ec;
  fs::recursive_directory_iterator walk(folder, ec);
  if (ec) return fail("Failed to read skill files: " + ec.message());
  for (; walk != fs::recursive_directory_iterator(); walk.increment(ec)) {
    if (ec) return fail("Failed to read skill files: " + ec.message());
    // Looks at the entry itself, not at what it points to, so a link to a folder is listed as a
    // link instead of being skipped as a folder.
    const auto own = walk->symlink_status(ec);
    if (fs::is_directory(own)) continue;
    // Checked before adding, so exactly 80 entries are not marked truncated; an 81st is what sets
    // the flag.
    if (out.files.size() >= kMaxEntries) {
      out.truncated = true;
      break;
    }
    const fs::path rel = walk->path().lexically_relative(folder);
    if (rel.empty()) return fail("Failed to resolve skill file path.");
    const std::string key = path_to_slash_string(rel);
    // Reports a failure of symlink_status above, once the relative name is known for the message.
    if (ec) return fail("Failed to inspect '" + key + "': " + ec.message());
    if (fs::is_symlink(own)) {
      out.files.push_back({key, "symlink", std::nullopt, std::nullopt, false});
      continue;
    }
    const auto size = fs::file_size(walk->path(), ec);
    if (ec) return fail("Failed to inspect '" + key + "': " + ec.message());
    // Such files are listed as "binary" without being opened, so that kind can also mean "not
    // read". Stopping at a spent budget also keeps the subtraction below from wrapping around.
    if (size > kLargestRead || used >= kTextBudget) {
      out.files.push_back({key, "binary", size, std::nullopt, true});
      out.truncated = true;
      continue;
    }
    std::ifstream in(walk->path(), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    // An empty file passes: inserting an empty buffer sets the fail bit on ss, not on in, so the
    // file becomes text with empty content.
    if (!in && !in.eof())
      return fail("Failed to read '" + key + "': " + std::error_code(errno, std::generic_category()).message());
    const std::string data = ss.str();
    if (!text::is_valid_utf8(data)) {
      out.files.push_back({key, "binary", size, std::nullopt, false});
      continue;
    }
    std::size_t i = 0, chars = 0;
    // The loop counts characters, but used is charged in bytes. With 119,000 used, 1,000
    // characters are allowed; if each takes three bytes, used becomes 122,000 and later files are
    // not read. Stepping by whole sequences means the cut never splits a character.
    const std::size_t allowed = kTextBudget - used;
    while (i < data.size() && chars < allowed) {
      i += std::max<std::size_t>(1, text::utf8_sequence_length(data, i));
      ++chars;
    }
    const bool cut = i < data.size();
    used += i;
    if (cut) out.truncated = true;
    out.files.push_back({key, "text", size, data.substr(0, i), cut});
  }
  return out;
}

RepoMetadata repo_metadata_from_json(const json::Json& body) {
  RepoMetadata m;
  // A body that is not an object gives metadata with nothing filled in, not an error.
  if (!body.is_object()) return m;
  m.description = text_member(body, "description");
  m.stars = int_member(body, "stargazers_count");
  m.forks = int_member(body, "forks_count");
  m.open_issues = int_member(body, "open_issues_count");
  m.default_branch = text_member(body, "default_branch");
  m.pushed_at = text_member(body, "pushed_at");
  if (const auto lic = body.find("license"); lic != body.end() && lic->is_object()) {
    m.license = lic->contains("spdx_id") ? text_member(*lic, "spdx_id") : text_member(*lic, "name");
  }
  m.archived = bool_member(body, "archived");
  m.is_private = bool_member(body, "private");
  return m;
}

Result<GithubSkillSource> resolve_catalog_detail_target(const SkillsCatalogSettings& settings,
                                                        const SourceDetailInput& input) {
  GithubSkillSource target;
  // A non-blank source id wins over repo and package_ref, and its stored ref is used instead of
  // input.source_ref. Without one, repo is preferred to package_ref.
  if (input.source_id && !text::blank(*input.source_id)) {
    VF_TRY(auto conn, ensure_skills_catalog_schema());
    VF_TRY(auto row, load_catalog_source_row(conn, text::trim(*input.source_id)));
    if (!row.source_owner) return fail("Source is missing a GitHub owner.");
    if (!row.source_repo) return fail("Source is missing a GitHub repo.");
    target = GithubSkillSource{*row.source_owner, *row.source_repo, row.source_ref};
  } else {
    if (!input.repo && !input.package_ref) return fail("A source or repository is required.");
    VF_TRY(target, resolve_github_skill_source(input.repo ? *input.repo : *input.package_ref, input.source_ref,
                                               settings.github_host()));
  }
  return append_skill_hint_to_repo(std::move(target), input.skill_path, input.package_ref, input.skill_name);
}

Result<CatalogSkillDetail> fetch_catalog_skill_detail(const SkillsCatalogSettings& settings,
                                                      const GithubSkillSource& target) {
  const std::string base = source_repository_label(target);
  std::optional<std::string> selector;
  // The part after "::" selects the skill: "tools::pdf" gives "pdf". Without "::" the selector
  // stays empty and the locator applies its no-hint rule.
  if (const auto cut = target.repo.find("::"); cut != std::string::npos) selector = target.repo.substr(cut + 2);
  const auto work = skills::unique_name_with_uuid("skill-detail");
  // Run as a lambda so that each early return from VF_TRY lands here and still passes through the
  // removal of the work folder below.
  auto detail = [&]() -> Result<CatalogSkillDetail> {
    VF_TRY(auto root, fetch_skill_repository(settings, target, work));
    VF_TRY(auto located, skills::locate_skill_in_repo(root, selector));
    VF_TRY(auto content, skills::read_skill_md(located.dir / "SKILL.md"));
    const auto fm = skills::parse_skill_front_matter(content, located.name);
    VF_TRY(auto files, read_located_skill_files(located.dir));
    CatalogSkillDetail d;
    d.name = fm.name;
    d.description = fm.description;
    d.source = target.owner + "/" + base;
    d.source_owner = target.owner;
    d.source_repo = base;
    d.source_ref = target.ref;
    d.skill_path = located.skill_path;
    d.package_ref = target.owner + "/" + base + "@" + located.skill_path;
    d.skill_content = std::move(content);
    d.files = std::move(files.files);
    d.truncated = files.truncated;
    auto request = skills_hub_request(settings.github_api_base + "/repos/" + encode_path_segment(target.owner) + "/" +
                                      encode_path_segment(base));
    // Metadata is optional: a failed request, a status of 400 or more, or a body that is not JSON
    // leaves it out and the detail still succeeds.
    if (auto answer = http::perform(request); answer && answer->status < 400) {
      auto body = json::Json::parse(answer->body, nullptr, false);
      if (!body.is_discarded()) d.repo_metadata = repo_metadata_from_json(body);
    }
    return d;
  }();
  installs::remove_all_quietly(work);
  return detail;
}

}  // namespace vf::skills_catalog
