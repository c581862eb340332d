/*
 * Joins prefix, UUID and extension under the system temporary folder; when that folder cannot be
 * determined, /tmp is used instead of reporting an error.
 */
#include "skills/names.hpp"

#include <system_error>

#include "core/ids.hpp"

namespace vf::skills {

std::filesystem::path unique_name_with_uuid(std::string_view prefix, std::string_view extension) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string name(prefix);
  name += "-";
  name += ids::uuid_v4();
  if (!extension.empty()) {
    name += ".";
    name += extension;
  }
  return dir / name;
}

}  // namespace vf::skills
