// The name and description in a SKILL.md's front matter: a block between two "---" lines of
// "key: value" lines, read by a small line parser (not a YAML reader).
#pragma once

#include <string>
#include <string_view>

namespace vf::skills {

struct SkillFrontMatter {
  std::string name;         // the front matter's name, else the fallback
  std::string description;  // empty when there is none
};

// Never fails: text without a closed front-matter block gives the fallback name.
SkillFrontMatter parse_skill_front_matter(std::string_view text, std::string_view fallback_name);

}  // namespace vf::skills
