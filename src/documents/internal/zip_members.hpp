// Reads chosen members of a zip archive into memory, refusing members that inflate too far.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vf::documents {

struct ZipLimits {
  std::size_t max_entry_bytes;
  std::size_t max_total_bytes;
};

// The wanted members by name; the error describes the broken archive or the member over a limit.
Result<std::map<std::string, std::string>> read_zip_members(const std::filesystem::path& path,
                                                            const std::function<bool(std::string_view)>& wanted,
                                                            ZipLimits limits);

}  // namespace vf::documents
