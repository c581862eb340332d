#include <gtest/gtest.h>

#include "core/async/runtime.hpp"
#include "managed_services/services.hpp"
#include "paths/paths.hpp"
#include "testkit/loopback_script_testkit.hpp"
#include "testkit/scratch_testkit.hpp"
#include "web/commands.hpp"
#include "web/internal/search_service.hpp"

using namespace vf;
using namespace vf::web;
using async::block_on;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

namespace {

// The fake runtime CLI over a state folder, and a fake engine answering the health probe.
struct FakeService {
  testkit::ScratchDir dir;
  stdfs::path state = dir / "state";
  testkit::ScopedEnv env{"FAKE_RT_DIR", (dir / "state").string()};
  testkit::LoopbackScript engine{VF_SEARCH_SERVER_SCRIPT, {"managed", "0", (dir / "state" / "health").string()}};
  int port = engine.port();
  std::unique_ptr<WebSearchRuntime> runtime;
  FakeService() {
    stdfs::create_directories(state);
    stdfs::copy_file(VF_FAKE_RUNTIME_SCRIPT, dir / "podman");
    WebSearchServiceConfig config;
    config.port = static_cast<std::uint16_t>(port);
    config.config_dir = dir / "web-search" / "config";
    config.data_dir = dir / "web-search" / "data";
    config.health_deadline = 1500ms;
    config.health_pause = 100ms;
    const auto bin = (dir / "podman").string();
    config.probe = [bin]() -> async::Task<containers::ContainerRuntimeStatus> {
      co_return containers::available_status(bin, "podman");
    };
    runtime = std::make_unique<WebSearchRuntime>(config);
  }
  void set(std::initializer_list<const char*> files) {
    for (const char* f : files) testkit::write_text(state / f, "");
  }
  bool has(const char* f) const { return stdfs::exists(state / f); }
  Result<std::string> act(ManagedServiceAction action) {
    auto r = block_on(runtime->run_action(action));
    if (!r) return fail(r.error());
    return (*r)["message"].get<std::string>();
  }
};

using A = ManagedServiceAction;

}  // namespace

TEST(WebSearchService, StateTable) {
  struct Case {
    std::vector<const char*> before;
    A action;
    Result<std::string> want;
    std::vector<const char*> after;  // the state files afterwards
  };
  const std::vector<Case> cases = {
      {{}, A::Start, fail("Web Search is not installed yet. Install latest first."), {}},
      {{}, A::Stop, "Web Search is already stopped.", {}},
      {{}, A::Update, "Web Search installed.", {"image"}},
      {{}, A::Remove, "Web Search removed.", {}},
      {{}, A::HealthCheck, fail("Web Search is not installed yet."), {}},
      {{}, A::Cancel, fail("Web Search has nothing to stop."), {}},
      {{"image"}, A::Start, "Web Search started.", {"image", "container", "running"}},
      {{"image"}, A::Update, "Web Search updated.", {"image"}},
      {{"image"}, A::HealthCheck, fail("Web Search is not running."), {"image"}},
      {{"image"}, A::Remove, "Web Search removed.", {}},
      {{"image", "container"}, A::Start, "Web Search started.", {"image", "container", "running"}},
      {{"image", "container"}, A::Update, "Web Search updated.", {"image"}},
      {{"image", "container"}, A::Remove, "Web Search removed.", {}},
      {{"image", "container"}, A::Restart, "Web Search restarted.", {"image", "container", "running"}},
      {{"image", "container", "running"},
       A::Start,
       "Web Search is already running.",
       {"image", "container", "running"}},
      {{"image", "container", "running"}, A::Stop, "Web Search stopped.", {"image", "container"}},
      {{"image", "container", "running"}, A::HealthCheck, "Web Search is healthy.", {"image", "container", "running"}},
      {{"image", "container", "running"},
       A::Update,
       "Web Search updated and restarted.",
       {"image", "container", "running"}},
      {{"image", "container", "running"}, A::Restart, "Web Search restarted.", {"image", "container", "running"}},
      {{"image", "container", "running"}, A::Remove, "Web Search removed.", {}},
  };
  for (const auto& c : cases) {
    FakeService s;
    for (const char* f : c.before) s.set({f});
    auto got = s.act(c.action);
    EXPECT_EQ(got, c.want) << managed_services::action_text(c.action) << " from " << c.before.size();
    for (const char* f : {"image", "container", "running", "backup"}) {
      const bool want = std::find_if(c.after.begin(), c.after.end(),
                                     [&](const char* a) { return std::string(a) == f; }) != c.after.end();
      EXPECT_EQ(s.has(f), want) << f << " after " << managed_services::action_text(c.action);
    }
  }
}

