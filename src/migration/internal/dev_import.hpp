// Development builds import shared folders of the predecessor's production data once: copied, or
// hard-linked for large model files, never changing the source or an existing destination file.
#pragma once

#include "migration/internal/plan.hpp"
#include "migration/internal/processes.hpp"

namespace vf::migration {

inline constexpr std::string_view kDevImportMarker = "development-shared-state-import-complete-v1";

bool is_transient_import_path(const stdfs::path& relative);
bool may_hard_link_import(const stdfs::path& relative, std::uintmax_t size);

MigrationStatus import_development_shared_state(const MigrationPlan& plan, const PlatformFolders& folders,
                                                LocalAiServiceCheck& check);

}  // namespace vf::migration
