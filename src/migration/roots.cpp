#include "migration/internal/roots.hpp"

#include <fmt/format.h>

#include "migration/internal/flatpak_copy.hpp"
#include "migration/internal/tree_manifest.hpp"

namespace vf::migration {

namespace {

std::string inspect_failed(const stdfs::path& p, const std::error_code& ec) {
  return fmt::format("Veldra Fenn could not inspect {}: {}", p.string(), system_error_text(ec));
}
std::string unsafe_link(const stdfs::path& p) {
  return fmt::format("Veldra Fenn found an unsafe link at {}. Nothing was moved.", p.string());
}
std::string prepare_failed(const stdfs::path& p, const std::error_code& ec) {
  return fmt::format("Veldra Fenn could not prepare {}: {}", p.string(), system_error_text(ec));
}

bool can_inspect(const stdfs::path& p) {
  std::error_code ec;
  (void)stdfs::status(p, ec);  // only ec is read
  return !ec;
}

}  // namespace

Status ensure_not_link(const stdfs::path& path) {
  std::error_code ec;
  const auto st = stdfs::symlink_status(path, ec);
  if (ec && st.type() == stdfs::file_type::not_found) return {};
  if (ec) return fail(inspect_failed(path, ec));
  if (st.type() == stdfs::file_type::symlink) return fail(unsafe_link(path));
  return {};
}

Result<bool> path_has_data(const stdfs::path& path, bool count_empty_files) {
  std::error_code ec;
  const auto st = stdfs::symlink_status(path, ec);
  if (ec && st.type() == stdfs::file_type::not_found) return false;
  if (ec) return fail(inspect_failed(path, ec));
  if (st.type() == stdfs::file_type::symlink) return fail(unsafe_link(path));
  if (st.type() == stdfs::file_type::directory) {
    stdfs::directory_iterator it(path, ec);
    if (ec) return fail(inspect_failed(path, ec));
    return it != stdfs::directory_iterator();
  }
  if (count_empty_files) return true;
  const auto size = stdfs::file_size(path, ec);
  return !ec && size > 0;
}

Result<bool> new_root_has_data(const RootPair& root) {
  if (root.transfer != RootTransfer::WindowsConfigWithMcpDestination) return path_has_data(root.new_path, false);
  std::error_code ec;
  const auto st = stdfs::symlink_status(root.new_path, ec);
  if (ec && st.type() == stdfs::file_type::not_found) return false;
  if (ec) return fail(inspect_failed(root.new_path, ec));
  if (st.type() == stdfs::file_type::symlink) return fail(unsafe_link(root.new_path));
  if (st.type() != stdfs::file_type::directory) return path_has_data(root.new_path, false);
  stdfs::directory_iterator it(root.new_path, ec);
  if (ec) return fail(inspect_failed(root.new_path, ec));
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(inspect_failed(root.new_path, ec));
    if (it->path().filename() != "mcp_servers") return true;
    VF_TRY(const bool data, path_has_data(it->path(), false));
    if (data) return true;
  }
  if (ec) return fail(inspect_failed(root.new_path, ec));
  return false;
}

MigrationResult<RootState> classify_root(const RootPair& root, const stdfs::path& new_journal_dir, bool resumed) {
  VF_TRY_VOID(ensure_not_link(root.old_path));
  VF_TRY_VOID(ensure_not_link(root.new_path));
  const bool old_exists = can_inspect(root.old_path);
  const bool new_missing = !can_inspect(root.new_path);
  VF_TRY(const bool old_data, path_has_data(root.old_path, true));
  VF_TRY(const bool new_data, new_root_has_data(root));
  if (resumed && root.transfer == RootTransfer::FlatpakCopy) {
    const auto marker = copy_verified_marker_path(new_journal_dir, root);
    std::error_code ec;
    (void)stdfs::symlink_status(marker, ec);  // only ec is read
    if (!ec) {
      VF_TRY_VOID(load_copy_verified_marker(marker, root.new_path));
      return old_exists ? RootState::FinishVerifiedCopy : RootState::AlreadyMoved;
    }
    if (old_data && new_data) {
      VF_TRY(auto old_tree, build_tree_manifest(root.old_path));
      VF_TRY(auto new_tree, build_tree_manifest(root.new_path));
      if (old_tree == new_tree) return RootState::FinishVerifiedCopy;
      return migration_failure(
          MigrationFailure::Kind::DataUnderBothNames,
          fmt::format("Veldra Fenn found different data in both the old and new {} folders. Nothing was removed.",
                      root.name));
    }
  }
  if (!old_data) return new_data && !new_missing && !old_exists ? RootState::AlreadyMoved : RootState::NothingToMove;
  if (!new_data) {
    if (!old_exists) return RootState::NothingToMove;
    return new_missing ? RootState::MoveToNew : RootState::MoveIntoEmptyNew;
  }
  return migration_failure(
      MigrationFailure::Kind::DataUnderBothNames,
      fmt::format("Veldra Fenn found data in both the old and new {} folders. Nothing was moved.", root.name));
}