TEST(WebSearchService, ReplacementRollsBackAndLayoutKeepsItsKey) {
  FakeService s;
  s.set({"image", "container", "running", "new-unhealthy"});
  // Healthy now; the replacement comes up unhealthy, so the old container returns and runs again.
  auto updated = s.act(A::Update);
  EXPECT_EQ(updated, fail("Web Search did not become healthy in time."));
  EXPECT_TRUE(s.has("container"));
  EXPECT_TRUE(s.has("running"));
  EXPECT_FALSE(s.has("backup"));
  const auto log = testkit::read_text(s.state / "log");
  EXPECT_NE(
      log.find("stop -t 5 veldra-orlix-web-search\nrename veldra-orlix-web-search veldra-orlix-web-search-backup-"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("rm -f --time 0 veldra-orlix-web-search\nrename veldra-orlix-web-search-backup-"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\nstart veldra-orlix-web-search\n"), std::string::npos) << log;

  // The layout: settings with a fresh key, kept on the next preparation; the run arguments.
  const auto settings = s.dir / "web-search" / "config" / "settings.yml";
  const auto first = testkit::read_text(settings);
  EXPECT_TRUE(first.starts_with(
      "use_default_settings: true\ngeneral:\n  debug: false\n  instance_name: \"Veldra Fenn Web Search\"\n"));
  ASSERT_TRUE(block_on(s.runtime->prepare_layout()));
  EXPECT_EQ(testkit::read_text(settings), first);
  EXPECT_NE(log.find("run -d --name veldra-orlix-web-search --label veldra-orlix.managed=true --label "
                     "veldra-orlix.service=web-search -p 127.0.0.1:" +
                     std::to_string(s.port) + ":8080 -v "),
            std::string::npos);

  // A legacy instance name is rewritten, line ending kept, nothing else touched.
  testkit::write_text(settings, "a: 1\r\n  instance_name: \"Veldra Orlix Web Search\"\r\nb: 2");
  ASSERT_TRUE(migrate_web_search_settings(settings));
  EXPECT_EQ(testkit::read_text(settings), "a: 1\r\n  instance_name: \"Veldra Fenn Web Search\"\r\nb: 2");

  // A failed run: the old container gets its name back; the run error prefers stderr.
  testkit::write_text(s.state / "fail-run", "Error: image not known\n");
  EXPECT_EQ(s.act(A::Restart), fail("Failed to start Web Search container: Error: image not known"));
  EXPECT_TRUE(s.has("container"));
  EXPECT_TRUE(s.has("running"));
}

TEST(WebSearchService, SnapshotsAndRuntimeFailures) {
  FakeService s;
  s.set({"image"});
  auto snap = block_on(s.runtime->status_snapshot());
  EXPECT_EQ(snap["install_state"], "installed");
  EXPECT_EQ(snap["runtime_state"], "stopped");
  EXPECT_EQ(snap["health_state"], "unknown");
  EXPECT_EQ(snap["last_error"], nullptr);
  EXPECT_EQ(snap["metadata"]["runtime"], "podman");
  EXPECT_EQ(snap["capabilities"]["start"], true);
  EXPECT_EQ(snap["base_url"], "");

  s.set({"container", "running"});
  testkit::write_text(s.state / "health", "down");
  snap = block_on(s.runtime->status_snapshot());
  EXPECT_EQ(snap["health_state"], "unhealthy");
  EXPECT_EQ(snap["last_error"], "Web Search is running but did not pass its health check.");

  auto stopped = block_on(s.runtime->run_action(A::Stop));
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["service"]["runtime_state"], "stopped");
  EXPECT_EQ((*stopped)["action"], "stop");

  // No runtime at all.
  WebSearchServiceConfig none = s.runtime->config();
  none.probe = []() -> async::Task<containers::ContainerRuntimeStatus> { co_return containers::not_found_status(); };
  WebSearchRuntime missing(none);
  snap = block_on(missing.status_snapshot());
  EXPECT_EQ(snap["install_state"], "not_installed");
  EXPECT_EQ(snap["health_state"], "unhealthy");
  EXPECT_EQ(snap["capabilities"]["start"], false);
  EXPECT_EQ(snap["last_error"], "Install or start Docker or Podman.");
  EXPECT_EQ(block_on(missing.run_action(A::Start)).error(),
            "Starting Web Search requires a working container runtime. Install or start Docker or Podman.");

  // A runtime command that cannot start: the record is the unusable one.
  WebSearchServiceConfig broken = s.runtime->config();
  broken.probe = []() -> async::Task<containers::ContainerRuntimeStatus> {
    co_return containers::available_status("/nonexistent/podman", "podman");
  };
  snap = block_on(WebSearchRuntime(broken).status_snapshot());
  EXPECT_EQ(snap["last_error"], "Install or start Docker or Podman.");
  EXPECT_EQ(snap["metadata"]["runtime"], nullptr);
}

// The managed-services list and control reach the service through its real status and actions.
TEST(WebSearchService, ManagedServicesControl) {
  FakeService s;
  testkit::ScopedEnv appdata("APPDATA", (s.dir / "appdata").string());
  ASSERT_TRUE(paths::initialize_brand_profile("org.veldra.fenn.desktop"));
  s.set({"image", "container", "running"});
  auto shared = std::shared_ptr<WebSearchRuntime>(std::move(s.runtime));
  connect_web_search_service(shared);
  ipc::AppHandle app;
  auto snap = block_on(managed_services::get_managed_service_snapshot(app, "web-search"));
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(managed_services::snapshot_json_text(*snap).find("\"runtime_state\":\"running\"") != std::string::npos,
            true)
      << managed_services::snapshot_json_text(*snap);
  auto listed = block_on(managed_services::list_managed_services(app));
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [](const auto& r) {
    return r.id == "web-search" &&
           managed_services::snapshot_json_text(r).find("\"install_state\":\"installed\"") != std::string::npos;
  }));
  auto stopped = block_on(
      managed_services::control_managed_service(app, "web-search", managed_services::ManagedServiceAction::Stop));
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->message, "Web Search stopped.");
  EXPECT_FALSE(s.has("running"));
  auto cancelled = block_on(
      managed_services::control_managed_service(app, "web-search", managed_services::ManagedServiceAction::Cancel));
  EXPECT_EQ(cancelled.error(), "Web Search has nothing to stop.");
  managed_services::set_managed_service_handler(managed_services::kWebSearchId, {});
}
