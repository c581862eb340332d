// Flatpak roots are copied, never renamed: copy into staging, verify, publish by one rename, record
// the verified manifest, then remove the old tree entry by entry under a deletion journal.
#pragma once

#include <functional>

#include "migration/internal/roots.hpp"
#include "migration/internal/tree_manifest.hpp"

namespace vf::migration {

MigrationStatus copy_flatpak_root(const RootPair& root, const stdfs::path& marker, const stdfs::path& intents,
                                  const PreMoveCheck& checks);
MigrationStatus finish_flatpak_copy(const RootPair& root, const BuiltManifest& manifest, const stdfs::path& intents,
                                    const PreMoveCheck& checks);
Status copy_tree(const stdfs::path& source, const stdfs::path& destination);
Status remove_tree_safely(const stdfs::path& path);

// Called after every file operation of the copy and removal (tests stop the run there to resume it).
void set_file_operation_hook(std::function<void()> hook);

}  // namespace vf::migration
