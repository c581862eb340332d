// Scoring, scans and collections over workspaces made by the tests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "context_scout/commands.hpp"
#include "context_scout/internal/scout.hpp"
#include "ipc/table.hpp"
#include "testkit/scratch_testkit.hpp"

namespace vf::context_scout {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Makes the parent folders first, so a test can name a file at any depth, such as
// src/components/Button.tsx, without preparing its folder.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  testkit::write_text(path, text);
}

TEST(ScoutScoring, TermsAndWorkedExample) {
  // "fix" brings in bug, error, issue and fail, while "tests" loses its s. "the" stays in the set:
  // a three-letter word is long enough to count, and common words are not filtered out.
  EXPECT_EQ(extract_scout_terms("Fix the flaky login tests"),
            (std::set<std::string>{"fix", "bug", "error", "issue", "fail", "the", "flaky", "login", "test"}));
  // Endings are cut by simple rules, not by grammar. "fixes" loses just its s and becomes "fixe",
  // so it does not bring in the related words of "fix", "styles" is cut to "styl", and "docs" and
  // "fixed" stay whole.
  EXPECT_EQ(extract_scout_terms("testing fixes fixed styles status docs"),
            (std::set<std::string>{"test", "fixe", "fixed", "styl", "statu", "docs"}));
  EXPECT_EQ(extract_scout_terms("Rendering show"),
            (std::set<std::string>{"render", "display", "visible", "show", "view"}));
  EXPECT_EQ(extract_scout_terms("CSS BTN"),
            (std::set<std::string>{"css", "style", "layout", "class", "btn", "button", "click", "press"}));
  // Underscore, hyphen and non-ASCII letters all end a word. "café" followed by x therefore splits
  // into "caf" and "x", and "x" is dropped with "ab" for being under three characters.
  EXPECT_EQ(extract_scout_terms("user_name-field caf\u00e9x ab"),
            (std::set<std::string>{"user", "name", "field", "caf"}));
  EXPECT_TRUE(extract_scout_terms("a bc ?? --").empty());

  // Related words work in both directions: "btn" brought in "button" above, and "button" brings in
  // "btn" here.
  const auto terms = extract_scout_terms("button");
  EXPECT_EQ(terms, (std::set<std::string>{"button", "btn", "click", "press"}));
  std::vector<CodeMapSymbol> map(1);
  // The text holds "button" three times and "click" twice, the latter inside onClick, so matching
  // ignores case and word borders. "btn" and "press" are in the term set but occur nowhere, and
  // the reason leaves them out.
  auto c = score_scout_file("/w/src/components/Button.tsx", "src/components/Button.tsx",
                            "button onClick button onClick button", terms, "typescript", map, "function: Button");
  ASSERT_TRUE(c);
  EXPECT_DOUBLE_EQ(c->score, 25.0);
  EXPECT_EQ(c->reasons, (std::vector<std::string>{"matches button, click", "matches the visible surface",
                                                  "code map mentions button"}));
  EXPECT_EQ(c->line_count, 1u);

  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "login ";
  // Repeats stop paying off at some point. The total of 16.8 is twelve times the 1.4 that the
  // 1500-file scan test expects for a single occurrence, where fifty at that rate would come to
  // 70.
  auto capped = score_scout_file("/w/notes.md", "notes.md", fifty, {"login"}, std::nullopt, {}, "");
  EXPECT_DOUBLE_EQ(capped->score, 16.8);
  // The text and code map are empty, so the 10.0 total comes from the path and language alone. The
  // path's one "test" sits inside "latest", which is still enough for the expected-behavior
  // reason. The upper-case extension changes nothing.
  auto test_path = score_scout_file("/w/guide/latest.TS", "guide/latest.TS", "", {"latest"}, "typescript", {}, "");
  EXPECT_DOUBLE_EQ(test_path->score, 7.0 + 2.0 - 1.5 + 2.5);
  EXPECT_EQ(test_path->reasons, (std::vector<std::string>{"matches latest", "may show expected behavior"}));
  // With no matching term there is no candidate at all, even though the path and the code map
  // would suit a visible surface.
  EXPECT_FALSE(score_scout_file("/w/Button.tsx", "Button.tsx", "nothing", {"zebra"}, "typescript", map, ""));
  // All seven terms occur and are passed in reverse order, yet the reason names the first five
  // alphabetically.
  auto seven = score_scout_file("/w/a.md", "a.md", "aaa bbb ccc ddd eee fff ggg",
                                {"ggg", "fff", "eee", "ddd", "ccc", "bbb", "aaa"}, std::nullopt, {}, "");
  EXPECT_EQ(seven->reasons[0], "matches aaa, bbb, ccc, ddd, eee");

  // A final newline closes the last line and does not start another, so "a" and "a\n" both count
  // one line and "\n\n" counts two.
  for (auto [text, lines] :
       std::vector<std::pair<std::string, std::uint64_t>>{{"", 0}, {"a", 1}, {"a\n", 1}, {"a\nb\n", 2}, {"\n\n", 2}})
    EXPECT_EQ(count_lines(text), lines) << text;
  EXPECT_TRUE(is_source_file_extension("x/A.JSON"));
  // A leading dot makes a hidden file name, not an extension, so ".md" on its own is no source
  // file.
  EXPECT_FALSE(is_source_file_extension("x/.md"));
  EXPECT_FALSE(is_source_file_extension("x/file."));
  EXPECT_EQ(detect_language("a/B.TSX"), "typescript");
  EXPECT_EQ(detect_language("a/b.css"), std::nullopt);
  // Backslashes turn into slashes below the root. A path outside the root comes back whole, and
  // the root itself gives an empty string.
  EXPECT_EQ(normalize_relative_path("/w", "/w/a\\b.md"), "a/b.md");
  EXPECT_EQ(normalize_relative_path("/w", "/other/x.md"), "/other/x.md");
  EXPECT_EQ(normalize_relative_path("/w", "/w"), "");
}

