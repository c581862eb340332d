// The release check, the install or update, and the status, against the code-hosting fake serving
// release archives built in the test (tests/fakes/make_archive.py) that carry the `rtk` stand-in.
#include <gtest/gtest.h>

#include <regex>

#include "context_saver/commands.hpp"
#include "context_saver/context_saver_testkit.hpp"
#include "context_saver/internal/command.hpp"
#include "context_saver/internal/install.hpp"
#include "context_saver/internal/release.hpp"
#include "core/async/runtime.hpp"
#include "ipc/events.hpp"
#include "ipc/table.hpp"
#include "testkit/loopback_script_testkit.hpp"

namespace vf::context_saver {
using namespace testkit;
namespace {

using async::block_on;
using Json = nlohmann::json;

// Drives release lookup, installation and status end to end against a local fake server, with
// archives built on the fly. `publish` writes the archive, its checksum list and the release
// description into a folder that the fake was started on; `install` and `status` then run the real
// code to completion, and recorded progress events show which steps it took. The tests pass this
// fixed asset row instead of one detected from the machine. Several tests build on state left by
// their earlier steps, so the order of statements within them matters.
const ContextSaverPlatformAsset kLinux{"rtk-x86_64-unknown-linux-musl.tar.gz", ContextSaverArchiveKind::TarGz};

// The default URL and size are fillers for cases where just the asset name decides the outcome.
GitHubReleaseAsset asset(std::string name, std::string url = "u", std::uint64_t size = 1) {
  return {std::move(name), std::move(url), size};
}

TEST(ContextSaverRelease, Selection) {
  // The two archives share a name but differ in URL and size, so the result shows which one was
  // picked.
  const std::vector<GitHubReleaseAsset> good = {asset("checksums.txt", "sums"), asset(kLinux.asset_name, "first", 7),
                                                asset(kLinux.asset_name, "second", 9)};
  // Leading lower-case "v" characters are all stripped, not just one: "vv2" gives "2" and "vvv"
  // gives an empty version, which is still a success. An upper-case "V" stays.
  const struct {
    const char* tag;
    const char* version;
  } tags[] = {{"v0.9.1", "0.9.1"}, {"vv2", "2"}, {"V3", "V3"}, {"vvv", ""}};
  for (const auto& t : tags) {
    auto r = select_context_saver_release({t.tag, good}, kLinux);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->version, t.version);
    EXPECT_EQ(r->download_url, "first");  // the first of two same-named assets
    EXPECT_EQ(r->size, 7u);
    EXPECT_EQ(r->checksums_url, "sums");
  }
  const std::string platform_text = "The latest Context Saver release doesn't include a version for this device yet.";
  // Asset names match by exact case, so "RTK-X86_64…" counts as no build for this platform even
  // though the checksum file is there.
  EXPECT_EQ(select_context_saver_release(
                {"v1", {asset("RTK-X86_64-unknown-linux-musl.tar.gz"), asset("checksums.txt")}}, kLinux)
                .error(),
            platform_text);
  EXPECT_EQ(select_context_saver_release({"v1", {asset(kLinux.asset_name)}}, kLinux).error(),
            "The latest Context Saver release is missing its verification file.");
  // With both assets absent the platform message wins over the one about the verification file.
  EXPECT_EQ(select_context_saver_release({"v1", {}}, kLinux).error(), platform_text);
}

TEST(ContextSaverRelease, ChecksumLookup) {
  const std::string digest(64, 'a');
  const std::string name = kLinux.asset_name;
  EXPECT_EQ(*find_expected_checksum(digest + "  " + name + "\n", name), digest);
  // The entry is found past an unrelated line, with CRLF endings and with the `*` that `sha256sum`
  // puts before names in binary mode.
  EXPECT_EQ(*find_expected_checksum("x  other\r\n" + digest + "  *" + name + "\r\n", name), digest);
  // Blank lines are passed over, a last line without a newline counts, and the digest comes back
  // exactly as written, quotes included. The lookup doesn't validate its form.
  EXPECT_EQ(*find_expected_checksum("\n  \n\"" + digest + "\" " + name, name), "\"" + digest + "\"");
  // The name has to be the field right after the digest; finding it later on the line is no match.
  EXPECT_EQ(find_expected_checksum(digest + " other " + name, name).error(),
            "No checksum entry found for " + name + ".");
  EXPECT_FALSE(find_expected_checksum(digest, name));
}

// The fake code-hosting API with one release of the tool, built from `entries`.
struct ReleaseFixture : SaverFixture {
  stdfs::path assets = dir.path() / "assets";
  std::unique_ptr<testkit::LoopbackScript> fake;
  std::shared_ptr<ipc::RecordingEventSink> events = std::make_shared<ipc::RecordingEventSink>();
  ipc::AppHandle app{events};
  std::shared_ptr<ContextSaverState> state = std::make_shared<ContextSaverState>();

