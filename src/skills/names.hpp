// Names of the temporary files and folders that installers and the skills catalog work in.
#pragma once

#include <filesystem>
#include <string_view>

namespace vf::skills {

// The system temporary folder joined with "{prefix}-{uuid}" (a fresh random version-4 UUID, lower
// case); with `extension`, ".{extension}" follows. Only a name: nothing is created.
std::filesystem::path unique_name_with_uuid(std::string_view prefix, std::string_view extension = {});

}  // namespace vf::skills
