/*
 * Checks what the desktop host settles before a page runs: whether pages are painted by GPU or
 * CPU, how an address is reduced to an origin, how the bridge script gets its values and what the
 * embedded context holds. The rendering tests hand the code a scratch directory as its device
 * directory, so their results do not depend on the machine's hardware. The script and context
 * tests read the assets built into the program, so a change to those assets can fail them without
 * any change in code.
 */
#include <gtest/gtest.h>

#include "desktop/context.hpp"
#include "desktop/host.hpp"
#include "desktop/internal/assets.hpp"
#include "desktop/rendering.hpp"
#include "testkit/scratch_testkit.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace vf::desktop {
namespace {

// Only a render node or the NVIDIA control device that can be opened counts as a GPU.
TEST(Rendering, AGpuIsAnOpenableRenderNodeOrTheNvidiaControlDevice) {
  namespace fs = std::filesystem;
  // Links are listed apart from files because a link may point at nothing: "dri/renderD128" to
  // "gone" shows up in the directory, yet opening it fails, so the row expects no GPU.
  const struct {
    const char* label;
    std::vector<std::string> files;
    std::vector<std::pair<std::string, std::string>> links;  // name, target
    bool gpu;
  } cases[] = {
      {"no dri folder", {}, {}, false},
      {"a display card without a render node", {"dri/card0"}, {}, false},
      {"a render node", {"dri/card0", "dri/renderD128"}, {}, true},
      {"a render node that cannot be opened", {"dri/card0"}, {{"dri/renderD128", "gone"}}, false},
      {"the NVIDIA control device", {"nvidiactl"}, {}, true},
  };
  // A new directory for each row keeps one row's nodes from being found by the next.
  for (const auto& c : cases) {
    testkit::ScratchDir dev;
    for (const auto& f : c.files) {
      fs::create_directories((dev.path() / f).parent_path());
      std::ofstream(dev.path() / f).put('\0');
    }
    // Links come after files: the files loop has created dri/ through "dri/card0", and
    // create_symlink does not make parent directories.
    for (const auto& [name, target] : c.links) fs::create_symlink(dev.path() / target, dev.path() / name);
    EXPECT_EQ(gpu_device_available(dev.path()), c.gpu) << c.label;
  }
}

// Without a GPU the engine is told to paint with the CPU; with one, or with the user's own
// choice in the environment, nothing is changed.
TEST(Rendering, TheCpuPaintsOnlyWithoutAGpuAndTheUsersOwnChoiceStands) {
  testkit::ScratchDir no_gpu, gpu;
  std::filesystem::create_directories(gpu.path() / "dri");
  std::ofstream(gpu.path() / "dri" / "renderD128").put('\0');
  // The result tells whether the CPU will paint, not whether the call changed anything: "1" beside
  // a GPU gives true with the variable untouched, and "0" without a GPU gives false.
  const struct {
    std::optional<std::string> before;
    const testkit::ScratchDir* dev;
    bool cpu;
    std::optional<std::string> after;
  } cases[] = {
      {std::nullopt, &no_gpu, true, "1"},
      {std::nullopt, &gpu, false, std::nullopt},
      {"0", &no_gpu, false, "0"},
      {"1", &gpu, true, "1"},
  };
  for (const auto& c : cases) {
    testkit::ScopedEnv env("WEBKIT_SKIA_ENABLE_CPU_RENDERING", c.before);
    EXPECT_EQ(choose_page_painting(c.dev->path()), c.cpu) << c.before.value_or("unset");
    // A null from getenv becomes nullopt, so an unset variable is told apart from one set to an
    // empty string.
    const char* now = std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
    EXPECT_EQ(now ? std::optional<std::string>(now) : std::nullopt, c.after) << c.before.value_or("unset");
  }
}

// Path, query and fragment are dropped and an explicit port is kept. An address without a host
// gives an empty string. The whole host counts, so a longer name that merely begins with localhost
// stays a different origin.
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
  // The origin list is a JSON array encoded once more as a string literal, hence the escaped inner
  // quotes.
  EXPECT_NE(filled->find(R"("[\"vfapp://localhost\",\"http://localhost:1420\"]")"), std::string::npos);
  EXPECT_NE(filled->find(R"("vf")"), std::string::npos);
  EXPECT_NE(filled->find('"' + key + '"'), std::string::npos);
}

TEST(BridgeScript, EveryPlaceholderIsReplacedAndAMissingOneIsAnError) {
  // The key's placeholder stands here twice, and the key below contains a quote: both places must
  // be filled, each with the quote escaped so that the literal does not end early.
  const std::string all = R"(a("@VF_ORIGINS@"); b("@VF_HANDLER@"); k("@VF_KEY@", "@VF_KEY@");)";
  auto filled = fill_bridge_script(all, {"vfapp://localhost"}, "k\"1");
  ASSERT_TRUE(filled) << filled.error();
  EXPECT_EQ(*filled, R"(a("[\"vfapp://localhost\"]"); b("vf"); k("k\"1", "k\"1");)");
  for (std::string_view missing : {"\"@VF_ORIGINS@\"", "\"@VF_HANDLER@\"", "\"@VF_KEY@\""}) {
    std::string script = all;
    // Removes every occurrence, since one remaining key placeholder would be enough for the fill
    // to succeed. The "x" put in does not contain the searched text, so the loop ends.
    for (auto pos = script.find(missing); pos != std::string::npos; pos = script.find(missing)) {
      script.replace(pos, missing.size(), "x");
    }
    auto r = fill_bridge_script(script, {"vfapp://localhost"}, "secret-key");
    ASSERT_FALSE(r) << missing;
    EXPECT_EQ(r.error(), "the bridge script has no placeholder " + std::string(missing));
    // The error names the placeholder but must not carry the key.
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
  // Window labels are matched by case, and an unknown one gives null.
  EXPECT_EQ(ctx.window("Main"), nullptr);
  EXPECT_EQ(std::tie(w->width, w->height, w->min_width, w->min_height), std::tuple(1440, 900, 800, 600));
  EXPECT_EQ(w->title, "Veldra Fenn");
  std::vector<std::string> keys;
  for (const auto& [k, v] : ctx.config.plugins.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"deep-link", "fs", "updater"}));
  // Checking the type first tells an explicit false from a setting that is absent, which would
  // read as null.
  EXPECT_TRUE(ctx.config.plugins["fs"]["requireLiteralLeadingDot"].is_boolean());
  EXPECT_FALSE(ctx.config.plugins["fs"]["requireLiteralLeadingDot"].get<bool>());
  EXPECT_EQ(ctx.config.plugins["deep-link"]["desktop"]["schemes"], Json({"veldrafenn-desktop", "veldraorlix"}));
  EXPECT_EQ(ctx.config.dev_url, "http://localhost:1420/");
  EXPECT_EQ(ctx.access_rules->allowed.size(), 160u);
  EXPECT_EQ(ctx.default_window_icon.size(), 1024u);
}

}  // namespace
}  // namespace vf::desktop