Status remove_empty_placeholder(const stdfs::path& path) {
  std::error_code ec;
  const auto st = stdfs::symlink_status(path, ec);
  if (ec) return fail(prepare_failed(path, ec));
  const auto found_data = [&] {
    return fail(fmt::format("Veldra Fenn found data at {}. Nothing was moved.", path.string()));
  };
  if (st.type() == stdfs::file_type::symlink) return found_data();
  if (st.type() == stdfs::file_type::directory) {
    if (::rmdir(path.c_str()) != 0) return fail(prepare_failed(path, std::error_code(errno, std::generic_category())));
    return {};
  }
  const auto size = stdfs::file_size(path, ec);
  if (ec) return fail(prepare_failed(path, ec));
  if (size > 0) return found_data();
  if (::unlink(path.c_str()) != 0) return fail(prepare_failed(path, std::error_code(errno, std::generic_category())));
  return {};
}

Status rename_root(const RootPair& root) {
  std::error_code ec;
  if (root.new_path.has_parent_path()) {
    stdfs::create_directories(root.new_path.parent_path(), ec);
    if (ec) return fail(prepare_failed(root.new_path.parent_path(), ec));
  }
  // rename(2) never copies: a move across file systems fails here instead.
  if (::rename(root.old_path.c_str(), root.new_path.c_str()) != 0)
    return fail(fmt::format("Veldra Fenn could not move {}. Nothing was copied: {}", root.old_path.string(),
                            system_error_text(std::error_code(errno, std::generic_category()))));
  return {};
}

namespace {

MigrationStatus managed_server_move(const RootPair& root) {
  if (can_inspect(root.new_path)) {
    VF_TRY(const bool data, path_has_data(root.new_path, false));
    if (data)
      return migration_failure(
          MigrationFailure::Kind::DataUnderBothNames,
          "Veldra Fenn found managed server data in both the old and new app folders. Nothing was moved.");
    VF_TRY_VOID(remove_empty_placeholder(root.new_path));
  }
  return rename_root(root);
}

Status config_placeholder_cleanup(const RootPair& root) {
  if (!can_inspect(root.new_path)) return {};
  const auto servers = root.new_path / "mcp_servers";
  if (can_inspect(servers)) {
    VF_TRY(const bool data, path_has_data(servers, false));
    if (data) return fail("Veldra Fenn found managed server data in the new app folder. Nothing was moved.");
    VF_TRY_VOID(remove_empty_placeholder(servers));
  }
  return remove_empty_placeholder(root.new_path);
}

}  // namespace

MigrationStatus transfer_root(const RootPair& root, RootState state, const stdfs::path& marker,
                              const stdfs::path& intents, const PreMoveCheck& checks) {
  switch (state) {
    case RootState::NothingToMove:
    case RootState::AlreadyMoved: return {};
    case RootState::FinishVerifiedCopy: return copy_flatpak_root(root, marker, intents, checks);
    case RootState::MoveToNew:
    case RootState::MoveIntoEmptyNew: break;
  }
  const bool into_empty = state == RootState::MoveIntoEmptyNew;
  switch (root.transfer) {
    case RootTransfer::AtomicRename:
      if (into_empty) VF_TRY_VOID(remove_empty_placeholder(root.new_path));
      return rename_root(root);
    case RootTransfer::FlatpakCopy:
      if (into_empty) VF_TRY_VOID(remove_empty_placeholder(root.new_path));
      return copy_flatpak_root(root, marker, intents, checks);
    case RootTransfer::WindowsConfigWithMcpDestination:
      if (into_empty) VF_TRY_VOID(config_placeholder_cleanup(root));
      return rename_root(root);
    case RootTransfer::WindowsManagedMcp: return managed_server_move(root);
  }
  return {};
}

}  // namespace vf::migration
