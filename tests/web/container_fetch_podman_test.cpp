// The container web fetch on real Podman: the curl helper image runs in a real bot container's
// network namespace, directly (pinned to the approved addresses) and behind the Airlock stand-in
// proxy of the shared fixture. Web servers are busybox httpd containers addressed by IP (the CNI
// networks here have no name service); the resolver and classifier of the public-address check
// are the test's own, so those private addresses count as the public ones they stand for.
#include <gtest/gtest.h>

#include <list>
#include <set>

#include "airlock/service.hpp"
#include "containers/cli_runtime.hpp"
#include "containers/operations.hpp"
#include "core/async/runtime.hpp"
#include "core/ids.hpp"
#include "core/json/codec.hpp"
#include "core/text.hpp"
#include "paths/paths.hpp"
#include "policies/mount.hpp"
#include "policies/network_guard_state.hpp"
#include "testkit/podman_sandbox_testkit.hpp"
#include "testkit/scratch_testkit.hpp"
#include "web/internal/container_fetch.hpp"

using namespace vf;
using namespace vf::web;
using async::block_on;
using json::Json;
using testkit::ScopedEnv;
namespace stdfs = std::filesystem;

namespace {

class ContainerFetchPodman : public ::testing::Test {
 protected:
  testkit::ScratchDir dir;
  std::map<std::string, std::string> fixture;
  std::list<ScopedEnv> env;
  std::vector<std::string> containers;
  std::shared_ptr<containers::CliContainerRuntime> runtime;
  std::shared_ptr<policies::NetworkGuardState> guard;
  // Host names the test's resolver answers, and the addresses that count as public.
  std::map<std::string, std::string> names;
  std::set<std::string> public_addresses;
  PublicWebAccess access{[this](const std::string& host, std::uint16_t) -> Result<std::vector<IpAddress>> {
                           auto it = names.find(host);
                           if (it == names.end()) return fail("no such host");
                           auto ip = url::parse_ipv4(it->second);
                           if (!ip) return fail(ip.error());
                           return std::vector<IpAddress>{*ip};
                         },
                         [this](const IpAddress& ip) { return !public_addresses.contains(ip_text(ip)); }};

  void SetUp() override {
    fixture = testkit::enter_podman_fixture(VF_PODMAN_FIXTURE, dir.path(), env);
    ASSERT_FALSE(fixture.empty()) << "the Podman fixture did not run: run these tests through ctest";
    ASSERT_FALSE(fixture.contains("VF_PODMAN_MISSING")) << "podman is not installed";
    env.emplace_back("TMPDIR", dir.path().string());
    env.emplace_back("APPDATA", (dir / "appdata").string());
    // The helper image as the registry serves it: starting a bot with web access pulls it.
    env.emplace_back("VF_CONTAINERS_WEB_HELPER_IMAGE", fixture.at("VF_PODMAN_REMOTE_CURL"));
    paths::testing::reset_brand_profile();
    ASSERT_TRUE(paths::initialize_brand_profile(paths::application_identifier(paths::BrandProfile::Development)));
    containers::ContainerSettings settings;
    settings.sandbox_image = fixture.at("VF_PODMAN_AIRLOCK_SANDBOX_IMAGE");
    settings.airlock_proxy_image = fixture.at("VF_PODMAN_AIRLOCK_IMAGE");
    settings.web_helper_image = fixture.at("VF_PODMAN_REMOTE_CURL");
    runtime = std::make_shared<containers::CliContainerRuntime>(std::nullopt, settings);
    auto loaded = policies::load_network_guard_state(dir / "guard");
    ASSERT_TRUE(loaded) << loaded.error();
    guard = *loaded;
    airlock::install_airlock(runtime, guard);
    stdfs::create_directories(dir / "ws");
  }

  void TearDown() override {
    for (const auto& c : containers) (void)quiet({"rm", "-f", "--time", "0", c});
    for (const char* c : {"veldra-airlock-proxy", "veldra-airlock-proxy-next"})
      (void)quiet({"rm", "-f", "--time", "0", c});
    for (const char* n : {"veldra-airlock", "veldra-airlock-egress"}) (void)quiet({"network", "rm", "-f", n});
  }

  static Result<process::Output> quiet(std::vector<std::string> args) {
    return process::output_blocking(process::Command("podman").arg_list(args));
  }
  std::string podman(const std::vector<std::string>& args) { return testkit::run_podman(args); }

  std::string ip_on(const std::string& container, const std::string& network) {
    return std::string(text::trim(
        podman({"inspect", "-f", "{{(index .NetworkSettings.Networks \"" + network + "\").IPAddress}}", container})));
  }

  // A busybox httpd on `network` whose index page is `body`; /cgi-bin/hop answers 302 to `hop`.
  // Answers its address, which then counts as public.
  std::string web_server(const std::string& network, const std::string& body, const std::string& hop = "/") {
    const std::string name = "vf-fetch-web-" + ids::random_hex(6);
    containers.push_back(name);
    podman({"run", "-d", "--name", name, "--network", network, "--entrypoint", "sh",
            fixture.at("VF_PODMAN_AIRLOCK_SANDBOX_IMAGE"), "-c",
            "mkdir -p /www/cgi-bin && echo " + body +
                " > /www/index.html && "
                "printf '#!/bin/sh\\necho \"Status: 302 Found\"\\necho \"Location: " +
                hop +
                "\"\\necho\\n' > /www/cgi-bin/hop && "
                "chmod 755 /www/cgi-bin/hop && exec httpd -f -p 80 -h /www"});
    const auto ip = ip_on(name, network);
    public_addresses.insert(ip);
    return ip;
  }

