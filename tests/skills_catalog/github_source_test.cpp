/*
 * Feeds repository references in the forms a user may type to the resolver and compares each
 * outcome as one line of text, so accepted forms and refusals share a table. A second test checks
 * the label derived from a resolved source.
 */
#include <gtest/gtest.h>

#include "skills_catalog/internal/github_source.hpp"

namespace vf::skills_catalog {
namespace {

// One input with an optional explicit ref, which is passed beside the text and not as part of it.
struct Case {
  const char* text;
  std::optional<std::string> ref;
  const char* want;  // "owner repo ref" or "error: ..."
};

// Flattens a result for comparison, with a dash standing for no ref.
std::string shown(const Result<GithubSkillSource>& r) {
  if (!r) return "error: " + r.error();
  return r->owner + " " + r->repo + " " + r->ref.value_or("-");
}

TEST(GithubSkillSource, AcceptedFormsAndRefusals) {
  // A tree URL supplies the ref, slashes included, but an explicit ref wins over it and a blank
  // one counts as none. Text after an at sign is accepted yet never becomes the ref. The host is
  // matched without regard to case, the scheme is not, so the HTTPS row falls through to the
  // owner/repo rules. A ref may hold a space, but no backslash, parent segment or control
  // character.
  const Case cases[] = {
      {"acme/tools", {}, "acme tools -"},
      {"  acme/tools/ ", {}, "acme tools -"},
      {"acme/tools.git", {}, "acme tools -"},
      {"acme//tools", {}, "acme tools -"},
      {"github.com/acme/tools", {}, "acme tools -"},
      {"https://github.com/acme/tools.git", {}, "acme tools -"},
      {"https://GitHub.com/acme/tools", {}, "acme tools -"},
      {"https://github.com/acme/tools/tree/release/2.0", {}, "acme tools release/2.0"},
      {"https://github.com/acme/tools/tree/release/2.0", "main", "acme tools main"},
      {"https://github.com/acme/tools@main", {}, "acme tools -"},
      {"acme/tools@skills/pdf", {}, "acme tools -"},
      {"acme/tools", "   ", "acme tools -"},
      {"acme/tools@", {}, "error: GitHub repo contains unsupported characters."},
      {"https://github.com/acme/tools/blob/main/SKILL.md",
       {},
       "error: Use the repository URL, not a file or issues URL."},
      {"https://github.com/acme/tools/issues", {}, "error: Use the repository URL, not a file or issues URL."},
      {"https://gist.github.com/acme/tools", {}, "error: Only github.com repositories are supported."},
      {"https://example.com/acme/tools", {}, "error: Only github.com repositories are supported."},
      {"https://github.com/acme", {}, "error: Use a GitHub URL like https://github.com/owner/repo."},
      {"HTTPS://github.com/acme/tools", {}, "error: Use owner/repo or https://github.com/owner/repo."},
      {"acme/tools/extra", {}, "error: Use owner/repo or https://github.com/owner/repo."},
      {".git", {}, "error: Enter a GitHub repository URL or owner/repo."},
      {"/", {}, "error: Enter a GitHub repository URL or owner/repo."},
      {"ac me/tools", {}, "error: GitHub owner contains unsupported characters."},
      {"../tools", {}, "error: GitHub owner contains unsupported characters."},
      {"acme/tools", "../x", "error: GitHub ref contains unsupported characters."},
      {"acme/tools", "a\\b", "error: GitHub ref contains unsupported characters."},
      {"acme/tools", "a\x7f", "error: GitHub ref contains unsupported characters."},
      {"acme/tools", "feature one", "acme tools feature one"},
  };
  for (const auto& c : cases) {
    // The input is added to the message because a failure inside the loop would not show which row
    // caused it.
    EXPECT_EQ(shown(resolve_github_skill_source(c.text, c.ref, "github.com")), c.want) << c.text;
  }
}

// The repository field can carry a skill path after a double colon, and the label must stop before
// it.
TEST(GithubSkillSource, LabelIsTheRepositoryBeforeAnyHint) {
  EXPECT_EQ(source_repository_label({"acme", "tools::skills/pdf", {}}), "tools");
  EXPECT_EQ(source_repository_label({"acme", "tools", {}}), "tools");
}

}  // namespace
}  // namespace vf::skills_catalog
