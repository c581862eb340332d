// A private Podman world for tests (as root, runc, cgroupfs): its own configuration, store and
// network folder passed through CONTAINERS_CONF / CONTAINERS_STORAGE_CONF, and a small sandbox
// image built from the host's static busybox, so tests run beside each other and leave the
// system alone. Containers started here are removed with the object.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/ids.hpp"
#include "core/process/process.hpp"
#include "testkit/scratch_testkit.hpp"

namespace vf::testkit {

// Runs podman with the environment in force; a failure fails the test. Answers its output.
inline std::string run_podman(const std::vector<std::string>& args) {
  auto out = process::output_blocking(process::Command("podman").arg_list(args));
  EXPECT_TRUE(out && out->status.success()) << (out ? out->stderr_text : out.error());
  return out ? out->stdout_text : std::string();
}

// What the shared Podman fixture wrote to DIR/fixture.env (empty when it did not run).
inline std::map<std::string, std::string> read_podman_fixture(const std::filesystem::path& dir) {
  std::map<std::string, std::string> fixture;
  std::ifstream file(dir / "fixture.env");
  for (std::string line; std::getline(file, line);)
    if (auto eq = line.find('='); eq != std::string::npos) fixture[line.substr(0, eq)] = line.substr(eq + 1);
  return fixture;
}

// Points this process at the shared fixture's Podman world while `env` lives: its configuration,
// store and registries, no Windows program folder, and a Docker address that answers nothing
// (detection tries Docker first, and an engine on the machine must not answer for Podman).
// Answers what the fixture wrote; empty when it did not run.
inline std::map<std::string, std::string> enter_podman_fixture(const std::filesystem::path& fixture_dir,
                                                               const std::filesystem::path& scratch,
                                                               std::list<ScopedEnv>& env) {
  auto fixture = read_podman_fixture(fixture_dir);
  if (fixture.empty() || fixture.contains("VF_PODMAN_MISSING")) return fixture;
  for (const char* name : {"CONTAINERS_CONF", "CONTAINERS_STORAGE_CONF", "CONTAINERS_REGISTRIES_CONF"})
    env.emplace_back(name, fixture.at(name));
  env.emplace_back("ProgramFiles", std::nullopt);
  env.emplace_back("DOCKER_HOST", "unix://" + (scratch / "no-docker.sock").string());
  return fixture;
}

// Starts a container of `image` that ends on SIGTERM (busybox as PID 1 would ignore it) and
// records its name in `started` for the cleanup.
inline std::string start_sleeping_container(const std::string& image, std::vector<std::string>& started,
                                            const std::vector<std::string>& extra = {}) {
  const std::string name = "vf-podman-test-" + ids::random_hex(10);
  started.push_back(name);
  std::vector<std::string> args{"run", "-d", "--name", name, "--network", "none", "--entrypoint", "sh"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {image, "-c", "trap 'exit 0' TERM; while :; do sleep 1; done"});
  run_podman(args);
  return name;
}

class PodmanSandbox {
 public:
  ScratchDir dir;
  std::string image = "localhost/vf-sandbox:test";
  std::vector<std::string> containers;

  static bool podman_missing() { return run_capture("command -v podman").empty(); }

  // Writes the configuration and builds the image; `extra_rootfs` may add files to the image's
  // root folder first. Call from SetUp after checking podman_missing().
  void set_up(const std::function<void(const std::filesystem::path&)>& extra_rootfs = {}) {
    namespace stdfs = std::filesystem;
    write_text(dir / "containers.conf",
               "[engine]\nruntime = \"runc\"\ncgroup_manager = \"cgroupfs\"\nevents_logger = \"file\"\n"
               "[containers]\ndefault_ulimits = [\"nofile=1024:1024\", \"nproc=1024:1024\"]\n"
               "[network]\nnetwork_config_dir = \"" +
                   (dir / "net").string() + "\"\n");
    write_text(dir / "storage.conf", "[storage]\ndriver = \"vfs\"\ngraphroot = \"" + (dir / "graph").string() +
                                         "\"\nrunroot = \"" + (dir / "run").string() + "\"\n");
    conf_.emplace("CONTAINERS_CONF", (dir / "containers.conf").string());
    storage_.emplace("CONTAINERS_STORAGE_CONF", (dir / "storage.conf").string());
    const auto root = dir / "rootfs";
    for (const char* sub : {"bin", "etc", "workspace", "tmp"}) stdfs::create_directories(root / sub);
    stdfs::copy_file("/bin/busybox", root / "bin/busybox");
    for (const char* tool : {"sh", "tee", "mkdir", "mv", "rm", "grep", "cat", "sleep", "ls", "env", "touch", "pwd",
                             "readlink", "stat", "chmod", "chown"})
      stdfs::create_symlink("busybox", root / "bin" / tool);
    write_text(root / "etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
    if (extra_rootfs) extra_rootfs(root);
    podman({"import", "--change", "WORKDIR /workspace", pack(root), image});
  }

  ~PodmanSandbox() {
    for (const auto& c : containers)
      (void)process::output_blocking(
          process::Command("podman").arg_list(std::vector<std::string>{"rm", "-f", "--time", "0", c}));
  }

  std::string pack(const std::filesystem::path& root) {
    const auto tar = dir / "rootfs.tar";
    int status = 0;
    run_capture("tar -C '" + root.string() + "' -cf '" + tar.string() + "' .", &status);
    EXPECT_EQ(status, 0);
    return tar.string();
  }

  std::string podman(const std::vector<std::string>& args) { return run_podman(args); }
  std::string start_container(const std::vector<std::string>& extra = {}) {
    return start_sleeping_container(image, containers, extra);
  }

 private:
  std::optional<ScopedEnv> conf_, storage_;
};

}  // namespace vf::testkit
