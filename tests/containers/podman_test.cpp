// Container operations against real Podman (as root, runc, cgroupfs) on the private store,
// network folder, configuration and loopback registry of the fixture test, which leave the
// system's own alone. No test here creates a network.
#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <filesystem>
#include <list>
#include <map>
#include <sstream>
#include <thread>

#include "containers/cli_runtime.hpp"
#include "containers/detection.hpp"
#include "containers/operations.hpp"
#include "core/async/async.hpp"
#include "core/ids.hpp"
#include "core/json/codec.hpp"
#include "core/process/process.hpp"
#include "ipc/events.hpp"
#include "policies/mount.hpp"
#include "testkit/podman_sandbox_testkit.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf;
using namespace vf::containers;
using testkit::ScopedEnv;
using testkit::ScratchDir;
namespace stdfs = std::filesystem;

namespace {

// Bridges the coroutine API to plain test code: the task is moved in and the call returns its
// result once it has finished, so consecutive statements in a test run strictly one after the
// other. A task is consumed by this and can't be run twice.
template <class T>
T run(async::Task<T> task) {
  return async::block_on(std::move(task));
}

// The shared Podman world that the fixture test made: its store and registry are set for the
// test, and `fixture` holds what it wrote to fixture.env.
class PodmanWorld : public ::testing::Test {
 protected:
  // Declared first and therefore destroyed last: the environment guards below, set up with paths
  // in this folder, go before the folder does.
  ScratchDir dir;
  std::map<std::string, std::string> fixture;
  // Filled by SetUp. A list does not relocate its elements, so the guards need be neither copied
  // nor moved when another one is added.
  std::list<ScopedEnv> env;
  std::string image;
  // Names for TearDown to remove by force. A name may be entered before its container exists,
  // since failures of the removal are ignored.
  std::vector<std::string> containers;
  std::vector<std::string> images;  // names to drop at the end
  std::shared_ptr<ipc::RecordingEventSink> sink = std::make_shared<ipc::RecordingEventSink>();
  // Must follow `sink`, which its initialiser reads. Runtimes get a WeakAppHandle made from it, so
  // the fixture holds the handle itself for the whole test.
  ipc::AppHandle app{sink};

  // A runtime whose startup events land in `sink`.
  std::shared_ptr<CliContainerRuntime> runtime_with(const std::string& sandbox_image,
                                                    const std::string& web_helper = "localhost/vf-absent:helper") {
    // The default helper is a name that no test here pulls or builds. A start that reached for it
    // without being asked to would show an extra stage or fail, instead of passing unnoticed.
    ContainerSettings settings;
    settings.sandbox_image = sandbox_image;
    settings.web_helper_image = web_helper;
    return std::make_shared<CliContainerRuntime>(ipc::WeakAppHandle(app), settings);
  }

  // The checks go from general to specific: no fixture values at all is a failure, a missing
  // podman is a failure under CI and a skip elsewhere, and the image key is read last because `at`
  // throws on an absent key. After a fatal failure or a skip here GoogleTest does not run the test
  // body, but it still calls TearDown, which then finds both lists empty.
  void SetUp() override {
    fixture = testkit::enter_podman_fixture(VF_PODMAN_FIXTURE, dir.path(), env);
    ASSERT_FALSE(fixture.empty()) << "the Podman fixture is missing: run these tests through ctest";
    if (fixture.contains("VF_PODMAN_MISSING")) {
      if (std::getenv("CI")) FAIL() << "podman is not installed";
      GTEST_SKIP() << "podman is not installed";
    }
    image = fixture.at("VF_PODMAN_SANDBOX_IMAGE");
  }

  // Containers go before images, because podman refuses to remove an image that a container still
  // uses. Results are dropped on purpose: a name may belong to something that was never created or
  // that the test removed itself. `--time 0` spares the wait for a container that doesn't react to
  // the stop signal.
  void TearDown() override {
    for (const auto& c : containers)
      (void)process::output_blocking(
          process::Command("podman").arg_list(std::vector<std::string>{"rm", "-f", "--time", "0", c}));
    for (const auto& i : images)
      (void)process::output_blocking(process::Command("podman").arg_list(std::vector<std::string>{"rmi", i}));
  }

