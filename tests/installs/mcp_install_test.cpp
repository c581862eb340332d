/*
 * Runs whole MCP server installs and uninstalls against local fakes of the code host, with real
 * git, node, pnpm, yarn and pip. An install publishes a fixture repository, goes through
 * install_mcp_server_from_github into a scratch root, and is judged by the returned record, the
 * files on disk and the absence of staging, backup and work folders. Several cases install over an
 * earlier copy and require it to survive a failure. The last case checks the helper that runs host
 * tools, on which provisioning rests.
 */
#include "installs/internal/mcp_install.hpp"

#include <gtest/gtest.h>

#include "core/async/runtime.hpp"
#include "installs/install_testkit.hpp"
#include "installs/internal/host_tool.hpp"
#include "installs/internal/provision.hpp"
#include "mcp_client/commands.hpp"
#include "mcp_client/settings.hpp"
#include "secrets/mcp_env.hpp"
#include "secrets/secrets_testkit.hpp"

namespace vf::installs {
namespace stdfs = std::filesystem;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

namespace {

// A stdio MCP server without dependencies: answers initialize, tools/list and tools/call "echo".
const std::string kServerJs = R"JS(
const rl = require('readline').createInterface({ input: process.stdin });
const send = (m) => process.stdout.write(JSON.stringify(m) + '\n');
rl.on('line', (line) => {
  const m = JSON.parse(line);
  if (m.id === undefined) return;
  if (m.method === 'initialize')
    send({ jsonrpc: '2.0', id: m.id, result: { protocolVersion: m.params.protocolVersion, capabilities: { tools: {} },
           serverInfo: { name: 'fixture', version: '1.0.0' } } });
  else if (m.method === 'tools/list')
    send({ jsonrpc: '2.0', id: m.id, result: { tools: [{ name: 'echo', description: 'Echoes', inputSchema: { type: 'object' } }] } });
  else if (m.method === 'tools/call')
    send({ jsonrpc: '2.0', id: m.id, result: { content: [{ type: 'text', text: 'echo:' + m.params.arguments.text + ':' + (process.env.GREETING || '') + ':' + (process.env.A || '') }] } });
  else send({ jsonrpc: '2.0', id: m.id, error: { code: -32601, message: 'no' } });
});
)JS";

// Gives each case its own code host, tool PATH, temporary folder and managed root, so installs
// cannot see one another. Member order matters: tmpdir and mcp_root both take their paths from
// tmp.
class McpInstall : public ::testing::Test {
 protected:
  testkit::CodeHost host;
  testkit::ToolPath tools;
  testkit::ScratchDir tmp;
  testkit::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  // Not created here, so the first install of a case has to cope with a root that does not exist
  // yet.
  stdfs::path mcp_root = tmp / "appdata" / "mcp_servers";

  // Takes the request as JSON and decodes it from text, so field names and defaults are tested
  // along with the install. It blocks until the install has finished.
  Result<OJson> install(Json input) {
    auto parsed = vf::json::from_text<InstallMcpServerInput>(input.dump());
    // EXPECT and not ASSERT, because gtest's fatal checks return without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(parsed) << parsed.error();
    return async::block_on(install_mcp_server_from_github(*parsed, mcp_root, host.settings()));
  }

  // Leftovers of the installs: staging and backup folders in the root, work folders in TMPDIR.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    // directory_iterator throws on a missing folder, and an install that fails early may never
    // have created the root.
    if (stdfs::exists(mcp_root))
      for (const auto& e : stdfs::directory_iterator(mcp_root))
        if (e.path().filename().string().starts_with(".")) out.push_back(e.path().string());
    for (const auto& e : stdfs::directory_iterator(tmp.path())) {
      std::string name = e.path().filename().string();
      if (name.starts_with("mcp-install-") || name.starts_with("github-repo-")) out.push_back(e.path().string());
    }
    return out;
  }
};

}  // namespace

