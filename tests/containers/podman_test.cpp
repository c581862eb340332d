// Container operations against real Podman (as root, runc, cgroupfs) on a private store, network
// folder and configuration, so these tests run beside each other and leave the system alone.
#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <filesystem>
#include <thread>

#include "containers/cli_runtime.hpp"
#include "containers/detection.hpp"
#include "containers/operations.hpp"
#include "core/async/async.hpp"
#include "core/ids.hpp"
#include "core/process/process.hpp"
#include "ipc/events.hpp"
#include "policies/mount.hpp"
#include "testkit/podman_sandbox.hpp"
#include "testkit/scratch.hpp"

using namespace vf;
using namespace vf::containers;
using testkit::ScopedEnv;
using testkit::ScratchDir;
namespace stdfs = std::filesystem;

namespace {

template <class T>
T run(async::Task<T> task) {
  return async::block_on(std::move(task));
}

// A private Podman world with a busybox sandbox image whose package tools log their arguments.
class PodmanWorld : public ::testing::Test, protected testkit::PodmanSandbox {
 protected:
  std::shared_ptr<ipc::RecordingEventSink> sink = std::make_shared<ipc::RecordingEventSink>();
  ipc::AppHandle app{sink};

  // A runtime whose startup events land in `sink`.
  std::shared_ptr<CliContainerRuntime> runtime_with(const std::string& sandbox_image) {
    ContainerSettings settings;
    settings.sandbox_image = sandbox_image;
    return std::make_shared<CliContainerRuntime>(ipc::WeakAppHandle(app), settings);
  }

  void SetUp() override {
    if (podman_missing()) {
      if (std::getenv("CI")) FAIL() << "podman is not installed";
      GTEST_SKIP() << "podman is not installed";
    }
    set_up([](const stdfs::path& root) {
      // Package tools that log their arguments and leave marker files; "broken" cannot be installed.
      stdfs::create_directories(root / "usr/bin");
      stdfs::create_directories(root / "opt");
      stdfs::create_directories(root / "var/log");
      const auto tool = [&](const char* name, const std::string& body) {
        testkit::write_text(root / "usr/bin" / name,
                            "#!/bin/sh\necho \"" + std::string(name) + " $*\" >> /var/log/vf-argv\n" + body);
        stdfs::permissions(root / "usr/bin" / name, stdfs::perms::all);
      };
      tool("apt-get", "case \"$*\" in *broken*) echo 'E: Unable to locate package broken' >&2; exit 100;; esac\n"
                      "[ \"$1\" = install ] && touch /opt/apt-marker\nexit 0\n");
      tool("python3", "touch /opt/pip-marker\n");
    });
  }
};

}  // namespace

