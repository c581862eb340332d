/*
 * Drives whole installs, from release lookup and download to unpacking and placement, against a
 * loopback fake that serves files from a folder. Installer holds the pinned environment, the
 * settings, the event sink and the recorded stop calls. A test puts an archive into host_dir,
 * writes a release list where the runtime needs one, calls install and then compares the installed
 * files, the progress events and the temporary folder. One fixture serves several installs in a
 * row, so events and stop calls add up over a test.
 */
#include "local_ai/internal/install.hpp"

#include <gtest/gtest.h>

#include "local_ai/install_testkit.hpp"

namespace vf::local_ai {
using paths::LocalAiRuntimeKind;
namespace stdfs = std::filesystem;

namespace {

// Builds an archive with tests/fakes/make_archive.py from a list of entries.
void make_archive(const stdfs::path& out, const std::string& kind, const std::vector<nlohmann::json>& entries) {
  // The entries reach the script through a file on standard input, which avoids quoting JSON for
  // the shell. The two paths are only wrapped in single quotes, so they must not contain one.
  const auto list = out.parent_path() / (out.filename().string() + ".entries.json");
  testkit::write_text(list, nlohmann::json(entries).dump());
  int status = 0;
  const auto output = testkit::run_capture(
      "python3 " VF_FAKES_DIR "/make_archive.py '" + out.string() + "' " + kind + " < '" + list.string() + "' 2>&1",
      &status);
  // A fatal assertion leaves only this helper, not the test that called it. Callers therefore wrap
  // the call in ASSERT_NO_FATAL_FAILURE.
  ASSERT_EQ(status, 0) << output;
  stdfs::remove(list);
}

// The mode is written in octal here but travels as a plain JSON number: 0644 is sent as 420 and
// 0755 as 493.
nlohmann::json file(const std::string& name, const std::string& data, int mode = 0644) {
  return {{"name", name}, {"data", data}, {"mode", mode}};
}

// "stage progress message" per event; download events of the byte loop folded into one "download …" line.
std::vector<std::string> progress_lines(const testkit::TextEventSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.events()) {
    // The sink stores "name json", so the payload starts after the first space. This relies on
    // event names without spaces.
    const auto j = nlohmann::json::parse(e.substr(e.find(' ') + 1));
    const auto message = j["message"].get<std::string>();
    // How many percent events arrive depends on how the bytes are split up, so a run of them, say
    // 40%, 90% and 100%, folds into one line that can be compared exactly.
    if (message.find("%") != std::string::npos) {
      if (out.empty() || out.back() != "download …") out.push_back("download …");
      continue;
    }
    // dump() keeps the number in its JSON form, so the expected lines read 0.0 and 1.0 and not 0
    // and 1.
    out.push_back(fmt::format("{} {} {}", j["stage"].get<std::string>(), j["progress"].dump(), message));
  }
  return out;
}

// The order of the members matters, as they are initialised from top to bottom and later ones use
// earlier ones: the folders need the profile, TMPDIR and the fake need the folders, and the
// settings need the fake's address.
struct Installer {
  testkit::Profile profile;
  stdfs::path host_dir = profile.dir / "host";
  stdfs::path tmp = profile.dir / "tmp";
  // Making the folders in a member initialiser gets them onto the disk before TMPDIR points at one
  // and the fake is started on the other; a constructor body would run too late.
  bool made = stdfs::create_directories(host_dir) && stdfs::create_directories(tmp);
  testkit::ScopedEnv tmpdir{"TMPDIR", tmp.string()};
  testkit::LoopbackScript host{VF_FAKES_DIR "/github_fake.py", {host_dir.string()}};
  std::shared_ptr<testkit::TextEventSink> sink = std::make_shared<testkit::TextEventSink>();
  // The environment gives the starting values, then the server addresses and asset names are
  // fixed, so the expected names do not depend on the platform running the test.
  LocalAiInstallSettings settings = [this] {
    auto s = LocalAiInstallSettings::from_env();
    s.release_api_base = host.base();
    s.download_web_base = host.base();
    // The build number of the release tag fills the placeholder: tag "b2" asks for
    // "llama-b2-bin-ubuntu-x64.zip".
    s.llamacpp_asset_pattern = "llama-b{build}-bin-ubuntu-x64.zip";
    s.ollama_asset = "ollama-linux-amd64.tgz";
    return s;
  }();
  std::vector<std::string> stops;
  bool running = false;

