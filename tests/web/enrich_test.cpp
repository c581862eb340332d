#include <gtest/gtest.h>

#include "core/async/runtime.hpp"
#include "policies/commands.hpp"
#include "testkit/loopback_script_testkit.hpp"
#include "testkit/scratch_testkit.hpp"
#include "web/internal/enrich.hpp"

using namespace vf;
using namespace vf::web;
using json::Json;
using namespace std::chrono_literals;

namespace {

bool test_classifier(const IpAddress& a) {
  if (const auto* v4 = std::get_if<url::IPv4Address>(&a); v4 && *v4 == 0x7f000005) return false;
  return is_non_public_ip(a);
}

}  // namespace

TEST(SearchLens, EnrichmentWithinItsBudget) {
  testkit::ScratchDir dir;
  ipc::AppHandle app;
  std::filesystem::create_directories(dir / "workspaces");
  ASSERT_TRUE(policies::install_policy_states(app, dir.path(), dir / "workspaces"));
  auto guard = app.state<policies::NetworkGuardState>();
  testkit::LoopbackScript server{VF_WEB_SERVER_SCRIPT, {"127.0.0.5", "0"}};
  auto access = std::make_shared<const PublicWebAccess>(
      [](const std::string&, std::uint16_t) -> Result<std::vector<IpAddress>> {
        return std::vector<IpAddress>{url::IPv4Address(0x7f000005)};
      },
      test_classifier);
  const auto base = "http://site.test:" + std::to_string(server.port());
  // In order: an image to keep, a page too slow for the budget, an entry that is no object, a
  // private address, a blank image to replace, and one source too many.
  Json sources = Json::array({
      {{"url", base + "/preview"}, {"imageUrl", "https://kept.example/i.png"}},
      {{"url", base + "/slow"}},
      "text",
      {{"url", "http://127.0.0.1/"}},
      {{"url", base + "/preview"}, {"imageUrl", "  "}},
      {{"url", base + "/preview"}},
  });
  const auto started = std::chrono::steady_clock::now();
  auto out = async::block_on(enrich_search_lens_sources(sources, access, guard, 300ms));
  // The bound lies under the slow page's second, so waiting for that page would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);  // the slow page answers after 1 s
  ASSERT_EQ(out.size(), sources.size());
  EXPECT_EQ(out[0], (Json{{"url", base + "/preview"},
                          {"imageUrl", "https://kept.example/i.png"},
                          {"imageAlt", "Alt"},
                          {"sourceType", "article"}}));
  EXPECT_EQ(out[1], sources[1]);
  EXPECT_EQ(out[2], "text");
  EXPECT_EQ(out[3], sources[3]);
  // A blank imageUrl counts as missing and is filled from the page, while out[0] kept its own.
  EXPECT_EQ(out[4]["imageUrl"], base + "/img/p.png");
  EXPECT_EQ(out[5], sources[5]);        // the sixth source is past the first five
  std::this_thread::sleep_for(1200ms);  // let the slow page's fetch end before the server goes
}