TEST_F(McpInstall, NodeServerInstallsAndConnectsFromItsFolder) {
  // dist/index.js is committed and there is no build script, so this server can start without a
  // build step.
  host.publish("acme", "echo-mcp",
               {{"package.json", R"({"name":"@acme/mcp-echo","description":"Echo MCP server","main":"dist/index.js"})"},
                {"dist/index.js", kServerJs},
                {".gitignore", "node_modules\n"}});
  auto out = install({{"repo", "https://github.com/acme/echo-mcp.git"},
                      {"token", "tok"},
                      {"env", {{"B", "2"}, {"A", "1"}}},
                      {"args", {"--verbose"}},
                      {"auto_connect", true}});
  ASSERT_TRUE(out) << out.error();
  const auto& r = *out;
  // "@acme/mcp-echo" is shortened to "echo", and both the folder and the server name follow from
  // that.
  stdfs::path dest = mcp_root / "echo";
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["output"], "Installed MCP server 'echo' to " + dest.string() + " (runtime cwd: " + dest.string() + ")");
  EXPECT_EQ(r["install_path"], dest.string());
  const auto& server = r["server"];
  EXPECT_EQ(server["name"], "echo");
  EXPECT_EQ(server["command"], "node");
  // The discovered entry comes first and the caller's arguments after it. The entry is relative,
  // so it only works together with the cwd checked next.
  EXPECT_EQ(server["args"], OJson({"dist/index.js", "--verbose"}));
  EXPECT_EQ(server["cwd"], dest.string());
  // The record names the variables but carries no values: env is empty, and has_secure_env tells
  // the client to look for them in the secret store.
  EXPECT_EQ(server["env_keys"], OJson({"A", "B"}));
  EXPECT_EQ(server["has_secure_env"], true);
  EXPECT_EQ(server["env"], OJson::object());
  EXPECT_EQ(server["auth_type"], "none");
  EXPECT_TRUE(stdfs::exists(dest / "dist" / "index.js"));
  EXPECT_TRUE(leftovers().empty()) << Json(leftovers()).dump();

  // The record connects as returned through mcp_connect, its environment values coming from the
  // keyring, and a tool call answers.
  ASSERT_TRUE(secrets::testkit::session_bus_present()) << "run under the test command (a session bus with a keyring)";
  auto keyring = secrets::testkit::Harness::keyring_store();
  // The settings are shared by the whole process and point into keyring, so the pointer is cleared
  // again before keyring goes out of scope at the end of this case.
  mcp_client::client_settings().secret_store = &keyring->store;
  std::string id = server["id"];
  // Installing returned only the key names, so the values are stored here. The server id plus
  // ":env" is the key under which the connection looks them up.
  ASSERT_TRUE(
      secrets::save_mcp_secret_map(id + ":env", {{"A", "1"}, {"B", "2"}}, "environment variables", keyring->store));
  auto config = vf::json::from_text<records::McpServerConfig>(server.dump());
  ASSERT_TRUE(config);
  // A plain value set in the record has to reach the server next to the stored ones.
  config->env["GREETING"] = "hi";
  mcp_client::McpClientManager manager;
  auto tools = async::block_on(mcp_client::mcp_connect(manager, *config));
  ASSERT_TRUE(tools) << tools.error();
  // The server sends inputSchema, and the client hands it on as input_schema.
  EXPECT_EQ(tools->dump(), R"([{"name":"echo","description":"Echoes","input_schema":{"type":"object"}}])");
  auto called = async::block_on(mcp_client::call_tool(manager, id, "echo", Json{{"text", "x"}}));
  ASSERT_TRUE(called) << called.error();
  // The fixture joins the text argument, GREETING and A with colons: x from the call, hi from the
  // record and 1 from the keyring.
  EXPECT_EQ((*called)["content"][0]["text"], "echo:x:hi:1");
  async::block_on(mcp_client::disconnect_mcp_server(manager, id));
  mcp_client::client_settings().secret_store = nullptr;
  // The token went to the API host only.
  auto api = testkit::CodeHost::requests(host.api);
  EXPECT_EQ(api.at(0)["headers"]["Authorization"], "Bearer tok");
  for (const auto& r : testkit::CodeHost::requests(host.archives)) EXPECT_FALSE(r["headers"].contains("Authorization"));

  // A second install without overwrite is refused and leaves the first alone.
  EXPECT_EQ(install({{"repo", "acme/echo-mcp"}}).error(),
            "An MCP server is already installed at that path. Set overwrite=true to replace it.");
  EXPECT_TRUE(stdfs::exists(dest / "dist" / "index.js"));
}