TEST_F(PodmanWorld, PodmanDetectionFindsItAvailable) {
  ScopedEnv no_pf("ProgramFiles", std::nullopt);
  const auto found = run(probe_binary("podman"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->second, "podman");
  const auto status = run(probe_candidate("podman"));
  EXPECT_EQ(status.kind, CandidateOutcome::Available);
}

TEST_F(PodmanWorld, PodmanCliCallsOnARealContainer) {
  const auto name = start_container();
  EXPECT_EQ(run(image_exists("podman", image)), true);
  EXPECT_EQ(run(image_exists("podman", "localhost/vf-absent:none")), false);
  EXPECT_EQ(run(container_exists("podman", name)), true);
  EXPECT_EQ(run(is_container_running("podman", name)), true);
  EXPECT_EQ(run(is_container_running("podman", "vf-podman-test-absent")), false);

  EXPECT_TRUE(run(stop_container_by_name("podman", name)));
  EXPECT_EQ(run(is_container_running("podman", name)), false);
  EXPECT_TRUE(run(stop_container_by_name("podman", name)));  // already stopped
  EXPECT_TRUE(run(remove_container_by_name("podman", name)));
  EXPECT_EQ(run(container_exists("podman", name)), false);
  EXPECT_TRUE(run(remove_container_by_name("podman", name)));  // already gone
  EXPECT_TRUE(run(stop_container_by_name("podman", name)));

  const auto pulled = run(pull_image("podman", "127.0.0.1:1/vf-absent:none"));
  ASSERT_FALSE(pulled);
  EXPECT_TRUE(pulled.error().starts_with("Failed to pull 127.0.0.1:1/vf-absent:none: ")) << pulled.error();
}

TEST_F(PodmanWorld, PodmanFileWritesAndGrepInsideAContainer) {
  stdfs::create_directories(dir / "ro");
  testkit::write_text(dir / "ro/keep.txt", "old");
  const auto name = start_container({"-v", (dir / "ro").string() + ":/ro:ro"});
  const ContainerTarget target{name, "podman", (dir / "host-ws").string(), {{(dir / "ro").string(), "/ro", true}}};

  auto written = run(write_file_in_container(target, (dir / "host-ws/new/dir/a.txt").string(), "ä"));
  ASSERT_TRUE(written) << written.error();
  EXPECT_TRUE(written->success);
  EXPECT_EQ(written->message, "Successfully wrote 2 bytes to /workspace/new/dir/a.txt");
  EXPECT_EQ(podman({"exec", name, "cat", "/workspace/new/dir/a.txt"}), "ä");

  // A write that fails keeps the old file.
  auto refused = run(write_file_in_container(target, (dir / "ro/keep.txt").string(), "new"));
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_FALSE(refused->success);
  EXPECT_TRUE(refused->message.starts_with("Write failed: ")) << refused->message;
  EXPECT_EQ(testkit::read_text(dir / "ro/keep.txt"), "old");
  EXPECT_EQ(podman({"exec", name, "ls", "/ro"}), "keep.txt\n");

  // A path that looks like an option is a path.
  auto dashed = run(write_file_in_container(target, "--help", "text\nneedle here\n"));
  ASSERT_TRUE(dashed) << dashed.error();
  EXPECT_EQ(dashed->message, "Successfully wrote 17 bytes to --help");
  EXPECT_EQ(podman({"exec", name, "cat", "--", "/workspace/--help"}), "text\nneedle here\n");

  auto blocked = run(write_file_in_container(target, "/workspace/new/dir/a.txt/below", "x"));
  ASSERT_TRUE(blocked);
  EXPECT_FALSE(blocked->success);
  EXPECT_TRUE(blocked->message.starts_with("Failed to create parent directory: ")) << blocked->message;

  auto grep = process::Command("podman");
  grep.args = container_grep_args(name, "/workspace", "NEEDLE", std::nullopt, true);
  auto found = process::output_blocking(grep);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->stdout_text, "/workspace/--help:2:needle here\n");
}

TEST_F(PodmanWorld, PodmanFullStartRecordsTheContainerAndStopAndDeleteActOnIt) {
  auto runtime = runtime_with(image);
  ScopedEnv no_pf("ProgramFiles", std::nullopt);
  stdfs::create_directories(dir / "ws");
  BotContainerRequest request;
  request.bot_id = "t" + ids::random_hex(11);
  request.workspace_path = (dir / "ws").string();
  request.mount_allowlist = policies::startup_mount_allowlist((dir / "ws").string());
  request.cpu_limit = 0.5;
  request.memory_limit_mb = 256;
  const auto name = bot_container_name(request.bot_id);
  containers.push_back(name);

  auto started = run(runtime->start_bot_container(request));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->container_name, name);
  EXPECT_EQ(started->runtime_bin, "podman");
  EXPECT_EQ(started->image, image);
  EXPECT_EQ(started->workspace_host, stdfs::canonical(dir / "ws").string());
  std::vector<std::string> stages;
  for (const auto& p : sink->payloads(kBotStartupEvent)) stages.push_back(p["stage"].get<std::string>());
  EXPECT_EQ(stages, (std::vector<std::string>{"prepare", "start", "ready"}));
  EXPECT_EQ(sink->payloads(kBotStartupEvent).back()["progress"], 1.0);
  EXPECT_EQ(run(is_container_running("podman", name)), true);
  ASSERT_TRUE(run(runtime->find_bot_container(request.bot_id)));

  // The workspace is the container's /workspace.
  const ContainerTarget target{name, "podman", started->workspace_host, started->mounts};
  auto written = run(write_file_in_container(target, (dir / "ws/notes.txt").string(), "hello"));
  ASSERT_TRUE(written && written->success);
  EXPECT_EQ(testkit::read_text(dir / "ws/notes.txt"), "hello");

  EXPECT_TRUE(run(runtime->stop_bot_container(request.bot_id)));
  EXPECT_EQ(run(is_container_running("podman", name)), false);
  EXPECT_FALSE(run(runtime->find_bot_container(request.bot_id)));
  EXPECT_TRUE(run(runtime->remove_bot_container(request.bot_id)));  // by name: the record is gone
  EXPECT_EQ(run(container_exists("podman", name)), false);
}

