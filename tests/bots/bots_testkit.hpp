// A headless application with the bot commands, a recording event sink and a fake container runtime.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bots/commands.hpp"
#include "containers/runtime.hpp"
#include "core/ids.hpp"
#include "ipc/events.hpp"
#include "ipc/table.hpp"
#include "paths/paths.hpp"
#include "policies/mount.hpp"
#include "testkit/scratch_testkit.hpp"

namespace vf::bots::testkit {

using namespace vf::testkit;

using Json = nlohmann::json;

// Records every call; start outcomes are taken from a queue (success when it is empty).
class FakeContainerRuntime final : public containers::ContainerRuntime {
 public:
  // The workspace always comes first and is writable. Entry paths are appended to "/mnt" without a
  // separator, so "/data" becomes "/mnt/data" and they need a leading slash. The allowlist is
  // ignored.
  Result<std::vector<containers::ContainerMount>> build_bot_container_mounts(
      const policies::MountAllowlist&, const std::string& workspace,
      const std::vector<containers::DirectoryAccessEntry>& entries) override {
    std::vector<containers::ContainerMount> out{{workspace, "/workspace", false}};
    for (const auto& e : entries) out.push_back({e.path, "/mnt" + e.path, e.access == "read_only"});
    return out;
  }
  // The call and the request are recorded before the outcome is known, so failed starts show up
  // too; only a successful one marks the bot as running. The body never suspends, so the lock is
  // not held across a wait.
  async::Task<Result<containers::BotContainer>> start_bot_container(containers::BotContainerRequest req) override {
    std::lock_guard lock(mu_);
    calls_.push_back("start:" + req.bot_id);
    requests_.push_back(req);
    Status outcome{};
    if (!start_outcomes_.empty()) {
      outcome = start_outcomes_.front();
      start_outcomes_.pop_front();
    }
    if (!outcome) co_return fail(outcome.error());
    running_.insert(req.bot_id);
    co_return containers::BotContainer{.container_name = "bot-" + req.bot_id, .image = req.image.value_or("default")};
  }
  // Leaves the id in running_, so find_bot_container still returns a stopped container until it is
  // removed or forgotten.
  async::Task<Status> stop_bot_container(std::string id) override {
    std::lock_guard lock(mu_);
    calls_.push_back("stop:" + id);
    co_return Status{};
  }
  async::Task<Status> remove_bot_container(std::string id) override {
    std::lock_guard lock(mu_);
    calls_.push_back("remove:" + id);
    running_.erase(id);
    co_return Status{};
  }
  async::Task<std::optional<containers::BotContainer>> find_bot_container(std::string id) override {
    std::lock_guard lock(mu_);
    if (!running_.contains(id)) co_return std::nullopt;
    co_return containers::BotContainer{id, "bot-" + id, ""};
  }

  // Each error makes one later start fail, in order: after two errors the next two starts fail and
  // the third succeeds.
  void fail_next_starts(std::vector<std::string> errors) {
    std::lock_guard lock(mu_);
    for (auto& e : errors) start_outcomes_.push_back(fail(std::move(e)));
  }
  // Makes a container vanish without recording a call, unlike remove_bot_container.
  void forget(const std::string& id) {
    std::lock_guard lock(mu_);
    running_.erase(id);
  }
  // Returns a copy taken under the lock, so a test can inspect it while further calls are
  // recorded.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<containers::BotContainerRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Recorded requests, running containers and queued outcomes are kept.
  void clear_calls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<containers::BotContainerRequest> requests_;
  std::deque<Status> start_outcomes_;
  std::set<std::string> running_;
};

// Members are set up before the constructor body runs, so APPDATA already points into the scratch
// directory when the workspace path is worked out. dir comes before appdata, which is computed
// from it.
class BotApp : public ::testing::Test {
 protected:
  BotApp() {
    // The brand profile outlives a single fixture, so it is cleared before being set here and
    // again in the destructor.
    paths::testing::reset_brand_profile();
    EXPECT_TRUE(paths::initialize_brand_profile("org.veldra.fenn.desktop"));
    app.manage(new_bot_manager(app));
    // The interface is named explicitly; deduction would register the runtime under the type of
    // the fake.
    app.manage<containers::ContainerRuntime>(runtime);
    app.manage(std::make_shared<policies::MountPolicyState>(paths::managed_workspaces_dir().string()));
    register_commands(table);
  }
  ~BotApp() override { paths::testing::reset_brand_profile(); }

  ipc::Reply call(std::string_view name, Json args = Json::object()) { return table.call(name, std::move(args), app); }
  // A failed call is reported but does not end the test, because ASSERT cannot be used in a
  // function that returns a value.
  Json ok(std::string_view name, Json args = Json::object()) {
    auto r = call(name, args);
    EXPECT_TRUE(r.ok()) << name << ": " << r.text;
    return r.value();
  }
  // Expects the call to fail and returns the error text for the test to compare.
  std::string error(std::string_view name, Json args = Json::object()) {
    auto r = call(name, args);
    EXPECT_EQ(r.kind, ipc::Reply::Kind::Error) << name << ": " << r.text;
    return r.text;
  }
  // Statuses of the "orlix:bot-update" events so far.
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& p : sink->payloads("orlix:bot-update")) out.push_back(p["status"]);
    return out;
  }
  std::shared_ptr<BotManager> manager() { return app.state<BotManager>(); }
  std::string create_host_bot(Json params = Json::object()) { return ok("create_bot", {{"params", params}})["id"]; }

  testkit::ScratchDir dir;
  testkit::ScopedEnv appdata{"APPDATA", dir.path().string()};
  std::shared_ptr<ipc::RecordingEventSink> sink = std::make_shared<ipc::RecordingEventSink>();
  ipc::AppHandle app{sink};
  ipc::CommandTable table;
  std::shared_ptr<FakeContainerRuntime> runtime = std::make_shared<FakeContainerRuntime>();
};

}  // namespace vf::bots::testkit