  std::string podman(const std::vector<std::string>& args) { return testkit::run_podman(args); }
  // Starts a container through the testkit and not through CliContainerRuntime, so it has no bot
  // record and causes no startup events.
  std::string start_container(const std::vector<std::string>& extra = {}) {
    return testkit::start_sleeping_container(image, containers, extra);
  }

  // A bot whose workspace is the only allowed root; its container is removed at the end.
  BotContainerRequest bot_request(ContainerEnvironmentSpec recipe = {}) {
    // The folder has to exist before a start, which resolves the workspace to its canonical path
    // and mounts it.
    stdfs::create_directories(dir / "ws");
    BotContainerRequest request;
    // Container names keep just the first twelve usable characters of an id, so the random digits
    // follow directly after a one-letter prefix. A longer prefix would leave less room for them
    // and make names of different bots collide.
    request.bot_id = "t" + ids::random_hex(11);
    request.workspace_path = (dir / "ws").string();
    request.mount_allowlist = policies::startup_mount_allowlist((dir / "ws").string());
    request.environment = std::move(recipe);
    // Entered before any start, so a container left by a start that fails halfway is cleaned up
    // too.
    containers.push_back(bot_container_name(request.bot_id));
    return request;
  }

  // "stage progress" of each startup event of the bot.
  std::vector<std::string> stages(const std::string& bot_id) const {
    // Filters by bot, since one sink collects the events of all bots in a test, and keeps their
    // order. A stage without progress gives its bare name: 0.1 on "prepare" becomes "prepare 0.1",
    // null on "pull-image" stays "pull-image".
    std::vector<std::string> out;
    for (const auto& p : sink->payloads(kBotStartupEvent)) {
      if (p["bot_id"] != bot_id) continue;
      out.push_back(p["stage"].get<std::string>() + (p["progress"].is_null() ? "" : " " + p["progress"].dump()));
    }
    return out;
  }
};

// A recipe no other run has built: the store outlives single tests.
std::optional<std::string> fresh_rebuild_id() { return "r" + ids::random_hex(8); }

}  // namespace