  // Overwrites the whole file, so only the latest list is in force and an earlier "forbidden"
  // answer is gone as well.
  void releases(const nlohmann::json& list) {
    testkit::write_text(host_dir / "github.json",
                        nlohmann::json({{"releases", {{"ggml-org/llama.cpp", list}}}}).dump());
  }
  // The callbacks keep a pointer to this fixture. That holds because install blocks until the task
  // has finished.
  RuntimeControl control() {
    RuntimeControl c;
    c.managed_process_running = [this](LocalAiRuntimeKind) -> async::Task<bool> { co_return running; };
    c.stop_managed_server = [this](LocalAiRuntimeKind k) -> async::Task<Status> {
      // Only records the call; "running" stays as the test set it, so a later install sees a
      // running server again.
      stops.push_back(k == LocalAiRuntimeKind::Ollama ? "ollama" : "llamacpp");
      co_return Status{};
    };
    return c;
  }
  Result<std::string> install(LocalAiRuntimeKind kind, bool reinstall) {
    const std::string id = kind == LocalAiRuntimeKind::Ollama ? "local-ai-ollama" : "local-ai-llamacpp";
    return async::block_on(install_managed_runtime({ipc::AppHandle(sink), id}, kind, reinstall, control(), settings));
  }
  bool temp_is_empty() const { return stdfs::is_empty(tmp); }
};

}  // namespace

TEST(LocalAiInstall, LlamaCppFromTheFirstUsableReleaseAndReinstall) {
  Installer in;
  ASSERT_NO_FATAL_FAILURE(make_archive(in.host_dir / "llama-b2-bin-ubuntu-x64.zip", "zip",
                                       {file("README.md", "docs"), file("build/bin/llama-server", "server v2", 0755),
                                        file("build/bin/libllama.so", std::string(300000, 'l'))}));
  // The first release is a draft without assets and has to be passed over, so b2 is the one
  // installed.
  in.releases({{{"tag_name", "b3"}, {"draft", true}, {"assets", nlohmann::json::array()}},
               {{"tag_name", "b2"}, {"assets", {"llama-b2-bin-ubuntu-x64.zip"}}}});
  const auto exe = paths::local_ai_llamacpp_exe_path();
  // The models live outside the runtime folder, and the reinstall further down must leave this
  // file as it is.
  const auto models = paths::local_ai_llamacpp_models_dir() / "m.gguf";
  stdfs::create_directories(models.parent_path());
  testkit::write_text(models, "model");

  const auto installed = in.install(LocalAiRuntimeKind::LlamaCpp, false);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, exe.string());
  EXPECT_EQ(testkit::read_text(exe), "server v2");
  // 0100 is the owner's execute bit, which the archive entry carries as part of 0755.
  EXPECT_EQ(testkit::file_mode(exe) & 0100, 0100u);
  EXPECT_TRUE(stdfs::exists(exe.parent_path() / "libllama.so"));
  // The server is installed under the runtime's own executable name, so nothing may remain under
  // the name it had in the archive.
  EXPECT_FALSE(stdfs::exists(exe.parent_path() / "llama-server"));
  EXPECT_FALSE(stdfs::exists(exe.parent_path() / "README.md"));  // only the server's folder travels
  EXPECT_EQ(
      progress_lines(*in.sink),
      (std::vector<std::string>{"download 0.0 Preparing local AI...", "download 0.05 Downloading local AI...",
                                "download …", "extract 0.6 Unpacking local AI...", "install 1.0 Local AI is ready"}));
  // The unpacking and ready events come last, so the third from the end is the final download
  // event. At 100% it stands at 0.55, below the 0.6 of unpacking, so the progress does not run
  // backwards.
  const auto last_download = in.sink->events()[in.sink->events().size() - 3];
  EXPECT_NE(
      last_download.find(
          R"("service_id":"local-ai-llamacpp","stage":"download","progress":0.55,"message":"Downloading local AI... 100%")"),
      std::string::npos)
      << last_download;
  EXPECT_TRUE(in.temp_is_empty());

  // Installed and no reinstall: nothing happens, not even an event.
  const auto events = in.sink->events().size();
  // Changing an installed file makes an unwanted second install visible. The same mark later
  // proves that the reinstall did replace the folder.
  testkit::write_text(exe.parent_path() / "libllama.so", "kept");
  ASSERT_TRUE(in.install(LocalAiRuntimeKind::LlamaCpp, false));
  EXPECT_EQ(in.sink->events().size(), events);
  EXPECT_TRUE(in.stops.empty());

  // A reinstall replaces the folder and stops a running managed server first.
  in.running = true;
  ASSERT_TRUE(in.install(LocalAiRuntimeKind::LlamaCpp, true));
  EXPECT_EQ(in.stops, std::vector<std::string>{"llamacpp"});
  EXPECT_NE(testkit::read_text(exe.parent_path() / "libllama.so"), "kept");
  EXPECT_EQ(testkit::read_text(models), "model");
  std::vector<std::string> local_ai;
  for (const auto& e : stdfs::directory_iterator(exe.parent_path().parent_path()))
    local_ai.push_back(e.path().filename());
  EXPECT_EQ(local_ai, std::vector<std::string>{"llama-cpp"});  // no backup left behind
}

