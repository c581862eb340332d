/*
 * Runs the container code against shell scripts that play `docker` and `podman`, and checks names,
 * path mapping, run arguments, mounts, recipe hashes and JSON by direct calls. StubBin puts the
 * scripts alone on PATH; each script logs its arguments before it acts, so a test can compare both
 * the conclusion drawn and the commands run. PATH and the variables that steer the scripts belong
 * to the whole process, so they are held by scoped guards and tests must not run side by side in
 * one process. One test links the real docker client into the stub folder, with no daemon behind
 * it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "containers/cli_runtime.hpp"
#include "containers/commands.hpp"
#include "containers/detection.hpp"
#include "containers/operations.hpp"
#include "containers/validate.hpp"
#include "core/async/async.hpp"
#include "core/json/codec.hpp"
#include "core/process/process.hpp"
#include "ipc/events.hpp"
#include "ipc/table.hpp"
#include "policies/mount.hpp"

#include <algorithm>
#include "testkit/scratch_testkit.hpp"

using namespace vf;
using namespace vf::containers;
using namespace std::chrono_literals;
using testkit::ScopedEnv;
using testkit::ScratchDir;
namespace stdfs = std::filesystem;

namespace {

// Creates the parent folders too, as one test places a script deep in a made-up program folder.
// Without the execute permission set at the end, the script could not be started by name.
void write_script(const stdfs::path& file, const std::string& body) {
  stdfs::create_directories(file.parent_path());
  testkit::write_text(file, "#!/bin/sh\n" + body);
  stdfs::permissions(file, stdfs::perms::owner_all);
}

// A folder of stub runtimes, alone on PATH (sh and friends stay reachable through /bin).
struct StubBin {
  // The order of the members matters: `path` is built from `dir`, and members are destroyed in
  // reverse, so PATH stops naming the folder before the folder goes.
  ScratchDir dir;
  // Unset, so that no candidates from a program folder come before the plain names. The test that
  // wants them sets its own value on top.
  ScopedEnv program_files{"ProgramFiles", std::nullopt};
  // Replaces PATH instead of extending it, so a docker or podman installed on the machine can't be
  // found. Stub bodies must therefore use shell builtins or full paths such as /bin/sleep.
  ScopedEnv path{"PATH", (dir / "bin").string()};
  StubBin() { stdfs::create_directories(dir / "bin"); }
  // The logging line precedes the body, so a call is recorded even if the body exits, fails or
  // hangs. It appends one line per call, which lets tests check the number and order of calls. The
  // arguments are joined by spaces, so the log doesn't show where one ends.
  void stub(const std::string& name, const std::string& body) {
    write_script(dir / "bin" / name, "echo \"$@\" >> '" + (dir / (name + ".argv")).string() + "'\n" + body);
  }
  // The log exists once the stub has been called; tests check for the file itself to prove that a
  // stub was not asked.
  std::string argv(const std::string& name) { return testkit::read_text(dir / (name + ".argv")); }
};

// Waits for the task to finish, so the stub's log is complete by the time the test reads it.
template <class T>
T run(async::Task<T> task) {
  return async::block_on(std::move(task));
}

}  // namespace

TEST(ContainerDetection, StubRuntimesGiveEveryReasonAndTheRanking) {
  struct Case {
    const char* name;
    std::string docker;  // stub body, empty: no docker
    std::string podman;
    ContainerRuntimeStatus expected;
  };
  const std::string not_running = "echo 'Cannot connect to the Docker daemon' >&2; exit 1\n";
  // `exec` replaces the shell by the sleep, so ending the probed process leaves no sleeping child
  // behind. 30 s is far beyond the 300 ms the probe gets.
  const std::string hang = "exec /bin/sleep 30\n";
  // The expected fields are available, provider, runtime_bin, reason, message and action. When
  // nothing works, the cases fix which problem is reported: a stopped Docker comes before a Podman
  // that isn't ready, and that before a Docker that hangs. OrbStack is recognised by the text of
  // the docker command, so its provider is "orbstack" while the program stays "docker".
  const Case cases[] = {
      {"nothing installed", "", "", not_found_status()},
      {"docker stopped beats podman not ready",
       not_running,
       "exit 125\n",
       {false, "docker", "docker", "docker_not_running", "Docker is installed, but the Docker engine is not running.",
        "Start Docker, then try again."}},
      {"podman not ready beats a hanging docker",
       hang,
       "exit 125\n",
       {false, "podman", "podman", "podman_not_ready", "Podman is installed, but it is not ready to run containers.",
        "Run podman machine list, then start or create a Podman machine."}},
      {"docker hangs alone",
       hang,
       "",
       {false, "docker", "docker", "docker_timeout", "Docker is installed, but it did not respond in time.",
        "Restart Docker, then try again."}},
      {"podman hangs alone",
       "",
       hang,
       {false, "podman", "podman", "podman_timeout", "Podman is installed, but it did not respond in time.",
        "Restart Podman, then try again."}},
      {"orbstack behind docker", "echo 'OrbStack'\n", "", available_status("docker", "orbstack")},
      {"orbstack stopped",
       "echo 'orbstack helper is not running' >&2; exit 1\n",
       "",
       {false, "orbstack", "docker", "orbstack_not_running", "OrbStack is installed, but it is not running.",
        "Start OrbStack, then try again."}},
      {"podman ready", "", "echo host\n", available_status("podman", "podman")},
  };
  for (const auto& c : cases) {
    // A new folder for each case: neither stubs nor logs of the case before can influence the next
    // one.
    StubBin bin;
    if (!c.docker.empty()) bin.stub("docker", c.docker);
    if (!c.podman.empty()) bin.stub("podman", c.podman);
    const auto status = run(probe_runtime(300ms));
    EXPECT_EQ(status, c.expected) << c.name << ": " << json::to_text(status);
    // The whole log is compared, so this also proves a single call per probe. Docker is asked for
    // the operating system, the field that can reveal OrbStack.
    if (!c.docker.empty()) {
      EXPECT_EQ(bin.argv("docker"), "info --format {{.OperatingSystem}}\n") << c.name;
    }
    if (!c.podman.empty()) {
      EXPECT_EQ(bin.argv("podman"), "info\n") << c.name;
    }
  }
  // Pins the text form: absent values are written as null and keep their place.
  EXPECT_EQ(json::to_text(not_found_status()),
            R"({"available":false,"provider":null,"runtime_bin":null,"reason":"not_found",)"
            R"("message":"Install or start Docker or Podman.","action":null})");
  EXPECT_EQ(available_status("podman", "podman").message, "Podman is ready.");
}

TEST(ContainerDetection, ProgramFilesCandidatesComeFirstAndTheFirstIssueStaysOnATie) {
  StubBin bin;
  // Overrides the unset value that `bin` holds. It is declared later and so undone first, which
  // gives the guards a proper nesting.
  ScopedEnv pf("ProgramFiles", bin.dir.path().string());
  const auto full = bin.dir / "Docker/Docker/resources/bin/docker.exe";
  // Written without the logging line, since this test looks at the status alone.
  write_script(full, "exit 1\n");
  bin.stub("docker", "exit 1\n");
  const auto candidates = runtime_candidates();
  // Three candidates come from the program folder, ahead of the two plain names, so "docker" is at
  // index 3.
  ASSERT_EQ(candidates.size(), 5u);
  EXPECT_EQ(candidates[0], full.string());
  EXPECT_EQ(candidates[3], "docker");
  // Both docker scripts fail in the same way and rank equal. The path in runtime_bin tells which
  // of them was reported: the first.
  const auto status = run(probe_runtime(300ms));
  EXPECT_EQ(status.reason, "docker_not_running");
  EXPECT_EQ(status.runtime_bin, full.string());
}

TEST(ContainerDetection, ATimedOutProbeIsKilled) {
  StubBin bin;
  const auto pid_file = bin.dir / "pid";
  // `$$` is the shell's process id, and `exec` keeps that id for the sleep. The file thus names
  // the very process the probe has to end.
  bin.stub("podman", "echo $$ > '" + pid_file.string() + "'; exec /bin/sleep 30\n");
  const auto started = std::chrono::steady_clock::now();
  const auto status = run(probe_runtime(300ms));
  // The limit of 5 s lies well above the 300 ms of the probe and well below the 30 s of the sleep,
  // so a probe that waited for its child would fail here even on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(status.reason, "podman_timeout");
  auto pid = testkit::read_text(pid_file);
  // Takes off the newline that `echo` wrote, which would otherwise become part of the /proc path.
  pid.pop_back();
  // A process that was killed but not waited for keeps its entry in /proc, so the missing entry
  // proves both steps.
  EXPECT_FALSE(stdfs::exists("/proc/" + pid));  // killed and reaped
}

TEST(ContainerDetection, NamesMessagesAndAvailability) {
  // The name is what follows the last slash or backslash, in lower case. The suffix ".exe" is
  // removed when written in lower case, so "podman.EXE" keeps it as "podman.exe". A path that ends
  // in a slash has no last part and is returned whole.
  const std::pair<const char*, const char*> names[] = {{"C:\\Program Files\\RedHat\\Podman\\podman.exe", "podman"},
                                                       {"podman", "podman"},
                                                       {"PODMAN", "podman"},
                                                       {"podman.EXE", "podman.exe"},
                                                       {"/usr/bin/docker", "docker"},
                                                       {"dir/", "dir/"}};
  for (const auto& [in, out] : names) EXPECT_EQ(runtime_binary_name(in), out) << in;
  EXPECT_TRUE(is_podman_binary("/usr/bin/podman"));
  EXPECT_FALSE(is_podman_binary("docker"));

  const ContainerRuntimeStatus stopped{false,
                                       "docker",
                                       "docker",
                                       "docker_not_running",
                                       "Docker is installed, but the Docker engine is not running.",
                                       "Start Docker, then try again."};
  // The sentence consists of the caller's subject, the fixed middle part, the status message and
  // the action. Callers pass a phrase that fits before "requires".
  EXPECT_EQ(runtime_unavailable_message(stopped, "Starting a container"),
            "Starting a container requires a working container runtime. Docker is installed, but the Docker engine "
            "is not running. Start Docker, then try again.");
  auto blank_action = stopped;
  // An action of blanks counts as none, so the message ends after its text without trailing
  // spaces.
  blank_action.action = "  ";
  EXPECT_EQ(runtime_unavailable_message(blank_action, "X"),
            "X requires a working container runtime. Docker is installed, but the Docker engine is not running.");
  EXPECT_EQ(runtime_unavailable_message(not_found_status(), "Starting Airlock"),
            "Starting Airlock requires a working container runtime. Install or start Docker or Podman.");
  // A status can name a program and still be unusable; `available` decides, not the presence of
  // runtime_bin.
  EXPECT_EQ(available_runtime(stopped), std::nullopt);
  EXPECT_EQ(available_runtime(available_status("docker", "docker")),
            (std::pair<std::string, std::string>{"docker", "docker"}));
}

TEST(ContainerDetection, TheDockerClientWithoutADaemonIsNotRunning) {
  // Has to come before StubBin, which takes the real PATH away and with it the client this looks
  // for.
  const std::string found = testkit::run_capture("command -v docker");
  ASSERT_FALSE(found.empty()) << "the docker client is missing";
  const stdfs::path docker = found.substr(0, found.find('\n'));
  StubBin bin;
  // A link makes the real client the one runtime on PATH, so an installed podman can't answer in
  // its place.
  stdfs::create_symlink(docker, bin.dir / "bin/docker");
  // Points the client at a socket that doesn't exist, so the test behaves the same on a machine
  // with a running daemon.
  ScopedEnv host("DOCKER_HOST", "unix://" + (bin.dir / "no-daemon.sock").string());
  const auto status = run(probe_runtime());
  EXPECT_EQ(status.reason, "docker_not_running");
  EXPECT_EQ(status.runtime_bin, "docker");

  // Without a daemon the existence check simply answers false, whereas the state check and the
  // removal below hand the client's message on as an error.
  EXPECT_EQ(run(image_exists("docker", "busybox")), false);
  const auto running = run(is_container_running("docker", "x"));
  ASSERT_FALSE(running);
  EXPECT_TRUE(running.error().starts_with("Failed to inspect container 'x': Cannot connect to the Docker daemon"))
      << running.error();
  const auto removed = run(remove_container_by_name("docker", "x"));
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().starts_with("Failed to clean up container name 'x': Cannot connect")) << removed.error();
}

TEST(ContainerCli, AnswersOfTheToolAreMatchedAsWritten) {
  // `printf '%s'` adds no newline, so the code sees exactly the bytes the test chose. An unset
  // STUB_CODE means success.
  StubBin bin;
  // The stub answers with what the test puts in its environment.
  bin.stub("docker", "printf '%s' \"$STUB_OUT\"; printf '%s' \"$STUB_ERR\" >&2; exit ${STUB_CODE:-0}\n");
  struct Case {
    const char* out;
    const char* err;
    const char* code;
    std::optional<bool> running;  // nullopt: error
  };
  // With exit code 0 the trimmed output must be "true" as a whole, in any case: "true yes" is not
  // running. With a failure, "no such container" or "not found" in any case means false. Any other
  // text becomes an error, trimmed and put behind the prefix.
  const Case running_cases[] = {
      {"true\n", "", "0", true},
      {"TRUE", "", "0", true},
      {"True", "", "0", true},
      {"false\n", "", "0", false},
      {"true yes", "", "0", false},
      {"", "Error: No Such Container: x", "1", false},
      {"", "error: container x not FOUND", "1", false},
      {"", " Error: permission denied \n", "1", std::nullopt},
  };
  for (const auto& c : running_cases) {
    // The guards last for one pass of the loop, so the blocks further down start with these
    // variables as they were.
    ScopedEnv o("STUB_OUT", c.out), e("STUB_ERR", c.err), k("STUB_CODE", c.code);
    const auto r = run(is_container_running("docker", "x"));
    if (c.running) {
      EXPECT_EQ(r, *c.running) << c.out << c.err;
    } else {
      EXPECT_EQ(r.error(), "Failed to inspect container 'x': Error: permission denied");
    }
  }
  {
    // The tool fails here, yet removal and stop succeed, since a container that is gone is what
    // both are after.
    ScopedEnv e("STUB_ERR", "Error: No such container: x"), k("STUB_CODE", "1");
    EXPECT_TRUE(run(remove_container_by_name("docker", "x")));
    EXPECT_TRUE(run(stop_container_by_name("docker", "x")));
  }
  {
    // The two differ in how they read the answer: removal looks for "No such container" as
    // written, so the text in capitals is an error for it, while stop ignores the case.
    ScopedEnv e("STUB_ERR", "ERROR: NO SUCH CONTAINER"), k("STUB_CODE", "1");
    EXPECT_EQ(run(remove_container_by_name("docker", "x")).error(),
              "Failed to clean up container name 'x': ERROR: NO SUCH CONTAINER");
    EXPECT_TRUE(run(stop_container_by_name("docker", "x")));
  }
  {
    // For stop, a container that isn't running has reached the goal as well.
    ScopedEnv e("STUB_ERR", "container is Not Running"), k("STUB_CODE", "1");
    EXPECT_TRUE(run(stop_container_by_name("docker", "x")));
  }
  {
    // With nothing on the error stream the standard output supplies the reason, trimmed in the
    // same way.
    ScopedEnv o("STUB_OUT", " only stdout \n"), k("STUB_CODE", "1");
    EXPECT_EQ(run(pull_image("docker", "img")).error(), "Failed to pull img: only stdout");
  }
  {
    // With no output at all just the prefix remains. The existence checks go by the exit code and
    // so answer false without needing any text.
    ScopedEnv k("STUB_CODE", "1");
    EXPECT_EQ(run(pull_image("docker", "img")).error(), "Failed to pull img: ");
    EXPECT_EQ(run(image_exists("docker", "img")), false);
    EXPECT_EQ(run(container_exists("docker", "c")), false);
  }
  // Outside the blocks STUB_CODE is unset again, the stub exits with 0 and the container counts as
  // present.
  EXPECT_EQ(run(container_exists("docker", "c")), true);
  // A program that can't be started is an error, unlike one that ran and failed: the check must
  // not take a missing tool for a missing image.
  EXPECT_EQ(run(image_exists("/nonexistent/docker", "img")).error(),
            "Failed to inspect image 'img': No such file or directory (os error 2)");
  // Compares the beginning alone, because the calls after it were appended to the same log.
  EXPECT_TRUE(bin.argv("docker").starts_with("container inspect --format {{.State.Running}} x\n"));
}

TEST(ContainerCli, PodmanRemovalsKillAtOnce) {
  StubBin bin;
  bin.stub("podman", "exit 0\n");
  bin.stub("docker", "exit 0\n");
  EXPECT_TRUE(run(remove_container_by_name("podman", "c")));
  EXPECT_TRUE(run(remove_container_by_name("docker", "c")));
  EXPECT_TRUE(run(stop_container_by_name("docker", "c")));
  // Podman's forced removal first allows a stop timeout, which `--time 0` cuts to nothing.
  // Docker's `rm -f` kills at once and is called without that option; its stop needs `-t 0` to get
  // the same effect.
  EXPECT_EQ(bin.argv("podman"), "rm -f --time 0 c\n");
  EXPECT_EQ(bin.argv("docker"), "rm -f c\nstop -t 0 c\n");
}

TEST(ContainerNames, BotContainerNamesKeepTwelveSafeCharacters) {
  // ASCII letters, digits, "_" and "-" are kept, the rest is dropped, and then twelve characters
  // remain: the long id is cut to "123e4567-e89". If nothing is left, the name falls back to
  // "bot". Ids that agree in their first twelve kept characters share one container name.
  const std::pair<const char*, const char*> cases[] = {
      {"Bot 42!", "veldra-orlix-Bot42"}, {"123e4567-e89b-12d3-a456-426614174000", "veldra-orlix-123e4567-e89"},
      {"äöü !?", "veldra-orlix-bot"},    {"", "veldra-orlix-bot"},
      {"a_b-c", "veldra-orlix-a_b-c"},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(bot_container_name(id), name) << id;
}

TEST(ContainerPaths, HostPathsMapIntoTheWorkspaceAndMounts) {
  const std::vector<ContainerMount> mounts{{"/data/extra", "/mounts/data", true}};
  // The workspace root maps to /workspace itself, without a trailing slash. The lines below add a
  // workspace with a slash at its end and Windows paths, where the `\\?\` prefix and the
  // backslashes are levelled before comparing.
  EXPECT_EQ(container_path_for("/proj", "/proj", mounts), "/workspace");
  EXPECT_EQ(container_path_for("/proj/src/main.rs", "/proj/", mounts), "/workspace/src/main.rs");
  EXPECT_EQ(container_path_for("C:\\proj\\src\\main.rs", "\\\\?\\C:\\proj", {}), "/workspace/src/main.rs");
  EXPECT_EQ(container_path_for("/data/extra/a/b.txt", "/proj", mounts), "/mounts/data/a/b.txt");
  // A prefix counts when it ends at a path separator, so /proj2 is not inside /proj. Paths that
  // match neither workspace nor mount are passed on unchanged, as are those already in container
  // form.
  EXPECT_EQ(container_path_for("/proj2/x", "/proj", mounts), "/proj2/x");
  EXPECT_EQ(container_path_for("/workspace/a.txt", "/proj", mounts), "/workspace/a.txt");
  // A relative path keeps its leading blank, since blanks are legal in file names; trimming would
  // address another file.
  EXPECT_EQ(container_path_for(" a.txt", "/proj", mounts), " a.txt");
  // Three things are removed in turn: the blanks around it, the PowerShell provider prefix and the
  // long-path form, in which `\\?\UNC\` stands for the two backslashes of a network share.
  EXPECT_EQ(normalize_host_path(" Microsoft.PowerShell.Core\\FileSystem::\\\\?\\UNC\\srv\\share "), "\\\\srv\\share");

  EXPECT_EQ(
      container_grep_args("c1", "/workspace", "needle", std::string("  *.rs "), true),
      (std::vector<std::string>{"exec", "c1", "grep", "-rn", "-i", "--include=*.rs", "--", "needle", "/workspace"}));
  // A blank file pattern adds no `--include`. The `--` stands before the search text, so "-x" is
  // searched for and not read as an option of grep.
  EXPECT_EQ(container_grep_args("c1", "/w", "-x", std::string(" "), false),
            (std::vector<std::string>{"exec", "c1", "grep", "-rn", "--", "-x", "/w"}));
}

TEST(ContainerStart, WithoutARuntimeTheStartReportsPrepareThenTheError) {
  StubBin bin;
  auto sink = std::make_shared<ipc::RecordingEventSink>();
  ipc::AppHandle app(sink);
  // The runtime gets a WeakAppHandle, so `app` stays in scope for as long as events are expected.
  auto runtime = std::make_shared<CliContainerRuntime>(ipc::WeakAppHandle(app), ContainerSettings{});
  BotContainerRequest request;
  request.bot_id = "b1";
  // Any existing folder does as a workspace; the stub folder is at hand and holds no runtime in
  // this test.
  request.workspace_path = (bin.dir / "bin").string();
  request.mount_allowlist = policies::startup_mount_allowlist((bin.dir / "bin").string());
  auto started = run(runtime->start_bot_container(request));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            "Starting a container requires a working container runtime. Install or start Docker or Podman.");
  const auto events = sink->payloads(kBotStartupEvent);
  // The size is asserted first, as the checks below index into the list.
  ASSERT_EQ(events.size(), 2u);
  // "prepare" goes out before the search for a runtime, so a listener sees the start begin even
  // when it fails right after.
  EXPECT_EQ(events[0], (nlohmann::json{{"bot_id", "b1"},
                                       {"stage", "prepare"},
                                       {"progress", 0.1},
                                       {"message", "Checking container image."},
                                       {"status", "running"}}));
  EXPECT_EQ(events[1]["message"], started.error());
  EXPECT_TRUE(events[1]["progress"].is_null());

  // Outside every allowed root: refused before any event.
  sink->clear();
  // The workspace is checked against the allowed roots ahead of everything else, hence no
  // "prepare" here.
  request.workspace_path = "/";
  EXPECT_EQ(run(runtime->start_bot_container(request)).error(), "Path '/' is not under any allowed root");
  EXPECT_EQ(sink->count(kBotStartupEvent), 0u);
  // With no runtime and no record, stop and remove have nothing to do.
  EXPECT_TRUE(run(runtime->stop_bot_container("b1")));
  // Cleanup of a bot that was never started succeeds, even with no tool to ask.
  EXPECT_TRUE(run(runtime->remove_bot_container("b1")));
}

TEST(ContainerRunArgs, GoldenArgumentsForDockerAndPodman) {
  RunArgsInput in;
  in.runtime_bin = "docker";
  in.bot_id = "b1";
  in.container_name = "veldra-orlix-b1";
  in.workspace_host = "/ws";
  // One read-only and one writable mount; the second has a blank in its host path, which must stay
  // within a single argument.
  in.mounts = {{"/data", "/mnt/veldra/allowed/0", true}, {"/x/My Project", "/mounts/my-project", false}};
  in.image = "img:1";
  in.network_mode = ContainerNetworkMode::proxy_enforced;
  in.airlock = AirlockSpec{"veldra-airlock-proxy", "veldra-airlock", "http://veldra-airlock-proxy:3128", "/cfg"};
  // A whole number must come out as "2", without decimals. Further down 1.25 keeps its fraction.
  in.cpu_limit = 2.0;
  in.memory_limit_mb = 512;
  // The order is part of the expectation, since whole lists are compared. The capabilities begin
  // with dropping all and then add back five, so a new one has to be listed here on purpose.
  const std::vector<std::string> head{"run",
                                      "-d",
                                      "--name",
                                      "veldra-orlix-b1",
                                      "--label",
                                      "veldra-orlix.managed=true",
                                      "--label",
                                      "veldra-orlix.bot_id=b1",
                                      "--cap-drop",
                                      "ALL",
                                      "--cap-add",
                                      "CHOWN",
                                      "--cap-add",
                                      "DAC_OVERRIDE",
                                      "--cap-add",
                                      "FOWNER",
                                      "--cap-add",
                                      "SETGID",
                                      "--cap-add",
                                      "SETUID",
                                      "--security-opt",
                                      "no-new-privileges",
                                      "--pids-limit",
                                      "256",
                                      "--entrypoint",
                                      "sleep",
                                      "--user",
                                      "root",
                                      "-e",
                                      "HOME=/workspace",
                                      "--tmpfs",
                                      "/tmp:rw,noexec,nosuid,nodev",
                                      "--tmpfs",
                                      "/run:rw,noexec,nosuid,nodev",
                                      "-w",
                                      "/workspace",
                                      "--cpus",
                                      "2",
                                      "--memory",
                                      "512m",
                                      "--network",
                                      "veldra-airlock"};
  // The variables are set in capitals and in small letters, because programs differ in which
  // spelling they read.
  std::vector<std::string> proxy;
  for (const char* n : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
    proxy.insert(proxy.end(), {"-e", std::string(n) + "=http://veldra-airlock-proxy:3128"});
  proxy.insert(proxy.end(), {"-e", "NO_PROXY=localhost,127.0.0.1,::1", "-e", "no_proxy=localhost,127.0.0.1,::1"});
  // Options have to stand before the image; what follows it goes to the entrypoint. With `sleep`
  // as entrypoint, "infinity" keeps the container running until it is stopped.
  const std::vector<std::string> tail{
      "-v",    "/ws:/workspace", "-v", "/data:/mnt/veldra/allowed/0:ro", "-v", "/x/My Project:/mounts/my-project",
      "img:1", "infinity"};
  // The expectation is put together from pieces because rootless Podman adds its option between
  // the proxy variables and the mounts.
  auto expected = head;
  expected.insert(expected.end(), proxy.begin(), proxy.end());
  auto docker = expected;
  docker.insert(docker.end(), tail.begin(), tail.end());
  EXPECT_EQ(bot_container_run_args(in), docker);

  // Podman is recognised by the name at the end of the path. As root it gets exactly Docker's
  // arguments.
  in.runtime_bin = "/usr/bin/podman";
  EXPECT_EQ(bot_container_run_args(in), docker);  // rootful Podman refuses keep-id
  in.rootless_podman = true;
  auto rootless = expected;
  rootless.push_back("--userns=keep-id");
  rootless.insert(rootless.end(), tail.begin(), tail.end());
  EXPECT_EQ(bot_container_run_args(in), rootless);

  // `in` is changed step by step from here on, so each check builds on the settings before it.
  in.cpu_limit = 1.25;
  in.network_mode = ContainerNetworkMode::direct;
  const auto direct = bot_container_run_args(in);
  // Direct mode leaves `--network` out altogether and so uses the engine's default network, even
  // though an airlock is still set in the input.
  EXPECT_EQ(std::count(direct.begin(), direct.end(), "--network"), 0);
  EXPECT_NE(std::find(direct.begin(), direct.end(), "1.25"), direct.end());
  // Proxy mode without an airlock must not fall back to the default network: the container gets no
  // network at all.
  in.airlock.reset();
  in.network_mode = ContainerNetworkMode::proxy_enforced;
  const auto no_gate = bot_container_run_args(in);
  const std::vector<std::string> none{"--network", "none"};
  // std::search demands that "--network" and "none" stand side by side; two separate finds would
  // not prove that they belong together.
  EXPECT_NE(std::search(no_gate.begin(), no_gate.end(), none.begin(), none.end()), no_gate.end());
}

TEST(ContainerMounts, DirectoryNamesHashesAndPolicy) {
  // Runs of other characters become one "-", and those at the ends are dropped. Only ASCII counts,
  // so "Ünïcode" loses its first letter and gets a dash for the "ï": "n-code".
  EXPECT_EQ(directory_mount_name("C:\\work\\Ünïcode"), "n-code");
  EXPECT_EQ(directory_mount_name("/a/My Project"), "my-project");
  // When no usable character remains, a fixed name takes over, so the mount point never ends in an
  // empty part.
  EXPECT_EQ(directory_mount_name("/a/ !! "), "directory");
  EXPECT_EQ(directory_mount_name("/"), "directory");
  // FNV-1a of "a" is 0xe40c292c.
  EXPECT_EQ(path_hash_base36("a"), "1r9wi7g");
  EXPECT_EQ(path_hash_base36(""), "ztntfp");

  ScratchDir dir;
  stdfs::create_directories(dir / "ws");
  stdfs::create_directories(dir / "a/My Project");
  stdfs::create_directories(dir / "b/my-project");
  stdfs::create_directories(dir / "data");
  // The list begins with the workspace alone. The flag of the added roots permits writing: "a"
  // with true is mounted writable below, "b" with false read-only.
  auto policy = policies::startup_mount_allowlist((dir / "ws").string());
  policy.allowed_roots.push_back({(dir / "a").string(), true, {}});
  policy.allowed_roots.push_back({(dir / "b").string(), false, {}});
  // Two different folders lead to the name "my-project" and one of them is listed twice, which
  // tests both ways of resolving a clash.
  auto mounts = build_mounts(policy, (dir / "ws").string(),
                             {{(dir / "a/My Project").string(), "read_only"},
                              {(dir / "b/my-project").string(), "READ_ONLY"},
                              {(dir / "b/my-project").string(), "read_write"},
                              {"  ", "read_only"}});
  ASSERT_TRUE(mounts) << mounts.error();
  // Two mounts for the added roots plus three for the listed folders. The entry with a blank path
  // is skipped, and the workspace root yields none, having its own mount.
  ASSERT_EQ(mounts->size(), 5u);
  EXPECT_EQ((*mounts)[0], (ContainerMount{(dir / "a").string(), "/mnt/veldra/allowed/0", false}));
  EXPECT_EQ((*mounts)[1], (ContainerMount{(dir / "b").string(), "/mnt/veldra/allowed/1", true}));
  // Names that clash get a hash of their host path attached, so the folder keeps a stable mount
  // point that doesn't depend on its place in the list.
  EXPECT_TRUE((*mounts)[2].container_path.starts_with("/mounts/my-project-"));
  EXPECT_TRUE((*mounts)[2].read_only);
  EXPECT_FALSE((*mounts)[3].read_only);
  // The same host path gives the same hash, so the second entry needs a counter on top: "-2".
  EXPECT_EQ((*mounts)[4].container_path, (*mounts)[3].container_path + "-2");
  EXPECT_EQ(mounts->at(3).container_path, "/mounts/my-project-" + path_hash_base36((dir / "b/my-project").string()));

  // The folder exists but lies under no allowed root. One refused entry fails the whole call
  // instead of being left out, and the message shows the resolved path.
  auto refused = build_mounts(policy, (dir / "ws").string(), {{(dir / "data").string(), "read_only"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Path '" + stdfs::canonical(dir / "data").string() + "' is not under any allowed root");
  // The workspace spelled with ".." is still recognised as the workspace, since paths are resolved
  // before they are compared.
  EXPECT_TRUE(
      build_mounts(policies::startup_mount_allowlist((dir / "ws").string()), (dir / "ws/../ws").string(), {})->empty());
}

TEST(ContainerRecipes, TheRecipeHashIsSha256OfTheCanonicalJson) {
  const ContainerEnvironmentSpec recipe{{" Git ", "curl", "git"}, {"Requests"}, std::nullopt};
  // The text that gets hashed: keys in alphabetical order, no blanks, packages trimmed, in lower
  // case, sorted and without duplicates. An unset rebuild id doesn't appear at all. A change to
  // this form would change the hashes and so the names of images already built.
  const std::string canonical =
      R"({"apt_packages":["curl","git"],"base_image":"img@sha256:ab","python_packages":["requests"],"recipe_version":"1"})";
  // An independent tool computes the expected value, so the test doesn't repeat the code it
  // checks. `cut` leaves a newline at the end, which the comparison adds on its side.
  const auto oracle = testkit::run_capture("printf %s '" + canonical + "' | sha256sum | cut -d' ' -f1");
  const auto hash = environment_recipe_hash(recipe, "img@sha256:ab");
  ASSERT_TRUE(hash) << hash.error();
  EXPECT_EQ(*hash + "\n", oracle);
  // The names carry just a part of the hash, 16 characters for the image and 12 for the build
  // container. The full value is kept in a label.
  EXPECT_EQ(environment_image_name(*hash), "veldra-orlix/env:" + hash->substr(0, 16));
  EXPECT_EQ(environment_build_container_name(*hash), "veldra-orlix-env-build-" + hash->substr(0, 12));

  // Same packages in another order and case: the same recipe, so the same image is found again.
  const ContainerEnvironmentSpec reordered{{"git", "CURL"}, {"requests"}, std::nullopt};
  EXPECT_EQ(environment_recipe_hash(reordered, "img@sha256:ab"), hash);
  // Rebuild id and base image are part of the hash. Changing either forces a new build even though
  // the packages are the same.
  const ContainerEnvironmentSpec rebuilt{{"git", "curl"}, {"requests"}, std::string("2")};
  EXPECT_NE(environment_recipe_hash(rebuilt, "img@sha256:ab"), hash);
  EXPECT_NE(environment_recipe_hash(recipe, "other"), hash);

  // Labels are set while committing, and an empty package list still gets its label, with nothing
  // after the "=". The container comes before the name of the new image, as `commit` expects.
  const auto commit = environment_commit_args("b", "veldra-orlix/env:x", "h", "base", {{"curl", "git"}, {}, {}});
  EXPECT_EQ(commit,
            (std::vector<std::string>{
                "commit", "--change", "LABEL veldra-orlix.managed=true", "--change",
                "LABEL veldra-orlix.image.kind=environment", "--change", "LABEL veldra-orlix.base=base", "--change",
                "LABEL veldra-orlix.recipe_hash=h", "--change", "LABEL veldra-orlix.recipe_version=1", "--change",
                "LABEL veldra-orlix.apt_packages=curl,git", "--change",
                "LABEL veldra-orlix.python_packages=", "--change", "WORKDIR /workspace", "b", "veldra-orlix/env:x"}));
}

TEST(ContainerRuntimeState, DetectionProbesTheCachedExecutableFirstAndSearchesAgainWhenItStops) {
  StubBin bin;
  // The marker file switches the stub between running and stopped during the test, without
  // rewriting the script.
  bin.stub("docker", "[ -f '" + (bin.dir / "docker-down").string() + "' ] && exit 1; echo Linux\n");
  bin.stub("podman", "exit 125\n");
  ContainerSettings settings;
  settings.probe_timeout = std::chrono::milliseconds(2000);
  // Works without an app handle: detection has no events to send.
  auto runtime = std::make_shared<CliContainerRuntime>(std::nullopt, settings);

  EXPECT_EQ(run(runtime->detect_runtime()), available_status("docker", "docker"));
  EXPECT_EQ(run(runtime->current_runtime()), "docker");
  // Cached: only docker is asked.
  EXPECT_FALSE(stdfs::exists(bin.dir / "podman.argv"));

  // The remembered docker now fails its probe, so the runtime searches all candidates again.
  // Docker's reason wins over that of the Podman that isn't ready, as in the ranking above.
  testkit::write_text(bin.dir / "docker-down", "");
  const auto down = run(runtime->detect_runtime());
  EXPECT_EQ(down.reason, "docker_not_running");
  // A failed detection leaves no program in use; an old answer must not be handed out.
  EXPECT_EQ(run(runtime->current_runtime()), std::nullopt);
  EXPECT_TRUE(stdfs::exists(bin.dir / "podman.argv"));  // the full search ran

  // Docker is found again by the next request for the current runtime, without an explicit
  // detection in between.
  stdfs::remove(bin.dir / "docker-down");
  EXPECT_EQ(run(runtime->current_runtime()), "docker");
}

TEST(ContainerCommands, DetectionCommandsAnswerTheStatusAndTheProvider) {
  StubBin bin;
  ipc::AppHandle app;
  ipc::CommandTable table;
  register_commands(table);
  // Registered under the interface type ContainerRuntime and not under the concrete class, since
  // the commands look it up by that type.
  app.manage<ContainerRuntime>(std::make_shared<CliContainerRuntime>(std::nullopt));

  // No stub exists yet. Finding nothing is a regular answer and not a failed command.
  auto none = table.call("detect_container_runtime_status", json::Json::object(), app);
  ASSERT_TRUE(none.ok()) << none.text;
  EXPECT_EQ(none.text, R"({"available":false,"provider":null,"runtime_bin":null,"reason":"not_found",)"
                       R"("message":"Install or start Docker or Podman.","action":null})");
  // The short command gives just the provider: null without a runtime, and a JSON string in quotes
  // once there is one.
  EXPECT_EQ(table.call("detect_container_runtime", json::Json::object(), app).text, "null");

  // The same runtime object finds the newly placed podman, so an earlier "not found" is not
  // remembered.
  bin.stub("podman", "echo host\n");
  auto ready = table.call("detect_container_runtime_status", json::Json::object(), app);
  EXPECT_EQ(ready.text, R"({"available":true,"provider":"podman","runtime_bin":"podman","reason":"available",)"
                        R"("message":"Podman is ready.","action":null})");
  EXPECT_EQ(table.call("detect_container_runtime", json::Json::object(), app).text, R"("podman")");
}

TEST(ContainerRecords, BotContainerJsonAndTheRequiredLookUp) {
  const BotContainer record{.container_name = "veldra-orlix-b1",
                            .runtime_bin = "podman",
                            .workspace_host = "/w",
                            .mounts = {{"/data", "/mounts/data", true}},
                            .image = "img",
                            .airlock = AirlockSpec{"veldra-airlock-proxy", "veldra-airlock",
                                                   "http://veldra-airlock-proxy:3128", "/a/service"}};
  const std::string text = json::to_text(record);
  // The key of a mount's write protection is "readonly", while the member is named `read_only`;
  // readers of the JSON depend on the former.
  EXPECT_EQ(text,
            R"({"container_name":"veldra-orlix-b1","runtime_bin":"podman","workspace_host":"/w",)"
            R"("workspace_container":"/workspace","mounts":[{"host_path":"/data","container_path":"/mounts/data",)"
            R"("readonly":true}],"image":"img","airlock":{"proxy_container_name":"veldra-airlock-proxy",)"
            R"("internal_network_name":"veldra-airlock","proxy_url":"http://veldra-airlock-proxy:3128",)"
            R"("config_dir":"/a/service"}})");
  // Reading the text back must give an equal record, so no field is lost on the way.
  EXPECT_EQ(json::from_text<BotContainer>(text), record);

  StubBin bin;  // no runtime at all
  CliContainerRuntime runtime(std::nullopt);
  // The error quotes the id as given, blank included, and not the shortened form used in container
  // names.
  EXPECT_EQ(run(runtime.require_bot_container("b 1")).error(), "No container for agent 'b 1'");
  EXPECT_EQ(run(runtime.runtime_binary("Starting Airlock")).error(),
            "Starting Airlock requires a working container runtime. Install or start Docker or Podman.");
  // The stub appears after the failed look-up, so the next call has to search afresh.
  bin.stub("podman", "exit 0\n");
  EXPECT_EQ(run(runtime.runtime_binary("Starting Airlock")), "podman");
}

// The image choice refuses before anything is pulled or built; the recipe is judged first.
TEST(ContainerStart, ImageChoiceRefusalsComeBeforeAnyPull) {
  StubBin bin;
  bin.stub("podman", "exit 0\n");  // answers every call, so a pull would succeed
  auto runtime = std::make_shared<CliContainerRuntime>(std::nullopt, ContainerSettings{});
  struct Case {
    std::optional<std::string> image;
    ContainerEnvironmentSpec recipe;
    std::string error;
  };
  // The last case has both a faulty image name and a faulty package, and the package's message is
  // expected: that shows which check comes first.
  const Case cases[] = {
      {"   ", {}, "Enter a container image name."},
      {"--privileged", {}, ""},  // filled from the validator below
      {"img:1", {{"git"}, {}, {}}, "Choose either a custom image or extra tools, not both."},
      {"bad image", {{"-foo"}, {}, {}}, "Package '-foo' has unsupported characters."},
  };
  for (const auto& c : cases) {
    BotContainerRequest request;
    request.bot_id = "b1";
    request.workspace_path = (bin.dir / "bin").string();
    request.mount_allowlist = policies::startup_mount_allowlist((bin.dir / "bin").string());
    request.image = c.image;
    request.environment = c.recipe;
    // For the option-like name the expected text is taken from the validator itself, so the test
    // pins that its message is passed on unchanged and not how it is worded.
    const auto expected = c.error.empty() ? validate_image_name(*c.image).error() : c.error;
    EXPECT_EQ(run(runtime->start_bot_container(request)).error(), expected) << c.image.value_or("");
  }
  // Only the detection probes ran: nothing was inspected, pulled or started.
  EXPECT_EQ(bin.argv("podman"), "info\ninfo\ninfo\ninfo\n");
}