// Covers both levels of detection: probe_binary answers with a value whose second part is the
// provider, and probe_candidate sorts the same probe into an outcome kind.
TEST_F(PodmanWorld, PodmanDetectionFindsItAvailable) {
  const auto found = run(probe_binary("podman"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->second, "podman");
  EXPECT_EQ(run(probe_candidate("podman")).kind, CandidateOutcome::Available);
}

TEST_F(PodmanWorld, PodmanCliCallsOnARealContainer) {
  const auto name = start_container();
  // Comparing with true or false checks the answer itself. A bare EXPECT_TRUE on such a result
  // would pass for a call that worked and answered false.
  EXPECT_EQ(run(image_exists("podman", image)), true);
  EXPECT_EQ(run(image_exists("podman", "localhost/vf-absent:none")), false);
  EXPECT_EQ(run(container_exists("podman", name)), true);
  EXPECT_EQ(run(is_container_running("podman", name)), true);
  // A container that doesn't exist counts as not running; it is no error.
  EXPECT_EQ(run(is_container_running("podman", "vf-podman-test-absent")), false);

  // From here on the test walks one container through stopped and removed, and repeats each step.
  // Both calls must succeed when their goal is already reached, so callers may use them for
  // cleanup without asking for the state first.
  EXPECT_TRUE(run(stop_container_by_name("podman", name)));
  EXPECT_EQ(run(is_container_running("podman", name)), false);
  EXPECT_TRUE(run(stop_container_by_name("podman", name)));  // already stopped
  EXPECT_TRUE(run(remove_container_by_name("podman", name)));
  EXPECT_EQ(run(container_exists("podman", name)), false);
  EXPECT_TRUE(run(remove_container_by_name("podman", name)));  // already gone
  EXPECT_TRUE(run(stop_container_by_name("podman", name)));

  // An absent reference on a registry that answers: podman's own text follows the prefix.
  const std::string absent = fixture.at("VF_PODMAN_REGISTRY") + "/vf-absent:none";
  const auto pulled = run(pull_image("podman", absent));
  ASSERT_FALSE(pulled);
  EXPECT_TRUE(pulled.error().starts_with("Failed to pull " + absent + ": ")) << pulled.error();
  // "manifest unknown" is the registry's own answer for a missing tag. It tells this case from a
  // registry that could not be reached, which would carry the same prefix.
  EXPECT_NE(pulled.error().find("manifest unknown"), std::string::npos) << pulled.error();
}

TEST_F(PodmanWorld, PodmanFileWritesAndGrepInsideAContainer) {
  stdfs::create_directories(dir / "ro");
  testkit::write_text(dir / "ro/keep.txt", "old");
  const auto name = start_container({"-v", (dir / "ro").string() + ":/ro:ro"});
  // A record made by hand. Its workspace folder is neither created nor mounted by the test: it
  // serves the path mapping alone, so writes below it land in the container's own /workspace and
  // are read back with `podman exec`.
  const BotContainer target{.container_name = name,
                            .runtime_bin = "podman",
                            .workspace_host = (dir / "host-ws").string(),
                            .mounts = {{(dir / "ro").string(), "/ro", true}}};

  // The host path is mapped first: host-ws/new/dir/a.txt becomes /workspace/new/dir/a.txt, and the
  // missing folders new/dir are made on the way. The message counts bytes, not characters, so the
  // single "ä" gives 2 in UTF-8.
  auto written = run(write_file_in_container(target, (dir / "host-ws/new/dir/a.txt").string(), "ä"));
  ASSERT_TRUE(written) << written.error();
  EXPECT_TRUE(written->success);
  EXPECT_EQ(written->message, "Successfully wrote 2 bytes to /workspace/new/dir/a.txt");
  EXPECT_EQ(podman({"exec", name, "cat", "/workspace/new/dir/a.txt"}), "ä");

  // A write that fails keeps the old file.
  auto refused = run(write_file_in_container(target, (dir / "ro/keep.txt").string(), "new"));
  // There are two levels of failure: the result itself holds a value because the command could be
  // run, while `success` and `message` tell that the write inside the container was refused.
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_FALSE(refused->success);
  EXPECT_TRUE(refused->message.starts_with("Write failed: ")) << refused->message;
  EXPECT_EQ(testkit::read_text(dir / "ro/keep.txt"), "old");
  // The listing shows that the failed write left no partial or temporary file beside the old one.
  EXPECT_EQ(podman({"exec", name, "ls", "/ro"}), "keep.txt\n");

  // A path that looks like an option is a path.
  auto dashed = run(write_file_in_container(target, "--help", "text\nneedle here\n"));
  ASSERT_TRUE(dashed) << dashed.error();
  // The message repeats the path as it was given. The file itself lands in /workspace, as the next
  // check shows. "text\n" is 5 bytes and "needle here\n" 12, which makes 17.
  EXPECT_EQ(dashed->message, "Successfully wrote 17 bytes to --help");
  EXPECT_EQ(podman({"exec", name, "cat", "--", "/workspace/--help"}), "text\nneedle here\n");

  // a.txt is a regular file, so no folder can be made in its place. The step that fails is named
  // by another prefix than that of a failed write.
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

// The sandbox image is referenced by digest in the registry and missing locally: the start pulls
// it, runs the container with the limits, records it, and stop and delete act on it.
TEST_F(PodmanWorld, PodmanFullStartPullsRecordsAndStopAndDeleteActOnTheContainer) {
  const std::string remote = fixture.at("VF_PODMAN_REMOTE_SANDBOX");
  images.push_back(remote);
  // A precondition of the whole test: with the image already in the store the start would skip the
  // pull and the stage list below would not match.
  ASSERT_EQ(run(image_exists("podman", remote)), false);
  auto runtime = runtime_with(remote);
  auto request = bot_request();
  request.cpu_limit = 0.5;
  request.memory_limit_mb = 256;
  const auto name = bot_container_name(request.bot_id);

  auto started = run(runtime->start_bot_container(request));
  ASSERT_TRUE(started) << started.error();
  // The pull has no known length, so its stage carries no number, while the stages around it have
  // fixed values.
  EXPECT_EQ(stages(request.bot_id), (std::vector<std::string>{"prepare 0.1", "pull-image", "start 0.85", "ready 1.0"}));
  EXPECT_EQ(sink->payloads(kBotStartupEvent)[1]["message"], "Pulling Veldra Fenn image.");
  // The record holds the canonical workspace path, so the expectation resolves it as well; the
  // scratch folder may lie behind a symbolic link.
  const BotContainer expected{.container_name = name,
                              .runtime_bin = "podman",
                              .workspace_host = stdfs::canonical(dir / "ws").string(),
                              .mounts = {},
                              .image = remote};
  EXPECT_EQ(*started, expected);
  // Compares the text and not a parsed value, which also pins the order of the keys and that an
  // absent airlock is written as null instead of being left out.
  EXPECT_EQ(json::to_text(*started), R"({"container_name":")" + name +
                                         R"(","runtime_bin":"podman","workspace_host":")" + expected.workspace_host +
                                         R"(","workspace_container":"/workspace","mounts":[],"image":")" + remote +
                                         R"(","airlock":null})");
  // The start has filed the record under the bot's id; looking it up gives an equal one.
  EXPECT_EQ(run(runtime->require_bot_container(request.bot_id)), expected);
  EXPECT_EQ(run(is_container_running("podman", name)), true);
  // The limits as the engine holds them: 0.5 CPU is 500000000 billionths, and 256 MB is 256 * 1024
  // * 1024 = 268435456 bytes. The process limit of 256 applies without being requested, and a
  // request that names no network mode gets "none".
  EXPECT_EQ(podman({"container", "inspect", "--format",
                    "{{.HostConfig.NanoCpus}} {{.HostConfig.Memory}} {{.HostConfig.PidsLimit}} "
                    "{{.HostConfig.NetworkMode}} {{.Config.User}} {{index .Config.Labels \"veldra-orlix.bot_id\"}}",
                    name}),
            "500000000 268435456 256 none root " + request.bot_id + "\n");

  // The workspace is the container's /workspace.
  auto written = run(write_file_in_container(*started, (dir / "ws/notes.txt").string(), "hello"));
  ASSERT_TRUE(written && written->success);
  EXPECT_EQ(testkit::read_text(dir / "ws/notes.txt"), "hello");

  // Stopping also drops the record. After it, find answers with nothing, while require turns the
  // same absence into an error that names the bot.
  EXPECT_TRUE(run(runtime->stop_bot_container(request.bot_id)));
  EXPECT_EQ(run(is_container_running("podman", name)), false);
  EXPECT_FALSE(run(runtime->find_bot_container(request.bot_id)));
  EXPECT_EQ(run(runtime->require_bot_container(request.bot_id)).error(),
            "No container for agent '" + request.bot_id + "'");
  EXPECT_TRUE(run(runtime->remove_bot_container(request.bot_id)));  // by name: the record is gone
  EXPECT_EQ(run(container_exists("podman", name)), false);
}