TEST(ScoutHit, ExcerptsRoundingAndReasons) {
  // Scores are rounded to one decimal with halves going away from zero, hence -1.25 to -1.3. Both
  // 2.25 and 1.25 are exact in binary, so these are real ties and not products of floating-point
  // error.
  for (auto [score, shown] : std::vector<std::pair<double, double>>{{2.25, 2.3}, {2.24, 2.2}, {-1.25, -1.3}, {7, 7}}) {
    ContextScoutCandidate c;
    c.score = score;
    EXPECT_EQ(build_context_scout_hit(c, true).score, shown) << score;
  }
  ContextScoutCandidate c;
  // A lone 0xff byte is legal in a Linux file name but not in UTF-8. JSON text has to be valid
  // UTF-8, so the hit carries the replacement character instead.
  c.path = fs::path("/w/\xff.md");
  c.relative_path = "x";
  c.reasons = {"a", "b", "c"};
  c.text = "body";
  // Passing false leaves the excerpt empty although the candidate has text.
  auto hit = build_context_scout_hit(c, false);
  EXPECT_EQ(hit.path, "/w/\uFFFD.md");
  EXPECT_EQ(hit.reason, "a; b; c");
  EXPECT_EQ(hit.excerpt, "");
  EXPECT_EQ(
      vf::json::to_text(hit),
      R"({"path":"/w/�.md","relativePath":"x","score":0.0,"reason":"a; b; c","excerpt":"","lineCount":0,"language":null,"codeMap":[],"codeMapText":""})");

  // 5997 letters and three newlines make exactly 6000 bytes. Text of that size comes back
  // untouched, trailing newlines included.
  const std::string exact = std::string(5997, 'a') + "\n\n\n";
  EXPECT_EQ(context_scout_excerpt(exact), exact);
  // The first line alone is too long, and the cut falls between lines, never inside one. Nothing
  // is kept, and the short second line is not picked up in its place.
  EXPECT_EQ(context_scout_excerpt(std::string(7000, 'a') + "\nshort\n" + std::string(1000, 'b')), "");
  std::string crlf;
  for (int i = 0; i < 1000; ++i) crlf += "line " + std::to_string(i) + "  \r\n";
  auto cut = context_scout_excerpt(crlf);
  EXPECT_EQ(cut.find('\r'), std::string::npos);
  // 179 newlines join 180 lines, numbered 0 to 179. Those lines come to about 1.5 KB, so here the
  // line limit ends the excerpt and not the byte limit. The last line also shows that trailing
  // spaces are trimmed.
  EXPECT_EQ(std::count(cut.begin(), cut.end(), '\n'), 179);
  EXPECT_EQ(cut.substr(cut.size() - 8), "line 179");
  // The first two lines and their newline take 3000 + 1 + 2998 = 5999 bytes. Adding a newline and
  // "z" would give 6001, so the third line is left out.
  std::string rows = std::string(3000, 'x') + "\n" + std::string(2998, 'y') + "\n" + "z\n";
  EXPECT_EQ(context_scout_excerpt(rows), std::string(3000, 'x') + "\n" + std::string(2998, 'y'));
}

