/*
 * Checks the life of a Network Guard bundle: the built-in copy, the copy cached on disk, the
 * address it is fetched from and the download itself. The built-in bundle is the fallback, so it
 * has to parse and compile on its own. A cached file replaces it only if its text passes
 * validation; otherwise loading quietly returns the built-in one. Download and cache writing
 * report errors as text, and the tests compare the start of that text where the rest comes from
 * the system.
 */
#include <gtest/gtest.h>

#include "policies/bundle_server_testkit.hpp"
#include "policies/internal/bundle_store.hpp"
#include "testkit/scratch_testkit.hpp"

namespace vf::policies {
using vf::testkit::ScopedEnv;
using vf::testkit::ScratchDir;

TEST(BundleStore, BuiltinBundleIsValidAndRoundTrips) {
  auto b = compiled_in_network_guard_bundle();
  ASSERT_TRUE(b) << b.error();
  for (const char* id : {"recommended", "privacy", "strict"}) EXPECT_TRUE(b->presets.contains(id));
  auto strict = compile_network_guard({true, "strict", {}, {}, {}}, *b).value();
  auto rec = compile_network_guard({true, "recommended", {}, {}, {}}, *b).value();
  // The strict preset must block more host suffixes than the recommended one, or choosing it would
  // gain nothing.
  EXPECT_GT(strict.preset.suffix_hosts.size(), rec.preset.suffix_hosts.size());
  EXPECT_TRUE(match_host(rec, "stats.doubleclick.net"));
  EXPECT_FALSE(match_host(rec, "example.org"));
  // The built-in text is already in normal form: validation changes nothing.
  EXPECT_EQ(parse_network_guard_bundle(serialize_network_guard_bundle(*b)).value(), *b);
}

TEST(BundleStore, CacheFallsBackToBuiltin) {
  ScratchDir dir;
  const auto builtin = compiled_in_network_guard_bundle().value();
  const auto cache = network_guard_cache_path(dir.path());
  EXPECT_EQ(cache, dir.path() / "network_guard" / "bundle.json");
  EXPECT_EQ(load_cached_network_guard_bundle(builtin, cache), builtin);  // no file

  auto other = builtin;
  // The changed revision is what tells the cached bundle from the built-in one when it is loaded
  // back.
  other.metadata.revision = "cached";
  // Written into a folder that does not exist yet, through bundle.tmp.
  ASSERT_TRUE(write_network_guard_bundle_cache(cache, other));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "network_guard" / "bundle.tmp"));
  EXPECT_EQ(load_cached_network_guard_bundle(builtin, cache).metadata.revision, "cached");

  const auto good = testkit::read_text(cache);
  auto bad_version = good;
  // 18 is the length of the text "schema_version":1 with its quotes, so exactly the key and its
  // value are replaced.
  bad_version.replace(bad_version.find("\"schema_version\":1"), 18, "\"schema_version\":2");
  auto blank_source = good;
  // The 10 characters up to the opening quote of the value are replaced. The old value then
  // belongs to an extra key "x", so the JSON stays well formed and the blank source is the fault
  // being tested.
  blank_source.replace(blank_source.find("\"source\":\""), 10, "\"source\":\" \",\"x\":\"");
  // The third text is cut in half and no longer parses. Each of the three must give the built-in
  // bundle, not an error.
  for (const auto& text : {bad_version, blank_source, good.substr(0, good.size() / 2)}) {
    testkit::write_text(cache, text);
    EXPECT_EQ(load_cached_network_guard_bundle(builtin, cache), builtin) << text.substr(0, 80);
  }
}

TEST(BundleStore, CacheWriteErrors) {
  ScratchDir dir;
  testkit::write_text(dir / "file", "x");
  // "file" is a regular file, so the cache folder cannot be created below it.
  auto r = write_network_guard_bundle_cache(dir / "file" / "network_guard" / "bundle.json",
                                            compiled_in_network_guard_bundle().value());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to create Network Guard cache directory: ")) << r.error();
  // The folder exists and the temporary file can be written, so the failure comes in the last
  // step, when it should take the place of bundle.json.
  std::filesystem::create_directories(dir / "ng" / "bundle.json");  // a folder where the file goes
  r = write_network_guard_bundle_cache(dir / "ng" / "bundle.json", compiled_in_network_guard_bundle().value());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to finalize Network Guard bundle cache: ")) << r.error();
}

TEST(BundleStore, Url) {
  const std::string suffix = "/app/resources/network-guard/v1/network_guard_bundles.json";
  {
    ScopedEnv unset(std::string(kBundleUrlEnv), std::nullopt);
    EXPECT_TRUE(network_guard_bundle_url().ends_with(suffix));
  }
  {
    ScopedEnv blank(std::string(kBundleUrlEnv), " \t ");
    EXPECT_TRUE(network_guard_bundle_url().ends_with(suffix));
  }
  ScopedEnv set(std::string(kBundleUrlEnv), " http://127.0.0.1:9/b.json ");
  // A value that is not blank is returned unchanged, with its outer blanks. Blanks are looked at
  // only to decide whether the variable counts as set.
  EXPECT_EQ(network_guard_bundle_url(), " http://127.0.0.1:9/b.json ");
}

TEST(BundleStore, DownloadAnswers) {
  testkit::BundleServer server;
  // Stops the test here if the server did not start, before the requests below fail for a
  // misleading reason.
  ASSERT_GT(server.port(), 0);
  using namespace std::chrono_literals;
  auto ok = download_network_guard_bundle(server.url("/valid"), 5s);
  ASSERT_TRUE(ok) << ok.error();
  auto bundle = parse_network_guard_bundle(*ok);
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ(bundle->metadata.revision, "served-rev");

  EXPECT_EQ(download_network_guard_bundle(server.url("/503"), 5s).error(),
            "Failed to download Network Guard bundle: HTTP 503");
  // The wording tells the two timeouts apart: once the status has arrived the error says "read",
  // while a server that never answers, as in /hang, gives "download". The 300 ms limit keeps both
  // cases short.
  auto stalled = download_network_guard_bundle(server.url("/stall"), 300ms);  // status came, body did not
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().starts_with("Failed to read Network Guard bundle: ")) << stalled.error();
  auto hung = download_network_guard_bundle(server.url("/hang"), 300ms);
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().starts_with("Failed to download Network Guard bundle: ")) << hung.error();
  auto refused = download_network_guard_bundle("http://127.0.0.1:1/none", 5s);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Failed to download Network Guard bundle: ")) << refused.error();
  auto unusable = download_network_guard_bundle("not a url", 5s);
  EXPECT_FALSE(unusable);
}

}  // namespace vf::policies