TEST_F(PodmanWorld, PodmanStartWithAnAbsentImageReportsThePullFailure) {
  const std::string absent = fixture.at("VF_PODMAN_REGISTRY") + "/vf-absent:none";
  auto runtime = runtime_with(absent);
  auto request = bot_request();
  auto started = run(runtime->start_bot_container(request));
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("Failed to pull " + absent + ": ")) << started.error();
  // A failed pull ends the sequence: "error" takes the place of "start", so no container was
  // attempted.
  EXPECT_EQ(stages(request.bot_id), (std::vector<std::string>{"prepare 0.1", "pull-image", "error"}));
  const auto events = sink->payloads(kBotStartupEvent);
  // Event and return value carry the same text, so a listener and the caller learn the same
  // reason.
  EXPECT_EQ(events[2]["message"], started.error());
  EXPECT_EQ(events[2]["status"], "failed");
}

// The web helper is made present after the bot's image and before "start"; the default Airlock
// gate then refuses the proxied start without an event, and an installed gate lets it through.
TEST_F(PodmanWorld, PodmanWebHelperIsPulledBeforeStartAndTheAirlockGateDecides) {
  const std::string helper = fixture.at("VF_PODMAN_REMOTE_CURL");
  // Another test program may have pulled the helper into the shared store already.
  podman({"rmi", "--ignore", "--force", helper});
  images.push_back(helper);
  auto runtime = runtime_with(image, helper);
  auto request = bot_request();
  // Both settings are needed for the helper to matter: web access asks for it, and the network
  // mode decides whether it can be used. The last part of this test sets web access alone.
  request.web_access = true;
  request.network_mode = ContainerNetworkMode::proxy_enforced;
  auto started = run(runtime->start_bot_container(request));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), kAirlockNotSetUp);
  // "start" is reported before the gate is asked, so it shows up even though the gate refuses. No
  // "error" stage follows, unlike after a failed pull.
  EXPECT_EQ(stages(request.bot_id), (std::vector<std::string>{"prepare 0.1", "pull-web-helper", "start 0.85"}));
  EXPECT_EQ(run(image_exists("podman", helper)), true);
  EXPECT_EQ(podman({"image", "inspect", "--format", "{{.Config.Entrypoint}}", helper}), "[/usr/bin/curl]\n");

  // An installed gate's description reaches the run and the record; the helper is now present.
  const AirlockSpec spec{"veldra-airlock-proxy", "none", "http://veldra-airlock-proxy:3128", "/cfg"};
  // The gate is a coroutine lambda. Its captured `spec` lives in the closure and not in the
  // coroutine frame, so the stored gate has to outlive each task it returns. The network name in
  // `spec` is "none", which lets the container run with proxy settings but without a network being
  // created.
  runtime->set_airlock_gate([spec](std::string bin, std::optional<policies::NetworkGuardProxyRules>,
                                   StartupReporter report) -> async::Task<Result<AirlockSpec>> {
    if (bin != "podman") co_return fail("unexpected runtime " + bin);
    // Progress is nullopt, hence the bare "gate" in the stage list below. The reporter comes from
    // the runtime, which adds the bot's id to the event.
    report("gate", std::nullopt, "Gate passed.", "running");
    co_return spec;
  });
  // The next start uses the same request and thus the same bot id, so the old events would
  // otherwise be mixed into its stages.
  sink->clear();
  auto proxied = run(runtime->start_bot_container(request));
  ASSERT_TRUE(proxied) << proxied.error();
  EXPECT_EQ(proxied->airlock, spec);
  EXPECT_EQ(stages(request.bot_id), (std::vector<std::string>{"prepare 0.1", "start 0.85", "gate", "ready 1.0"}));
  // The variables are expanded by the shell inside the container, so the output shows what
  // processes there really get.
  EXPECT_EQ(podman({"exec", proxied->container_name, "sh", "-c", "echo $HTTPS_PROXY $no_proxy"}),
            "http://veldra-airlock-proxy:3128 localhost,127.0.0.1,::1\n");

  // With the network off the helper is not looked at.
  auto offline = bot_request();
  offline.web_access = true;
  // A new runtime, without the gate installed above and with a helper that can't be pulled: had
  // the start tried to get it, an extra stage would appear.
  auto off_runtime = runtime_with(image, "localhost/vf-absent:helper");
  auto off = run(off_runtime->start_bot_container(offline));
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(stages(offline.bot_id), (std::vector<std::string>{"prepare 0.1", "start 0.85", "ready 1.0"}));
}