// Gives each test a small project with registered commands. The tree mixes files that should be
// hits with ones to be pruned, counted but not scored, or filtered by language, so adding a file
// here changes the counts that the tests expect.
class Scout : public ::testing::Test {
 protected:
  void SetUp() override {
    register_commands(table_);
    // The path is made canonical because replies are compared with it as text, and a temporary
    // folder may itself be reached through a link.
    ws_ = fs::canonical(dir_.path()) / "project";
    write(ws_ / "src/components/Button.tsx", "export function Button() { return onClick; }\n");
    write(ws_ / "src/button_spec.ts", "describe('button', () => {});\n");
    write(ws_ / "src/util.rs", "fn button() {}\n");
    write(ws_ / "docs/Button.md", "# button\n");
    write(ws_ / "node_modules/pkg/button.js", "button\n");
    // Upper-case TARGET is pruned just like a folder named target, while "targets" on the next
    // line merely begins with that name and is walked.
    write(ws_ / "deep/TARGET/button.ts", "button\n");
    write(ws_ / "targets/button.go", "package p\nfunc Button() {}\n");
    // 262145 is 256 * 1024 + 1, one byte past 256 KiB.
    write(ws_ / "big/button.ts", std::string(262145, 'b'));
    // The bytes 0xff 0xfe are not valid UTF-8, so this file is counted but gives no hit.
    write(ws_ / "big/button.py", "button \xff\xfe\n");
  }
  // A failed command comes back as a JSON string holding its error text, and a successful one as
  // its value. Tests therefore check is_object or is_array before indexing, or compare the string
  // itself.
  json call(const std::string& name, json input) {
    auto r = table_.call(name, json{{"input", std::move(input)}});
    if (!r.ok()) return json(r.text);
    return r.value();
  }

  // Members are destroyed in reverse order, so the command table goes before the folder its
  // commands work in.
  testkit::ScratchDir dir_;
  fs::path ws_;
  ipc::CommandTable table_;
};

TEST_F(Scout, ScanScoresFiltersAndLists) {
  auto r = call("context_scout_scan", {{"workspacePath", ws_.string() + "  "}, {"task", "the button"}});
  ASSERT_TRUE(r.is_object()) << r;
  EXPECT_EQ(r["workspacePath"], ws_.string());
  // Counted: Button.tsx, button_spec.ts, util.rs, Button.md, targets/button.go and the two big files.
  EXPECT_EQ(r["filesChecked"], 7);
  std::vector<std::string> hits;
  for (const auto& h : r["hits"]) hits.push_back(h["relativePath"]);
  // Seven files are counted, but the oversized one and the one with invalid UTF-8 are not scored,
  // which leaves five.
  EXPECT_EQ(hits.size(), 5u);
  EXPECT_EQ(hits[0], "src/components/Button.tsx");
  EXPECT_EQ(std::count(hits.begin(), hits.end(), "big/button.ts"), 0);
  EXPECT_EQ(std::count(hits.begin(), hits.end(), "big/button.py"), 0);
  const json& top = r["hits"][0];
  EXPECT_EQ(top["language"], "typescript");
  EXPECT_EQ(top["codeMapText"], "function: function Button() [L1-1]");
  EXPECT_EQ(top["excerpt"], "export function Button() { return onClick; }\n");
  EXPECT_EQ(r["symbolsFound"].get<int>() >= 3, true);
  // Folders are listed with a trailing slash. A pruned folder is missing from the listing
  // altogether, while its parent deep/ is still there.
  std::set<std::string> listing(r["projectMap"].begin(), r["projectMap"].end());
  EXPECT_TRUE(listing.count("src/"));
  EXPECT_TRUE(listing.count("deep/"));
  EXPECT_TRUE(listing.count("targets/button.go"));
  EXPECT_FALSE(listing.count("node_modules/"));
  EXPECT_FALSE(listing.count("deep/TARGET/"));
  EXPECT_FALSE(listing.count(""));
  EXPECT_FALSE(listing.count("/"));

  // Language names are trimmed and lower-cased. The filter does not touch files without a detected
  // language, which is why Button.md is still counted next to the Python file.
  auto python_only = call(
      "context_scout_scan",
      {{"workspacePath", ws_}, {"task", "button"}, {"enabledLanguages", {"  PYTHON "}}, {"maxResults", 100}});
  EXPECT_EQ(python_only["enabledLanguages"], json({"python"}));
  EXPECT_EQ(python_only["filesChecked"], 2);  // Button.md and big/button.py
  // A limit of 0 is raised to 1. Seed-only hits keep their place in the ranking but come without
  // excerpt or code map.
  auto seeds = call("context_scout_scan",
                    {{"workspacePath", ws_}, {"task", "button"}, {"seedOnly", true}, {"maxResults", 0}});
  ASSERT_EQ(seeds["hits"].size(), 1u);
  EXPECT_EQ(seeds["hits"][0]["excerpt"], "");
  EXPECT_EQ(seeds["hits"][0]["codeMap"], json::array());
  EXPECT_EQ(seeds["symbolsFound"], 0);
  // "tsx" is an extension and not a language name. A list with no known name falls back to the
  // full set of five.
  EXPECT_EQ(call("context_scout_scan",
                 {{"workspacePath", ws_}, {"task", "button"}, {"enabledLanguages", {"tsx"}}})["enabledLanguages"]
                .size(),
            5u);
}