  std::string start_bot(containers::ContainerNetworkMode mode) {
    containers::BotContainerRequest request;
    request.bot_id = "fetch" + ids::random_hex(6);
    request.workspace_path = (dir / "ws").string();
    request.mount_allowlist = policies::startup_mount_allowlist((dir / "ws").string());
    request.network_mode = mode;
    request.web_access = true;
    if (mode == containers::ContainerNetworkMode::proxy_enforced)
      request.proxy_rules = block_on(guard->current_proxy_rules());
    containers.push_back(containers::bot_container_name(request.bot_id));
    auto bot = block_on(runtime->start_bot_container(request));
    EXPECT_TRUE(bot) << bot.error();
    return request.bot_id;
  }

  // Adds (or replaces) a line of the bot's hosts file, which the helper shares.
  void bot_host(const std::string& bot_id, const std::string& name, const std::string& ip) {
    podman({"exec", containers::bot_container_name(bot_id), "sh", "-c",
            "grep -v ' " + name + "$' /etc/hosts > /tmp/hosts; cat /tmp/hosts > /etc/hosts; echo '" + ip + " " + name +
                "' >> /etc/hosts"});
  }

  Json fetch(const std::string& bot_id, const std::string& url) {
    return Json::parse(block_on(container_web_fetch(bot_id, url, access, *guard, *runtime)));
  }

  Result<policies::NetworkGuardConfig> guard_blocking(std::vector<std::string> deny) {
    policies::NetworkGuardConfig config;
    config.enabled = true;
    config.custom_deny_hosts = std::move(deny);
    return block_on(guard->set_config(config));
  }
};

}  // namespace

TEST_F(ContainerFetchPodman, DirectModeConnectsOnlyToTheApprovedAddresses) {
  const auto page = web_server("podman", "approved-page", "http://second.test/");
  const auto decoy = web_server("podman", "decoy-page");
  const auto bot = start_bot(containers::ContainerNetworkMode::direct);
  names = {{"site.test", page}, {"second.test", page}, {"inside.test", "10.0.0.1"}};
  // Inside the bot the name leads to another server; the pin keeps the helper on the approved one.
  bot_host(bot, "site.test", decoy);

  // The decoy has no /cgi-bin/hop, so the redirect proves the pin; it is followed here, its
  // target checked and pinned in turn.
  auto hopped = fetch(bot, "http://site.test/cgi-bin/hop");
  EXPECT_EQ(hopped["success"], true) << hopped.dump();
  EXPECT_EQ(hopped["url"], "http://second.test/");
  EXPECT_EQ(hopped["content"], "approved-page\n");
  EXPECT_EQ(hopped["content_type"], "text/html");

  // A redirect to an address that is not public is refused before any request reaches it.
  const auto into = web_server("podman", "private-page", "http://inside.test/");
  names["third.test"] = into;
  auto refused = fetch(bot, "http://third.test/cgi-bin/hop");
  EXPECT_EQ(refused["success"], false);
  EXPECT_EQ(refused["url"], "http://inside.test/");
  EXPECT_EQ(refused["content"], std::string(kOnlyPublicAddresses));

  // The Network Guard is asked before the helper starts.
  ASSERT_TRUE(guard_blocking({"site.test"}));
  auto blocked = fetch(bot, "http://site.test/");
  EXPECT_EQ(blocked["success"], false);
  EXPECT_NE(blocked["content"].get<std::string>().find("site.test"), std::string::npos) << blocked.dump();
}

TEST_F(ContainerFetchPodman, BehindTheAirlockTheRequestGoesThroughTheProxy) {
  auto set_up = block_on(airlock::run_airlock_action(runtime, guard, managed_services::ManagedServiceAction::Update));
  ASSERT_TRUE(set_up) << set_up.error();
  const auto page = web_server("veldra-airlock-egress", "through-the-airlock");
  const auto bot = start_bot(containers::ContainerNetworkMode::proxy_enforced);
  bot_host(bot, "veldra-airlock-proxy", ip_on("veldra-airlock-proxy", "veldra-airlock"));

  // Redirects are followed here and each hop goes through the proxy again.
  const auto hop = web_server("veldra-airlock-egress", "hop-source", "http://" + page + "/");
  auto hopped = fetch(bot, "http://" + hop + "/cgi-bin/hop");
  EXPECT_EQ(hopped["success"], true) << hopped.dump();
  EXPECT_EQ(hopped["url"], "http://" + page + "/");
  EXPECT_EQ(hopped["content"], "through-the-airlock\n");

  // The proxy saw it; the bot itself has no route to the egress network.
  auto log = quiet({"exec", "veldra-airlock-proxy", "cat", "/airlock/logs/standin.log"});
  ASSERT_TRUE(log && log->status.success());
  EXPECT_NE(log->stdout_text.find(hop), std::string::npos) << log->stdout_text;
  EXPECT_NE(log->stdout_text.find(page), std::string::npos) << log->stdout_text;
  auto around = quiet(
      {"exec", containers::bot_container_name(bot), "sh", "-c", "curl -s -m 4 --noproxy '*' http://" + page + "/"});
  ASSERT_TRUE(around);
  EXPECT_FALSE(around->status.success());
}