TEST_F(PodmanWorld, PodmanEnvironmentBuildInstallsCommitsAndRemovesTheBuildContainer) {
  auto runtime = runtime_with(image);
  auto request = bot_request({{" Git ", "curl", "git"}, {"requests"}, fresh_rebuild_id()});
  // The same hash the runtime works out from recipe and base image, which lets the test predict
  // the names of the image and the build container.
  const auto hash = environment_recipe_hash(request.environment, image);
  ASSERT_TRUE(hash);
  images.push_back(environment_image_name(*hash));

  auto started = run(runtime->start_bot_container(request));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->image, environment_image_name(*hash));
  // A recipe with both kinds of packages passes four build steps. "start" comes after the last of
  // them, because the bot's container runs from the image just committed.
  EXPECT_EQ(stages(request.bot_id),
            (std::vector<std::string>{"prepare 0.1", "build-image 0.45", "build-image 0.55", "build-image 0.65",
                                      "build-image 0.75", "start 0.85", "ready 1.0"}));
  // The log was written in the build container and is read in the bot's, so its presence proves
  // the commit kept the file system. Its text shows the cleaned recipe: " Git ", "curl", "git"
  // became "curl git", trimmed, in lower case, sorted and without the duplicate.
  EXPECT_EQ(podman({"exec", started->container_name, "cat", "/var/log/vf-argv"}),
            "apt-get update\napt-get install -y --no-install-recommends curl git\n"
            "python3 -m pip install --no-cache-dir --break-system-packages requests\n");
  EXPECT_EQ(podman({"exec", started->container_name, "ls", "/opt"}), "apt-marker\npip-marker\n");
  EXPECT_EQ(podman({"image", "inspect", "--format", "{{.Config.WorkingDir}}", started->image}), "/workspace\n");
  // The labels describe how the image came about: base image, full recipe hash, recipe version and
  // the cleaned package lists, joined by commas.
  EXPECT_EQ(podman({"image", "inspect", "--format",
                    "{{index .Labels \"veldra-orlix.managed\"}} {{index .Labels \"veldra-orlix.image.kind\"}} "
                    "{{index .Labels \"veldra-orlix.base\"}} {{index .Labels \"veldra-orlix.recipe_hash\"}} "
                    "{{index .Labels \"veldra-orlix.recipe_version\"}} {{index .Labels \"veldra-orlix.apt_packages\"}} "
                    "{{index .Labels \"veldra-orlix.python_packages\"}}",
                    started->image}),
            "true environment " + image + " " + *hash + " 1 curl,git requests\n");
  EXPECT_EQ(run(container_exists("podman", environment_build_container_name(*hash))), false);

  // A second start finds the image and builds nothing.
  auto again = bot_request(request.environment);
  auto second = run(runtime->start_bot_container(again));
  ASSERT_TRUE(second) << second.error();
  // The equal recipe includes the rebuild id, so the hash and the image name are the same as
  // before and the build stages vanish. The new bot id keeps these events apart from the first
  // start's.
  EXPECT_EQ(stages(again.bot_id), (std::vector<std::string>{"prepare 0.1", "start 0.85", "ready 1.0"}));
}