  ReleaseFixture() {
    // The folder is made before the fake starts, because the fake receives its path as an
    // argument.
    stdfs::create_directories(assets);
    fake = std::make_unique<testkit::LoopbackScript>(std::string(VF_FAKES_DIR) + "/github_fake.py",
                                                     std::vector<std::string>{assets.string()});
    EXPECT_GT(fake->port(), 0);
    // Sends the release check to the local fake instead of the public API.
    state->api_base = fake->base();
    state->tool_time_limit = std::chrono::seconds(20);
  }

  static Json tool(const std::string& name) {
    return {{"name", name}, {"data", testkit::read_text(SaverFixture::fake_rtk())}, {"mode", 0755}};
  }

  // Publishes `tag` with an archive of `entries`; `digest` replaces the listed checksum when given.
  void publish(const std::string& tag, const Json& entries, std::optional<std::string> digest = std::nullopt) {
    // The entries go through a file and standard input, so quotes inside the JSON never meet the
    // shell.
    const auto spec = dir.path() / "entries.json";
    testkit::write_text(spec, entries.dump());
    const auto archive = assets / kLinux.asset_name;
    int status = -1;
    const auto out = testkit::run_capture("python3 '" + std::string(VF_FAKES_DIR) + "/make_archive.py' '" +
                                              archive.string() + "' tar.gz < '" + spec.string() + "' 2>&1",
                                          &status);
    // A failed assertion leaves just this helper; the calling test carries on.
    ASSERT_EQ(status, 0) << out;
    std::string sum = testkit::run_capture("sha256sum '" + archive.string() + "' | cut -c1-64");
    // Drops the newline after the 64 hex digits, which would otherwise split the checksum line
    // written below.
    sum.resize(64);
    // The first line belongs to another file, so the lookup has to search for the entry instead of
    // taking the first digest.
    testkit::write_text(assets / "checksums.txt",
                        "0000  other.zip\n" + digest.value_or(sum) + "  *" + kLinux.asset_name + "\n");
    Json release = {{"tag_name", tag}, {"assets", {kLinux.asset_name, "checksums.txt"}}};
    // Archive, checksum list and this description are overwritten by each call, so the last
    // published release is the one on offer.
    testkit::write_text(assets / "github.json", Json{{"releases", {{"rtk-ai/rtk", {release}}}}}.dump());
  }

  Result<ContextSaverStatus> install() { return block_on(install_or_update_context_saver(app, *state, kLinux)); }
  ContextSaverStatus status(bool refresh) { return block_on(get_context_saver_status(*state, refresh, kLinux)); }

  // Reduces the events to stage and progress in the order they were emitted, so that a whole run
  // can be compared with one list.
  std::vector<std::pair<std::string, double>> stages() const {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& p : events->payloads(kProgressEvent)) out.emplace_back(p["stage"], p["progress"]);
    return out;
  }
};

