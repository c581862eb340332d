/*
 * Checks how a path is judged for mounting: first on its text, against built-in sensitive names
 * and the policy's blocked patterns, then in canonical form, and last against the allowed roots.
 * The later tests create real directories and a symlink, because canonical paths come from the
 * file system. Expected paths go through stdfs::canonical as well, since the scratch directory may
 * itself lie behind a link.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "policies/mount.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf::policies;
namespace stdfs = std::filesystem;

// A hit does not need a whole path component: "x.environment" counts as sensitive just as ".ENV"
// does, while "docker" without its dot does not.
TEST(MountJudgement, SensitiveNamesMatchAnywhereInTheLowerCasedText) {
  const std::pair<const char*, bool> cases[] = {
      {"/proj/.ENV", true},
      {"/proj/.envrc", true},
      {"/proj/x.environment", true},
      {"/keys/a.keystore", true},
      {"/home/me/.docker/config.json", true},
      {"C:\\me\\.docker\\config.json", false},  // the slash in the name is literal
      {"/home/me/.SSH/config", true},
      {"/data/CREDENTIALS.txt", true},
      {"/proj/readme.md", false},
      {"/proj/docker/config.json", false},
  };
  for (const auto& [path, sensitive] : cases) EXPECT_EQ(is_sensitive_path(path), sensitive) << path;
}

TEST(MountJudgement, BlockedPatternsArePlainTrimmedCaseInsensitiveTexts) {
  // The pattern is trimmed before the search, otherwise its blanks would have to occur in the
  // path.
  const std::vector<std::string> padded{"  .env  "};
  EXPECT_TRUE(matches_blocked_pattern("C:\\proj\\.ENV", padded));
  EXPECT_TRUE(matches_blocked_pattern("/proj/settings.environment", padded));
  // Blank patterns have to be skipped: an empty text is found in every path, so a single one would
  // block everything.
  EXPECT_FALSE(matches_blocked_pattern("/proj/src", {"", "   "}));
  const std::vector<std::string> glob{"*.pem"};
  // The star is an ordinary character here, so "*.pem" hits only a path that really contains a
  // star.
  EXPECT_FALSE(matches_blocked_pattern("/certs/server.pem", glob));
  EXPECT_TRUE(matches_blocked_pattern("/certs/*.pem", glob));
  // Case folding reaches beyond ASCII and applies to both path and pattern, hence the check in
  // each direction.
  EXPECT_TRUE(matches_blocked_pattern("/data/ÄRGER/x", {"ärger"}));
  EXPECT_TRUE(matches_blocked_pattern("/data/ärger/x", {"ÄRGER"}));
  EXPECT_FALSE(matches_blocked_pattern("/a/b", {"a\\b"}));

  EXPECT_TRUE(check_path_not_blocked("/proj/ok", {"secret"}));
  auto refused = check_path_not_blocked("/proj/mysecrets.json", {"secret"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Path '/proj/mysecrets.json' matches a blocked pattern");
  // With no patterns at all the path is still refused, because the built-in sensitive names apply
  // in addition to the list.
  EXPECT_EQ(check_path_not_blocked("/home/me/.ssh", {}).error(), "Path '/home/me/.ssh' matches a blocked pattern");
}

TEST(MountJudgement, LinksAreJudgedThroughTheirCanonicalForm) {
  vf::testkit::ScratchDir dir;
  stdfs::create_directories(dir / "home/.ssh");
  stdfs::create_directories(dir / "ws");
  // The link has a harmless name and lies inside the allowed root; only following it leads to the
  // .ssh folder.
  stdfs::create_directory_symlink(dir / "home/.ssh", dir / "ws/keys");
  const auto policy = startup_mount_allowlist((dir / "ws").string());
  const std::string link = (dir / "ws/keys").string();

  EXPECT_TRUE(is_path_blocked(link, policy));
  EXPECT_FALSE(is_path_blocked((dir / "ws").string(), policy));
  EXPECT_TRUE(is_path_blocked("/nowhere/.aws/config", policy));  // judged on the text alone
  EXPECT_FALSE(is_path_blocked("/nowhere/plain/file", policy));

  // The error names the target of the link, not the path that was passed in.
  auto resolved = resolve_allowed_root(link, policy);
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error(), "Path '" + stdfs::canonical(dir / "home/.ssh").string() + "' matches a blocked pattern");
}

TEST(MountJudgement, ResolveAllowedRootWalksTheRootsComponentByComponent) {
  vf::testkit::ScratchDir dir;
  // "data2" begins with the same text as "data" but is a sibling, so a plain prefix comparison
  // would wrongly let it in under the root "data".
  stdfs::create_directories(dir / "data/sub");
  stdfs::create_directories(dir / "data2");
  stdfs::create_directories(dir / "ws");
  // stdfs::canonical throws for a path that does not exist, so this may be used only for the
  // directories created above.
  const auto canon = [&](const char* rel) { return stdfs::canonical(dir / rel).string(); };

  auto initial = startup_mount_allowlist((dir / "ws").string());
  EXPECT_EQ(resolve_allowed_root((dir / "ws/../ws").string(), initial), canon("ws"));
  EXPECT_EQ(resolve_allowed_root((dir / "data").string(), initial).error(),
            "Path '" + canon("data") + "' is not under any allowed root");

  MountAllowlist policy = initial;
  // The first root does not exist and must be passed over without spoiling the search, so that the
  // second one is still reached. A root with read_write false admits paths too.
  policy.allowed_roots = {{(dir / "missing").string(), true, std::nullopt}, {(dir / "data").string(), false, {}}};
  EXPECT_EQ(resolve_allowed_root((dir / "data").string(), policy), canon("data"));
  EXPECT_EQ(resolve_allowed_root((dir / "data/sub").string(), policy), canon("data/sub"));
  EXPECT_EQ(resolve_allowed_root((dir / "data2").string(), policy).error(),
            "Path '" + canon("data2") + "' is not under any allowed root");

  const std::string absent = (dir / "nope").string();
  EXPECT_EQ(resolve_allowed_root(absent, policy).error(),
            "Cannot resolve path '" + absent + "': No such file or directory (os error 2)");
  // The text check comes before the path is resolved, so the answer is the blocked pattern and not
  // a failed lookup.
  EXPECT_EQ(resolve_allowed_root("/tmp/x/.env", policy).error(), "Path '/tmp/x/.env' matches a blocked pattern");

  // A "*" root (blanks trimmed by normalization) accepts every existing path that is not blocked.
  MountAllowlist everything{{{" * ", false, std::nullopt}}, {}};
  everything = normalize_mount_allowlist((dir / "ws").string(), everything);
  EXPECT_EQ(resolve_allowed_root((dir / "data2").string(), everything), canon("data2"));
  EXPECT_EQ(resolve_allowed_root("/", everything), "/");
}