TEST_F(McpInstall, WorkspaceMemberInstallsAtTheRootAndBuildsInItsFolder) {
  // The root's install script drops a marker file in the folder where it runs, and the member's
  // build writes the name of its own folder into its output. Together they show where each step
  // took place.
  host.publish(
      "acme", "mono",
      {{"package.json", R"({"name":"mono","private":true,"packageManager":"pnpm@10.34.10",)"
                        R"("scripts":{"install":"node -e \"require('fs').writeFileSync('installed-here','')\""}})"},
       {"pnpm-workspace.yaml", "packages:\n  - packages/*\n"},
       {"packages/srv/package.json", R"({"name":"mcp-srv","scripts":{"build":"node build.js"}})"},
       {"packages/srv/build.js",
        "const fs=require('fs');fs.mkdirSync('dist',{recursive:true});"
        "fs.writeFileSync('dist/index.js','// built in '+process.cwd().split('/').pop());"}});
  auto out = install({{"repo", "acme/mono"}});
  ASSERT_TRUE(out) << out.error();
  // The name comes from the member package, "mcp-srv", although the whole repository is installed
  // there.
  stdfs::path dest = mcp_root / "srv";
  // The server runs in the member's folder, while the root around it is kept because a pnpm
  // workspace shares its dependencies from there.
  EXPECT_EQ((*out)["server"]["cwd"], (dest / "packages" / "srv").string());
  // The package declares no entry, and dist/index.js exists only once the build has run, so the
  // entry must be settled after building.
  EXPECT_EQ((*out)["server"]["args"], OJson({"dist/index.js"}));
  // Only the last path part is written, so the check holds whether the build ran in a staging
  // folder or in the final one.
  EXPECT_EQ(testkit::read_text(dest / "packages/srv/dist/index.js"), "// built in srv");
  EXPECT_TRUE(stdfs::exists(dest / "installed-here")) << "pnpm installed at the workspace root";
  EXPECT_TRUE(leftovers().empty()) << Json(leftovers()).dump();
}

TEST_F(McpInstall, FailedBuildLeavesNothingAndKeepsTheEarlierInstall) {
  host.publish("acme", "broken",
               {{"package.json", R"({"name":"mcp-broken","scripts":{"build":"node -e \"process.exit(3)\""}})"}});
  // Stands for an earlier install under the name that "mcp-broken" leads to.
  stdfs::create_directories(mcp_root / "broken");
  testkit::write_text(mcp_root / "broken" / "keep.txt", "old");
  auto out = install({{"repo", "acme/broken"}, {"overwrite", true}});
  ASSERT_FALSE(out);
  // The message says npm because the package has neither a lockfile nor a packageManager field.
  EXPECT_TRUE(out.error().starts_with("Failed to build Node MCP server 'mcp-broken': npm run build failed in "))
      << out.error();
  // The build fails before the old folder is given up, or the old folder is put back. Either way
  // its content must be unchanged.
  EXPECT_EQ(testkit::read_text(mcp_root / "broken" / "keep.txt"), "old");
  EXPECT_TRUE(leftovers().empty()) << Json(leftovers()).dump();
}

TEST_F(McpInstall, YarnPackageBuildsAndAMissingOrHangingToolFails) {
  // The yarn.lock is what selects yarn. The build has to create dist/index.js, since the package
  // names no entry.
  host.publish("acme", "yarned",
               {{"package.json", R"({"name":"mcp-yarned","scripts":{"build":"node build.js"}})"},
                {"yarn.lock", "# yarn lockfile v1\n"},
                {"build.js", "require('fs').mkdirSync('dist');require('fs').writeFileSync('dist/index.js','//')"}});
  auto out = install({{"repo", "acme/yarned"}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(stdfs::exists(mcp_root / "yarned" / "dist" / "index.js"));

  {
    // Leaves the system tools reachable but hides the pinned yarn. The block ends before the next
    // install, which needs yarn again.
    testkit::ScopedEnv no_yarn("PATH", "/usr/bin:/bin");
    // With overwrite set, the refusal for an occupied path cannot be the error seen here.
    EXPECT_EQ(install({{"repo", "acme/yarned"}, {"overwrite", true}}).error(),
              "Required command 'yarn' is not installed or not on PATH");
  }
  // Publishing again under the same name replaces the archive. The new build waits 60,000 ms, well
  // past the 15 s limit set below.
  host.publish("acme", "yarned",
               {{"package.json", R"({"name":"mcp-yarned","scripts":{"build":"node -e \"setTimeout(()=>{},60000)\""}})"},
                {"yarn.lock", "# yarn lockfile v1\n"}});
  // The install helper uses the host's settings unchanged, with a tool limit of five minutes, so
  // this case changes a copy and calls the installer directly.
  auto settings = host.settings();
  // The limit also holds for `yarn install`, which must finish within it before the build hangs; on a loaded
  // machine it took over 3 s.
  settings.tool_timeout = std::chrono::seconds(15);
  auto parsed = vf::json::from_text<InstallMcpServerInput>(R"({"repo":"acme/yarned","overwrite":true})");
  auto hung = async::block_on(install_mcp_server_from_github(*parsed, mcp_root, settings));
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().starts_with("Failed to build Node MCP server 'mcp-yarned': yarn run build failed in "))
      << hung.error();
  // The limit is part of the message, so a user can tell a hanging build from one that failed by
  // itself.
  EXPECT_NE(hung.error().find("timed out after 15 s"), std::string::npos) << hung.error();
  EXPECT_TRUE(stdfs::exists(mcp_root / "yarned" / "dist" / "index.js")) << "the earlier install stays";
  EXPECT_TRUE(leftovers().empty()) << Json(leftovers()).dump();
}

