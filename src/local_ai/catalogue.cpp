#include "local_ai/internal/catalogue.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/core.h>

#include "core/endpoints.hpp"
#include "core/text.hpp"

namespace vf::local_ai {

namespace stdfs = std::filesystem;

namespace {

constexpr int kMaxDepth = 8;  // entries of the models folder are depth 1

bool is_catalogue_name(std::string_view file_name) {
  const auto lower = text::unicode_lower(text::utf8_lossy(file_name));
  const auto ends = [&](std::string_view suffix) {
    return lower.size() >= suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  if (lower.size() < 5 || !(ends(".gguf") || ends(".ggml"))) return false;
  if (lower.find("mmproj") != std::string::npos) return false;
  if (lower.find("-of-") != std::string::npos && lower.find("-00001-of-") == std::string::npos) return false;
  return true;
}

std::string path_text(const stdfs::path& p) { return text::utf8_lossy(p.native()); }

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// A hub download URL turned into "owner/repo/file"; anything else unchanged.
std::string hub_url_to_id(std::string_view reference, std::string_view hub_base) {
  for (const auto& prefix : model_hub_prefixes(hub_base)) {
    if (!reference.starts_with(prefix)) continue;
    const auto pieces = split(reference.substr(prefix.size()), '/');
    if (pieces.size() < 5) return std::string(reference);
    const auto owner = text::trim(pieces[0]);
    const auto repo = text::trim(pieces[1]);
    if (owner.empty() || repo.empty() || text::trim(pieces[2]) != "resolve") return std::string(reference);
    std::string file;
    for (std::size_t i = 4; i < pieces.size(); ++i) file += (i > 4 ? "/" : "") + pieces[i];
    if (text::blank(file)) return std::string(reference);
    return fmt::format("{}/{}/{}", owner, repo, file);
  }
  return std::string(reference);
}

}  // namespace

std::vector<std::string> model_hub_prefixes(std::string_view hub_base) {
  std::string base = hub_base.empty() ? ServiceEndpoints::from_env().model_hub_base : std::string(hub_base);
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string_view rest = base;
  if (const auto at = rest.find("://"); at != std::string_view::npos) rest = rest.substr(at + 3);
  return {fmt::format("https://{}/", rest), fmt::format("http://{}/", rest)};
}

std::vector<LocalGgufModel> scan_local_models(const stdfs::path& models_dir) {
  std::vector<LocalGgufModel> out;
  std::error_code ec;
  if (!stdfs::exists(stdfs::symlink_status(models_dir, ec))) return out;
  stdfs::recursive_directory_iterator it(models_dir, stdfs::directory_options::skip_permission_denied, ec);
  if (ec) return out;
  for (const stdfs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {  // an unreadable entry: go on with the next one
      ec.clear();
      continue;
    }
    const auto& entry = *it;
    std::error_code sec;
    const auto st = entry.symlink_status(sec);
    if (sec) continue;
    if (stdfs::is_directory(st)) {
      if (it.depth() + 1 >= kMaxDepth) it.disable_recursion_pending();
      continue;
    }
    if (!stdfs::is_regular_file(st)) continue;
    if (!is_catalogue_name(entry.path().filename().native())) continue;
    auto rel = entry.path().lexically_relative(models_dir);
    std::string id = path_text(rel.empty() ? entry.path() : rel);
    std::replace(id.begin(), id.end(), '\\', '/');
    out.push_back(LocalGgufModel{std::move(id), entry.path()});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

std::string normalize_model_reference(std::string_view s) {
  auto t = text::trim(s);
  while (!t.empty() && t.front() == '/') t.remove_prefix(1);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  std::string out(t);
  std::replace(out.begin(), out.end(), '\\', '/');
  return text::unicode_lower(out);
}

bool local_model_matches(std::string_view id, const stdfs::path& path, std::string_view reference,
                         std::string_view hub_base) {
  auto r = text::trim(reference);
  while (!r.empty() && r.back() == '/') r.remove_suffix(1);
  const auto q = normalize_model_reference(hub_url_to_id(r, hub_base));
  if (q.empty()) return false;
  const auto i = normalize_model_reference(id);
  if (i == q) return true;
  const std::string name = path.filename().native();
  if (!name.empty() && text::is_valid_utf8(name) && normalize_model_reference(name) == q) return true;
  return i.size() > q.size() && i.ends_with(q) && i[i.size() - q.size() - 1] == '/';
}

namespace {

// The other parts of a model split into parts: "<base>-00001-of-000NN.gguf" names its siblings
// "<base>-0000k-of-000NN.gguf" in the same folder. The catalogue lists only the first part, so
// they would otherwise stay behind unseen. Failures are ignored.
void remove_split_siblings(const stdfs::path& first_part) {
  const auto name = text::ascii_lower(first_part.filename().string());
  const auto at = name.find("-00001-of-");
  if (at == std::string::npos) return;
  const auto prefix = name.substr(0, at + 1);  // "<base>-"
  const auto suffix = name.substr(at + 6);     // "-of-000NN.gguf"
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(first_part.parent_path(), ec)) {
    const auto other = text::ascii_lower(entry.path().filename().string());
    if (other.size() != name.size() || !other.starts_with(prefix) || !other.ends_with(suffix)) continue;
    const auto digits = other.substr(prefix.size(), 5);
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code type_ec;
    if (!entry.is_regular_file(type_ec) || entry.is_symlink(type_ec)) continue;
    std::error_code rec;
    stdfs::remove(entry.path(), rec);
  }
}

}  // namespace

Result<bool> remove_local_gguf_model(const stdfs::path& models_dir, std::string_view reference,
                                     std::string_view hub_base) {
  std::vector<LocalGgufModel> kept;
  for (auto& m : scan_local_models(models_dir))
    if (local_model_matches(m.id, m.path, reference, hub_base)) kept.push_back(std::move(m));
  if (kept.empty()) return false;
  if (kept.size() > 1) return failf("More than one local model matches '{}'. Use the full model id.", reference);
  std::error_code ec;
  if (!stdfs::remove(kept.front().path, ec) || ec)
    return failf("Failed to remove local model: {}", ec ? ec.message() : "No such file or directory");
  remove_split_siblings(kept.front().path);
  auto root = models_dir.lexically_normal();
  if (!root.has_filename()) root = root.parent_path();
  for (auto dir = kept.front().path.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (dir.lexically_normal() == root || dir == dir.parent_path()) break;
    std::error_code rec;
    if (!stdfs::remove(dir, rec) || rec) break;  // a folder that still holds entries stops the pruning
  }
  return true;
}

}  // namespace vf::local_ai