TEST(LocalAiInstall, FailuresLeaveTheInstalledRuntimeAndNoTemporaryFiles) {
  Installer in;
  const auto exe = paths::local_ai_llamacpp_exe_path();
  stdfs::create_directories(exe.parent_path());
  // With a server already in place, the calls below pass true for reinstall; otherwise they would
  // return early and never reach the failure under test.
  testkit::write_text(exe, "old server");

  testkit::write_text(in.host_dir / "github.json", R"({"forbidden": true})");
  EXPECT_EQ(in.install(LocalAiRuntimeKind::LlamaCpp, true).error(),
            "Failed to check for Local AI updates: 403 Forbidden");
  // The lookup fails after the opening event and before any download event. This is checked right
  // away because the later installs add to the same sink.
  EXPECT_EQ(progress_lines(*in.sink), std::vector<std::string>{"download 0.0 Preparing local AI..."});

  // The release and its asset are found, but the address names a file the host folder does not
  // hold, so the failure comes from the download step and not from the lookup.
  in.releases(
      {{{"tag_name", "b7"},
        {"assets", {{{"name", "llama-b7-bin-ubuntu-x64.zip"}, {"browser_download_url", "{base}/files/gone.zip"}}}}}});
  EXPECT_EQ(in.install(LocalAiRuntimeKind::LlamaCpp, true).error(), "Download failed: 404 Not Found");

  // A published digest that the download does not match: the archive is never unpacked.
  ASSERT_NO_FATAL_FAILURE(
      make_archive(in.host_dir / "llama-b8-bin-ubuntu-x64.zip", "zip", {file("bin/llama-server", "evil", 0755)}));
  // The digest has the length of a SHA-256 value, so the install fails on the comparison and not
  // on a malformed entry.
  in.releases({{{"tag_name", "b8"},
                {"assets",
                 {{{"name", "llama-b8-bin-ubuntu-x64.zip"},
                   {"browser_download_url", "{base}/files/llama-b8-bin-ubuntu-x64.zip"},
                   {"digest", "sha256:" + std::string(64, '0')}}}}}});
  EXPECT_EQ(in.install(LocalAiRuntimeKind::LlamaCpp, true).error(),
            "Download failed: the file does not match its published SHA-256 digest");

  // An archive without the server.
  ASSERT_NO_FATAL_FAILURE(make_archive(in.host_dir / "llama-b9-bin-ubuntu-x64.zip", "zip", {file("bin/other", "x")}));
  // This release carries no digest, so the install gets past the download and fails only when the
  // unpacked files are searched.
  in.releases({{{"tag_name", "b9"}, {"assets", {"llama-b9-bin-ubuntu-x64.zip"}}}});
  EXPECT_EQ(in.install(LocalAiRuntimeKind::LlamaCpp, true).error(),
            "Could not find llama-server in downloaded local AI archive.");

  // Checked once after four failed reinstalls, each of which stopped at a different step: lookup,
  // download, digest and search.
  EXPECT_EQ(testkit::read_text(exe), "old server");
  EXPECT_TRUE(in.temp_is_empty());
  EXPECT_TRUE(in.stops.empty());
  EXPECT_EQ(in.install(LocalAiRuntimeKind::Mlx, true).error(), "MLX is only supported on Apple Silicon Macs");
}

