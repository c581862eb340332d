// The Airlock on real Podman, with tinyproxy standing in for the proxy under the Airlock image
// name (the shared Podman fixture pushes it to its loopback registry). Busybox httpd containers on
// the egress network stand for an allowed and a blocked host; the hosts are addressed by IP, as
// Podman's CNI networks here have no name service. What is checked here: reaching the proxy, the
// block, no route around it, rules re-applied on a guard change, the image and start texts, a
// refused configuration, the update swap and the remove refusal. The 3proxy.cfg text itself is
// checked only as golden text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <list>
#include <map>
#include <sstream>

#include "airlock/service.hpp"
#include "containers/cli_runtime.hpp"
#include "containers/operations.hpp"
#include "core/async/async.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "ipc/events.hpp"
#include "paths/paths.hpp"
#include "policies/mount.hpp"
#include "policies/network_guard_state.hpp"
#include "testkit/podman_sandbox_testkit.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf;
using namespace vf::airlock;
using managed_services::ManagedServiceAction;
using testkit::ScopedEnv;
namespace stdfs = std::filesystem;

namespace {

template <class T>
T run(async::Task<T> task) {
  return async::block_on(std::move(task));
}

class AirlockPodman : public ::testing::Test {
 protected:
  testkit::ScratchDir dir;
  std::map<std::string, std::string> fixture;
  std::list<ScopedEnv> env;
  std::vector<std::string> containers;
  std::shared_ptr<containers::CliContainerRuntime> runtime;
  std::shared_ptr<policies::NetworkGuardState> guard;

  void SetUp() override {
    fixture = testkit::enter_podman_fixture(VF_PODMAN_FIXTURE, dir.path(), env);
    ASSERT_FALSE(fixture.empty()) << "the Podman fixture is missing: run these tests through ctest";
    ASSERT_FALSE(fixture.contains("VF_PODMAN_MISSING")) << "podman is not installed";
    env.emplace_back("TMPDIR", dir.path().string());
    env.emplace_back("APPDATA", (dir / "appdata").string());
    paths::testing::reset_brand_profile();
    ASSERT_TRUE(paths::initialize_brand_profile(paths::application_identifier(paths::BrandProfile::Development)));
    containers::ContainerSettings settings;
    settings.sandbox_image = fixture.at("VF_PODMAN_AIRLOCK_SANDBOX_IMAGE");
    settings.airlock_proxy_image = fixture.at("VF_PODMAN_AIRLOCK_IMAGE");
    runtime = std::make_shared<containers::CliContainerRuntime>(std::nullopt, settings);
    auto loaded = policies::load_network_guard_state(dir / "guard");
    ASSERT_TRUE(loaded) << loaded.error();
    guard = *loaded;
    install_airlock(runtime, guard);
  }

  void TearDown() override {
    for (const auto& c : containers) (void)podman_quiet({"rm", "-f", "--time", "0", c});
    for (const char* c : {"veldra-airlock-proxy", "veldra-airlock-proxy-next"})
      (void)podman_quiet({"rm", "-f", "--time", "0", c});
    for (const char* n : {"veldra-airlock", "veldra-airlock-egress"}) (void)podman_quiet({"network", "rm", "-f", n});
    (void)podman_quiet({"rmi", "-f", fixture["VF_PODMAN_AIRLOCK_IMAGE"]});
  }

  static Result<process::Output> podman_quiet(std::vector<std::string> args) {
    return process::output_blocking(process::Command("podman").arg_list(args));
  }
  std::string podman(const std::vector<std::string>& args) { return testkit::run_podman(args); }

  std::string ip_on(const std::string& container, const std::string& network) {
    auto ip = podman(
        {"inspect", "-f", "{{(index .NetworkSettings.Networks \"" + network + "\").IPAddress}}", container});
    return std::string(text::trim(ip));
  }

  // A web server on the egress network answering `body`; answers its address.
  std::string web_server(const std::string& body) {
    const std::string name = "vf-airlock-web-" + ids::random_hex(6);
    containers.push_back(name);
    podman({"run", "-d", "--name", name, "--network", "veldra-airlock-egress", "--entrypoint", "sh",
            fixture.at("VF_PODMAN_AIRLOCK_SANDBOX_IMAGE"), "-c",
            "mkdir -p /www && echo " + body + " > /www/index.html && exec httpd -f -p 80 -h /www"});
    return ip_on(name, "veldra-airlock-egress");
  }

