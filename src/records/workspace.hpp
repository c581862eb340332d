// A folder besides the workspace root where shell commands may work.
#pragma once

#include <string>

#include "core/json/codec.hpp"

namespace vf::records {

struct WorkspaceAccessRootPayload {
  std::string path;
  bool read_write = false;  // false: read-only
};
VF_JSON_RECORD(WorkspaceAccessRootPayload, VF_FIELD(path), VF_FIELD(read_write));

}  // namespace vf::records
