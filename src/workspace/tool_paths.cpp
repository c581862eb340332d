#include "workspace/internal/tool_paths.hpp"

#include <vector>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace vf::workspace {

std::string path_text(const stdfs::path& path) { return text::utf8_lossy(path.native()); }

stdfs::path normalize_path_lexically(const stdfs::path& path) {
  stdfs::path out;
  std::size_t names = 0;  // names appended after the root, which ".." may remove
  for (const auto& part : path) {
    const auto& s = part.native();
    if (s.empty() || s == ".") continue;
    if (part == path.root_directory()) {
      if (out.empty()) out = part;
      continue;
    }
    if (s == "..") {
      if (names > 0) {
        out = out.parent_path();
        --names;
      }
      continue;
    }
    out /= part;
    ++names;
  }
  return out.empty() ? stdfs::path(".") : out;
}

stdfs::path join_and_normalize_path(const stdfs::path& path, const stdfs::path& base) {
  if (path.is_absolute()) return normalize_path_lexically(path);
  if (path.empty()) return normalize_path_lexically(base);
  return normalize_path_lexically(base / path);
}

Result<stdfs::path> canonicalize_with_missing_tail(const stdfs::path& path) {
  const auto normalized = normalize_path_lexically(path);
  auto current = normalized;
  std::vector<stdfs::path> missing;
  while (true) {
    std::error_code ec;
    const auto status = stdfs::status(current, ec);
    if (!ec && stdfs::exists(status)) {
      auto canonical = stdfs::canonical(current, ec);
      if (ec) return fail("Cannot resolve path '" + path_text(current) + "': " + fs::os_error_text(ec));
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) canonical /= *it;
      return normalize_path_lexically(canonical);
    }
    const auto name = current.filename();
    auto parent = current.parent_path();
    if (name.empty() || name == "." || parent == current) {
      return fail("Cannot resolve path '" + path_text(normalized) + "'");
    }
    missing.push_back(name);
    current = parent.empty() ? stdfs::path(".") : parent;
  }
}

}  // namespace vf::workspace
