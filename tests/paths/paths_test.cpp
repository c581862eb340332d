/*
 * Checks how an application identifier selects a brand profile and how that profile, together with
 * environment variables, decides where the app keeps its files. The profile sits in one
 * process-wide slot that has to be filled before a storage path is asked for, so the tests that
 * use it clear it at both ends through FreshProfile. The environment is replaced per scope with
 * ScopedEnv, where nullopt stands for a variable that is not set. Most path tests just compare the
 * computed paths; the workspace test creates folders, inside a scratch folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "paths/paths.hpp"
#include "testkit/scratch_testkit.hpp"

namespace fs = std::filesystem;
using namespace vf::paths;
using vf::testkit::ScopedEnv;
using vf::testkit::ScratchDir;

namespace {
// Clears the write-once profile slot before and after a test. Without the first reset a profile
// left by an earlier test would make initialization fail; without the second this test would do
// the same to the next one.
struct FreshProfile {
  FreshProfile() { vf::paths::testing::reset_brand_profile(); }
  ~FreshProfile() { vf::paths::testing::reset_brand_profile(); }
};
}  // namespace

TEST(BrandProfile, IdentifiersSelectExactlyOneProfileAndTheSlotIsWriteOnce) {
  FreshProfile fresh;
  const std::string release = application_identifier(BrandProfile::Release);
  EXPECT_EQ(release, "org.veldra.fenn.desktop");
  // Identifiers are compared exactly. Another letter case, a leading blank, a trailing dot and a
  // shortened id each give no profile, not the nearest match.
  struct Case {
    std::string id;
    std::optional<BrandProfile> want;
  } cases[] = {
      {release, BrandProfile::Release},
      {release + ".dev", BrandProfile::Development},
      {release + ".localupdate", BrandProfile::LocalUpdate},
      {"org.veldra.fenn.enterprise", BrandProfile::Enterprise},
      {release + ".DEV", std::nullopt},
      {" " + release, std::nullopt},
      {release + ".", std::nullopt},
      {"org.veldra.fenn", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(profile_for_identifier(c.id), c.want) << c.id;

  EXPECT_EQ(current_brand_profile().error(), "Veldra Fenn could not confirm its app profile.");
  auto unknown = initialize_brand_profile(release + ".DEV");
  ASSERT_TRUE(unknown);
  // An unknown identifier is not an error: the call succeeds and holds an empty optional. Callers
  // have to check both levels.
  EXPECT_FALSE(*unknown);
  EXPECT_FALSE(current_brand_profile()) << "an unknown identifier must leave the slot empty";

  // The first star opens the result, the second the optional inside it. Repeating the same
  // identifier is accepted and changes nothing.
  EXPECT_EQ(**initialize_brand_profile(release + ".dev"), BrandProfile::Development);
  EXPECT_EQ(**initialize_brand_profile(release + ".dev"), BrandProfile::Development);
  auto other = initialize_brand_profile(release);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "Veldra Fenn could not confirm its app profile.");
  // The refused second profile must not have replaced the first.
  EXPECT_EQ(*current_brand_profile(), BrandProfile::Development);
}

TEST(AppPaths, FolderLayoutUnderPinnedRoots) {
  FreshProfile fresh;
  ScopedEnv roaming("APPDATA", "/r/Roaming");
  ScopedEnv local("LOCALAPPDATA", "/r/Local");
  ASSERT_TRUE(initialize_brand_profile(application_identifier(BrandProfile::LocalUpdate)));
  // The folder name carries the profile's suffix, so builds with different profiles do not share
  // data.
  const fs::path data = "/r/Roaming/Veldra Fenn.localupdate";
  EXPECT_EQ(app_data_dir(), data);
  EXPECT_EQ(app_data_dir_checked(), data);
  EXPECT_EQ(app_database_dir(), data);
  EXPECT_EQ(local_app_data_dir(), fs::path("/r/Local/Veldra Fenn.localupdate"));
  // Logs go under the local root, while the database, models and workspaces below go under the
  // roaming one.
  EXPECT_EQ(app_logs_dir(), fs::path("/r/Local/Veldra Fenn.localupdate/logs"));
  EXPECT_EQ(local_ai_pid_file_path(LocalAiRuntimeKind::Ollama), data / "local-ai/pids/ollama.pid");
  EXPECT_EQ(local_ai_pid_file_path(LocalAiRuntimeKind::Mlx), data / "local-ai/pids/mlx.pid");
  EXPECT_EQ(local_ai_pid_file_path(LocalAiRuntimeKind::LlamaCpp), data / "local-ai/pids/llamacpp.pid");
  EXPECT_EQ(local_ai_models_dir(), data / "local-ai/models");
  // This folder lies directly in the data folder, beside local-ai and not in it.
  EXPECT_EQ(local_ai_llamacpp_models_dir(), data / "models-llamacpp");
  EXPECT_EQ(local_ai_runtime_exe_path(LocalAiRuntimeKind::Ollama), data / "local-ai/ollama");
  EXPECT_EQ(local_ai_runtime_exe_path(LocalAiRuntimeKind::Mlx), data / "local-ai/mlx/veldra-mlx-studio");
  EXPECT_EQ(local_ai_runtime_exe_path(LocalAiRuntimeKind::LlamaCpp), data / "local-ai/llama-cpp/veldra-orlix-ai-cpp");
  EXPECT_EQ(managed_workspaces_dir(), data / "workspaces");
}

TEST(AppPaths, LinuxRootsFallBackToXdgFolders) {
  FreshProfile fresh;
  ASSERT_TRUE(initialize_brand_profile(application_identifier(BrandProfile::Release)));
  ScopedEnv home("HOME", "/home/u");
  {
    // An empty APPDATA is treated like a missing one. Otherwise the data folder would become a
    // path relative to the current folder.
    ScopedEnv roaming("APPDATA", "");  // empty counts as missing
    ScopedEnv local("LOCALAPPDATA", std::nullopt);
    ScopedEnv xdg_data("XDG_DATA_HOME", std::nullopt);
    ScopedEnv xdg_state("XDG_STATE_HOME", std::nullopt);
    EXPECT_EQ(app_data_dir(), fs::path("/home/u/.local/share/Veldra Fenn"));
    EXPECT_EQ(app_logs_dir(), fs::path("/home/u/.local/state/Veldra Fenn/logs"));
  }
  {
    ScopedEnv roaming("APPDATA", std::nullopt);
    ScopedEnv local("LOCALAPPDATA", std::nullopt);
    ScopedEnv xdg_data("XDG_DATA_HOME", "/x/data");
    // A relative XDG path is not used, so the state folder falls back to the one under HOME, while
    // the absolute XDG_DATA_HOME is taken as it is.
    ScopedEnv xdg_state("XDG_STATE_HOME", "relative/ignored");
    EXPECT_EQ(app_data_dir(), fs::path("/x/data/Veldra Fenn"));
    EXPECT_EQ(local_app_data_dir(), fs::path("/home/u/.local/state/Veldra Fenn"));
  }
}

TEST(AppPaths, MissingProfileOrRootIsFatal) {
  FreshProfile fresh;
  // The root is set here, so the missing profile is the one reason left for the failure.
  ScopedEnv roaming("APPDATA", "/r");
  try {
    (void)app_data_dir();
    FAIL() << "expected a fatal error";
  } catch (const FatalPathError& e) {
    EXPECT_EQ(std::string(e.what()),
              "brand profile must be initialized before app storage is used: Veldra Fenn could not confirm its app "
              "profile.");
  }
  ASSERT_TRUE(initialize_brand_profile(application_identifier(BrandProfile::Release)));
  // The profile is now in place, and LOCALAPPDATA, XDG_STATE_HOME and HOME are removed together.
  // With any usable one left, a log folder could still be found.
  ScopedEnv local("LOCALAPPDATA", std::nullopt);
  ScopedEnv xdg_state("XDG_STATE_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  try {
    (void)app_logs_dir();
    FAIL() << "expected a fatal error";
  } catch (const FatalPathError& e) {
    EXPECT_EQ(std::string(e.what()), "LOCALAPPDATA must be available after brand startup preparation");
  }
}

TEST(AppPaths, EnsureWorkspaceDirAndLlamaCppInstalled) {
  FreshProfile fresh;
  ScratchDir scratch;
  ScopedEnv roaming("APPDATA", scratch.path().string());
  ASSERT_TRUE(initialize_brand_profile(application_identifier(BrandProfile::Release)));

  const fs::path own = scratch / "own work";
  // The blanks and the tab around the chosen path are cut off. The cleaned path is returned and
  // created, and the workspace name plays no part in it.
  auto chosen = ensure_workspace_dir("bot-1", "  " + own.string() + "\t ");
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(*chosen, own.string());
  EXPECT_TRUE(fs::is_directory(own));

  // A choice made of blanks counts as no choice, so the folder is named after the workspace, under
  // the managed workspaces folder.
  auto managed = ensure_workspace_dir("bot-1", "   ");
  ASSERT_TRUE(managed) << managed.error();
  EXPECT_EQ(*managed, (scratch / "Veldra Fenn/workspaces/bot-1").string());
  EXPECT_TRUE(fs::is_directory(*managed));

  // The name has to be a single plain folder name. "../escape", joined to the workspaces folder,
  // would otherwise create the folder checked after the loop.
  for (const char* bad : {"", ".", "..", "../escape", "a/b", "/abs"}) {
    auto r = ensure_workspace_dir(bad, std::nullopt);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "Failed to create workspace directory: invalid workspace name");
  }
  EXPECT_FALSE(fs::exists(scratch / "Veldra Fenn/escape"));

  // A regular file stands where a parent folder is needed, so creating the folder below it fails
  // in the file system and not in the name check.
  vf::testkit::write_text(scratch / "blocker", "x");
  auto blocked = ensure_workspace_dir("bot", (scratch / "blocker/sub").string());
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("Failed to create workspace directory: Not a directory")) << blocked.error();

  EXPECT_FALSE(local_ai_llamacpp_installed());
  fs::create_directories(local_ai_llamacpp_dir());
  // An empty file is enough: the test for an installed runtime does not look at the content.
  vf::testkit::write_text(local_ai_llamacpp_exe_path(), "");
  EXPECT_TRUE(local_ai_llamacpp_installed());
}

TEST(AppPaths, HomeDirFallbacks) {
  // The rows give the order: HOME, then USERPROFILE, then HOMEDRIVE joined with HOMEPATH. Blank
  // values are skipped, and "  /p  " is trimmed to "/p". The drive pair needs both halves, so "C:"
  // alone gives nothing.
  struct Case {
    std::optional<std::string> home, profile, drive, path;
    std::optional<std::string> want;
  } cases[] = {
      {"/home/a", "/p", std::nullopt, std::nullopt, "/home/a"},
      {"   ", "  /p  ", std::nullopt, std::nullopt, "/p"},
      {std::nullopt, std::nullopt, "C:", "\\Users\\a", "C:\\Users\\a"},
      {std::nullopt, std::nullopt, "C:", std::nullopt, std::nullopt},
      {"", " ", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // All four variables are set or removed for each row, so the real environment of the machine
    // cannot supply a missing value.
    ScopedEnv h("HOME", c.home), p("USERPROFILE", c.profile), d("HOMEDRIVE", c.drive), hp("HOMEPATH", c.path);
    auto got = user_home_dir();
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.want);
  }
}