TEST(ContextSaverRelease, CheckAgainstTheApi) {
  ReleaseFixture f;
  f.publish("v0.9.1", Json::array({ReleaseFixture::tool("rtk")}));
  auto ok = block_on(check_latest_context_saver_release(f.state->api_base, kLinux));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->version, "0.9.1");
  EXPECT_EQ(ok->size, stdfs::file_size(f.assets / kLinux.asset_name));
  EXPECT_EQ(ok->archive_kind, ContextSaverArchiveKind::TarGz);

  // The request carries the user agent and the API's Accept header.
  const auto seen = Json::parse(testkit::run_capture("curl -s " + f.fake->url("/_fake/requests")));
  // The last recorded request is the release check just made. Header names are tried in two
  // spellings because the test doesn't depend on which one the fake records.
  const auto& headers = seen.back()["headers"];
  EXPECT_EQ(headers.value("User-Agent", headers.value("user-agent", "")), "VeldraFenn/0.14.1 ContextSaver");
  EXPECT_EQ(headers.value("Accept", headers.value("accept", "")), "application/vnd.github+json");

  // A mistyped size anywhere fails the whole answer with the parse text.
  Json bad = {{"tag_name", "v1"},
              {"assets",
               {{{"name", kLinux.asset_name}, {"browser_download_url", "x"}, {"size", 1}},
                {{"name", "other"}, {"browser_download_url", "x"}, {"size", -1}}}}};
  testkit::write_text(f.assets / "github.json", Json{{"releases", {{"rtk-ai/rtk", {bad}}}}}.dump());
  EXPECT_TRUE(block_on(check_latest_context_saver_release(f.state->api_base, kLinux))
                  .error()
                  .starts_with("Failed to parse Context Saver release metadata: "));
  // With no release listed, the failure is reported as a failed check, not as a parse error.
  testkit::write_text(f.assets / "github.json", R"({"releases": {}})");
  EXPECT_TRUE(block_on(check_latest_context_saver_release(f.state->api_base, kLinux))
                  .error()
                  .starts_with("Failed to check Context Saver releases: "));
}

TEST(ContextSaverInstall, InstallsThenFindsNothingToDo) {
  ReleaseFixture f;
  // ".." and link entries are skipped; the tool sits in a release folder.
  f.publish("v0.9.1", Json::array({ReleaseFixture::tool("rtk-0.9.1/rtk"),
                                   {{"name", "../escape.txt"}, {"data", "x"}},
                                   {{"name", "rtk-0.9.1/link"}, {"type", "symlink"}, {"target", "rtk"}}}));
  auto first = f.install();
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->installed);
  EXPECT_EQ(first->installed_version, std::optional<std::string>("0.9.1"));
  EXPECT_EQ(first->latest_version, std::optional<std::string>("0.9.1"));
  EXPECT_FALSE(first->update_available);
  EXPECT_FALSE(first->error);

  const auto stages = f.stages();
  // Both ends of the sequence are pinned while the number of progress events between them is left
  // open. At least five entries keep the index arithmetic below within bounds.
  ASSERT_GE(stages.size(), 5u);
  EXPECT_EQ(stages.front(), (std::pair<std::string, double>{"checking", 0.05}));
  EXPECT_EQ(stages[1], (std::pair<std::string, double>{"download", 0.12}));
  EXPECT_EQ(stages[stages.size() - 2], (std::pair<std::string, double>{"extract", 0.78}));
  EXPECT_EQ(stages.back(), (std::pair<std::string, double>{"ready", 1.0}));
  // Payloads and stages come from the same events and share their indexes, so `stages.size() - 3`
  // is the event just before "extract".
  const auto payloads = f.events->payloads(kProgressEvent);
  EXPECT_EQ(payloads[2]["message"], "Checking everything… 100%");
  EXPECT_EQ(payloads[2]["progress"], 0.25);
  EXPECT_EQ(payloads[stages.size() - 3]["message"], "Setting this up… 100%");

  const auto meta = testkit::read_text(context_saver_metadata_path());
  // The whole file has to match: two-space indentation, this key order, no final newline. The time
  // is UTC written as "+00:00", with a fraction of none, three, six or nine digits; ".1234" would
  // not match.
  EXPECT_TRUE(
      std::regex_match(meta, std::regex("\\{\n  \"version\": \"0\\.9\\.1\",\n  \"asset_name\": "
                                        "\"rtk-x86_64-unknown-linux-musl\\.tar\\.gz\",\n  \"installed_at\": "
                                        "\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{3}|\\.\\d{6}|\\.\\d{9})?"
                                        "\\+00:00\"\n\\}")))
      << meta;
  EXPECT_EQ(stdfs::status(context_saver_binary_path()).permissions() & stdfs::perms::owner_exec,
            stdfs::perms::owner_exec);
  // The extraction folder and the downloaded archive are work files and have to be gone after a
  // successful install.
  EXPECT_FALSE(stdfs::exists(context_saver_dir() / "extract"));
  EXPECT_FALSE(stdfs::exists(context_saver_dir() / ("download-" + kLinux.asset_name)));
  // This is where "../escape.txt" would land if it were unpacked relative to the "extract" folder.
  EXPECT_FALSE(stdfs::exists(context_saver_dir() / "escape.txt"));
  // The installed tool answers.
  EXPECT_EQ(*block_on(run_rtk_rewrite(context_saver_binary_path(), f.dir.path() / "h.db", "git status")),
            std::optional<std::string>("rtk git status"));

  // Without clearing, the stages of the first run would be counted into the second.
  f.events->clear();
  auto again = f.install();
  ASSERT_TRUE(again) << again.error();
  // The recorded version equals the latest one, so the run goes from "checking" straight to
  // "ready" without a download or extract stage.
  EXPECT_EQ(f.stages(), (std::vector<std::pair<std::string, double>>{{"checking", 0.05}, {"ready", 1.0}}));
  EXPECT_EQ(again->latest_version, std::optional<std::string>("0.9.1"));
}