  Result<policies::NetworkGuardConfig> guard_blocking(std::vector<std::string> deny) {
    policies::NetworkGuardConfig config;
    config.enabled = true;
    config.custom_deny_hosts = std::move(deny);
    return run(guard->set_config(config));
  }

  // curl inside the bot: "<exit>:<output>".
  std::string curl_in(const std::string& container, const std::string& args) {
    auto out = podman_quiet({"exec", container, "sh", "-c", "curl -s -m 8 " + args});
    if (!out) return "error";
    return std::to_string(out->status.code.value_or(-1)) + ":" + std::string(text::trim(out->stdout_text));
  }
};

}  // namespace

TEST_F(AirlockPodman, ProxyEnforcedBotGoesOnlyThroughTheAirlock) {
  const auto bin = std::string("podman");
  const AirlockPlace place = airlock_place(*runtime);
  // Not set up: the image is missing.
  auto not_set_up = run(ensure_airlock_service(bin, {}, place, nullptr, false));
  ASSERT_FALSE(not_set_up);
  EXPECT_EQ(not_set_up.error(), "Airlock is not set up yet. Set up Airlock in Managed Services first.");
  EXPECT_FALSE(stdfs::exists(dir / "airlock" / "service" / "3proxy.cfg"));
  auto agent_refused = run(prepare_airlock_for_agent(bin, std::nullopt, place, nullptr));
  ASSERT_FALSE(agent_refused);
  EXPECT_EQ(agent_refused.error(), "Airlock is not set up yet. Set it up in Managed Services first.");

  // Set up by the update action: pull, configuration, networks, proxy.
  auto set_up = run(run_airlock_action(runtime, guard, ManagedServiceAction::Update));
  ASSERT_TRUE(set_up) << set_up.error();
  EXPECT_EQ(set_up->message, "Airlock is set up and ready.");
  EXPECT_EQ(set_up->service.runtime_state, managed_services::ManagedServiceRuntimeState::Running);
  EXPECT_EQ(set_up->service.health_state, managed_services::ManagedServiceHealthState::Healthy);

  const auto allowed = web_server("allowed-page");
  const auto blocked = web_server("blocked-page");
  ASSERT_FALSE(allowed.empty());
  ASSERT_TRUE(guard_blocking({blocked}));  // re-applies: the proxy is recreated with the rule
  EXPECT_NE(testkit::read_text(dir / "airlock" / "service" / "3proxy.cfg").find("deny * * " + blocked),
            std::string::npos);
  EXPECT_EQ(testkit::read_text(dir / "airlock" / "service" / "3proxy.cfg").find("nserver"), std::string::npos);

  // The bot joins the internal network only, with the proxy in its variables.
  stdfs::create_directories(dir / "ws");
  containers::BotContainerRequest request;
  request.bot_id = "air" + ids::random_hex(6);
  request.workspace_path = (dir / "ws").string();
  request.mount_allowlist = policies::startup_mount_allowlist((dir / "ws").string());
  request.network_mode = containers::ContainerNetworkMode::proxy_enforced;
  request.proxy_rules = run(guard->current_proxy_rules());
  const auto bot_name = containers::bot_container_name(request.bot_id);
  containers.push_back(bot_name);
  auto bot = run(runtime->start_bot_container(request));
  ASSERT_TRUE(bot) << bot.error();
  ASSERT_TRUE(bot->airlock);
  EXPECT_EQ(bot->airlock->proxy_url, "http://veldra-airlock-proxy:3128");
  // No name service on these networks: the bot learns the proxy's address from its hosts file.
  auto point_at_proxy = [&] {
    const auto proxy_ip = ip_on("veldra-airlock-proxy", "veldra-airlock");
    podman({"exec", bot_name, "sh", "-c",
            "grep -v veldra-airlock-proxy /etc/hosts > /tmp/hosts; cat /tmp/hosts > /etc/hosts; echo '" + proxy_ip +
                " veldra-airlock-proxy' >> /etc/hosts"});
  };
  point_at_proxy();

  EXPECT_EQ(curl_in(bot_name, "http://" + allowed + "/"), "0:allowed-page");
  EXPECT_EQ(curl_in(bot_name, "-o /dev/null -w '%{http_code}' http://" + blocked + "/"), "0:403");
  // No way around the proxy: direct connections to the egress network fail.
  EXPECT_NE(curl_in(bot_name, "--noproxy '*' -m 4 http://" + allowed + "/").substr(0, 2), "0:");

  // Unblocking the host re-applies the rules and the request passes.
  ASSERT_TRUE(guard_blocking({}));
  point_at_proxy();
  EXPECT_EQ(curl_in(bot_name, "http://" + blocked + "/"), "0:blocked-page");

  // Metrics come from the logs in the proxy's format, with the attached bot counted.
  testkit::write_text(
      dir / "airlock" / "logs" / "access.log.2026.03.04",
      "AIRLOCK|1772663400|00000|a.test|1.2.3.4|443|1|2\nAIRLOCK|1772663400|00010|b.test|1.2.3.4|443|1|2\n");
  const auto snapshot = airlock_snapshot(run(airlock_status(runtime)));
  EXPECT_EQ(snapshot.metadata["metrics"]["requests_routed"], 2);
  EXPECT_EQ(snapshot.metadata["metrics"]["protected_bots"], 1);
  EXPECT_EQ(snapshot.metadata["active_bots"], 1);
  EXPECT_FALSE(snapshot.capabilities.remove);

  // Remove is refused while an agent is attached.
  auto refused = run(run_airlock_action(runtime, guard, ManagedServiceAction::Remove));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Airlock is attached to 1 running agent. Turn Airlock off for those agents first.");
  ASSERT_TRUE(run(runtime->remove_bot_container(request.bot_id)));
}