TEST_F(Scout, ScanErrorsComeBeforeTheTask) {
  write(ws_ / "file.md", "x");
  fs::create_directories(dir_.path() / "Build");
  write(dir_.path() / "Build/button.ts", "button");
  struct Case {
    json input;
    std::string text;
  };
  // The first two cases have an unusable workspace and an unusable task at once, and the workspace
  // error is the one reported.
  for (const auto& c : std::vector<Case>{
           {{{"workspacePath", "  "}, {"task", ""}}, "Choose a workspace before using Scout."},
           {{{"workspacePath", (ws_ / "file.md").string()}, {"task", "x"}}, "Choose a folder for Scout."},
           {{{"workspacePath", "/"}, {"task", "button"}}, "Scout needs a project folder, not the whole drive."},
           {{{"workspacePath", ws_}, {"task", "a bc ?"}}, "Tell Scout what to look for first."},
       })
    EXPECT_EQ(call("context_scout_scan", c.input), json(c.text)) << c.input;
  auto missing = call("context_scout_scan", {{"workspacePath", (ws_ / "nope").string()}, {"task", "fix"}});
  EXPECT_EQ(missing.get<std::string>().rfind("Workspace not available: ", 0), 0u) << missing;
  // The prune rule also applies to the workspace folder's own name, ignoring case, so a project
  // called "Build" yields no files and an empty listing.
  auto pruned = call("context_scout_scan", {{"workspacePath", (dir_.path() / "Build").string()}, {"task", "button"}});
  EXPECT_EQ(pruned["filesChecked"], 0);
  EXPECT_EQ(pruned["projectMap"], json::array());
  EXPECT_TRUE(call("context_scout_scan", {{"workspacePath", ws_}, {"task", "x"}, {"maxResults", 1.0}}).is_string());
}

TEST_F(Scout, ScanStopsAfter1500FilesAndTiesSortByPath) {
  const fs::path many = dir_.path() / "many";
  // The names do not contain the term and each text holds it once, so every file scores the same.
  for (int i = 0; i < 1600; ++i) write(many / ("f" + std::to_string(i) + ".md"), "needle\n");
  auto r = call("context_scout_scan", {{"workspacePath", many}, {"task", "needle"}, {"maxResults", 16}});
  // The walk stops on the file that takes the count past 1500, so that file is included and the
  // total is 1501.
  EXPECT_EQ(r["filesChecked"], 1501);
  EXPECT_EQ(r["projectMap"].size(), 80u);
  ASSERT_EQ(r["hits"].size(), 16u);
  std::vector<std::string> paths;
  for (const auto& h : r["hits"]) paths.push_back(h["relativePath"]);
  // Which files the walk reaches depends on directory order, so the test checks that equal scores
  // are sorted by path and names no file.
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  EXPECT_EQ(r["hits"][0]["score"], 1.4);
}