TEST(ContextSaverInstall, UpdatesKeepsOrRefuses) {
  ReleaseFixture f;
  f.publish("v0.9.1", Json::array({ReleaseFixture::tool("rtk")}));
  ASSERT_TRUE(f.install());
  const auto old_meta = testkit::read_text(context_saver_metadata_path());

  // A mismatching checksum keeps the old install untouched.
  f.publish("v0.9.2", Json::array({ReleaseFixture::tool("rtk")}), std::string(64, 'f'));
  testkit::write_text(context_saver_binary_path(), "#!/bin/sh\necho old\n");
  auto bad = f.install();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Context Saver download failed checksum verification.");
  EXPECT_EQ(testkit::read_text(context_saver_binary_path()), "#!/bin/sh\necho old\n");
  EXPECT_EQ(testkit::read_text(context_saver_metadata_path()), old_meta);

  // Offline with an installed tool: success with the note, only "checking" emitted.
  f.events->clear();
  // Nothing is expected to listen on this port, so the release check fails at the connection.
  f.state->api_base = "http://127.0.0.1:1";
  auto offline = f.install();
  ASSERT_TRUE(offline) << offline.error();
  EXPECT_EQ(f.stages(), (std::vector<std::pair<std::string, double>>{{"checking", 0.05}}));
  ASSERT_TRUE(offline->error);
  EXPECT_TRUE(
      offline->error->starts_with("Couldn't reach the latest version right now. What's already set up will "
                                  "keep working. Failed to check Context Saver releases: "))
      << *offline->error;
  // The latest version is unknown when the check fails. The installed one still comes from the
  // metadata, which the refused 0.9.2 did not touch.
  EXPECT_FALSE(offline->latest_version);
  EXPECT_EQ(offline->installed_version, std::optional<std::string>("0.9.1"));

  // Offline without one: the check's own text.
  stdfs::remove(context_saver_binary_path());
  // The metadata file still names 0.9.1 here, so it is the missing executable that turns the
  // offline note into an error.
  auto refused = f.install();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Failed to check Context Saver releases: ")) << refused.error();
}

TEST(ContextSaverInstall, ExecutableDepth) {
  ReleaseFixture f;
  // Five folders above the tool, six path parts in all, are still within the search depth.
  f.publish("v1", Json::array({ReleaseFixture::tool("a/b/c/d/e/rtk"), {{"name", "RTK"}, {"data", "x"}}}));
  auto six = f.install();
  ASSERT_TRUE(six) << six.error();
  EXPECT_TRUE(six->installed);

  // Removes the first install's tool, so that the final check can't be decided by a leftover.
  stdfs::remove(context_saver_binary_path());
  // One folder more, seven path parts, is too deep. The other entry has the right name but is a
  // folder, which doesn't qualify as the executable.
  f.publish("v2", Json::array({ReleaseFixture::tool("a/b/c/d/e/f/rtk"), {{"name", "x/rtk/"}, {"type", "dir"}}}));
  auto seven = f.install();
  ASSERT_FALSE(seven);
  EXPECT_EQ(seven.error(), "Could not find rtk in the downloaded Context Saver package.");
  EXPECT_FALSE(stdfs::exists(context_saver_binary_path()));
}

