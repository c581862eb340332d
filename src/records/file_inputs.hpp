// File content carried in command arguments: text edits and skill bundle files.
#pragma once

#include <string>
#include <vector>

#include "core/json/codec.hpp"

namespace vf::records {

// One replacement in a text file.
struct TextEdit {
  std::string old_text;
  std::string new_text;
  bool replace_all = false;  // false: old_text must occur exactly once
};
VF_JSON_RECORD(TextEdit, VF_FIELD(old_text), VF_FIELD(new_text), VF_DEFAULT(replace_all));

// One file of a skill bundle: its path inside the skill folder and its text.
struct SkillBundleFileInput {
  std::string path;
  std::string content;
};
VF_JSON_RECORD(SkillBundleFileInput, VF_FIELD(path), VF_FIELD(content));

struct SkillBundleInput {
  std::string skill_name;
  std::vector<SkillBundleFileInput> files;
};
VF_JSON_RECORD(SkillBundleInput, VF_FIELD(skill_name).key("skillName"), VF_FIELD(files));

}  // namespace vf::records
