/*
 * Turns a caller's path into a canonical one under the mount policy, or returns the refusal. Both
 * functions first obtain the permitted root, join the path to it, and check the blocked patterns
 * on the joined path and again on the canonical one. The workspace tool version also demands that
 * the result lies within the root and has the expected kind, while the shell version demands an
 * existing directory. The first failing step ends the call with its error.
 */
#include "workspace/path_resolution.hpp"

#include <filesystem>
#include <system_error>

#include "core/text.hpp"
#include "workspace/internal/tool_paths.hpp"

namespace vf::workspace {
namespace {

// Compares component by component and follows no links, so both sides must already be in canonical
// form.
bool is_within(const stdfs::path& path, const stdfs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::string quoted(std::string_view what, const stdfs::path& p, std::string_view tail) {
  return std::string(what) + path_text(p) + std::string(tail);
}

}  // namespace

Result<std::string> resolve_workspace_tool_path(std::string_view path, std::string_view workspace_root,
                                                const policies::MountAllowlist& policy, bool must_exist,
                                                ExpectedPathKind kind) {
  VF_TRY(const auto root, policies::resolve_allowed_root(workspace_root, policy));
  const auto joined = join_and_normalize_path(stdfs::path(std::string(path)), root);
  // Comes before the existence test, so a blocked path is refused in the same way whether or not
  // it exists.
  VF_TRY_VOID(policies::check_path_not_blocked(joined, policy.blocked_patterns));
  std::error_code ec;
  if (must_exist && !stdfs::exists(stdfs::status(joined, ec)))
    return fail(quoted("Path '", joined, "' does not exist"));
  VF_TRY(const auto canonical, canonicalize_with_missing_tail(joined));
  // Checked again because a link with a harmless name may lead to a blocked place.
  VF_TRY_VOID(policies::check_path_not_blocked(canonical, policy.blocked_patterns));
  // Uses the canonical path, so a link inside the workspace that points out of it is refused.
  if (!is_within(canonical, root)) return fail(quoted("Path '", canonical, "' is outside the workspace"));
  const auto status = stdfs::status(joined, ec);
  // A missing path gets this far only with must_exist false, and then there is no kind to compare.
  if (!ec && stdfs::exists(status)) {
    if (kind == ExpectedPathKind::Directory && !stdfs::is_directory(status))
      return fail(quoted("Path '", joined, "' is not a directory"));
    if (kind == ExpectedPathKind::File && !stdfs::is_regular_file(status))
      return fail(quoted("Path '", joined, "' is not a file"));
  }
  return path_text(canonical);
}

Result<std::string> resolve_shell_working_folder(std::string_view path, std::string_view workspace_root,
                                                 const policies::MountAllowlist& policy) {
  VF_TRY(const auto root, policies::resolve_allowed_root(workspace_root, policy));
  auto plain = text::trim(path);
  // The provider prefix is 38 characters long, and the count must change with the text.
  if (plain.starts_with("Microsoft.PowerShell.Core\\FileSystem::")) plain.remove_prefix(38);
  std::string rest(plain);
  // The longer prefix is tested first because the shorter one matches it too: "\\?\UNC\srv\share"
  // must become "\\srv\share", not "UNC\srv\share".
  if (rest.size() >= 8 && rest.starts_with("\\\\?\\UNC\\")) rest = "\\\\" + rest.substr(8);
  else if (rest.starts_with("\\\\?\\")) rest = rest.substr(4);
  const auto joined = join_and_normalize_path(stdfs::path(rest), root);
  VF_TRY_VOID(policies::check_path_not_blocked(joined, policy.blocked_patterns));
  std::error_code ec;
  if (!stdfs::exists(stdfs::status(joined, ec))) return fail(quoted("Path '", joined, "' does not exist"));
  VF_TRY(const auto canonical, canonicalize_with_missing_tail(joined));
  VF_TRY_VOID(policies::check_path_not_blocked(canonical, policy.blocked_patterns));
  if (!stdfs::is_directory(stdfs::status(canonical, ec)))
    return fail(quoted("Path '", canonical, "' is not a directory"));
  return path_text(canonical);
}

}  // namespace vf::workspace