TEST_F(PodmanWorld, PodmanFailingAptStepReportsAnErrorAndStillRemovesTheBuildContainer) {
  auto runtime = runtime_with(image);
  // The rebuild id makes sure no stored image hides the failure. "six" belongs to the Python step,
  // which the failing apt step keeps from being reached.
  auto request = bot_request({{"broken"}, {"six"}, fresh_rebuild_id()});
  const auto hash = environment_recipe_hash(request.environment, image);
  ASSERT_TRUE(hash);
  auto started = run(runtime->start_bot_container(request));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Failed to install system tools: E: Unable to locate package broken");
  EXPECT_EQ(stages(request.bot_id),
            (std::vector<std::string>{"prepare 0.1", "build-image 0.45", "build-image 0.55", "error"}));
  EXPECT_EQ(sink->payloads(kBotStartupEvent).back()["message"], started.error());
  EXPECT_EQ(run(container_exists("podman", environment_build_container_name(*hash))), false);
  // No image may be left under the recipe's name: a later start would find it, skip the build and
  // run without the tools.
  EXPECT_EQ(run(image_exists("podman", environment_image_name(*hash))), false);
}

TEST_F(PodmanWorld, PodmanTwoStartsWithOneRecipeBuildOnce) {
  auto runtime = runtime_with(image);
  const auto rebuild = fresh_rebuild_id();
  auto first = bot_request({{}, {"six"}, rebuild});
  // Differs from the first request in case and a trailing space, yet cleans to the same recipe.
  // The build must be shared by hash, not by the raw text.
  auto second = bot_request({{}, {"SIX "}, rebuild});
  const auto hash = environment_recipe_hash(first.environment, image);
  ASSERT_TRUE(hash);
  images.push_back(environment_image_name(*hash));
  // A coroutine lambda without captures: what it needs comes in by value and is kept in the
  // coroutine frame while both starts run.
  auto both = [](std::shared_ptr<CliContainerRuntime> rt, BotContainerRequest a,
                 BotContainerRequest b) -> async::Task<std::string> {
    using namespace boost::asio::experimental::awaitable_operators;
    // `&&` from Asio's awaitable operators runs both starts together and waits for both. It
    // cancels the other side when one throws, but a failed start comes back as a result, so each
    // runs to its end.
    auto pair = rt->start_bot_container(std::move(a)) && rt->start_bot_container(std::move(b));
    auto [ra, rb] = co_await std::move(pair);
    // Returning the error text makes a failed comparison print the reason of the failed start.
    if (!ra) co_return ra.error();
    if (!rb) co_return rb.error();
    co_return ra->image == rb->image ? "same" : "different";
  };
  EXPECT_EQ(async::block_on(both(runtime, first, second)), "same");
  // 0.45 marks the first step of a build, so it occurs once per build. The events of both bots are
  // counted together, whichever of them did the building.
  std::size_t builds = 0;
  for (const auto& p : sink->payloads(kBotStartupEvent))
    if (p["stage"] == "build-image" && p["progress"] == 0.45) ++builds;
  EXPECT_EQ(builds, 1u);
}

