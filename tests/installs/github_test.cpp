/*
 * Covers the path from a repository reference typed by a user to an unpacked folder: parsing the
 * reference, making an install name, building the archive address, downloading, extracting,
 * finding the repository root and copying. The routines that need no network run on literal tables
 * and scratch folders. The Download cases go through two local fakes, one for the API and one for
 * the archive host, and read back the requests each recorded. Failure cases check the start of the
 * error text and that no archive file stays behind.
 */
#include "installs/github.hpp"

#include <gtest/gtest.h>

#include "installs/install_testkit.hpp"

namespace vf::installs {
namespace stdfs = std::filesystem;

TEST(GithubRoutines, RepositoryReferences) {
  const std::optional<GithubRepoRef> owner_repo = GithubRepoRef{"owner", "repo"};
  // Outer blanks, repeated ".git" endings and anything after the second path part are dropped, and
  // the host is compared without regard to case. With a slash after it, ".git" no longer ends the
  // text and stays in the name. A single part, a subdomain such as gist and any other host are
  // refused.
  const std::vector<std::pair<std::string, std::optional<GithubRepoRef>>> cases = {
      {"owner/repo", owner_repo},
      {"  owner/repo.git  ", owner_repo},
      {"a/b.git.git", GithubRepoRef{"a", "b"}},
      {"owner/repo/tree/main/skills/x", owner_repo},
      {"https://github.com/owner/repo.git", owner_repo},
      {"https://GitHub.com/owner/repo/", owner_repo},
      {"git@github.com:owner/repo.git", owner_repo},
      {"https://github.com/owner/repo.git/", GithubRepoRef{"owner", "repo.git"}},
      {"owner", std::nullopt},
      {"/owner/", std::nullopt},
      {".git", std::nullopt},
      {"https://github.com/owner", std::nullopt},
      {"https://gist.github.com/owner/repo", std::nullopt},
      {"https://example.com/owner/repo", std::nullopt},
  };
  // The host is an argument, not a constant, and the message below is built from it as well.
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_github_repo(text, "github.com"), want) << text;
  EXPECT_EQ(invalid_repo_message("github.com"), "Invalid repo value. Use owner/repo or https://github.com/owner/repo");
}