TEST(LocalAiInstall, OllamaIsShapedIntoTheSharedFolderWithItsManifest) {
  Installer in;
  ASSERT_NO_FATAL_FAILURE(
      make_archive(in.host_dir / "ollama-linux-amd64.tgz", "tar.gz",
                   {file("bin/ollama", "ollama v1", 0755), file("lib/ollama/libggml-base.so", "ggml")}));
  const auto local_ai = in.profile.app_data() / "local-ai";
  stdfs::create_directories(local_ai / "models");
  testkit::write_text(local_ai / "runtime-settings.json", "{}");

  // No release list is written in this test: the archive is found by the asset name in the
  // settings alone.
  const auto installed = in.install(LocalAiRuntimeKind::Ollama, false);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, paths::local_ai_ollama_exe_path().string());
  EXPECT_EQ(testkit::read_text(local_ai / "ollama"), "ollama v1");
  // The archive holds only "bin" and "lib". The third name is the executable, which also has to
  // appear at the top of the folder, where the runtime's path expects it.
  EXPECT_EQ(testkit::read_text(local_ai / ".ollama-runtime-payload.json"),
            "[\n  \"bin\",\n  \"lib\",\n  \"ollama\"\n]");
  EXPECT_EQ(progress_lines(*in.sink),
            (std::vector<std::string>{"download 0.0 Downloading Local AI...", "download …", "extract 0.5 Extracting...",
                                      "install 1.0 Local AI installed"}));
  EXPECT_TRUE(in.temp_is_empty());
  EXPECT_TRUE(in.stops.empty());  // nothing was installed before, so nothing could run

  // Complete and no reinstall: immediate. A reinstall with a server running stops it first.
  const auto events = in.sink->events().size();
  ASSERT_TRUE(in.install(LocalAiRuntimeKind::Ollama, false));
  EXPECT_EQ(in.sink->events().size(), events);
  // Stays set for the rest of the test, so the refused install at the end also runs with a server
  // reported as running.
  in.running = true;
  ASSERT_TRUE(in.install(LocalAiRuntimeKind::Ollama, true));
  EXPECT_EQ(in.stops, std::vector<std::string>{"ollama"});
  EXPECT_EQ(testkit::read_text(local_ai / "runtime-settings.json"), "{}");

  // An archive without a runner is refused before anything is replaced.
  ASSERT_NO_FATAL_FAILURE(
      make_archive(in.host_dir / "ollama-linux-amd64.tgz", "tar.gz", {file("bin/ollama", "ollama v2", 0755)}));
  EXPECT_EQ(in.install(LocalAiRuntimeKind::Ollama, true).error(),
            "Downloaded Ollama runtime is missing required files.");
  // The host now serves v2 under the same asset name, so reading v1 proves that the payload was
  // checked before the installed files were touched.
  EXPECT_EQ(testkit::read_text(local_ai / "ollama"), "ollama v1");
  EXPECT_TRUE(in.temp_is_empty());
}

}  // namespace vf::local_ai