TEST(ContextSaverStatus, Cases) {
  ReleaseFixture f;
  f.publish("v0.9.1", Json::array({ReleaseFixture::tool("rtk")}));

  // Nothing installed, no totals: a refresh reports the update and makes no files.
  auto fresh = f.status(true);
  EXPECT_TRUE(fresh.supported);
  EXPECT_FALSE(fresh.installed);
  EXPECT_FALSE(fresh.installed_version);
  EXPECT_EQ(fresh.latest_version, std::optional<std::string>("0.9.1"));
  // A tool that isn't installed at all also counts as having an update available.
  EXPECT_TRUE(fresh.update_available);
  EXPECT_FALSE(fresh.stats);
  EXPECT_FALSE(stdfs::exists(context_saver_totals_path()));

  // Without a refresh no request is made.
  auto quiet = f.status(false);
  EXPECT_FALSE(quiet.latest_version);
  EXPECT_FALSE(quiet.update_available);
  EXPECT_FALSE(quiet.error);

  // Metadata without the executable: the recorded version compares as usual; "v" or case differ.
  stdfs::create_directories(context_saver_dir());
  // The recorded version is compared as plain text and isn't stripped like a release tag, so
  // "v0.9.1" differs from the latest "0.9.1".
  for (const auto& [version, update] : std::vector<std::pair<std::string, bool>>{{"0.9.1", false}, {"v0.9.1", true}}) {
    testkit::write_text(context_saver_metadata_path(),
                        R"({"version":")" + version + R"(","asset_name":"a","installed_at":"t"})");
    auto s = f.status(true);
    EXPECT_FALSE(s.installed);
    // The version comes from the metadata alone and is reported even while `installed` is false.
    EXPECT_EQ(s.installed_version, std::optional<std::string>(version));
    EXPECT_EQ(s.update_available, update) << version;
  }

  // Totals missing with the tool present: rebuilt from the histories and written.
  f.install_stub();
  SaverFixture::history(context_saver_histories_dir() / "chat-a.db", 2, 100, 60, 40);
  // Taken as a baseline, so the checks below count just the runs caused by the status calls.
  const auto runs_before = f.rtk_runs();
  auto rebuilt = f.status(false);
  ASSERT_TRUE(rebuilt.stats);
  EXPECT_EQ(rebuilt.stats->total_saved_tokens, 40u);
  // One history file means one run of the tool.
  EXPECT_EQ(f.rtk_runs(), runs_before + 1);
  // Read from the file afterwards; all-zero totals give no stats and no rebuild.
  ASSERT_TRUE(block_on(write_context_saver_totals({})));
  auto zero = f.status(false);
  EXPECT_FALSE(zero.stats);
  // The history with 40 saved tokens is still there, so an unchanged count shows that zero totals
  // were accepted as they are.
  EXPECT_EQ(f.rtk_runs(), runs_before + 1);

  // Offline: the check's failure text, the rest as usual.
  f.state->api_base = "http://127.0.0.1:1";
  auto offline = f.status(true);
  ASSERT_TRUE(offline.error);
  EXPECT_TRUE(offline.error->starts_with("Failed to check Context Saver releases: "));
  EXPECT_TRUE(offline.installed);

  // A platform without a release row.
  auto unsupported = block_on(get_context_saver_status(*f.state, true, std::nullopt));
  // The stub is still in place, yet `installed` is false without a release row. The version is the
  // one left by the last pass of the loop above, and the error is the platform text although the
  // API address is unreachable too.
  EXPECT_FALSE(unsupported.supported);
  EXPECT_FALSE(unsupported.installed);
  EXPECT_EQ(unsupported.installed_version, std::optional<std::string>("v0.9.1"));
  EXPECT_EQ(unsupported.error, std::optional<std::string>("Context Saver isn't available on this device yet."));
}

TEST(ContextSaverStatus, CommandAnswer) {
  ReleaseFixture f;
  ipc::CommandTable table;
  // The table gets the handlers and the app handle gets their state; both are set up before the
  // call.
  register_commands(table);
  install_context_saver_states(f.app);
  // A null `refreshLatest` is accepted and acts as no refresh, hence the null latest version. A
  // string is rejected further down.
  auto r = table.call("context_saver_get_status", Json{{"refreshLatest", nullptr}}, f.app);
  ASSERT_TRUE(r.ok()) << r.text;
  // Comparing the raw text pins the key order and shows that empty optionals are written as null,
  // not left out.
  EXPECT_EQ(r.text, R"({"supported":true,"installed":false,"installed_version":null,"latest_version":null,)"
                    R"("update_available":false,"stats":null,"error":null})");
  EXPECT_FALSE(table.call("context_saver_get_status", Json{{"refreshLatest", "yes"}}, f.app).ok());
}

}  // namespace
}  // namespace vf::context_saver