TEST_F(McpInstall, PythonServerProvisionsOfflineAndRunsFromItsFinalFolder) {
  // A complete project with one script and no dependencies. Its only build requirement,
  // setuptools, has to come from the local wheel folder, because ToolPath switches the package
  // index off.
  const std::map<std::string, std::string> files = {
      {"pyproject.toml",
       "[build-system]\nrequires = [\"setuptools\"]\nbuild-backend = \"setuptools.build_meta\"\n"
       "[project]\nname = \"mcp-notes\"\nversion = \"0.1.0\"\n[project.scripts]\nnotes-server = \"notes:main\"\n"
       "[tool.setuptools]\npy-modules = [\"notes\"]\n"},
      {"notes.py", "import sys\ndef main():\n    print('notes from', sys.prefix)\n"}};
  host.publish("acme", "notes", files);
  stdfs::create_directories(mcp_root / "notes");
  testkit::write_text(mcp_root / "notes" / "old.txt", "old");
  auto out = install({{"repo", "acme/notes"}, {"overwrite", true}});
  ASSERT_TRUE(out) << out.error();
  stdfs::path dest = mcp_root / "notes";
  std::string command = (*out)["server"]["command"];
  // The command is an absolute path into the final folder. Scripts in a virtual environment name
  // their interpreter by absolute path, so an environment made in a staging folder would break
  // once moved.
  EXPECT_EQ(command, (dest / ".venv" / "bin" / "notes-server").string());
  // Overwriting replaces the folder as a whole and does not merge into it.
  EXPECT_FALSE(stdfs::exists(dest / "old.txt"));
  EXPECT_TRUE(leftovers().empty()) << Json(leftovers()).dump();
  int status = 0;
  // sys.prefix is the environment the script really runs in, so this output proves that it belongs
  // to the final folder.
  EXPECT_EQ(testkit::run_capture("'" + command + "'", &status), "notes from " + (dest / ".venv").string() + "\n");
  EXPECT_EQ(status, 0);

  // A project pip cannot install fails after the move: the new folder goes, the old one is back.
  host.publish("acme", "notes",
               {{"pyproject.toml",
                 "[project]\nname = \"mcp-notes\"\n[project.scripts]\nn = \"x:y\"\n"
                 "[build-system]\nrequires = [\"no-such-backend\"]\n"}});
  // The build backend cannot be found offline, so pip fails, and it does so at a point where the
  // earlier install has already been moved aside.
  auto failed = install({{"repo", "acme/notes"}, {"overwrite", true}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to install Python MCP server into virtual environment: "))
      << failed.error();
  EXPECT_EQ(command, (dest / ".venv" / "bin" / "notes-server").string());
  // Running the old script again shows more than its presence: its absolute paths work only if the
  // folder is back in exactly the same place.
  EXPECT_EQ(testkit::run_capture("'" + command + "'", &status), "notes from " + (dest / ".venv").string() + "\n");
  EXPECT_TRUE(leftovers().empty()) << Json(leftovers()).dump();
}

TEST_F(McpInstall, ExplicitCommandSkipsDiscoveryAndNamesAreChecked) {
  // Holds nothing that discovery could find, so the install can succeed only if the given command
  // makes discovery unnecessary.
  host.publish("acme", "Plain.Repo", {{"notes.txt", "no package here"}});
  auto out = install({{"repo", "acme/Plain.Repo"}, {"command", "npx -y 'my server'"}, {"args", {"--port", "1"}}});
  ASSERT_TRUE(out) << out.error();
  // Without a package or a given name, the repository name is turned into the folder name:
  // "Plain.Repo" becomes "plain-repo".
  stdfs::path dest = mcp_root / "plain-repo";
  EXPECT_EQ((*out)["server"]["command"], "npx");
  // The command is split like a shell line: the first word is the program, the quoted part stays
  // one argument, and the separate args follow.
  EXPECT_EQ((*out)["server"]["args"], OJson({"-y", "my server", "--port", "1"}));
  EXPECT_EQ((*out)["server"]["cwd"], dest.string());
  EXPECT_EQ((*out)["server"]["env_keys"], OJson::array());
  EXPECT_EQ((*out)["server"]["has_secure_env"], false);

  // No character of "!!!" survives in an install name, and an empty name would point at the
  // managed root itself.
  EXPECT_EQ(install({{"repo", "acme/Plain.Repo"}, {"name", "!!!"}, {"command", "x"}}).error(),
            "Could not derive a safe install name for this MCP server");
  // A command of blanks counts as none, so discovery runs after all and finds nothing.
  EXPECT_EQ(install({{"repo", "acme/Plain.Repo"}, {"name", "n2"}, {"command", "   "}}).error(),
            "Could not locate MCP server: No runnable MCP server package found. Retry with server_path or provide "
            "command explicitly.");
  EXPECT_EQ(install({{"repo", "acme"}}).error(), "Invalid repo value. Use owner/repo or https://github.com/owner/repo");
  // Never published, so the download fails, and the error carries the outer step before the inner
  // one.
  EXPECT_TRUE(
      install({{"repo", "acme/missing"}}).error().starts_with("Failed to fetch repository: Failed to download"));
  EXPECT_TRUE(leftovers().empty()) << Json(leftovers()).dump();
}

TEST_F(McpInstall, ServerPathWithCommandKeepsThePackageFolderEvenThroughALinkedTempFolder) {
  // The work folder is reached through a link, so the unpacked root and the canonical package
  // folder that discovery gives are written differently.
  stdfs::create_directories(tmp / "real");
  // The temporary folder is reached by one path and has another once resolved. Taking the package
  // folder relative to the root works only if both are written the same way.
  stdfs::create_directory_symlink(tmp / "real", tmp / "linked");
  // Overrides the fixture's TMPDIR for the rest of this case.
  testkit::ScopedEnv linked_tmp("TMPDIR", (tmp / "linked").string());
  host.publish("acme", "multi",
               {{"packages/srv/package.json", R"({"name":"mcp-srv","main":"index.js"})"},
                {"packages/other/package.json", R"({"name":"mcp-other","main":"index.js"})"}});
  // Two packages would be ambiguous, and server_path settles that. The trailing slash must not
  // change which folder is meant.
  auto out = install({{"repo", "acme/multi"}, {"server_path", "packages/srv/"}, {"command", "node index.js"}});
  ASSERT_TRUE(out) << out.error();
  // Even with an explicit command, the package at server_path gives the install its name.
  stdfs::path dest = mcp_root / "srv";
  EXPECT_EQ((*out)["server"]["cwd"], (dest / "packages" / "srv").string());
  EXPECT_EQ((*out)["server"]["command"], "node");
  EXPECT_FALSE(stdfs::exists(dest / "packages" / "srv" / "node_modules")) << "nothing is provisioned with a command";
  // An explicit command does not switch off the check that server_path stays inside the
  // repository.
  EXPECT_EQ(install({{"repo", "acme/multi"}, {"name", "x"}, {"server_path", "../.."}, {"command", "node"}}).error(),
            "Could not locate MCP server: server_path '../..' must stay within the cloned repository");
}

TEST_F(McpInstall, UninstallStaysInsideTheManagedRoot) {
  stdfs::create_directories(mcp_root / "owner-server" / "dist");
  testkit::write_text(mcp_root / "owner-server" / "dist" / "index.js", "x");
  stdfs::create_directories(tmp / "outside");
  // Lies inside the root by name but leads out of it, so a check on the written path alone would
  // let it through.
  stdfs::create_symlink(tmp / "outside", mcp_root / "link");
  // Passes the path as an optional, which lets the cases below tell a missing path from a blank
  // one.
  auto run = [&](std::optional<std::string> path) {
    return async::block_on(uninstall_mcp_server(UninstallMcpServerInput{std::move(path)}, mcp_root));
  };
  // The messages and removed_path carry resolved paths, so the expected ones are built from the
  // resolved root.
  stdfs::path canonical_root = stdfs::canonical(mcp_root);
  // Nothing to remove is a success that says so.
  EXPECT_EQ((*run("   "))["output"], "No managed install path was provided.");
  // No path is not an error, and removed_path is then a JSON null.
  EXPECT_EQ((*run(std::nullopt))["removed_path"], nullptr);
  // The path is trimmed first. A path that no longer exists counts as already removed, even when
  // it lies outside the root.
  EXPECT_EQ((*run(" /nowhere/at/all "))["output"], "Managed install path is already missing: /nowhere/at/all");
  EXPECT_EQ(run(mcp_root.string()).error(), "Refusing to remove the entire managed MCP root");
  // The path is resolved before it is compared, so a detour through a child folder is still
  // recognised as the root.
  EXPECT_EQ(run((mcp_root / "owner-server" / "..").string()).error(), "Refusing to remove the entire managed MCP root");
  EXPECT_EQ(run((mcp_root / "link").string()).error(),
            "Refusing to remove external path outside managed MCP root: " + stdfs::canonical(tmp / "outside").string());
  EXPECT_EQ(run((tmp / "outside").string()).error(),
            "Refusing to remove external path outside managed MCP root: " + stdfs::canonical(tmp / "outside").string());
  // Any path below an install stands for the whole install: a file two levels down removes the top
  // folder owner-server, not just the file.
  auto removed = run((mcp_root / "owner-server" / "dist" / "index.js").string());
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ((*removed)["output"], "Removed managed MCP install at " + (canonical_root / "owner-server").string());
  EXPECT_EQ((*removed)["removed_path"], (canonical_root / "owner-server").string());
  EXPECT_FALSE(stdfs::exists(mcp_root / "owner-server"));
  EXPECT_TRUE(stdfs::exists(tmp / "outside"));
  EXPECT_TRUE(run((tmp / "outside").string()).error().find("outside managed MCP root") != std::string::npos);
  // Without an existing root there is nothing to compare against, so the result is an error and
  // not a path to remove.
  EXPECT_TRUE(resolve_managed_removal_path(tmp / "outside", tmp / "nope")
                  .error()
                  .starts_with("Failed to resolve managed MCP root: "));
}

TEST(HostTool, OutputAndFailureTexts) {
  testkit::ScratchDir dir;
  // Runs a shell script through the helper, in the scratch folder that the failure messages then
  // name.
  auto run = [&](std::string script) { return async::block_on(run_host_tool("sh", {"-c", script}, dir.path())); };
  // Each stream is trimmed separately and the two are joined by a newline, with standard output
  // first. The inner blanks of a joint trim would still show here.
  EXPECT_EQ(*run("echo ' out '; echo ' err ' >&2"), "out\nerr");
  EXPECT_EQ(*run("true"), "");
  EXPECT_EQ(run("echo oops >&2; exit 1").error(),
            "sh -c echo oops >&2; exit 1 failed in " + dir.path().string() + ": oops");
  // With no output to quote, the message ends at the folder, without a colon.
  EXPECT_EQ(run("exit 2").error(), "sh -c exit 2 failed in " + dir.path().string());
  // A program that cannot be started gets a different message from one that ran and failed.
  auto missing = async::block_on(run_host_tool("no-such-tool-xyz", {}, dir.path()));
  EXPECT_TRUE(missing.error().starts_with("failed to start 'no-such-tool-xyz': ")) << missing.error();
  EXPECT_TRUE(async::block_on(host_tool_available("node")));
  // The program false exists but exits with a failure, so being on PATH is not enough: a tool
  // counts as available only if running it succeeds.
  EXPECT_FALSE(async::block_on(host_tool_available("false")));
  EXPECT_EQ(async::block_on(require_host_tool("no-such-tool-xyz")).error(),
            "Required command 'no-such-tool-xyz' is not installed or not on PATH");

  // Without python3 on the path, python is taken; without either, provisioning cannot start.
  stdfs::create_directories(dir / "bin");
  // The name python is the only entry in this folder, which makes it the whole PATH of the next
  // block.
  stdfs::create_symlink("/usr/bin/python3", dir / "bin" / "python");
  {
    testkit::ScopedEnv only_python("PATH", (dir / "bin").string());
    // The result is the name that worked, not a full path, so it is looked up on PATH again when
    // it is run.
    EXPECT_EQ(*async::block_on(find_python()), "python");
  }
  stdfs::remove(dir / "bin" / "python");
  // The folder is empty by now, so neither name can be found for the rest of this case.
  testkit::ScopedEnv nothing("PATH", (dir / "bin").string());
  EXPECT_EQ(async::block_on(find_python()).error(),
            "Python is not installed or not on PATH. Install Python to use Python-based MCP servers.");
}

}  // namespace vf::installs