// The docker client against Podman's API socket: detection names Docker, and a full start runs
// the Docker form of the arguments on a real container.
TEST_F(PodmanWorld, PodmanDockerClientThroughThePodmanSocket) {
  ASSERT_FALSE(testkit::run_capture("command -v docker").empty()) << "the docker client is missing";
  const auto socket = dir / "podman.sock";
  // `--time=0` turns off the service's idle timeout, so it doesn't quit between two calls of the
  // client.
  auto service_cmd = process::Command("podman").arg_list(
      std::vector<std::string>{"system", "service", "--time=0", "unix://" + socket.string()});
  service_cmd.stdio(process::Stdio::Null, process::Stdio::Null, process::Stdio::Null);
  // Ends the service when `service` goes out of scope, also when an ASSERT leaves the test early.
  // The removal in TearDown calls podman directly and doesn't need the socket.
  service_cmd.kill_on_drop = true;
  auto service = process::spawn(service_cmd);
  ASSERT_TRUE(service) << service.error();
  // A successful spawn doesn't mean the service is listening yet. The loop waits for the socket
  // file for up to 100 * 50 ms = 5 s.
  for (int i = 0; i < 100 && !stdfs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(stdfs::exists(socket));
  ScopedEnv host("DOCKER_HOST", "unix://" + socket.string());

  auto runtime = runtime_with(image);
  // Podman is usable here as well, so this also shows that a working Docker client is preferred.
  EXPECT_EQ(run(runtime->detect_runtime()), available_status("docker", "docker"));
  auto request = bot_request();
  request.memory_limit_mb = 512;
  auto started = run(runtime->start_bot_container(request));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->runtime_bin, "docker");
  EXPECT_EQ(run(is_container_running("docker", started->container_name)), true);
  // Podman is asked about a container that the docker client started, as both use one store. 512
  // MB is 512 * 1024 * 1024 = 536870912 bytes.
  EXPECT_EQ(podman({"container", "inspect", "--format", "{{.HostConfig.Memory}} {{.HostConfig.NetworkMode}}",
                    started->container_name}),
            "536870912 none\n");
  EXPECT_TRUE(run(runtime->remove_bot_container(request.bot_id)));
  EXPECT_EQ(run(container_exists("podman", started->container_name)), false);
}