TEST_F(PodmanWorld, PodmanStartWithAnAbsentImageReportsThePullFailure) {
  auto runtime = runtime_with("127.0.0.1:1/vf-absent:none");
  stdfs::create_directories(dir / "ws");
  BotContainerRequest request;
  request.bot_id = "t" + ids::random_hex(11);
  request.workspace_path = (dir / "ws").string();
  request.mount_allowlist = policies::startup_mount_allowlist((dir / "ws").string());
  auto started = run(runtime->start_bot_container(request));
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("Failed to pull 127.0.0.1:1/vf-absent:none: ")) << started.error();
  const auto events = sink->payloads(kBotStartupEvent);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1]["stage"], "pull-image");
  EXPECT_EQ(events[1]["message"], "Pulling Veldra Fenn image.");
  EXPECT_EQ(events[2]["stage"], "error");
  EXPECT_EQ(events[2]["message"], started.error());
  EXPECT_EQ(events[2]["status"], "failed");
}

namespace {

BotContainerRequest recipe_request(const ScratchDir& dir, ContainerEnvironmentSpec recipe) {
  stdfs::create_directories(dir / "ws");
  BotContainerRequest request;
  request.bot_id = "t" + ids::random_hex(11);
  request.workspace_path = (dir / "ws").string();
  request.mount_allowlist = policies::startup_mount_allowlist((dir / "ws").string());
  request.environment = std::move(recipe);
  return request;
}

std::vector<std::string> stage_list(const ipc::RecordingEventSink& sink, const std::string& bot_id) {
  std::vector<std::string> out;
  for (const auto& p : sink.payloads(kBotStartupEvent)) {
    if (p["bot_id"] != bot_id) continue;
    out.push_back(p["stage"].get<std::string>() + (p["progress"].is_null() ? "" : " " + p["progress"].dump()));
  }
  return out;
}

}  // namespace

TEST_F(PodmanWorld, PodmanEnvironmentBuildInstallsCommitsAndRemovesTheBuildContainer) {
  auto runtime = runtime_with(image);
  auto request = recipe_request(dir, {{" Git ", "curl", "git"}, {"requests"}, std::nullopt});
  containers.push_back(bot_container_name(request.bot_id));
  const auto hash = environment_recipe_hash(request.environment, image);
  ASSERT_TRUE(hash);

  auto started = run(runtime->start_bot_container(request));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->image, environment_image_name(*hash));
  EXPECT_EQ(stage_list(*sink, request.bot_id),
            (std::vector<std::string>{"prepare 0.1", "build-image 0.45", "build-image 0.55", "build-image 0.65",
                                      "build-image 0.75", "start 0.85", "ready 1.0"}));
  EXPECT_EQ(podman({"exec", started->container_name, "cat", "/var/log/vf-argv"}),
            "apt-get update\napt-get install -y --no-install-recommends curl git\n"
            "python3 -m pip install --no-cache-dir --break-system-packages requests\n");
  EXPECT_EQ(podman({"exec", started->container_name, "ls", "/opt"}), "apt-marker\npip-marker\n");
  EXPECT_EQ(podman({"image", "inspect", "--format", "{{.Config.WorkingDir}}", started->image}), "/workspace\n");
  EXPECT_EQ(podman({"image", "inspect", "--format",
                    "{{index .Labels \"veldra-orlix.managed\"}} {{index .Labels \"veldra-orlix.image.kind\"}} "
                    "{{index .Labels \"veldra-orlix.base\"}} {{index .Labels \"veldra-orlix.recipe_hash\"}} "
                    "{{index .Labels \"veldra-orlix.recipe_version\"}} {{index .Labels \"veldra-orlix.apt_packages\"}} "
                    "{{index .Labels \"veldra-orlix.python_packages\"}}",
                    started->image}),
            "true environment " + image + " " + *hash + " 1 curl,git requests\n");
  EXPECT_EQ(run(container_exists("podman", environment_build_container_name(*hash))), false);
}

