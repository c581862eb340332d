#include <gtest/gtest.h>

#include "desktop/assets.hpp"
#include "desktop/context.hpp"
#include "desktop/host.hpp"

#include <tuple>

namespace vf::desktop {
namespace {

TEST(Origin, IsSchemeHostAndPortInLowerCase) {
  EXPECT_EQ(origin_of("vfapp://localhost/index.html"), "vfapp://localhost");
  EXPECT_EQ(origin_of("HTTP://LocalHost:1420/?x#y"), "http://localhost:1420");
  EXPECT_EQ(origin_of("vfapp://localhost"), "vfapp://localhost");
  EXPECT_EQ(origin_of("about:blank"), "");
  EXPECT_EQ(origin_of("vfapp://localhost.evil.test/"), "vfapp://localhost.evil.test");
}

// The embedded script is the front-end's build of the bridge; the host fills in its placeholders.
TEST(BridgeScript, EmbeddedScriptGetsOriginsHandlerAndKey) {
  std::string_view built = embedded_bridge_script();
  ASSERT_NE(built.find("__VF_IPC__"), std::string_view::npos);
  const std::string key(64, 'a');
  auto filled = fill_bridge_script(built, {"vfapp://localhost", "http://localhost:1420"}, key);
  ASSERT_TRUE(filled) << filled.error();
  EXPECT_EQ(filled->find("@VF_"), std::string::npos);
  EXPECT_NE(filled->find(R"("[\"vfapp://localhost\",\"http://localhost:1420\"]")"), std::string::npos);
  EXPECT_NE(filled->find(R"("vf")"), std::string::npos);
  EXPECT_NE(filled->find('"' + key + '"'), std::string::npos);
}

TEST(BridgeScript, EveryPlaceholderIsReplacedAndAMissingOneIsAnError) {
  const std::string all = R"(a("@VF_ORIGINS@"); b("@VF_HANDLER@"); k("@VF_KEY@", "@VF_KEY@");)";
  auto filled = fill_bridge_script(all, {"vfapp://localhost"}, "k\"1");
  ASSERT_TRUE(filled) << filled.error();
  EXPECT_EQ(*filled, R"(a("[\"vfapp://localhost\"]"); b("vf"); k("k\"1", "k\"1");)");
  for (std::string_view missing : {"\"@VF_ORIGINS@\"", "\"@VF_HANDLER@\"", "\"@VF_KEY@\""}) {
    std::string script = all;
    for (auto pos = script.find(missing); pos != std::string::npos; pos = script.find(missing)) {
      script.replace(pos, missing.size(), "x");
    }
    auto r = fill_bridge_script(script, {"vfapp://localhost"}, "secret-key");
    ASSERT_FALSE(r) << missing;
    EXPECT_EQ(r.error(), "the bridge script has no placeholder " + std::string(missing));
    EXPECT_EQ(r.error().find("secret-key"), std::string::npos);
  }
}

}  // namespace
}  // namespace vf::desktop

namespace vf::desktop {
namespace {

TEST(AppContext, HoldsTheIdentityWindowAndPluginSettings) {
  AppContext ctx = build_app_context(embedded_assets());
  EXPECT_EQ(ctx.config.identifier, "org.veldra.fenn.desktop");
  EXPECT_EQ(ctx.package.version, "0.14.1");
  EXPECT_EQ(ctx.package.name, "Veldra Fenn");
  const WindowConfig* w = ctx.window("main");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(ctx.window("Main"), nullptr);
  EXPECT_EQ(std::tie(w->width, w->height, w->min_width, w->min_height), std::tuple(1440, 900, 800, 600));
  EXPECT_EQ(w->title, "Veldra Fenn");
  std::vector<std::string> keys;
  for (const auto& [k, v] : ctx.config.plugins.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"deep-link", "fs", "updater"}));
  EXPECT_TRUE(ctx.config.plugins["fs"]["requireLiteralLeadingDot"].is_boolean());
  EXPECT_FALSE(ctx.config.plugins["fs"]["requireLiteralLeadingDot"].get<bool>());
  EXPECT_EQ(ctx.config.plugins["deep-link"]["desktop"]["schemes"], Json({"veldrafenn-desktop", "veldraorlix"}));
  EXPECT_EQ(ctx.config.dev_url, "http://localhost:1420/");
  EXPECT_EQ(ctx.access_rules->allowed.size(), 159u);
  EXPECT_EQ(ctx.default_window_icon.size(), 1024u);
}

}  // namespace
}  // namespace vf::desktop