TEST_F(AirlockPodman, RefusedConfigurationAndUpdateThatDies) {
  auto set_up = run(run_airlock_action(runtime, guard, ManagedServiceAction::Update));
  ASSERT_TRUE(set_up) << set_up.error();
  // An update of the running proxy starts the new one beside it and swaps them.
  const auto old_id = podman({"inspect", "-f", "{{.Id}}", "veldra-airlock-proxy"});
  auto swapped = run(run_airlock_action(runtime, guard, ManagedServiceAction::Update));
  ASSERT_TRUE(swapped) << swapped.error();
  EXPECT_EQ(swapped->message, "Airlock is set up and ready.");
  EXPECT_NE(podman({"inspect", "-f", "{{.Id}}", "veldra-airlock-proxy"}), old_id);
  EXPECT_EQ(run(containers::is_container_running("podman", "veldra-airlock-proxy")), true);
  EXPECT_EQ(run(containers::container_exists("podman", "veldra-airlock-proxy-next")), false);

  // An update whose new proxy exits at once keeps the old one. The rules come from a second guard
  // state that no proxy follows, so only the update sees them.
  auto other = policies::load_network_guard_state(dir / "other-guard");
  ASSERT_TRUE(other);
  policies::NetworkGuardConfig bad;
  bad.enabled = true;
  bad.custom_deny_hosts = {"standin-rejects.test"};
  ASSERT_TRUE(run((*other)->set_config(bad)));
  auto update = run(run_airlock_action(runtime, *other, ManagedServiceAction::Update));
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error(), "Updated Airlock proxy exited before it was ready.");
  EXPECT_EQ(run(containers::is_container_running("podman", "veldra-airlock-proxy")), true);
  EXPECT_EQ(run(containers::container_exists("podman", "veldra-airlock-proxy-next")), false);

  // The same rules applied to the running proxy: it is recreated, exits, and none is left.
  auto applied = guard_blocking({"standin-rejects.test"});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "Airlock proxy exited before it was ready.");
  EXPECT_EQ(run(containers::container_exists("podman", "veldra-airlock-proxy")), false);
  auto agent = run(prepare_airlock_for_agent("podman", std::nullopt, airlock_place(*runtime), nullptr));
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error(), "Airlock is stopped. Start Airlock in Managed Services before starting attached agents.");

  // Good rules again, then remove: containers, networks, image and files go.
  ASSERT_TRUE(guard_blocking({}));
  auto started = run(run_airlock_action(runtime, guard, ManagedServiceAction::Start));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->message, "Airlock is running.");
  auto health = run(run_airlock_action(runtime, guard, ManagedServiceAction::HealthCheck));
  ASSERT_TRUE(health) << health.error();
  EXPECT_EQ(health->message, "Airlock is healthy.");
  auto removed = run(run_airlock_action(runtime, guard, ManagedServiceAction::Remove));
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->message, "Airlock was removed.");
  EXPECT_EQ(removed->service.install_state, managed_services::ManagedServiceInstallState::NotInstalled);
  EXPECT_FALSE(stdfs::exists(dir / "airlock"));
  EXPECT_FALSE(podman_quiet({"network", "exists", "veldra-airlock"})->status.success());
  auto cancel = run(run_airlock_action(runtime, guard, ManagedServiceAction::Cancel));
  ASSERT_FALSE(cancel);
  EXPECT_EQ(cancel.error(), "Airlock has nothing to stop.");
}