TEST(GithubRoutines, InstallNameSlugs) {
  // A run of other characters becomes one dash, while dashes and underscores already there are
  // kept, and dashes at either end are trimmed. In "a .-b" the space and dot give one dash and the
  // literal dash follows, hence "a--b". Text with no ASCII letter or digit ends up empty, which
  // callers have to treat as no name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"My Skill!", "my-skill"},
      {"--a__b--", "a__b"},
      {"\xC3\x84 Skill", "skill"},
      {"a .-b", "a--b"},
      {"Cool.Repo", "cool-repo"},
      {"@scope/pkg", "scope-pkg"},
      {"...", ""},
      {"\xE6\x97\xA5\xE6\x9C\xAC", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(slugify_install_name(in), want) << in;
}

TEST(GithubRoutines, ArchiveAddressAndRepositoryRoot) {
  EXPECT_EQ(repository_archive_url("https://api.example", "acme", "tools"),
            "https://api.example/repos/acme/tools/zipball");
  // Names are percent-encoded as path segments, so a space becomes %20.
  EXPECT_EQ(repository_archive_url("https://api.example", "acme", "my tools"),
            "https://api.example/repos/acme/my%20tools/zipball");

  testkit::ScratchDir dir;
  auto layout = [&](const std::string& name, const std::vector<std::string>& dirs,
                    const std::vector<std::string>& files) {
    stdfs::path root = dir / name;
    // Made even when both lists are empty, so that the "empty" layout is an existing folder and
    // not the missing one tested at the end.
    stdfs::create_directories(root);
    for (const auto& d : dirs) stdfs::create_directories(root / d);
    for (const auto& f : files) testkit::write_text(root / f, "x");
    return root;
  };
  auto one = layout("one", {"repo-abc", "__MACOSX"}, {".DS_Store"});
  // The macOS leftovers are not counted, which leaves repo-abc as the single folder to descend
  // into.
  EXPECT_EQ(*find_repository_root(one), one / "repo-abc");
  // Each of these fails the rule of exactly one folder and nothing else, so the unpacked folder
  // itself is the root. The macOS name is matched with its case, so "__macosx" counts as a second
  // real folder.
  for (auto root : {layout("two", {"a", "b"}, {}), layout("file", {"a"}, {"README"}), layout("lone", {}, {"x"}),
                    layout("empty", {}, {}), layout("lower", {"a", "__macosx"}, {})})
    EXPECT_EQ(*find_repository_root(root), root) << root;
  // A folder that cannot be listed is an error and does not fall back to the path itself.
  EXPECT_TRUE(find_repository_root(dir / "missing").error().starts_with("Failed to inspect downloaded repository: "));
}

TEST(GithubRoutines, CopySkipsGitFoldersAndLinks) {
  testkit::ScratchDir dir;
  testkit::write_tree(dir / "src", {{"a/b.txt", "b"}, {".git/config", "x"}, {"sub/.git/HEAD", "x"}, {"top.txt", "t"}});
  testkit::write_text(dir / "secret", "s");
  // The link points at a file outside the source. Following it would bring that content into the
  // copy.
  stdfs::create_symlink(dir / "secret", dir / "src" / "leak");
  ASSERT_TRUE(copy_repository_folder(dir / "src", dir / "dst"));
  EXPECT_EQ(testkit::read_text(dir / "dst" / "a" / "b.txt"), "b");
  EXPECT_EQ(testkit::read_text(dir / "dst" / "top.txt"), "t");
  EXPECT_FALSE(stdfs::exists(dir / "dst" / ".git"));
  // The .git rule holds at every depth, not just at the top.
  EXPECT_FALSE(stdfs::exists(dir / "dst" / "sub" / ".git"));
  // symlink_status looks at the link itself, so a copied link would be noticed even if its target
  // were gone.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "dst" / "leak")));
  // Nothing is written through a link that stands in the destination.
  testkit::write_text(dir / "outside.txt", "keep");
  stdfs::create_directories(dir / "outdir");
  stdfs::create_directories(dir / "dst2");
  // Opening this name for writing would follow the link and change outside.txt. The copy has to
  // replace the link with a regular file, which the checks below confirm from both ends.
  stdfs::create_symlink(dir / "outside.txt", dir / "dst2" / "top.txt");
  ASSERT_TRUE(copy_repository_folder(dir / "src", dir / "dst2"));
  EXPECT_EQ(testkit::read_text(dir / "outside.txt"), "keep");
  EXPECT_EQ(testkit::read_text(dir / "dst2" / "top.txt"), "t");
  EXPECT_FALSE(stdfs::is_symlink(dir / "dst2" / "top.txt"));
  stdfs::create_directories(dir / "dst3");
  // Here a whole folder of the destination is a link, so a/b.txt would land in outdir. This case
  // is an error, not a replacement, and nothing may have been written by then.
  stdfs::create_directory_symlink(dir / "outdir", dir / "dst3" / "a");
  EXPECT_TRUE(copy_repository_folder(dir / "src", dir / "dst3").error().find("failed to ") == 0);
  EXPECT_TRUE(stdfs::is_empty(dir / "outdir"));
  // A single file lands under its own name.
  stdfs::create_directories(dir / "one");
  ASSERT_TRUE(copy_repository_folder(dir / "src" / "top.txt", dir / "one"));
  EXPECT_EQ(testkit::read_text(dir / "one" / "top.txt"), "t");
}

// Runs downloads against the two local hosts with the temporary folder moved into a scratch
// folder, so that archive files left behind can be listed.
class Download : public ::testing::Test {
 protected:
  testkit::CodeHost host;
  testkit::ScratchDir tmp;
  // Has to follow tmp, whose path it takes.
  testkit::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};

  std::vector<std::string> zip_files_left() const {
    std::vector<std::string> out;
    // Looks at the top level only, which is where a file created directly in TMPDIR would be.
    for (const auto& e : stdfs::directory_iterator(tmp.path()))
      if (e.path().extension() == ".zip") out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(Download, FollowsTheRedirectToTheArchiveHostAndSendsTheTokenToTheApiOnly) {
  host.publish("acme", "tools", {{"README.md", "hello"}, {"src/index.js", "x"}});
  stdfs::path work = tmp / "work";
  // The blanks around the token are trimmed before it goes into the header, as the Authorization
  // check below shows.
  auto root = fetch_github_repository({"acme", "tools"}, work, "  sekrit-token  ", host.settings());
  ASSERT_TRUE(root) << root.error();
  // This is the prefix that publish gives the archive, so the returned path is the single folder
  // inside the work folder and not the work folder itself.
  EXPECT_EQ(root->filename(), "acme-tools-0123abc");
  EXPECT_EQ(testkit::read_text(*root / "README.md"), "hello");
  EXPECT_TRUE(zip_files_left().empty());

  auto api = testkit::CodeHost::requests(host.api);
  ASSERT_EQ(api.size(), 1u);
  EXPECT_EQ(api[0]["path"], "/repos/acme/tools/zipball");
  EXPECT_EQ(api[0]["headers"]["Authorization"], "Bearer sekrit-token");
  EXPECT_EQ(api[0]["headers"]["User-Agent"], "VeldraFenn/0.14.1");
  auto archive = testkit::CodeHost::requests(host.archives);
  ASSERT_EQ(archive.size(), 1u);
  EXPECT_EQ(archive[0]["path"], "/codeload/acme/tools.zip");
  // The redirect leads to another host, and the credential must not travel with it.
  EXPECT_FALSE(archive[0]["headers"].contains("Authorization"));

  // A blank token sends no credential; an old work folder is cleared first.
  testkit::write_text(work / "stale.txt", "old");
  ASSERT_TRUE(fetch_github_repository({"acme", "tools"}, work, "   ", host.settings()));
  EXPECT_FALSE(stdfs::exists(work / "stale.txt"));
  // Index 1 is the second download, since the fake keeps the earlier request in its list.
  EXPECT_FALSE(testkit::CodeHost::requests(host.api)[1]["headers"].contains("Authorization"));
}

TEST_F(Download, FailuresKeepNoArchiveFile) {
  // Nothing was published under this name, so the API fake answers 404.
  auto missing = fetch_github_repository({"acme", "private"}, tmp / "work", std::nullopt, host.settings());
  EXPECT_EQ(missing.error(), "Failed to download repository archive: HTTP status client error (404 Not Found)");
  EXPECT_TRUE(zip_files_left().empty());

  // Not a zip at all.
  stdfs::create_directories(host.host_dir / "repos" / "acme");
  stdfs::create_directories(host.dir / "api" / "repos" / "acme");
  // publish would make a valid zip, so the broken one is written by hand into both folders that
  // publish fills.
  testkit::write_text(host.host_dir / "repos" / "acme" / "junk.zip", "not a zip");
  testkit::write_text(host.dir / "api" / "repos" / "acme" / "junk.zip", "not a zip");
  auto junk = fetch_github_repository({"acme", "junk"}, tmp / "work2", std::nullopt, host.settings());
  EXPECT_TRUE(junk.error().starts_with("Failed to read repository archive: ")) << junk.error();
  EXPECT_TRUE(zip_files_left().empty());
}

TEST(RepositoryArchive, EscapingEntriesAreSkippedAndEncryptedOnesStop) {
  testkit::ScratchDir dir;
  int status = 0;
  // Python's zipfile stores these names as given, which gives an archive with one parent-relative,
  // one absolute and one ordinary entry.
  std::string out = testkit::run_capture(
      "cd '" + dir.path().string() +
          "' && python3 -c \"import zipfile\n"
          "with zipfile.ZipFile('h.zip','w') as z:\n"
          "  z.writestr('../x','evil'); z.writestr('/abs','evil'); z.writestr('r/ok.txt','ok')\" 2>&1",
      &status);
  ASSERT_EQ(status, 0) << out;
  // Entries that would leave the target folder are passed over without an error, and the ordinary
  // one is still extracted.
  ASSERT_TRUE(extract_repository_archive(dir / "h.zip", dir / "out"));
  EXPECT_EQ(testkit::read_text(dir / "out" / "r" / "ok.txt"), "ok");
  // This is where "../x" would land when resolved against the out folder.
  EXPECT_FALSE(stdfs::exists(dir / "x"));

  testkit::write_text(dir / "plain.txt", "secret");
  out = testkit::run_capture("cd '" + dir.path().string() + "' && zip -q -P pw enc.zip plain.txt 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  // Unlike an escaping name, an entry that cannot be read ends the extraction with an error.
  auto enc = extract_repository_archive(dir / "enc.zip", dir / "out2");
  EXPECT_TRUE(enc.error().starts_with("Failed to read archive entry: ")) << enc.error();
  EXPECT_TRUE(extract_repository_archive(dir / "none.zip", dir / "out3")
                  .error()
                  .starts_with("Failed to open repository archive: "));

  // A small archive that unpacks to more than the cap stops instead of filling the disk.
  out = testkit::run_capture("cd '" + dir.path().string() +
                                 "' && python3 -c \"import zipfile\n"
                                 "with zipfile.ZipFile('bomb.zip','w',zipfile.ZIP_DEFLATED) as z:\n"
                                 "  z.writestr('r/zeros', bytes(4 << 20))\" 2>&1",
                             &status);
  ASSERT_EQ(status, 0) << out;
  // The archive itself stays below 64 KiB, so the refusal below can only come from counting
  // unpacked bytes.
  EXPECT_LT(stdfs::file_size(dir / "bomb.zip"), 64u << 10);
  InstallSettings capped;
  // The cap is 1 MiB and the entry holds 4 MiB of zeros, so the limit is passed within a single
  // entry.
  capped.max_unpacked_bytes = 1 << 20;
  auto bomb = extract_repository_archive(dir / "bomb.zip", dir / "out4", capped);
  EXPECT_TRUE(bomb.error().starts_with("Failed to extract archive entry: ")) << bomb.error();
}

}  // namespace vf::installs
