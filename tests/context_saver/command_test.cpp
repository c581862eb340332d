// Which commands go to the tool, the preparation of a rewrite, the savings of a run, and the shell
// tool driving all of it through its context saver step, with the `rtk` stand-in installed.
#include <gtest/gtest.h>

#include "context_saver/context_saver_testkit.hpp"
#include "context_saver/internal/command.hpp"
#include "core/async/runtime.hpp"
#include "shell/tool_shell.hpp"

namespace vf::context_saver {
using namespace testkit;
namespace {

using async::block_on;

TEST(ContextSaverCommand, Candidates) {
  const struct {
    const char* command;
    bool candidate;
  } cases[] = {
      {"git status", true},
      {"  cargo test --all  ", true},
      {"[git] log", true},  // brackets are stripped from the first word
      {"npm run build", true},
      {"a\\b", false},
      {"ls -la", false},
      {"LS", false},
      {"Get-ChildItem -Recurse", false},
      {"cd src", false},
      {"echo hi", false},
      {". ./env.sh", false},
      {"\"git\" status", false},
      {"(git) status", false},
      {"C:/tools/git status", false},
      {"C:\\tools\\git status", false},
      {"Microsoft.PowerShell.Core\\FileSystem::C: x", false},
      {"System::Get x", false},
      {"git status | head", false},
      {"git log > out", false},
      {"git status; ls", false},
      {"echo $HOME", false},
      {"git fetch & wait", false},
      {"git\nstatus", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_context_saver_candidate(c.command), c.candidate) << c.command;
}

TEST(ContextSaverCommand, RewriteExitCodes) {
  SaverFixture f;
  f.install_stub();
  const auto exe = context_saver_binary_path();
  const auto db = context_saver_history_db_path(std::nullopt);
  auto run = [&](const char* command) { return block_on(run_rtk_rewrite(exe, db, command)); };
  EXPECT_EQ(*run("git status"), std::optional<std::string>("rtk git status"));
  EXPECT_EQ(*run("cargo test"), std::optional<std::string>("rtk cargo test"));  // exit 3 counts as 0
  EXPECT_EQ(*run("make"), std::nullopt);                                        // exit 1: no rewrite
  EXPECT_EQ(run("fail2 x").error(), "Context Saver rewrite failed with exit code 2.");
  EXPECT_TRUE(block_on(run_rtk_rewrite(f.dir.path() / "nope", db, "git status"))
                  .error()
                  .starts_with("Failed to run Context Saver rewrite: "));
  auto slow = block_on(run_rtk_rewrite(exe, db, "sleep 1", std::chrono::milliseconds(300)));
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().starts_with("Failed to run Context Saver rewrite: ")) << slow.error();
}

TEST(ContextSaverCommand, Preparation) {
  SaverFixture f;
  // Not installed: nothing, the tool never started.
  auto none = block_on(prepare_context_saver_command("s1", "git status"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  f.install_stub();
  auto prepared = block_on(prepare_context_saver_command("s1", "git status"));
  ASSERT_TRUE(prepared) << prepared.error();
  ASSERT_TRUE(*prepared);
  const auto& p = **prepared;
  EXPECT_EQ(p.command, "rtk git status");
  EXPECT_EQ(p.db_path, context_saver_history_db_path("s1"));
  EXPECT_TRUE(stdfs::is_directory(context_saver_histories_dir()));  // made before the tool's first run
  EXPECT_EQ(p.stats_before, GainExportSummary{});                   // no database yet
  ASSERT_EQ(p.env.size(), 4u);
  EXPECT_EQ(p.env[0].first, "PATH");
  EXPECT_TRUE(p.env[0].second.starts_with(context_saver_dir().string() + ":")) << p.env[0].second;
  EXPECT_EQ(p.env[1], (std::pair<std::string, std::string>{"RTK_DB_PATH", p.db_path.string()}));
  EXPECT_EQ(p.env[2], (std::pair<std::string, std::string>{"RTK_TELEMETRY_DISABLED", "1"}));
  EXPECT_EQ(p.env[3], (std::pair<std::string, std::string>{"RTK_TEE", "0"}));

  EXPECT_EQ(block_on(prepare_context_saver_command(std::nullopt, "blank x")).error(),
            "Context Saver rewrite returned an empty command.");
  auto declined = block_on(prepare_context_saver_command(std::nullopt, "make all"));
  ASSERT_TRUE(declined);
  EXPECT_FALSE(*declined);
  // The baseline cannot be read: the rewrite is dropped with the stats error.
  testkit::write_text(context_saver_history_db_path(std::nullopt), "corrupt");
  EXPECT_EQ(block_on(prepare_context_saver_command(std::nullopt, "git log")).error(), "history database is corrupt");
}

TEST(ContextSaverCommand, SavingsBetweenReadings) {
  auto s = savings_between({0, 100, 0, 20, 0}, {0, 300, 0, 120, 0});
  EXPECT_EQ(s.estimated_input_tokens, 200u);
  EXPECT_EQ(s.estimated_saved_tokens, 100u);
  EXPECT_EQ(s.avg_savings_pct, 50.0);
  EXPECT_TRUE(s.optimized);

  auto commands_only = savings_between({1, 10, 10, 0, 0}, {2, 10, 10, 0, 0});
  EXPECT_TRUE(commands_only.optimized);
  EXPECT_EQ(commands_only.optimized_commands, 1u);
  EXPECT_EQ(commands_only.avg_savings_pct, 0.0);

  auto saved_only = savings_between({1, 10, 10, 5, 0}, {1, 10, 10, 9, 0});
  EXPECT_TRUE(saved_only.optimized);
  EXPECT_EQ(saved_only.avg_savings_pct, 0.0);
  EXPECT_EQ(savings_between({1, 10, 10, 5, 0}, {1, 10, 10, 5, 0}), ContextSaverCommandSavings{});
  // A replaced database with smaller totals: no negative differences.
  auto shrunk = savings_between({5, 500, 400, 100, 0}, {1, 600, 10, 10, 0});
  EXPECT_EQ(shrunk.optimized_commands, 0u);
  EXPECT_EQ(shrunk.estimated_input_tokens, 100u);
  EXPECT_EQ(shrunk.estimated_output_tokens, 0u);
  EXPECT_EQ(shrunk.estimated_saved_tokens, 0u);
}

TEST(ContextSaverCommand, AdditionsToTotals) {
  SaverFixture f;
  ContextSaverState state;
  ASSERT_TRUE(block_on(write_context_saver_totals({3, 1000, 600, 400, 40})));
  ContextSaverCommandSavings s{true, 1, 200, 100, 100, 50};
  ASSERT_TRUE(block_on(add_savings_to_totals(state, s)));
  auto t = *block_on(read_context_saver_totals());
  EXPECT_EQ(t.total_commands, 4u);
  EXPECT_EQ(t.total_input_tokens, 1200u);
  EXPECT_EQ(t.total_saved_tokens, 500u);
  EXPECT_NEAR(t.avg_savings_pct, 41.6666666, 1e-6);

  // Concurrent additions serialise on the storage lock: none is lost.
  constexpr int kTasks = 24;
  std::vector<std::thread> threads;
  for (int i = 0; i < kTasks; ++i)
    threads.emplace_back([&] { EXPECT_TRUE(block_on(add_savings_to_totals(state, {true, 1, 10, 5, 5, 50}))); });
  for (auto& th : threads) th.join();
  t = *block_on(read_context_saver_totals());
  EXPECT_EQ(t.total_commands, 4u + kTasks);
  EXPECT_EQ(t.total_input_tokens, 1200u + 10u * kTasks);

  // Near the top the sums saturate.
  ASSERT_TRUE(block_on(write_context_saver_totals({UINT64_MAX - 1, 0, 0, 0, 0})));
  ASSERT_TRUE(block_on(add_savings_to_totals(state, {true, 5, 0, 0, 0, 0})));
  EXPECT_EQ(block_on(read_context_saver_totals())->total_commands, UINT64_MAX);
}

// The shell tool with the real step: the rewritten command runs with the tool's environment, its
// savings reach the result and totals.json; declined and failing rewrites run the command as sent.
struct ShellFixture : SaverFixture {
  testkit::ScratchDir work;
  testkit::ScratchDir data;
  std::filesystem::path root = std::filesystem::canonical(work.path());
  std::shared_ptr<ContextSaverState> state = std::make_shared<ContextSaverState>();
  shell::ShellToolDeps deps;

  ShellFixture() {
    deps.mount = std::make_shared<policies::MountPolicyState>(root.string());
    deps.network_guard = policies::load_network_guard_state(data.path()).value();
    deps.sessions = std::make_shared<shell::ShellSessionRegistry>();
    deps.jobs = std::make_shared<shell::ShellJobRegistry>(deps.sessions);
    deps.context_saver = make_shell_context_saver_step(state);
  }
  workspace::AgentToolResult run(std::string command, std::optional<std::string> session = std::nullopt,
                                 bool ephemeral = false) {
    shell::ToolShellArgs a;
    a.command = std::move(command);
    a.workspace_root = root.string();
    a.context_saver_enabled = true;
    a.session_id = std::move(session);
    a.ephemeral_session = ephemeral;
    return block_on(shell::run_tool_shell(deps, std::move(a)));
  }
};

TEST(ContextSaverShell, RewrittenCommandsBookTheirSavings) {
  ShellFixture f;
  f.install_stub();
  ASSERT_EQ(std::system(("git init -q '" + f.root.string() + "'").c_str()), 0);

  auto r = f.run("git status --porcelain=v2 --branch", "s1");
  ASSERT_TRUE(r.success) << r.output;
  ASSERT_TRUE(r.metadata) << r.output;
  const auto& meta = *r.metadata;
  const auto& cs = meta.at("context_saver");
  EXPECT_EQ(cs["optimized"], true);
  EXPECT_EQ(cs["optimized_commands"], 1);
  const auto input = cs["estimated_input_tokens"].get<std::uint64_t>();
  EXPECT_GT(input, 4u);
  EXPECT_EQ(cs["estimated_saved_tokens"].get<std::uint64_t>(), input - 4);
  // The session's own history, and the totals rebuilt from it plus this command.
  EXPECT_TRUE(stdfs::exists(context_saver_history_db_path("s1")));
  auto totals = block_on(read_context_saver_totals());
  ASSERT_TRUE(totals) << totals.error();
  EXPECT_GE(totals->total_commands, 1u);

  // An ephemeral session records into adhoc.db.
  auto eph = f.run("git status", "s1", true);
  ASSERT_TRUE(eph.success) << eph.output;
  EXPECT_TRUE(stdfs::exists(context_saver_history_db_path(std::nullopt)));

  // Exit 2 and a blank answer are logged and the command runs as sent; non-candidates are never
  // handed over. None of them has a savings member.
  for (const char* command : {"fail2 now", "blank now"}) {
    auto sent = f.run(command);
    EXPECT_NE(sent.output.find(std::string(command).substr(0, 5)), std::string::npos) << sent.output;
    EXPECT_NE(sent.output.find("not found"), std::string::npos) << sent.output;
    EXPECT_FALSE(sent.metadata) << command;
  }
  for (const char* command : {"printf 'make'", "echo plain"}) {
    auto plain = f.run(command);
    EXPECT_TRUE(plain.success) << plain.output;
    EXPECT_FALSE(plain.metadata) << command;
  }
  EXPECT_TRUE(f.run("printf declined").output.starts_with("declined")) << "exit 1 leaves the command as sent";
}

}  // namespace
}  // namespace vf::context_saver
