/*
 * Feeds JSON text and path strings to the trigger and policy functions and checks the answers.
 * Parsing yields a struct whose options may be absent; the effective_* and accepts_change_kind
 * helpers then apply defaults and limits, so the tests look at both stages. Glob matching is
 * checked alone first, then through folder_trigger_accepts_path, which adds exclusions. Most tests
 * are tables, with the input streamed into the failure message to tell the rows apart. The folders
 * named here are plain text and are never created.
 */
#include <gtest/gtest.h>

#include "folder_triggers/internal/settings.hpp"

using namespace vf;
using namespace vf::folder_triggers;
using namespace std::chrono_literals;

TEST(FolderGlob, Grammar) {
  const struct {
    const char* pattern;
    const char* path;
    bool matches;
  } cases[] = {
      {"*.md", "README.md", true},
      {"*.md", "docs/a.md", true},  // the star crosses separators
      {"*.txt", "a/b/c.txt", true},
      {"**/*.md", "README.md", true},
      {"**/*.md", "docs/a.md", true},
      {"**/*.md", "docs/A.MD", false},  // case-sensitive
      {"**/x", "x", true},
      {"**/x", "a/b/x", true},
      {"**/x", "ax", false},
      {"docs/**", "docs/x/y.pdf", true},
      {"docs/**", "docsx/y.pdf", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "ab", false},
      {"**/build/**", "build", false},
      {"**/build/**", "build/out.md", true},
      {"**/build/**", "src/build/out.md", true},
      {"**", "any/thing", true},
      {"a?c", "a/c", true},  // ? crosses separators too
      {"a?c", "ac", false},
      {"[abc].txt", "b.txt", true},
      {"[a-c].txt", "d.txt", false},
      {"[!a-c].txt", "d.txt", true},
      {"[!a-c].txt", "a.txt", false},
      {"[*].txt", "*.txt", true},
      {"[*].txt", "x.txt", false},
      {"docs\\*.md", "docs/a.md", true},  // either separator matches either
      {"docs/*.md", "docs\\a.md", true},
      {"*", ".hidden", true},
      {"  *.md \t", "a.md", true},
      {"   ", "a.md", false},
      {"", "a.md", false},
      {"a**", "abc", false},  // invalid: ** joined to other characters
      {"**b", "b", false},
      {"***/x", "x", false},
      {"[abc", "a", false},  // unclosed class
      {"[c-a]", "b", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(folder_glob_matches(c.pattern, c.path), c.matches) << c.pattern << " vs " << c.path;
}

TEST(FolderTrigger, AcceptsPath) {
  // Each folder rejected here other than drafts is missing from this JSON, so those exclusions are
  // built in. "drafts/x.md" matches the include pattern and is still refused: exclude wins over
  // include.
  auto t = parse_folder_trigger(R"({"folderPath": "/w", "include": ["**/*.md"], "exclude": ["drafts/**"]})").value();
  const struct {
    const char* path;
    bool accepted;
  } cases[] = {
      {"README.md", true},     {"docs/a.md", true},        {"docs/A.MD", false},    {"node_modules/x/readme.md", false},
      {".git/a.md", false},    {"src/.cache/b.md", false}, {"build/out.md", false}, {"a/dist/x.md", false},
      {".veldra/x.md", false}, {"drafts/x.md", false},     {"notes.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_trigger_accepts_path(t, c.path), c.accepted) << c.path;

  // An empty include list accepts nothing; it does not mean "no restriction".
  t.include.clear();
  EXPECT_FALSE(folder_trigger_accepts_path(t, "README.md"));
  // A built-in folder name rejects what lies below it, not a file of that name: "build/out.md" is
  // refused above, while plain "build" passes.
  auto file_named_build = parse_folder_trigger(R"({"folderPath": "/w", "include": ["*"]})").value();
  EXPECT_TRUE(folder_trigger_accepts_path(file_named_build, "build"));
}

TEST(FolderTrigger, ParseAndEffectiveValues) {
  auto minimal = parse_folder_trigger(R"({"folderPath": "C:/Work", "include": ["**/*"]})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_FALSE(minimal->folder_name);
  EXPECT_FALSE(minimal->exclude);
  EXPECT_EQ(effective_quiet_period(*minimal), 10000ms);
  EXPECT_TRUE(accepts_change_kind(*minimal, FolderChangeKind::created));
  EXPECT_TRUE(accepts_change_kind(*minimal, FolderChangeKind::modified));
  EXPECT_FALSE(accepts_change_kind(*minimal, FolderChangeKind::deleted));
  EXPECT_FALSE(accepts_change_kind(*minimal, FolderChangeKind::renamed));

  // quietPeriodMs wins over debounceMs, which counts only when the first is absent or null. The
  // result is raised to at least 1500 ms, so 200 gives 1500, while 3000 beside 9000 stays 3000.
  const struct {
    const char* extra;
    std::chrono::milliseconds quiet;
  } quiet[] = {
      {R"("quietPeriodMs": 200)", 1500ms},
      {R"("debounceMs": 5000)", 5000ms},
      {R"("quietPeriodMs": 3000, "debounceMs": 9000)", 3000ms},
      {R"("quietPeriodMs": null, "debounceMs": null)", 10000ms},
      {R"("quietPeriodMs": 18446744073709551615)", 365 * 24h},  // capped so deadlines stay representable
  };
  for (const auto& c : quiet) {
    auto t = parse_folder_trigger(std::string(R"({"folderPath": "/w", "include": [], )") + c.extra + "}");
    ASSERT_TRUE(t) << c.extra << ": " << t.error();
    EXPECT_EQ(effective_quiet_period(*t), c.quiet) << c.extra;
  }
  // The second argument replaces the 1500 ms floor. The configured 200 is above 100, so it now
  // stands.
  auto t = parse_folder_trigger(R"({"folderPath": "/w", "include": [], "quietPeriodMs": 200})").value();
  EXPECT_EQ(effective_quiet_period(t, 100ms), 200ms);

  // A given changeKinds list replaces the default of created and modified. An entry may be a
  // string or an object with one null member, and an unknown field such as "colour" is skipped
  // with its nested values.
  auto deleted_only = parse_folder_trigger(
      R"({"folderPath": "/w", "include": [], "changeKinds": ["deleted", {"renamed": null}], "colour": [1, {"x": 2}]})");
  ASSERT_TRUE(deleted_only) << deleted_only.error();
  EXPECT_TRUE(accepts_change_kind(*deleted_only, FolderChangeKind::deleted));
  EXPECT_TRUE(accepts_change_kind(*deleted_only, FolderChangeKind::renamed));
  EXPECT_FALSE(accepts_change_kind(*deleted_only, FolderChangeKind::created));
  // An empty list accepts no kind, unlike an absent one, which brings the defaults.
  auto none = parse_folder_trigger(R"({"folderPath": "/w", "include": [], "changeKinds": []})").value();
  EXPECT_FALSE(accepts_change_kind(none, FolderChangeKind::created));

  // Numbers must be written as non-negative integers, so 1e3 is refused although its value is
  // whole. Kind names are case-sensitive, a known field may appear once, and text after the
  // closing brace fails the parse.
  for (const char* bad : {
           R"({"folderPath": "/w"})",
           R"({"folderPath": "/w", "include": null})",
           R"({"include": []})",
           R"({"folderPath": "/w", "include": [], "quietPeriodMs": -1})",
           R"({"folderPath": "/w", "include": [], "quietPeriodMs": 2.5})",
           R"({"folderPath": "/w", "include": [], "debounceMs": "5"})",
           R"({"folderPath": "/w", "include": [], "debounceMs": 1e3})",
           R"({"folderPath": "/w", "include": [], "changeKinds": ["Created"]})",
           R"({"folderPath": "/w", "include": [], "include": []})",
           R"({"folderPath": "/w", "include": []} x)",
           R"([])",
       })
    EXPECT_FALSE(parse_folder_trigger(bad)) << bad;
  // A repeated key inside a nested value is not a repeated field.
  EXPECT_TRUE(parse_folder_trigger(R"({"folderPath": "/w", "include": [], "x": {"a": 1, "a": 2}})"));
}

TEST(TaskPolicy, EffectiveValues) {
  // Absent or null gives the defaults, 20 and 1. Given values are raised to at least 1, so 0 and
  // -5 both become 1, and there is no upper cap: the largest int64 comes back unchanged.
  const struct {
    const char* json;
    std::int64_t per_hour, concurrent;
  } cases[] = {
      {"{}", 20, 1},
      {R"({"maxRunsPerHour": 0, "maxConcurrentRuns": 0})", 1, 1},
      {R"({"maxRunsPerHour": -5, "maxConcurrentRuns": 3})", 1, 3},
      {R"({"maxRunsPerHour": null, "maxConcurrentRuns": 9223372036854775807})", 20, 9223372036854775807},
  };
  for (const auto& c : cases) {
    auto p = parse_task_policy(c.json);
    ASSERT_TRUE(p) << c.json;
    EXPECT_EQ(effective_max_runs_per_hour(*p), c.per_hour) << c.json;
    EXPECT_EQ(effective_max_concurrent_runs(*p), c.concurrent) << c.json;
  }
  // The first value is one above the largest int64, so it is an error and is not clamped.
  for (const char* bad : {R"({"maxRunsPerHour": 9223372036854775808})", R"({"maxRunsPerHour": 1.0})",
                          R"({"maxConcurrentRuns": "2"})", "not json"})
    EXPECT_FALSE(parse_task_policy(bad)) << bad;
}

TEST(FolderTrigger, DisplayName) {
  // The last path component is the name. The root has none, so the whole path is shown. A name
  // that is not valid UTF-8 also falls back to the whole path, with the bad byte replaced by
  // U+FFFD (EF BF BD).
  EXPECT_EQ(folder_display_name("/home/u/Work"), "Work");
  EXPECT_EQ(folder_display_name("/"), "/");
  EXPECT_EQ(folder_display_name(std::filesystem::path("/home/u/bad\xff")), "/home/u/bad\xEF\xBF\xBD");
}