TEST_F(PodmanWorld, PodmanFailingAptStepReportsAnErrorAndStillRemovesTheBuildContainer) {
  auto runtime = runtime_with(image);
  auto request = recipe_request(dir, {{"broken"}, {"six"}, std::nullopt});
  const auto hash = environment_recipe_hash(request.environment, image);
  ASSERT_TRUE(hash);
  auto started = run(runtime->start_bot_container(request));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Failed to install system tools: E: Unable to locate package broken");
  EXPECT_EQ(stage_list(*sink, request.bot_id),
            (std::vector<std::string>{"prepare 0.1", "build-image 0.45", "build-image 0.55", "error"}));
  EXPECT_EQ(sink->payloads(kBotStartupEvent).back()["message"], started.error());
  EXPECT_EQ(run(container_exists("podman", environment_build_container_name(*hash))), false);
  EXPECT_EQ(run(image_exists("podman", environment_image_name(*hash))), false);
}

TEST_F(PodmanWorld, PodmanTwoStartsWithOneRecipeBuildOnce) {
  auto runtime = runtime_with(image);
  auto first = recipe_request(dir, {{}, {"six"}, std::string("r1")});
  auto second = recipe_request(dir, {{}, {"SIX "}, std::string("r1")});
  containers.push_back(bot_container_name(first.bot_id));
  containers.push_back(bot_container_name(second.bot_id));
  auto both = [](std::shared_ptr<CliContainerRuntime> rt, BotContainerRequest a,
                 BotContainerRequest b) -> async::Task<std::string> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto pair = rt->start_bot_container(std::move(a)) && rt->start_bot_container(std::move(b));
    auto [ra, rb] = co_await std::move(pair);
    if (!ra) co_return ra.error();
    if (!rb) co_return rb.error();
    co_return ra->image == rb->image ? "same" : "different";
  };
  EXPECT_EQ(async::block_on(both(runtime, first, second)), "same");
  std::size_t builds = 0;
  for (const auto& p : sink->payloads(kBotStartupEvent))
    if (p["stage"] == "build-image" && p["progress"] == 0.45) ++builds;
  EXPECT_EQ(builds, 1u);
}

// Debian's registry on a free loopback port, serving the sandbox image pushed into it.
TEST_F(PodmanWorld, PodmanMissingImageIsPulledFromTheRegistryAfterThePullEvent) {
  const std::string port = testkit::run_capture(
      "python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\", 0)); print(s.getsockname()[1])'");
  const std::string address = "127.0.0.1:" + port.substr(0, port.size() - 1);
  testkit::write_text(dir / "registry.yml", "version: 0.1\nstorage:\n  filesystem:\n    rootdirectory: " +
                                                (dir / "registry").string() + "\nhttp:\n  addr: " + address + "\n");
  auto registry_cmd = process::Command("docker-registry").arg("serve").arg((dir / "registry.yml").string());
  registry_cmd.stdio(process::Stdio::Null, process::Stdio::Null, process::Stdio::Null);
  registry_cmd.kill_on_drop = true;
  auto registry = process::spawn(registry_cmd);
  ASSERT_TRUE(registry) << registry.error();
  testkit::write_text(dir / "registries.conf",
                      "[[registry]]\nlocation = \"" + address + "\"\ninsecure = true\n");
  ScopedEnv registries("CONTAINERS_REGISTRIES_CONF", (dir / "registries.conf").string());
  const std::string remote = address + "/vf-sandbox:test";
  bool pushed = false;
  for (int i = 0; i < 50 && !pushed; ++i) {  // the registry needs a moment to listen
    auto out = process::output_blocking(process::Command("podman").arg_list(
        std::vector<std::string>{"push", "--tls-verify=false", image, "docker://" + remote}));
    pushed = out && out->status.success();
    if (!pushed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(pushed);

  auto runtime = runtime_with(remote);
  stdfs::create_directories(dir / "ws");
  BotContainerRequest request;
  request.bot_id = "t" + ids::random_hex(11);
  request.workspace_path = (dir / "ws").string();
  request.mount_allowlist = policies::startup_mount_allowlist((dir / "ws").string());
  containers.push_back(bot_container_name(request.bot_id));
  EXPECT_EQ(run(image_exists("podman", remote)), false);
  auto started = run(runtime->start_bot_container(request));
  ASSERT_TRUE(started) << started.error();
  std::vector<std::string> stages;
  for (const auto& p : sink->payloads(kBotStartupEvent)) stages.push_back(p["stage"].get<std::string>());
  EXPECT_EQ(stages, (std::vector<std::string>{"prepare", "pull-image", "start", "ready"}));
  EXPECT_EQ(run(image_exists("podman", remote)), true);
  EXPECT_EQ(run(is_container_running("podman", started->container_name)), true);
}
