/*
 * Reads installed or chosen skill folders and writes new ones into the personal library. Listing
 * gives names and sizes only, reading a file returns a range of its lines, and reading a folder
 * returns a bundle with contents up to shared limits. These three require a SKILL.md in the folder
 * and report names relative to it with forward slashes. Writing goes the other way, from a bundle
 * to a newly named folder, and checks each path by its own rules. Exceeding a listing or text
 * limit shortens the result instead of failing.
 */
#include "skills_catalog/files.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "core/text.hpp"
#include "skills/front_matter.hpp"
#include "skills/locate.hpp"
#include "skills_catalog/installed.hpp"

namespace vf::skills_catalog {
namespace fs = std::filesystem;

namespace {

// Written as a relative key with forward slashes so it can be compared with the walk's keys. Both
// walks leave it out, and read_skill_folder returns its text in a separate field.
constexpr std::string_view kPlaybookSnapshot = ".veldra/source-playbook.json";
constexpr std::string_view kNeedsSkillMd = "Choose a skill folder that contains a SKILL.md file.";
constexpr std::size_t kMaxListed = 512;
// Counted in characters, including the newlines put between lines.
constexpr std::size_t kMaxReadChars = 64'000;
// Counts only files whose text was read; links and files listed as "binary" do not use it up.
constexpr std::size_t kBundleFiles = 48;
constexpr std::size_t kBundleBytes = 80'000;
constexpr std::size_t kBundleFileChars = 16'000;
// Compared with the size on disk before opening, while the two limits above apply to text after
// line endings are converted.
constexpr std::uint64_t kBundleLargestFile = 128'000;

// Follows links, so a SKILL.md that links to a regular file counts. An error counts as not having
// one.
bool has_skill_md(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(folder / "SKILL.md", ec);
}

// Compares whole components, so "/s/pdf-2" is not below "/s/pdf", which a plain string prefix test
// would accept. Equal paths return true; the caller rules that case out itself.
bool starts_with_components(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

Result<std::string> read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return fail(std::error_code(errno, std::generic_category()).message());
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail("read error");
  return ss.str();
}

// Keeps at most `max_chars` Unicode scalar values of valid UTF-8 text.
std::string keep_chars(std::string_view s, std::size_t max_chars) {
  std::size_t i = 0, n = 0;
  while (i < s.size() && n < max_chars) {
    // Advances by a whole sequence, so the cut falls between characters: one character of "éa"
    // keeps both bytes of "é". The minimum of 1 guarantees progress.
    i += std::max<std::size_t>(1, text::utf8_sequence_length(s, i));
    ++n;
  }
  return std::string(s.substr(0, i));
}

}  // namespace

// Decides by the ending alone, ignoring ASCII case, and never opens the file. "archive.tar.gz"
// matches through ".gz".
bool is_binary_skill_file_name(std::string_view relative_path) {
  static constexpr std::string_view kEndings[] = {
      ".png", ".jpg",  ".jpeg",  ".gif", ".webp", ".ico", ".icns", ".pdf", ".zip", ".gz",  ".tar",    ".tgz", ".7z",
      ".rar", ".woff", ".woff2", ".ttf", ".otf",  ".mp3", ".mp4",  ".mov", ".avi", ".wav", ".sqlite", ".db",  ".bin"};
  const std::string lower = text::ascii_lower(relative_path);
  for (const auto e : kEndings) {
    if (lower.ends_with(e)) return true;
  }
  return false;
}

// Normalizes a path by its text alone: ".\docs\.//a.md" becomes "docs/a.md". It does not consult
// the disk, so links are left to read_installed_skill_file.
Result<std::string> validate_relative_skill_file_path(std::string_view raw) {
  const auto trimmed = text::trim(raw);
  if (trimmed.empty()) return fail("Skill file path is required.");
  if (trimmed.find('\0') != std::string_view::npos) return fail("Skill file path contains an invalid character.");
  const bool letter = (trimmed[0] >= 'a' && trimmed[0] <= 'z') || (trimmed[0] >= 'A' && trimmed[0] <= 'Z');
  // Refuses drive forms such as "C:\a.md" and "C:a.md"; the second has no slash, so the
  // leading-slash test below would not catch it.
  if (trimmed.size() >= 2 && letter && trimmed[1] == ':')
    return fail("Skill file path must be relative to the skill folder.");
  std::string p(trimmed);
  // Must come before the split, so that "..\a.md" is seen as a ".." part and not as one odd file
  // name.
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (p.starts_with('/') || p.starts_with('~')) return fail("Skill file path must be relative to the skill folder.");
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const auto slash = p.find('/', start);
    const std::string part = p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Refused wherever it appears, even in "a/../b", which would stay inside the folder.
    if (part == "..") return fail("Skill file path must stay inside the skill folder.");
    if (!part.empty() && part != ".") out += (out.empty() ? "" : "/") + part;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Reached by inputs such as "." or "./", which have no real part left.
  if (out.empty()) return fail("Skill file path is required.");
  return out;
}

Result<InstalledSkillFileList> list_installed_skill_files(const fs::path& folder) {
  if (!has_skill_md(folder)) return fail(std::string(kNeedsSkillMd));
  InstalledSkillFileList out;
  out.dir_path = path_to_slash_string(folder);
  std::error_code ec;
  fs::recursive_directory_iterator walk(folder, ec);
  if (ec) return fail("Failed to read the skill folder: " + ec.message());
  for (; walk != fs::recursive_directory_iterator(); walk.increment(ec)) {
    if (ec) return fail("Failed to read the skill folder: " + ec.message());
    const fs::path rel = walk->path().lexically_relative(folder);
    if (rel.empty()) return fail("Failed to resolve imported skill file path.");
    const std::string key = path_to_slash_string(rel);
    // Skipped before the limit is checked, so the snapshot neither appears nor takes up one of the
    // 512 places.
    if (key == kPlaybookSnapshot) continue;
    // Describes the link itself, so a link to a folder is listed as "symlink" with no size. The
    // walk does not descend into it, as directory links are not followed by default.
    const auto st = walk->symlink_status(ec);
    if (fs::is_directory(st)) continue;
    if (out.files.size() >= kMaxListed) {
      out.truncated = true;
      break;
    }
    if (fs::is_symlink(st)) {
      out.files.push_back({key, "symlink", std::nullopt});
      continue;
    }
    const auto size = fs::file_size(walk->path(), ec);
    if (ec) return fail("Failed to inspect '" + key + "': " + ec.message());
    // The kind comes from the name only; contents are not checked here, so a file listed as "text"
    // can still be refused when it is read.
    out.files.push_back({key, is_binary_skill_file_name(key) ? "binary" : "text", size});
  }
  return out;
}

// Checks the path text first, then the entry itself, then its resolved location, and opens the
// file only after these pass. Lines are numbered from 1 and both bounds are inclusive.
Result<InstalledSkillFileContent> read_installed_skill_file(const fs::path& folder, std::string_view raw_path,
                                                            std::optional<std::uint64_t> start_line,
                                                            std::optional<std::uint64_t> end_line) {
  if (!has_skill_md(folder)) return fail(std::string(kNeedsSkillMd));
  VF_TRY(auto path, validate_relative_skill_file_path(raw_path));
  const fs::path joined = folder / path;
  std::error_code ec;
  const auto own = fs::symlink_status(joined, ec);
  if (ec || !fs::exists(own)) return fail("Skill file '" + path + "' was not found.");
  if (fs::is_symlink(own)) return fail("Refusing to read a symlinked skill file.");
  if (fs::is_directory(own)) return fail("Skill file '" + path + "' is not a text file.");
  // The check above sees only the last component. Resolving both paths also covers a linked folder
  // on the way: if "docs" links to "/other", "docs/a.md" resolves to "/other/a.md" and is refused.
  // The skill folder is resolved too, so that a link leading to it does not cause a false refusal.
  const auto canon_folder = fs::canonical(folder, ec);
  if (ec) return fail("Failed to resolve the skill folder: " + ec.message());
  const auto canon_file = fs::canonical(joined, ec);
  if (ec) return fail("Failed to resolve skill file '" + path + "': " + ec.message());
  if (canon_file == canon_folder || !starts_with_components(canon_file, canon_folder)) {
    return fail("Skill file path must stay inside the skill folder.");
  }
  if (is_binary_skill_file_name(path)) return fail("Skill file '" + path + "' is not a text file.");
  InstalledSkillFileContent out;
  out.dir_path = path_to_slash_string(folder);
  out.path = path;
  out.size = fs::file_size(canon_file, ec);
  if (ec) return fail("Failed to inspect skill file '" + path + "': " + ec.message());
  const std::uint64_t first = start_line && *start_line > 0 ? *start_line : 1;
  const std::uint64_t last = end_line ? std::max(*end_line, first) : UINT64_MAX;
  out.start_line = first;
  // Opened by its checked canonical path, so a link swapped in at the name is not followed.
  std::ifstream in(canon_file, std::ios::binary);
  if (!in)
    return fail("Failed to read skill file '" + path +
                "': " + std::error_code(errno, std::generic_category()).message());
  std::size_t chars = 0;
  bool added_any = false;
  std::string line;
  std::uint64_t number = 0;
  // Reads to the end of the file even when the range is finished, because total_lines counts the
  // whole file and every line is checked for valid UTF-8.
  while (std::getline(in, line)) {
    ++number;
    // getline leaves the carriage return of a CRLF ending on the line; removing it makes the
    // content use plain newlines.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!text::is_valid_utf8(line)) return fail("Skill file '" + path + "' is not valid UTF-8 text.");
    if (number < first || number > last) continue;
    // Once the limit is reached, further lines in the range add no text but still move end_line
    // forward.
    if (chars >= kMaxReadChars) {
      out.truncated = true;
      out.end_line = number;
      continue;
    }
    // The newline goes before each line but the first, so the content has none at its end. A flag
    // is used because the first line may be empty: an empty line followed by "a" must give a
    // newline and then "a".
    if (added_any) {
      out.content += '\n';
      ++chars;
    }
    added_any = true;
    for (std::size_t i = 0; i < line.size();) {
      if (chars >= kMaxReadChars) {
        out.truncated = true;
        break;
      }
      const auto n = std::max<std::size_t>(1, text::utf8_sequence_length(line, i));
      out.content.append(line, i, n);
      i += n;
      ++chars;
    }
    out.end_line = number;
  }
  if (in.bad()) return fail("Skill file '" + path + "' is not valid UTF-8 text.");
  // A final newline does not add a line: "a", newline, "b", newline counts as 2, and an empty file
  // as 0.
  out.total_lines = number;
  return out;
}

Result<SkillBundle> read_skill_folder(const fs::path& folder) {
  if (!has_skill_md(folder)) return fail(std::string(kNeedsSkillMd));
  SkillBundle out;
  out.dir_path = path_to_slash_string(folder);
  // The snapshot is optional: if it cannot be read or is not valid UTF-8, the field stays unset
  // and the folder is still read.
  if (auto snap = read_whole(folder / kPlaybookSnapshot); snap && text::is_valid_utf8(*snap)) {
    out.embedded_playbook_snapshot_raw = std::move(*snap);
  }
  std::size_t files_read = 0, text_bytes = 0;
  std::error_code ec;
  fs::recursive_directory_iterator walk(folder, ec);
  if (ec) return fail("Failed to read the skill folder: " + ec.message());
  for (; walk != fs::recursive_directory_iterator(); walk.increment(ec)) {
    if (ec) return fail("Failed to read the skill folder: " + ec.message());
    const fs::path rel = walk->path().lexically_relative(folder);
    if (rel.empty()) return fail("Failed to resolve imported skill file path.");
    const std::string key = path_to_slash_string(rel);
    if (key == kPlaybookSnapshot) continue;
    const auto st = walk->symlink_status(ec);
    if (fs::is_symlink(st)) {
      out.files.push_back({key, "symlink", std::nullopt, std::nullopt, std::nullopt});
      continue;
    }
    if (fs::is_directory(st)) continue;
    const auto size = fs::file_size(walk->path(), ec);
    if (ec) return fail("Failed to inspect '" + key + "': " + ec.message());
    // Once either limit is spent, the remaining files are still listed with their sizes, but as
    // "binary" and without content.
    const bool open = files_read < kBundleFiles && text_bytes < kBundleBytes;
    if (!open || is_binary_skill_file_name(key) || size > kBundleLargestFile) {
      out.files.push_back({key, "binary", size, std::nullopt, std::nullopt});
      continue;
    }
    auto data = read_whole(walk->path());
    if (!data) return fail("Failed to read '" + key + "': " + data.error());
    if (!text::is_valid_utf8(*data)) {
      out.files.push_back({key, "binary", size, std::nullopt, std::nullopt});
      continue;
    }
    std::string converted;
    converted.reserve(data->size());
    for (std::size_t i = 0; i < data->size(); ++i) {
      // Drops only a carriage return directly followed by a newline; a lone one is kept.
      if ((*data)[i] == '\r' && i + 1 < data->size() && (*data)[i + 1] == '\n') continue;
      converted += (*data)[i];
    }
    // Matches only the file at the top of the folder, as deeper ones have a longer key. It is
    // parsed from the full converted text, before the cut below.
    if (key == "SKILL.md") {
      // A path ending in a slash has an empty file name: for "/s/pdf/" the name comes from the
      // parent path "/s/pdf", giving "pdf".
      const fs::path name = folder.filename().empty() ? folder.parent_path().filename() : folder.filename();
      out.front_matter = skills::parse_skill_front_matter(converted, name.string());
    }
    // The remaining bytes serve as a character limit. With 70,000 bytes used, at most 10,000
    // characters are kept; if they take two bytes each, the total becomes 90,000 and no later file
    // is read.
    std::string kept = keep_chars(converted,
                                  std::min(kBundleBytes - std::min(kBundleBytes, text_bytes), kBundleFileChars));
    // Compared with the converted text, not with size, since dropping carriage returns alone must
    // not count as truncation.
    const bool truncated = kept.size() < converted.size();
    ++files_read;
    text_bytes += kept.size();
    SkillBundleFile f{key, "text", size, std::nullopt, truncated};
    // A "text" entry without content therefore means an empty file.
    if (!kept.empty()) f.content = std::move(kept);
    out.files.push_back(std::move(f));
  }
  return out;
}

// Writes into a folder whose name was free when checked, so existing skills are not overwritten.
// The returned name is the one actually used, which can differ from the requested one by slug and
// number.
Result<SkillBundleWriteResult> write_skill_bundle(const SkillBundleInput& bundle) {
  VF_TRY(auto root, personal_skills_root());
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail("Failed to create the personal skills folder: " + ec.message());
  std::string base = skills::skill_name_slug(bundle.skill_name);
  // The slug is empty when the name has no ASCII letters or digits.
  if (base.empty()) base = "generated-skill";
  std::string name = base;
  // Checks the name itself as well as its target, because exists alone reports a link with a
  // missing target as absent. If "pdf-tools" is taken, "pdf-tools-2" is tried next.
  for (int n = 2; fs::exists(fs::symlink_status(root / name, ec)) || fs::exists(root / name, ec); ++n) {
    name = base + "-" + std::to_string(n);
  }
  const fs::path dir = root / name;
  fs::create_directories(dir, ec);
  if (ec) return fail("Failed to create the skill folder: " + ec.message());
  for (const auto& file : bundle.files) {
    std::string p = file.path;
    for (char& c : p) {
      if (c == '\\') c = '/';
    }
    const auto b = p.find_first_not_of('/');
    if (b == std::string::npos) return fail("Skill files must use a relative path.");
    // Outer slashes are stripped, so "/docs/a.md" is written as "docs/a.md", whereas
    // validate_relative_skill_file_path refuses a leading slash.
    p = p.substr(b, p.find_last_not_of('/') - b + 1);
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
      const auto slash = p.find('/', start);
      const std::string part = p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      // Only the first kept part can be a drive, and empty or "." parts do not count as one, so
      // "./C:/a.md" is refused too.
      const bool drive = part.size() >= 2 && part[1] == ':' && parts.empty();
      if (part == ".." || drive) return fail("Skill file path '" + file.path + "' is not allowed.");
      if (!part.empty() && part != ".") parts.push_back(part);
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    if (parts.empty()) return fail("Skill files must use a relative path.");
    fs::path target = dir;
    std::string rel;
    for (const auto& part : parts) {
      target /= part;
      rel += (rel.empty() ? "" : "/") + part;
    }
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
      return fail("Failed to prepare '" + path_to_slash_string(target.parent_path()) +
                  "' for the exported skill: " + ec.message());
    }
    // Nothing below the new folder is a link (we made every part of it), so the write stays inside.
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out << file.content;
    // Closed before the test because buffered data may reach the disk only now; a failed flush
    // sets the stream's fail bit, which the check below then sees.
    out.close();
    if (!out) {
      return fail("Failed to write '" + rel +
                  "' for the exported skill: " + std::error_code(errno, std::generic_category()).message());
    }
  }
  return SkillBundleWriteResult{path_to_slash_string(dir), name};
}

}  // namespace vf::skills_catalog
