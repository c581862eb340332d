// The Airlock's snapshot rule, its run arguments and its answers without a container runtime.
#include <gtest/gtest.h>

#include "airlock/service.hpp"
#include "core/async/runtime.hpp"
#include "ipc/events.hpp"
#include "ipc/table.hpp"
#include "managed_services/commands.hpp"
#include "managed_services/services.hpp"
#include "paths/paths.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf;
using namespace vf::airlock;
using managed_services::ManagedServiceAction;

// Takes one AirlockStatus through three states, and airlock_snapshot derives both health and
// capabilities from it. With the image present, the proxy running and 2 attached containers, the
// result is Healthy, stop is offered and remove is withheld. A change to that mapping has to keep
// the three cases apart.
TEST(AirlockService, SnapshotFollowsTheStatus) {
  AirlockStatus running;
  running.proxy_image = "docker.io/3proxy/3proxy:latest";
  running.airlock_dir = "/data/airlock";
  running.runtime_provider = "podman";
  running.image_present = true;
  running.proxy_running = true;
  running.attached_containers = 2;
  auto s = airlock_snapshot(running);
  EXPECT_EQ(s.health_state, managed_services::ManagedServiceHealthState::Healthy);
  EXPECT_TRUE(s.capabilities.stop);
  EXPECT_FALSE(s.capabilities.remove);
  EXPECT_FALSE(s.capabilities.configure);
  EXPECT_EQ(s.data_path, "/data/airlock");
  EXPECT_EQ(json::dump_compact(s.config),
            R"({"engine":"airlock","proxy_image":"docker.io/3proxy/3proxy:latest","runtime":"podman"})");
  // The attached_containers count of 2 from the status comes out under the active_bots metadata
  // key.
  EXPECT_EQ(s.metadata["active_bots"], 2);

  // The same status is reused, so image_present stays true and only the proxy and the attachments
  // change. A proxy that isn't running reads as Unknown rather than Unhealthy, and remove and stop
  // swap places.
  running.attached_containers = 0;
  running.proxy_running = false;
  s = airlock_snapshot(running);
  EXPECT_TRUE(s.capabilities.remove);
  EXPECT_FALSE(s.capabilities.stop);
  EXPECT_EQ(s.health_state, managed_services::ManagedServiceHealthState::Unknown);

  // A default status plus a runtime_issue is enough for Unhealthy. Every capability turns false,
  // start included, and the issue text is passed on unchanged as last_error.
  AirlockStatus no_engine;
  no_engine.runtime_issue = "Install or start Docker or Podman.";
  s = airlock_snapshot(no_engine);
  EXPECT_EQ(s.health_state, managed_services::ManagedServiceHealthState::Unhealthy);
  // Comparing the serialised text pins the key names and their order as well as the values.
  EXPECT_EQ(
      json::to_text(s.capabilities),
      R"({"start":false,"stop":false,"restart":false,"remove":false,"update":false,"health_check":false,"configure":false})");
  EXPECT_TRUE(s.config["runtime"].is_null());
  EXPECT_EQ(s.last_error, "Install or start Docker or Podman.");
  // A find result of 0 means the JSON starts with this text, so the leading fields are fixed while
  // later ones may change freely.
  EXPECT_EQ(json::to_text(s).find(R"({"id":"airlock","kind":"network_proxy","name":"Airlock","provider_type":null)"),
            0u);
}

// The checks go by position, so inserting or dropping an argument shifts the indexes and must be
// matched here. The two directories become mounts, the service one read-only and the logs one
// writable, and the image comes last, at index 27 of 28.
TEST(AirlockService, ProxyRunArguments) {
  const auto args = airlock_proxy_run_args("veldra-airlock-proxy", "/a/service", "/a/logs", "img");
  ASSERT_EQ(args.size(), 28u);
  EXPECT_EQ(args[5], "veldra-airlock-egress");
  EXPECT_EQ(args[22], "1000:1000");
  EXPECT_EQ(args[24], "/a/service:/etc/3proxy:ro");
  EXPECT_EQ(args[26], "/a/logs:/airlock/logs:rw");
  EXPECT_EQ(args[27], "img");
}

