/*
 * Checks unpacking, file lookup and verified download against real archives built for each test. A
 * JSON list of entries goes through a Python script to become a zip or tar file, which is
 * extracted into a scratch folder whose files, links, modes and times are then inspected. Many
 * checks look next to the destination as well as inside it, since an entry that escapes would land
 * there. Extraction is not undone on failure, so several tests expect earlier entries to remain.
 * The last test runs download, digest check and unpacking together against a local server.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/archive/extract.hpp"
#include "core/archive/fetch.hpp"
#include "testkit/loopback_script_testkit.hpp"
#include "testkit/scratch_testkit.hpp"

namespace stdfs = std::filesystem;
using namespace vf::archive;
using vf::testkit::read_text;
using vf::testkit::run_capture;
using vf::testkit::ScratchDir;
using vf::testkit::write_text;

namespace {

// Builds an archive from a JSON list of entries (see make_archive.py).
stdfs::path make(const ScratchDir& dir, const std::string& name, const std::string& kind, const std::string& json) {
  // The entry list reaches the script through a file on standard input, so quotes and backslashes
  // in entry names never pass through the shell.
  write_text(dir / (name + ".json"), json);
  int status = -1;
  const auto out = dir / name;
  const auto output = run_capture("python3 '" VF_MAKE_ARCHIVE "' '" + out.string() + "' " + kind + " < '" +
                                      (dir / (name + ".json")).string() + "' 2>&1",
                                  &status);
  // ASSERT_EQ cannot be used in a function that returns a value. A failed build is reported with
  // the script's output, and the test then carries on with the path.
  EXPECT_EQ(status, 0) << output;
  return out;
}

// Looks at the name itself and not at what it points to. A plain exists() would report a dangling
// link as absent and miss a link that should not have been created. Errors count as absent.
bool exists_nofollow(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(p, ec));
}

}  // namespace

TEST(Archive, ZipHostileNamesAreSkippedAndSafeOnesLandWhereTheyLead) {
  ScratchDir dir;
  // Mode 493 is decimal for octal 0755, as JSON has no octal numbers. A name with ".." is judged
  // by where it ends: "a/../c.txt" stays inside and becomes c.txt, while "a/../../up.txt" climbs
  // out.
  const auto zip = make(dir, "x.zip", "zip", R"([
    {"name": "../evil.txt", "data": "no"}, {"name": "/abs.txt", "data": "no"}, {"name": "C:\\x", "data": "no"},
    {"name": "a/../../up.txt", "data": "no"}, {"name": "ok/file.txt", "data": "yes"},
    {"name": "a/./b", "data": "b"}, {"name": "a/../c.txt", "data": "c"}, {"name": "dir/", "type": "dir"},
    {"name": "win\\sub\\w.txt", "data": "w"}, {"name": "tool", "data": "#!", "mode": 493},
    {"name": "link", "type": "symlink", "target": "/etc/passwd"}])");
  const auto dest = dir / "out";
  auto r = extract_archive(zip, dest, ArchiveKind::Zip);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(read_text(dest / "ok/file.txt"), "yes");
  EXPECT_EQ(read_text(dest / "a/b"), "b");
  EXPECT_EQ(read_text(dest / "c.txt"), "c");
  EXPECT_EQ(read_text(dest / "win/sub/w.txt"), "w");
  EXPECT_TRUE(stdfs::is_directory(dest / "dir"));
  EXPECT_EQ(vf::testkit::file_mode(dest / "tool"), 0755u);
  // A link entry is an ordinary file holding its target.
  EXPECT_FALSE(stdfs::is_symlink(dest / "link"));
  EXPECT_EQ(read_text(dest / "link"), "/etc/passwd");
  // A "../" entry that was followed would land in dir, the parent of the destination, so that is
  // where to look.
  for (const auto* gone : {"evil.txt", "abs.txt", "up.txt"}) EXPECT_FALSE(exists_nofollow(dir / gone)) << gone;
  // Checks both ways the drive name could have been let through: as one literal file name, or with
  // the drive cut off.
  EXPECT_FALSE(exists_nofollow(dest / "C:\\x"));
  EXPECT_FALSE(exists_nofollow(dest / "x"));
  // The four are ../evil.txt, /abs.txt, C:\x and a/../../up.txt. The link entry is not among them,
  // since it is written as a file.
  EXPECT_EQ(r->skipped, 4u);

  // Again over the first extraction: same names replaced, other files kept.
  const auto again = make(dir, "y.zip", "zip", R"([{"name": "ok/file.txt", "data": "new"}])");
  ASSERT_TRUE(extract_archive(again, dest, ArchiveKind::Zip));
  EXPECT_EQ(read_text(dest / "ok/file.txt"), "new");
  EXPECT_EQ(read_text(dest / "a/b"), "b");
}

TEST(Archive, EmptyZipSucceedsWithoutCreatingTheDestination) {
  ScratchDir dir;
  const auto zip = make(dir, "e.zip", "zip", "[]");
  ASSERT_TRUE(extract_archive(zip, dir / "out", ArchiveKind::Zip));
  // Success does not mean that the destination exists; a caller that lists it afterwards has to
  // allow for an archive with no entries.
  EXPECT_FALSE(stdfs::exists(dir / "out"));
}

TEST(Archive, EncryptedZipEntryStopsTheExtractionAfterEarlierEntries) {
  ScratchDir dir;
  write_text(dir / "a.txt", "plain");
  write_text(dir / "secret.txt", "hidden");
  int status = -1;
  // zip applies a password to a whole run, so a second run adds the encrypted entry to the same
  // archive. That also puts a.txt first, which the check on earlier entries relies on.
  run_capture("cd '" + dir.path().string() + "' && zip -q e.zip a.txt && zip -q -P pw e.zip secret.txt", &status);
  ASSERT_EQ(status, 0) << "zip is needed for this test";
  auto r = extract_archive(dir / "e.zip", dir / "out", ArchiveKind::Zip);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().failure, Failure::ReadEntry);
  EXPECT_TRUE(r.error().text.starts_with("Failed to read zip entry: ")) << r.error().text;
  // Entries are written as they are read and are not rolled back, so a caller that needs all or
  // nothing should extract into a folder it can discard.
  EXPECT_EQ(read_text(dir / "out/a.txt"), "plain");
  EXPECT_FALSE(stdfs::exists(dir / "out/secret.txt"));
}

TEST(Archive, WrongOrMissingArchiveFailsInTheDeclaredFormatsReader) {
  ScratchDir dir;
  const auto zip = make(dir, "x.zip", "zip", R"([{"name": "a", "data": "a"}])");
  const auto tgz = make(dir, "x.tgz", "tar.gz", R"([{"name": "a", "data": "a"}])");
  const auto tar = make(dir, "x.tar", "tar", R"([{"name": "a", "data": "a"}])");
  // The format comes from the caller and is not detected from the contents. A valid archive of
  // another kind therefore fails, with the message of the format that was asked for.
  struct Case {
    stdfs::path file;
    ArchiveKind kind;
    const char* prefix;
  } cases[] = {
      {zip, ArchiveKind::TarGz, "Failed to extract tar.gz archive: "},
      {tar, ArchiveKind::TarGz, "Failed to extract tar.gz archive: "},  // a plain tar is not gzip data
      {tgz, ArchiveKind::TarZst, "Failed to extract tar.zst archive: "},
      {tgz, ArchiveKind::Zip, "Failed to read zip archive: "},
      {dir / "missing", ArchiveKind::TarZst, "Failed to open tar.zst archive: No such file or directory (os error 2)"},
      {dir / "missing", ArchiveKind::Zip, "Failed to open zip archive: "},
  };
  for (const auto& c : cases) {
    // Every case must fail before anything is unpacked, so they can share one destination.
    auto r = extract_archive(c.file, dir / "out", c.kind);
    ASSERT_FALSE(r) << c.prefix;
    EXPECT_TRUE(r.error().text.starts_with(c.prefix)) << r.error().text;
  }
}

TEST(Archive, TarDropsRootsSkipsClimbingNamesAndKeepsTimesAndTheExecutableBit) {
  // Both compressions run through the same entries, as the rules for names, modes and times belong
  // to tar and not to the compression.
  for (const char* kind : {"tar.gz", "tar.zst"}) {
    SCOPED_TRACE(kind);
    ScratchDir dir;
    const auto file = make(dir, "arch", kind, R"([
      {"name": "../x", "data": "no"}, {"name": "a/../../y", "data": "no"}, {"name": "/tools/abs", "data": "abs"},
      {"name": "./bin/", "type": "dir", "mtime": 1500000000},
      {"name": "bin/run", "data": "#!", "mode": 4077, "mtime": 1600000000}, {"name": "p", "type": "fifo"}])");
    const auto dest = dir / "out";
    auto r = extract_archive(file, dest, std::string(kind) == "tar.gz" ? ArchiveKind::TarGz : ArchiveKind::TarZst);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_FALSE(exists_nofollow(dir / "x"));
    EXPECT_FALSE(exists_nofollow(dir / "y"));
    // A leading slash is dropped from a tar name and the rest is kept, whereas the zip test above
    // expects such an entry to be skipped.
    EXPECT_EQ(read_text(dest / "tools/abs"), "abs");
    // The entry's mode of 4077 is octal 07755: setuid, setgid and sticky on top of 0755. Just the
    // 0755 part reaches the disk.
    EXPECT_EQ(vf::testkit::file_mode(dest / "bin/run"), 0755u);  // no setuid, no world write
    struct stat st {};
    ASSERT_EQ(::stat((dest / "bin/run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1600000000);
    // Writing bin/run into the folder updates the folder's own time. The stored time survives only
    // if it is set after the contents are in place, though the folder's entry comes first in the
    // archive.
    ASSERT_EQ(::stat((dest / "bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1500000000);
    EXPECT_FALSE(exists_nofollow(dest / "p"));  // FIFOs are not made
  }
}

TEST(Archive, TarLinksStayInsideAndNothingIsWrittenThroughOne) {
  ScratchDir dir;
  const auto outside = dir / "outside";
  // A real folder beside the destination gives the escaping links something to reach, and it must
  // still be empty at the end.
  stdfs::create_directories(outside);
  const auto file = make(dir, "x.tgz", "tar.gz", R"([
    {"name": "lib/real.so", "data": "so"}, {"name": "lib/alias.so", "type": "symlink", "target": "real.so"},
    {"name": "copy", "type": "hardlink", "target": "lib/real.so"},
    {"name": "up", "type": "symlink", "target": "../outside"}, {"name": "abs", "type": "symlink", "target": "/etc"},
    {"name": "deep/a/b/hop", "type": "symlink", "target": "../../.."},
    {"name": "esc", "type": "symlink", "target": "deep/a/b/hop/.."}])");
  const auto dest = dir / "out";
  auto r = extract_archive(file, dest, ArchiveKind::TarGz);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(stdfs::read_symlink(dest / "lib/alias.so"), "real.so");
  // A hard link shares the file's data under a second name, so "copy" reads as an ordinary file.
  // Its target is named from the archive root, not from the link's own folder as with a symlink.
  EXPECT_FALSE(stdfs::is_symlink(dest / "copy"));
  EXPECT_EQ(read_text(dest / "copy"), "so");
  EXPECT_FALSE(exists_nofollow(dest / "up"));
  EXPECT_FALSE(exists_nofollow(dest / "abs"));
  // From deep/a/b, three steps up arrive exactly at the destination, which still counts as inside.
  // Going through hop and then ".." leads one level above it, although the text "deep/a/b/hop/.."
  // reads like deep/a/b.
  EXPECT_TRUE(stdfs::is_symlink(dest / "deep/a/b/hop"));  // leads to the destination itself
  // Each name looks inside, but through the other link it leads out: removed after the pass.
  EXPECT_FALSE(exists_nofollow(dest / "esc"));

  // A link placed in the destination beforehand is replaced, never written through.
  ScratchDir second;
  stdfs::create_directories(second / "out");
  // The two prepared links are treated differently. "f" is the entry's own name and can be
  // replaced by a file, but "sub" is a parent folder of "sub/g", and extraction stops there with
  // an error.
  stdfs::create_directory_symlink(outside, second / "out/sub");
  stdfs::create_symlink(outside / "f", second / "out/f");
  const auto through = make(second, "t.tgz", "tar.gz",
                            R"([{"name": "f", "data": "1"}, {"name": "sub/g", "data": "2"}])");
  auto t = extract_archive(through, second / "out", ArchiveKind::TarGz);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().failure, Failure::CreateParent);
  EXPECT_TRUE(t.error().text.starts_with("Failed to extract tar.gz archive: `sub/g` would be written through a link"))
      << t.error().text;
  // "f" was written before the failure and stays. Reading it would also succeed through the old
  // link, so the empty outside folder below is what proves that the link was replaced.
  EXPECT_EQ(read_text(second / "out/f"), "1");
  EXPECT_TRUE(stdfs::is_empty(outside));
}

TEST(Archive, PolicyRefusesWhatTheCallerDoesNotWantAndCapsHold) {
  ScratchDir dir;
  struct Case {
    const char* name;
    const char* entries;
    Policy policy;
    Failure failure;
  };
  // Turns the kinds of entry that are otherwise skipped or handled into failures, for callers that
  // want to reject the whole archive.
  Policy strict;
  strict.unsafe_path = OnEntry::Fail;
  strict.links = OnEntry::Fail;
  strict.special = OnEntry::Fail;
  // Depth counts the parts of a name, the file included: "a/b" is allowed and "a/b/c", with three,
  // is too deep.
  strict.max_depth = 2;
  strict.too_deep = OnEntry::Fail;
  Policy small;
  // Two entries are allowed, so the third one in the "count" case triggers the error.
  small.max_entries = 2;
  Policy tiny;
  // The "bytes" entry holds 11 bytes, one over this limit.
  tiny.max_total_bytes = 10;
  const Case cases[] = {
      {"symlink", R"([{"name": "a", "data": "a"}, {"name": "l", "type": "symlink", "target": "a"}])", strict,
       Failure::UnsupportedType},
      {"hardlink", R"([{"name": "a", "data": "a"}, {"name": "h", "type": "hardlink", "target": "a"}])", strict,
       Failure::UnsupportedType},
      {"fifo", R"([{"name": "p", "type": "fifo"}])", strict, Failure::UnsupportedType},
      {"dotdot", R"([{"name": "../x", "data": "x"}])", strict, Failure::UnsafePath},
      {"deep", R"([{"name": "a/b/c", "data": "x"}])", strict, Failure::TooDeep},
      {"count", R"([{"name": "a"}, {"name": "b"}, {"name": "c"}])", small, Failure::TooManyEntries},
      {"bytes", R"([{"name": "a", "data": "0123456789x"}])", tiny, Failure::TooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = make(dir, std::string(c.name) + ".tgz", "tar.gz", c.entries);
    // Each case extracts into a folder of its own, so what one leaves behind cannot affect the
    // next.
    auto r = extract_archive(file, dir / c.name, ArchiveKind::TarGz, c.policy);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().failure, c.failure) << r.error().text;
  }
  // The same entries pass when the policy skips them.
  Policy skipping;
  skipping.links = OnEntry::Skip;
  const auto file = make(dir, "skip.tgz", "tar.gz", R"([{"name": "a", "data": "a"},
      {"name": "l", "type": "symlink", "target": "a"}])");
  auto r = extract_archive(file, dir / "skip", ArchiveKind::TarGz, skipping);
  ASSERT_TRUE(r);
  // Skipped entries are counted and not reported as errors, so a caller that cares has to look at
  // this number.
  EXPECT_EQ(r->skipped, 1u);
  EXPECT_FALSE(exists_nofollow(dir / "skip/l"));
}

TEST(Archive, FindReturnsRegularFilesWithinTheDepthOnly) {
  ScratchDir dir;
  const auto root = dir / "root";
  stdfs::create_directories(root / "ollama.exe");  // a folder of that name is no match
  stdfs::create_directories(root / "1/2/3/4/5/6");
  write_text(root / "1/2/3/4/5/6/deep", "7 levels");
  write_text(root / "1/2/3/4/5/six", "6 levels");
  write_text(dir / "target", "t");
  // The link points to a regular file and is still no match, so a search cannot return something
  // that lives outside the root.
  stdfs::create_symlink(dir / "target", root / "link");
  EXPECT_FALSE(find_file(root, "ollama.exe"));
  EXPECT_FALSE(find_file(root, "deep"));
  // The default depth is 6 with the file name counted: 1/2/3/4/5/six has six parts and is found,
  // while "deep" lies one folder lower and is not. A max_depth of 5 hides "six" as well.
  EXPECT_EQ(find_file(root, "six"), root / "1/2/3/4/5/six");
  EXPECT_FALSE(find_file(root, "link"));
  EXPECT_FALSE(find_file(root, "six", {.max_depth = 5}));
  auto missing = find_in_extracted_archive(root, "ollama.exe");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Could not find ollama.exe in extracted archive");
}

TEST(Archive, FetchChecksTheDigestBeforeKeepingAndUnpacks) {
  ScratchDir dir;
  const auto assets = dir / "assets";
  stdfs::create_directories(assets);
  const auto tgz = make(dir, "assets/tool.tgz", "tar.gz", R"([{"name": "bin/tool", "data": "t", "mode": 493}])");
  // cut leaves a newline after the 64 digits, which the substr below removes before the digest
  // goes into the request.
  const std::string digest = run_capture("sha256sum '" + tgz.string() + "' | cut -c1-64");
  vf::testkit::LoopbackScript fake(VF_GITHUB_FAKE, {assets.string()});
  ASSERT_GT(fake.port(), 0);

  FetchRequest req;
  req.request.url = fake.url("/o/r/releases/download/v1/tool.tgz");
  req.request.max_redirects = 5;
  req.request.max_body_bytes = 1 << 20;
  req.archive_path = dir / "dl/tool.tgz";
  req.staging = dir / "dl/staging";
  req.expected_sha256 = digest.substr(0, 64);
  // sha256sum prints lower case, so upper-casing the expected digest shows that the comparison
  // ignores case. The cast is needed because toupper is undefined for negative char values.
  for (auto& c : req.expected_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::uint64_t last = 0;
  req.progress = [&](std::uint64_t done, std::uint64_t) { last = done; };
  // Stands for leftovers of an earlier run. Staging is emptied before unpacking, so nothing else
  // should be kept in that folder.
  stdfs::create_directories(dir / "dl/staging/old");

  auto ok = fetch_and_extract(req);
  ASSERT_TRUE(ok) << ok.error().cause;
  EXPECT_EQ(read_text(dir / "dl/staging/bin/tool"), "t");
  EXPECT_FALSE(stdfs::exists(dir / "dl/staging/old"));
  EXPECT_TRUE(stdfs::exists(req.archive_path));
  // The last progress call reports the full size, so a display driven by it reaches the end.
  EXPECT_EQ(last, stdfs::file_size(tgz));

  // The good archive has to go first; otherwise the check below could not tell a rejected download
  // from the file kept by the first run.
  stdfs::remove(req.archive_path);
  req.expected_sha256 = std::string(64, '0');
  auto bad = fetch_and_extract(req);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().step, FetchStep::Verify);
  EXPECT_FALSE(stdfs::exists(req.archive_path));
  // The download is held under a .part name until its digest matches. On a mismatch both names
  // must be gone, so no later step can pick up the wrong file.
  EXPECT_FALSE(stdfs::exists(dir / "dl/tool.tgz.part"));

  req.request.url = fake.url("/files/nothing.tgz");
  auto missing = fetch_and_extract(req);
  ASSERT_FALSE(missing);
  // The wrong digest is still set, but the request fails earlier, so the step is Download. The
  // HTTP details are filled in, which lets a caller tell a missing file from other failures.
  EXPECT_EQ(missing.error().step, FetchStep::Download);
  ASSERT_TRUE(missing.error().http);
  EXPECT_EQ(missing.error().http->status, 404);
}
