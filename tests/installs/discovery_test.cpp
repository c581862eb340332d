/*
 * Builds small repositories on disk and checks which package discover_mcp_server_package picks,
 * what it records about it and which error text it gives. The package cases write a map of files
 * through Repo, call discover with an optional server path and name hint, and read the candidate's
 * folder, score, and Node or Python part. The last case calls the text and name scoring helpers
 * directly. Scores are compared as exact sums, so a changed weight has to be changed here as well.
 */
#include "installs/internal/discovery.hpp"

#include <gtest/gtest.h>

#include "installs/install_testkit.hpp"

namespace vf::installs {
namespace stdfs = std::filesystem;

namespace {

struct Repo {
  testkit::ScratchDir dir;
  // Declared after dir because its initializer uses it. The fixed folder name matters:
  // PythonPackages expects "repo" as the name of a package that declares none.
  stdfs::path root = dir / "repo";
  explicit Repo(const std::map<std::string, std::string>& files) { testkit::write_tree(root, files); }
  Result<McpPackageCandidate> discover(std::optional<std::string> server_path = std::nullopt,
                                       std::optional<std::string> hint = std::nullopt) const {
    return discover_mcp_server_package(root, server_path, hint);
  }
};

const std::string kMcpPkg = R"({"name":"@acme/mcp-weather","description":"An MCP weather server","bin":"dist/cli.js"})";

}  // namespace

TEST(Discovery, NodePackageScoreEntryAndName) {
  Repo repo(
      {{"package.json", R"({"name":"@modelcontextprotocol/server-filesystem","mcpName":"io.x/fs","bin":"dist/cli.js",)"
                        R"("description":"An MCP server","scripts":{"build":"tsc"}})"},
       {"README.md", "# Files\nan MCP server\n"}});
  auto c = repo.discover();
  ASSERT_TRUE(c) << c.error();
  const NodePackage* node = c->node();
  ASSERT_TRUE(node);
  // The scope and the "server-" prefix are both dropped from the package name.
  EXPECT_EQ(c->name, "filesystem");
  EXPECT_EQ(node->entry, "dist/cli.js");
  EXPECT_TRUE(node->has_build_script);
  EXPECT_FALSE(node->in_workspace);
  // With neither a lockfile nor a packageManager field in the repository, the result falls back to
  // npm.
  EXPECT_EQ(node->package_manager, PackageManager::Npm);
  // mcpName 240 + name 140 + description 60 + README 30 + entry 80 + build 20.
  EXPECT_EQ(c->score, 570);
}

TEST(Discovery, PrunedFoldersDepthAndNothingFound) {
  // Both package files would qualify elsewhere, but they sit in folders the search does not enter.
  // The README's mention of mcp does not make a candidate without something to run.
  Repo pruned({{"node_modules/x/package.json", kMcpPkg}, {"dist/package.json", kMcpPkg}, {"README.md", "mcp"}});
  EXPECT_EQ(pruned.discover().error(),
            "No runnable MCP server package found. Retry with server_path or provide command explicitly.");
  // The depth limit lies between these two: a package.json four folders down is found, one five
  // folders down is not.
  Repo five({{"a/b/c/d/package.json", kMcpPkg}});
  EXPECT_EQ(five.discover()->dir, five.root / "a/b/c/d");
  Repo six({{"a/b/c/d/e/package.json", kMcpPkg}});
  EXPECT_FALSE(six.discover());
}

TEST(Discovery, SeveralCandidatesAndNameHints) {
  Repo repo({{"packages/weather/package.json", kMcpPkg},
             {"packages/tides/package.json", R"({"name":"mcp-tides","bin":"x.js"})"}});
  // The list runs from the best score down, not by name. With the weights of the first test,
  // weather gets 140 + 60 + 80 = 280 and tides, which has no description, 140 + 80 = 220.
  EXPECT_EQ(repo.discover().error(),
            "Multiple runnable MCP server packages found. Retry with server_path set to one of: "
            "packages/weather, packages/tides");
  // The hint outweighs the 60 points by which tides trails.
  auto hinted = repo.discover(std::nullopt, "tides");
  ASSERT_TRUE(hinted) << hinted.error();
  EXPECT_EQ(hinted->dir, repo.root / "packages/tides");
  // A blank hint earns nothing but lets the better-scored one win.
  EXPECT_EQ(repo.discover(std::nullopt, " ")->dir, repo.root / "packages/weather");

  Repo tie(
      {{"a/package.json", R"({"name":"mcp-a","bin":"x.js"})"}, {"b/package.json", R"({"name":"mcp-b","bin":"x.js"})"}});
  // The hint matches neither package and both have the same name and entry points, so nothing
  // separates them and the caller is asked to choose.
  EXPECT_EQ(tie.discover(std::nullopt, "zzz").error(),
            "Multiple MCP server packages matched equally well. Retry with server_path set to one of: a, b");
}

TEST(Discovery, ServerPathIsCheckedAndMayNameAFile) {
  Repo repo({{"packages/weather/package.json", kMcpPkg}});
  auto file = repo.discover("packages/weather/package.json");
  ASSERT_TRUE(file) << file.error();
  // A path to package.json stands for its folder, and the folder comes back in canonical form, so
  // the expected path has to be made canonical too.
  EXPECT_EQ(file->dir, stdfs::canonical(repo.root / "packages/weather"));
  EXPECT_EQ(repo.discover("..").error(), "server_path '..' must stay within the cloned repository");
  // This message quotes the path with its outer blanks removed, while the one for docs below
  // quotes the input as given, leading space included.
  EXPECT_EQ(repo.discover(" packages/nope ").error(), "server_path 'packages/nope' not found");
  // The folder must exist, or the call would stop at the "not found" error before looking for a
  // package in it.
  stdfs::create_directories(repo.root / "docs");
  EXPECT_EQ(repo.discover(" docs").error(), "server_path ' docs' does not look like a runnable MCP server package");
}

TEST(Discovery, WorkspacesPackageManagersAndEntries) {
  Repo pnpm({{"package.json", R"({"name":"root","private":true})"},
             {"pnpm-workspace.yaml", "packages:\n  - packages/*\n"},
             {"packages/srv/package.json", R"({"name":"mcp-srv","main":"index.js"})"}});
  auto ws = pnpm.discover();
  ASSERT_TRUE(ws) << ws.error();
  // The root package says nothing of MCP, so only the member is a candidate. It counts as a
  // workspace member because of the pnpm-workspace.yaml two folders above it.
  EXPECT_TRUE(ws->node()->in_workspace);

  Repo yarn({{"package.json", R"({"name":"mcp-y","bin":"a.js","packageManager":"yarn@1.22.22"})"},
             {"package-lock.json", "{}"}});
  // The packageManager field wins over the npm lockfile.
  EXPECT_EQ(yarn.discover()->node()->package_manager, PackageManager::Yarn);
  Repo npm_value({{"package.json", R"({"name":"mcp-y","bin":"a.js","packageManager":"npm@10"})"}, {"yarn.lock", ""}});
  // A field that names npm does not win: the yarn.lock beside it decides.
  EXPECT_EQ(npm_value.discover()->node()->package_manager, PackageManager::Yarn);

  Repo two_bins({{"package.json", R"({"name":"mcp-two","bin":{"alpha":"a.js","beta":"b.js"}})"}, {"server.js", ""}});
  // Two bin names and no hint leave the choice open, so the entry falls back to server.js on disk.
  // The hint "beta" in the next call selects that bin instead.
  EXPECT_EQ(two_bins.discover()->node()->entry, "server.js");
  EXPECT_EQ(two_bins.discover(std::nullopt, "beta")->node()->entry, "b.js");
}

TEST(Discovery, PythonPackages) {
  Repo server_py({{"server.py", "print()"}, {"README.md", "# x\n\nAn MCP tool\n"}});
  auto c = server_py.discover();
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(c->python());
  EXPECT_TRUE(c->python()->has_server_py);
  // README 30 + server.py 40. The name comes from the folder, as no project file gives one.
  EXPECT_EQ(c->score, 70);
  EXPECT_EQ(c->name, "repo");

  Repo late_readme({{"server.py", ""}, {"README.md", std::string(12, '\n') + "mcp\n"}});
  EXPECT_FALSE(late_readme.discover());

  Repo scripts({{"pyproject.toml", "[project]\nname = \"mcp-notes\"\n[project.scripts]\nnotes = \"n:main\"\n"},
                {"server.py", ""}});
  auto s = scripts.discover();
  ASSERT_TRUE(s) << s.error();
  // The name of the declared script is kept, not its "n:main" target.
  EXPECT_EQ(s->python()->script, "notes");
  EXPECT_EQ(s->name, "notes");
  // Name 140 + declared script 80 + server.py 40.
  EXPECT_EQ(s->score, 140 + 80 + 40);
  // The README mentions mcp near its top, but setup.py alone offers nothing to start.
  Repo setup_only({{"setup.py", ""}, {"README.md", "mcp"}});
  EXPECT_FALSE(setup_only.discover());
}

TEST(Discovery, MatchTextAndNameScore) {
  // Case and punctuation are both dropped, so differently written forms of a name compare equal.
  EXPECT_EQ(normalize_match_text("@scope/My-Server_2"), "scopemyserver2");
  EXPECT_TRUE(mentions_mcp("Model Context Protocol"));
  // A folder name equal to the hint gives 180. Below, a fourth argument that equals it apart from
  // case gives 160, and a third argument that merely contains it gives 100.
  EXPECT_EQ(name_match_score("weather", "/r/weather", std::nullopt, std::nullopt, std::nullopt), 180);
  EXPECT_EQ(name_match_score("weather", "/r/weather-mcp", "weather", std::nullopt, std::nullopt), 120);
  EXPECT_EQ(name_match_score("weather", "/r/srv", std::nullopt, "Weather", std::nullopt), 160);
  EXPECT_EQ(name_match_score("weather", "/r/srv", "mcp-weather-x", std::nullopt, std::nullopt), 100);
  // A blank hint scores 0 instead of matching every name as an empty substring.
  EXPECT_EQ(name_match_score(" ", "/r/srv", "x", std::nullopt, std::nullopt), 0);
}

}  // namespace vf::installs
