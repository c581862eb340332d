// Identity of one version of a network-guard rule bundle.
#pragma once

#include <string>

#include "core/json/codec.hpp"

namespace vf::records {

struct NetworkGuardBundleMetadata {
  std::string revision;    // versions of the source lists
  std::string updated_at;  // UTC build time, ISO 8601 with milliseconds and Z
  std::string source;      // origin of the bundle
  bool operator==(const NetworkGuardBundleMetadata&) const = default;
};
VF_JSON_RECORD(NetworkGuardBundleMetadata, VF_FIELD(revision), VF_FIELD(updated_at), VF_FIELD(source));

}  // namespace vf::records
