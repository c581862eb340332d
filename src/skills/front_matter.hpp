// A SKILL.md's front matter: a block between two "---" lines of "key: value" lines, read by a small
// line parser (not a YAML reader). The one reader of it: the page gets these fields from the records
// the back-end answers (installed skills, skill bundles), never by reading the text itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json/codec.hpp"

namespace vf::skills {

struct SkillFrontMatter {
  std::string name;                          // the front matter's name, else the fallback
  std::string description;                   // empty when there is none
  std::optional<std::string> argument_hint;  // `argument-hint`, absent when empty
  bool user_invocable = true;                // `user-invocable` is not "false" (any case)
  bool disable_model_invocation = false;     // `disable-model-invocation` is "true" (any case)
  std::string body;                          // after the closing line; the whole text without a block
};
VF_JSON_RECORD(SkillFrontMatter, VF_FIELD(name), VF_FIELD(description), VF_OPTIONAL(argument_hint).key("argumentHint"),
               VF_FIELD(user_invocable).key("userInvocable"),
               VF_FIELD(disable_model_invocation).key("disableModelInvocation"), VF_FIELD(body));

// Never fails: text without a closed front-matter block gives the fallback name.
SkillFrontMatter parse_skill_front_matter(std::string_view text, std::string_view fallback_name);

}  // namespace vf::skills
