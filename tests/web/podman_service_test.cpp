/*
 * Takes the Web Search service through install, start, search, health check, stop and removal with
 * real Podman containers. The test builds a small root file system, imports it as an image and
 * pushes it to the fixture's registry, from which the update action has to fetch it.
 * WebSearchRuntime then runs the container on a port the test has reserved, and web_search queries
 * it through the same settings a caller would use. The actions depend on each other, so their
 * order matters.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include "core/async/runtime.hpp"
#include "core/http/client.hpp"
#include "testkit/podman_sandbox_testkit.hpp"
#include "testkit/ports_testkit.hpp"
#include "testkit/scratch_testkit.hpp"
#include "web/internal/search_service.hpp"

using namespace vf;
using namespace vf::web;
using async::block_on;
namespace stdfs = std::filesystem;

// The Web Search service on real Podman: an engine image (busybox httpd serving /healthz and a
// fixed /search answer) pushed to the loopback registry, so the update pulls it for real.
TEST(WebSearchPodman, UpdateStartSearchStopRemove) {
  auto fixture = testkit::read_podman_fixture(VF_PODMAN_FIXTURE);
  ASSERT_FALSE(fixture.empty()) << "the Podman fixture did not run";
  ASSERT_FALSE(fixture.contains("VF_PODMAN_MISSING")) << "podman is not installed";
  // These variables point Podman at the fixture's own configuration and storage, so they must be
  // set before the first Podman call. They are declared before the cleanup object and therefore
  // outlast it, which lets the final removal find the same container.
  testkit::ScopedEnv conf("CONTAINERS_CONF", fixture.at("CONTAINERS_CONF"));
  testkit::ScopedEnv storage("CONTAINERS_STORAGE_CONF", fixture.at("CONTAINERS_STORAGE_CONF"));
  testkit::ScopedEnv registries("CONTAINERS_REGISTRIES_CONF", fixture.at("CONTAINERS_REGISTRIES_CONF"));

  testkit::ScratchDir dir;
  const auto root = dir / "engine-root";
  for (const char* sub : {"bin", "etc", "www", "tmp"}) stdfs::create_directories(root / sub);
  // The image gets no shared libraries, so busybox has to be statically linked to run in it.
  stdfs::copy_file("/bin/busybox", root / "bin/busybox");
  // Busybox picks its tool by the name it is called with. The links are relative, so they also
  // hold inside the container.
  for (const char* tool : {"sh", "httpd", "sleep"}) stdfs::create_symlink("busybox", root / "bin" / tool);
  testkit::write_text(root / "etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
  testkit::write_text(root / "www/healthz", "OK");
  testkit::write_text(
      root / "www/search",
      R"({"results":[{"url":"https://www.example.org/a","title":"Podman result","content":"from the engine"}]})");
  int status = 0;
  testkit::run_capture("tar -C '" + root.string() + "' -cf '" + (dir / "engine.tar").string() + "' .", &status);
  ASSERT_EQ(status, 0);
  const std::string image = fixture.at("VF_PODMAN_REGISTRY") + "/searxng/searxng:latest";
  // The shell is the container's first process, for which a TERM signal without a handler has no
  // effect. Running httpd in the background and waiting lets the trap fire at once, so a stop need
  // not run into its timeout.
  testkit::run_podman({"import", "-q", "--change",
                       "ENTRYPOINT [\"/bin/sh\", \"-c\", \"trap 'exit 0' TERM; httpd -f -p 8080 -h /www & wait\"]",
                       (dir / "engine.tar").string(), "localhost/vf-web-search:push"});
  testkit::run_podman({"push", "--tls-verify=false", "localhost/vf-web-search:push", "docker://" + image});
  // With the local tag gone, the registry is the only place left to get the image from.
  testkit::run_podman({"rmi", "localhost/vf-web-search:push"});

  WebSearchServiceConfig config;
  config.image = image;
  config.config_dir = dir / "web-search" / "config";
  config.data_dir = dir / "web-search" / "data";
  // Gives a fixed answer, so the test uses Podman even where another runtime is installed.
  config.probe = []() -> async::Task<containers::ContainerRuntimeStatus> {
    co_return containers::available_status("podman", "podman");
  };
  // The result is ignored because there may be no container to remove.
  const auto remove_container = [] {
    (void)process::output_blocking(process::Command("podman").arg_list(
        std::vector<std::string>{"rm", "-f", "--time", "0", std::string(kWebSearchContainer)}));
  };
  // Runs the removal when the test ends, including after a failed ASSERT, which returns early.
  struct Cleanup {
    std::function<void()> run;
    ~Cleanup() { run(); }
  } cleanup{remove_container};

  // Podman publishes the engine on a host port it is told up front: one the test holds, so the
  // system gives it to nobody else (Podman's own listener binds it beside the held socket). When
  // the start fails all the same, or what answers there is not this engine, the service is made
  // again on a fresh port, three times at most.
  std::optional<testkit::HeldPort> port;
  std::optional<WebSearchRuntime> runtime;
  // The port has to be in the config before the runtime is built from it. Because config is
  // captured by reference, search_url() names the new port afterwards.
  const auto make_runtime = [&] {
    port.emplace();
    config.port = static_cast<std::uint16_t>(port->port());
    runtime.emplace(config);
  };
  // Turns a failed action into text, so a mismatch shows the reason.
  auto message = [&](ManagedServiceAction action) -> std::string {
    auto r = block_on(runtime->run_action(action));
    return r ? (*r)["message"].get<std::string>() : "error: " + r.error();
  };
  // Looks for the fixed title, since a 200 alone could come from some other server on that port.
  const auto engine_answers = [&] {
    auto r = http::perform({.url = config.search_url()});
    return r && r->status == 200 && r->body.find("Podman result") != std::string::npos;
  };
  make_runtime();
  EXPECT_EQ(message(ManagedServiceAction::Update), "Web Search installed.");
  std::string started;
  for (int attempt = 0; attempt < 3; ++attempt) {
    started = message(ManagedServiceAction::Start);
    if (started == "Web Search started." && engine_answers()) break;
    std::printf("start on port %d: %s; again on another port\n", port->port(), started.c_str());
    // The container name is fixed, so a leftover from the failed attempt must go before the next
    // start.
    remove_container();
    make_runtime();
  }
  EXPECT_EQ(started, "Web Search started.");
  auto snap = block_on(runtime->status_snapshot());
  EXPECT_EQ(snap["health_state"], "healthy") << snap;
  EXPECT_EQ(snap["runtime_state"], "running");

  WebSearchSettings settings;
  settings.managed_url = config.search_url();
  // The lambda refers to the optional itself, so it asks whichever runtime was built last.
  settings.inspect = [&runtime] { return runtime->inspect(); };
  testkit::ScratchDir guard_dir;
  policies::NetworkGuardState guard(guard_dir / "bundle.json", policies::NetworkGuardPolicy{});
  auto found = block_on(web_search({"podman", std::nullopt, std::nullopt, true}, guard, settings));
  EXPECT_TRUE(found.success) << found.output;
  EXPECT_EQ(found.output, "1. **Podman result**\n   https://www.example.org/a\n   from the engine");

  EXPECT_EQ(message(ManagedServiceAction::HealthCheck), "Web Search is healthy.");
  EXPECT_EQ(message(ManagedServiceAction::Stop), "Web Search stopped.");
  EXPECT_EQ(message(ManagedServiceAction::Remove), "Web Search removed.");
  snap = block_on(runtime->status_snapshot());
  EXPECT_EQ(snap["install_state"], "not_installed");
}