TEST(AirlockService, WithoutARuntimeNothingIsClaimed) {
  testkit::ScratchDir dir;
  // PATH points at a folder this test never creates, so no container program can be found through
  // it, whatever the machine has installed.
  testkit::ScopedEnv path("PATH", (dir / "empty").string());
  testkit::ScopedEnv program_files("ProgramFiles", std::nullopt);
  testkit::ScopedEnv tmp("TMPDIR", dir.path().string());
  testkit::ScopedEnv appdata("APPDATA", (dir / "appdata").string());
  paths::testing::reset_brand_profile();
  ASSERT_TRUE(paths::initialize_brand_profile(paths::application_identifier(paths::BrandProfile::Development)));
  auto runtime = std::make_shared<containers::CliContainerRuntime>(std::nullopt);
  auto guard = policies::load_network_guard_state(dir / "guard");
  ASSERT_TRUE(guard);
  (void)write_airlock_proxy_config(false, {}, DnsForm::Podman);

  // Stop and Remove each fail with an error that names the refused action and then repeats the
  // runtime issue text.
  auto stop = async::block_on(run_airlock_action(runtime, *guard, ManagedServiceAction::Stop));
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error(), "Stopping Airlock requires a working container runtime. Install or start Docker or Podman.");
  auto remove = async::block_on(run_airlock_action(runtime, *guard, ManagedServiceAction::Remove));
  ASSERT_FALSE(remove);
  EXPECT_EQ(remove.error(),
            "Removing Airlock requires a working container runtime. Install or start Docker or Podman.");
  // The config written before the two refused actions is still on disk after them.
  EXPECT_TRUE(std::filesystem::exists(dir / "airlock" / "service" / "3proxy.cfg"));
  // Rules still reach the files; the proxy picks them up at its next start.
  auto applied = async::block_on(
      apply_airlock_rules(runtime, policies::NetworkGuardProxyRules{true, true, {"a.test"}, {}, {}, {}}));
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(*applied, 0u);
  // The match spans the line break, so the deny must directly follow the allow. 3proxy takes the
  // first rule that matches, and the reverse order would block a.test too.
  EXPECT_NE(testkit::read_text(dir / "airlock" / "service" / "3proxy.cfg").find("allow * * a.test\ndeny *\n"),
            std::string::npos);
  auto status = async::block_on(airlock_status(runtime));
  EXPECT_FALSE(status.image_present);
  EXPECT_EQ(status.runtime_issue, "Install or start Docker or Podman.");
}

// Runs the whole path from an installed Airlock through the command table to the JSON reply, again
// with no container program on PATH.
TEST(AirlockService, ManagedServicesListShowsTheAirlockWithItsMetrics) {
  testkit::ScratchDir dir;
  testkit::ScopedEnv path("PATH", (dir / "empty").string());
  testkit::ScopedEnv program_files("ProgramFiles", std::nullopt);
  testkit::ScopedEnv appdata("APPDATA", (dir / "appdata").string());
  paths::testing::reset_brand_profile();
  ASSERT_TRUE(paths::initialize_brand_profile(paths::application_identifier(paths::BrandProfile::Development)));
  ipc::AppHandle app(std::make_shared<ipc::RecordingEventSink>());
  // The app will manage this runtime, so the runtime gets only a weak handle back; a strong one
  // would make the two keep each other alive.
  auto runtime = std::make_shared<containers::CliContainerRuntime>(ipc::WeakAppHandle(app));
  auto guard = policies::load_network_guard_state(dir / "guard");
  ASSERT_TRUE(guard);
  app.manage<containers::CliContainerRuntime>(runtime);
  app.manage<policies::NetworkGuardState>(*guard);
  install_airlock(runtime, *guard);
  const auto logs = paths::app_data_dir() / "airlock" / "logs";
  std::filesystem::create_directories(logs);
  // Two requests with different third fields and a mixed-case host. Both count towards
  // requests_routed, giving 2, and Docs.Example.TEST is reported in lower case.
  testkit::write_text(logs / "access.log",
                      "AIRLOCK|1772663400|00000|Docs.Example.TEST|1.2.3.4|443|1|2\n"
                      "AIRLOCK|1772663400|00004|ads.test|1.2.3.4|443|1|2\n");
  ipc::CommandTable table;
  managed_services::register_commands(table);
  auto reply = table.call("list_managed_services", json::Json::object(), app);
  ASSERT_TRUE(reply.ok()) << reply.text;
  const auto list = json::Json::parse(reply.text);
  // The Airlock is read by its place in the list. The id check aborts the test if the order
  // changes, before another entry's metadata is read.
  const auto& airlock = list[4];
  ASSERT_EQ(airlock["id"], "airlock");
  EXPECT_EQ(airlock["metadata"]["metrics"]["requests_routed"], 2);
  EXPECT_EQ(airlock["metadata"]["metrics"]["top_allowed_hosts"][0]["host"], "docs.example.test");
  // The metrics above are filled in even though the service is unhealthy, so reading the log
  // doesn't depend on a working runtime.
  EXPECT_EQ(airlock["health_state"], "unhealthy");
  EXPECT_EQ(airlock["last_error"], "Install or start Docker or Podman.");
  auto cancel = table.call("control_managed_service", json::Json{{"serviceId", "airlock"}, {"action", "cancel"}}, app);
  EXPECT_EQ(cancel.text, "Airlock has nothing to stop.");
  // The handler is set through a free function that takes neither the table nor the app, so it
  // isn't tied to this test's objects. Replacing it with an empty one keeps later tests from
  // reaching this runtime and guard.
  managed_services::set_managed_service_handler(managed_services::kAirlockId, {});
}