TEST_F(Scout, CollectStaysInsideTheWorkspace) {
  write(dir_.path() / "outside.ts", "secret");
  fs::create_symlink(dir_.path() / "outside.ts", ws_ / "link.ts");
  // The first three entries are spellings of one file and give one hit. The climbing path, the
  // link leading outside, the folder, the blank entry and the oversized file are dropped without
  // failing the call.
  std::vector<std::string> paths = {"src/util.rs",
                                    "./src/util.rs",
                                    (ws_ / "src/util.rs").string(),
                                    "../outside.ts",
                                    "link.ts",
                                    "src",
                                    "docs/Button.md",
                                    "  ",
                                    "big/button.ts"};
  while (paths.size() < 23) paths.push_back("");
  // Padding with empty strings fills 23 places. Unusable entries use up the limit of 24 too, so
  // this path is the last one read.
  paths.push_back("src/button_spec.ts");         // the 24th
  paths.push_back("src/components/Button.tsx");  // the 25th: not looked at
  auto r = call("context_scout_collect_files", {{"workspacePath", ws_}, {"paths", paths}});
  ASSERT_TRUE(r.is_array()) << r;
  std::vector<std::string> got;
  for (const auto& h : r) got.push_back(h["relativePath"]);
  // Hits keep the order of the request; no ranking takes place, and the score stays 0.
  EXPECT_EQ(got, (std::vector<std::string>{"src/util.rs", "docs/Button.md", "src/button_spec.ts"}));
  EXPECT_EQ(r[0]["score"], 0.0);
  EXPECT_EQ(r[0]["reason"], "selected by the model scout");
  EXPECT_EQ(r[0]["codeMapText"], "function: fn button() [L1-1]");
  EXPECT_TRUE(r[1]["language"].is_null());
  EXPECT_EQ(r[1]["excerpt"], "# button\n");
  EXPECT_EQ(r[1]["lineCount"], 1);
  auto rust_off = call("context_scout_collect_files",
                       {{"workspacePath", ws_}, {"paths", {"src/util.rs"}}, {"enabledLanguages", {"go"}}});
  EXPECT_EQ(rust_off, json::array());
}

TEST_F(Scout, OtherCommandsAnswerWhileAScanRuns) {
  const fs::path many = dir_.path() / "slow";
  // 1400 files stay below the 1500-file stop, so the final count is exact. The pending checks hold
  // only while this walk outlasts the small collect call.
  for (int i = 0; i < 1400; ++i)
    write(many / ("d" + std::to_string(i % 40)) / ("f" + std::to_string(i) + ".ts"),
          "export function needle" + std::to_string(i) + "() { return 1; }\n");
  std::promise<ipc::Reply> scan_reply;
  auto scan_done = scan_reply.get_future();
  // invoke returns once the arguments are read; the walk answers later from the blocking pool.
  ASSERT_TRUE(table_.invoke(ipc::CommandCall{"context_scout_scan",
                                             json{{"input", {{"workspacePath", many}, {"task", "needle"}}}},
                                             ipc::Resolver([&](ipc::Reply r) { scan_reply.set_value(std::move(r)); }),
                                             {}}));
  const bool pending_after_invoke = scan_done.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  auto quick = call("context_scout_collect_files", {{"workspacePath", ws_}, {"paths", {"src/util.rs"}}});
  const bool pending_after_other = scan_done.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  // These checks must not end the test early: the resolver holds a reference to scan_reply, which
  // has to live until get() has received the answer.
  EXPECT_EQ(quick.size(), 1u);
  EXPECT_TRUE(pending_after_invoke);
  EXPECT_TRUE(pending_after_other);
  auto reply = scan_done.get();
  ASSERT_TRUE(reply.ok()) << reply.text;
  EXPECT_EQ(reply.value()["filesChecked"], 1400);
  // With no maxResults in the input, a scan returns at most 8 hits.
  EXPECT_EQ(reply.value()["hits"].size(), 8u);
}

}  // namespace
}  // namespace vf::context_scout
