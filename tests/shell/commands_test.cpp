#include <gtest/gtest.h>

#include <thread>

#include "ipc/table.hpp"
#include "policies/commands.hpp"
#include "shell/commands.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf;
using json::Json;
using namespace std::chrono_literals;

namespace {

struct App {
  testkit::ScratchDir dir;
  std::filesystem::path workspaces = dir / "workspaces";
  ipc::AppHandle app;
  ipc::RecordingEventSink* events = nullptr;
  ipc::CommandTable table;
  App() {
    auto sink = std::make_shared<ipc::RecordingEventSink>();
    events = sink.get();
    app.set_events(sink);
    std::filesystem::create_directories(workspaces);
    workspaces = std::filesystem::canonical(workspaces);
    shell::register_commands(table);
    EXPECT_TRUE(policies::install_policy_states(app, dir.path(), workspaces));
    shell::install_shell_states(app);
  }
  ipc::Reply call(const char* name, Json payload) { return table.call(name, std::move(payload), app); }
  // The tool result carried as the command's string answer.
  Json tool(const char* name, Json payload) {
    auto reply = call(name, std::move(payload));
    EXPECT_TRUE(reply.ok()) << reply.text;
    return Json::parse(reply.value().get<std::string>());
  }
};

}  // namespace

TEST(ShellCommands, ToolShellAndJobsThroughTheCommandTable) {
  App a;
  const auto root = a.workspaces.string();
  auto ran = a.tool("tool_shell", {{"command", "echo hi"},
                                   {"workspaceRoot", root},
                                   {"outputEventId", "ev1"},
                                   {"accessRoots", Json::array({{{"path", root}, {"read_write", true}}})}});
  EXPECT_EQ(ran, (Json{{"success", true}, {"output", "hi\n__VELDRAORLIX_CWD__=" + root + "\n"}}));
  EXPECT_EQ(a.events->payloads("tool-shell-output"), (std::vector<Json>{{{"id", "ev1"}, {"output", "hi"}}}));
  auto missing = a.call("tool_shell", {{"command", "true"}});
  EXPECT_FALSE(missing.ok());

  auto started = a.tool(
      "tool_shell",
      {{"command", "sleep 30"}, {"workspaceRoot", root}, {"runInBackground", true}, {"sessionId", "agent-1"}});
  ASSERT_TRUE(started["success"].get<bool>()) << started;
  const auto id = started["output"].get<std::string>().substr(23, 12);
  auto read = a.tool("tool_shell_job_output", {{"jobId", id}});
  const auto text = read["output"].get<std::string>();
  EXPECT_TRUE(text.starts_with("Job " + id + " (sleep 30) \xE2\x80\x94 running after ")) << text;
  EXPECT_TRUE(text.ends_with("s\n(no output yet)")) << text;
  EXPECT_EQ(a.tool("tool_shell_job_output", {{"jobId", "nope"}}),
            (Json{{"success", false},
                  {"output", "No background job with id nope. It may have finished more than 30 minutes ago."}}));
  EXPECT_EQ(a.tool("tool_shell_job_kill", {{"jobId", "nope"}}),
            (Json{{"success", false}, {"output", "No background job with id nope"}}));

  // Cancelling the session stops the jobs it started.
  EXPECT_TRUE(a.call("cancel_shell_session", {{"sessionId", "agent-1"}}).ok());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string label;
  while (std::chrono::steady_clock::now() < deadline) {
    label = a.tool("tool_shell_job_output", {{"jobId", id}})["output"].get<std::string>();
    if (label.find("killed") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(label.find("\xE2\x80\x94 killed after "), std::string::npos) << label;
  auto killed = a.tool("tool_shell_job_kill", {{"jobId", id}});
  EXPECT_TRUE(killed["output"].get<std::string>().starts_with("Job " + id + " stopped (killed after ")) << killed;
}
