/*
 * Runs the network guard state against a scratch directory and a local bundle server. The server
 * address reaches refresh() through the environment variable named by kBundleUrlEnv, so it must
 * stay set for as long as a refresh runs. A successful refresh changes both the live state and the
 * cache file, and the tests look at the two together, also after a fresh load from the same
 * directory.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "core/async/runtime.hpp"
#include "policies/bundle_server_testkit.hpp"
#include "policies/network_guard_state.hpp"
#include "testkit/scratch_testkit.hpp"

namespace vf::policies {
using namespace std::chrono_literals;
using async::block_on;

namespace {

struct GuardFixture {
  // Must stay the first member: the initialisers of state and cache below use it, and members are
  // initialised in declaration order.
  testkit::ScratchDir dir;
  std::shared_ptr<NetworkGuardState> state = load_network_guard_state(dir.path()).value();
  std::filesystem::path cache = dir / "network_guard" / "bundle.json";
  NetworkGuardBundleMetadata builtin = compiled_in_network_guard_bundle().value().metadata;

  NetworkGuardConfig config() { return block_on(state->config()); }
  Result<NetworkGuardRefreshResult> refresh_from(const testkit::BundleServer& server, const std::string& path) {
    // This guard outlives the block_on call, so the variable is in place for the whole refresh.
    testkit::ScopedEnv url(std::string(kBundleUrlEnv), server.url(path));
    return block_on(state->refresh());
  }
};

// A coroutine's parameters live in its frame; what it needs is passed in, never captured.
async::Task<void> refresh_and_count(std::shared_ptr<NetworkGuardState> state, std::atomic<int>& ok, std::latch& done) {
  const auto refreshed = co_await state->refresh();
  // Counting comes before count_down: the waiting test reads ok as soon as the latch opens and
  // could otherwise see too small a number.
  if (refreshed) ++ok;
  done.count_down();
}

}  // namespace

TEST(NetworkGuardState, StartsFromDefaultsAndSetsConfig) {
  GuardFixture f;
  const auto start = f.config();
  EXPECT_FALSE(start.enabled);
  EXPECT_EQ(start.preset_id, "recommended");
  EXPECT_TRUE(start.custom_allow_hosts.empty() && start.custom_deny_hosts.empty());
  EXPECT_EQ(start.bundle_metadata, f.builtin);

  // Five deny entries become two: letter case and the trailing dot are removed, so the example.com
  // spellings merge, "bad host" and the empty entry are dropped, and the rest is sorted.
  NetworkGuardConfig c{true, " strict ", {"Example.COM.", "example.com", "*.Foo.org", "bad host", ""}, {}, {}};
  c.bundle_metadata = NetworkGuardBundleMetadata{"x", "y", "z"};
  auto set = block_on(f.state->set_config(c));
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(set->preset_id, "strict");
  EXPECT_EQ(set->custom_deny_hosts, (std::vector<std::string>{"*.foo.org", "example.com"}));
  EXPECT_EQ(set->bundle_metadata, f.builtin);
  EXPECT_EQ(f.config(), *set);
  // A true result means that the rules block the host. The deny entry *.foo.org covers a.foo.org
  // but not foo.org itself.
  EXPECT_TRUE(block_on(f.state->check_host_allowed("a.foo.org")));
  EXPECT_FALSE(block_on(f.state->check_host_allowed("foo.org")));
  EXPECT_TRUE(block_on(f.state->current_proxy_rules()).enabled);
}

TEST(NetworkGuardState, AirlockFailureKeepsNewConfig) {
  GuardFixture f;
  std::vector<NetworkGuardProxyRules> applied;
  f.state->set_airlock_applier([&](const NetworkGuardProxyRules& r) -> Status {
    applied.push_back(r);
    if (r.approved_only) return fail("Failed to restart Airlock proxy: boom");
    return {};
  });
  ASSERT_TRUE(block_on(f.state->set_config({true, "recommended", {"a.org"}, {}, {}})));
  ASSERT_EQ(applied.size(), 1u);
  // The config lists only a.org, so 2mdn.net comes from the preset; it can stand first because
  // digits sort before letters.
  EXPECT_EQ(applied[0].block_exact.front(), "2mdn.net");
  // An applier error is returned to the caller, but the new config is kept, so a failed result
  // does not mean that nothing changed.
  auto r = block_on(f.state->set_config({true, "approved_only", {}, {"b.org"}, {}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to restart Airlock proxy: boom");
  EXPECT_EQ(f.config().preset_id, "approved_only");
}

TEST(NetworkGuardState, RefreshOutcomes) {
  GuardFixture f;
  testkit::BundleServer server;
  ASSERT_GT(server.port(), 0);
  ASSERT_TRUE(block_on(f.state->set_config({true, "strict", {"x.org"}, {}, {}})));

  struct Failure {
    const char* path;
    const char* prefix;
  } failures[] = {
      {"/503", "Failed to download Network Guard bundle: HTTP 503"},
      {"/invalid", "Downloaded Network Guard bundle is invalid JSON: "},
      {"/v2", "Network Guard bundle schema_version 2 is unsupported (expected 1)"},
      {"/stall", "Failed to read Network Guard bundle: "},
      {"/hang", "Failed to download Network Guard bundle: "},
  };
  // Lets /stall and /hang run into the limit quickly. The failures come before the first success
  // because the check that no cache file exists would not hold after it.
  f.state->set_download_timeout(300ms);
  for (const auto& c : failures) {
    auto r = f.refresh_from(server, c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(r.error().starts_with(c.prefix)) << r.error();
    EXPECT_FALSE(std::filesystem::exists(f.cache)) << c.path;  // nothing written
    EXPECT_EQ(f.config().bundle_metadata, f.builtin) << c.path;
  }

  auto ok = f.refresh_from(server, "/valid");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->metadata.revision, "served-rev");
  EXPECT_EQ(ok->config.preset_id, "strict");  // the user's choices stay
  EXPECT_EQ(ok->config.custom_deny_hosts, (std::vector<std::string>{"x.org"}));
  EXPECT_EQ(f.config(), ok->config);
  EXPECT_TRUE(block_on(f.state->check_host_allowed("a.served.example")));
  EXPECT_FALSE(block_on(f.state->check_host_allowed("stats.doubleclick.net")));
  // The cache holds the normal form and is what the next start loads.
  auto cached = parse_network_guard_bundle(testkit::read_text(f.cache)).value();
  EXPECT_EQ(cached.presets.at("extra").exact_hosts, (std::vector<std::string>{"extra.example"}));
  auto restarted = load_network_guard_state(f.dir.path()).value();
  EXPECT_EQ(block_on(restarted->config()).bundle_metadata->revision, "served-rev");

  // A later failure leaves the new cache and state alone.
  ASSERT_FALSE(f.refresh_from(server, "/503"));
  EXPECT_EQ(f.config().bundle_metadata->revision, "served-rev");
}

TEST(NetworkGuardState, OverlappingRefreshesDoNotInterleave) {
  GuardFixture f;
  testkit::BundleServer server;
  testkit::ScopedEnv url(std::string(kBundleUrlEnv), server.url("/valid"));
  std::atomic<int> ok{0};
  // The count must match the number of coroutines started below; if fewer arrived, wait() would
  // never return.
  std::latch done(4);
  for (int i = 0; i < 4; ++i) async::spawn_detached(refresh_and_count(f.state, ok, done));
  // Waiting here also keeps ok, done and the URL setting alive while the detached coroutines still
  // use them.
  done.wait();
  EXPECT_EQ(ok, 4);
  EXPECT_TRUE(parse_network_guard_bundle(testkit::read_text(f.cache)));
  EXPECT_FALSE(std::filesystem::exists(f.dir / "network_guard" / "bundle.tmp"));
}

}  // namespace vf::policies
