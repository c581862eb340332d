/*
 * Fills an AppContext from struct defaults, build-time macros and a drawn icon, and looks up its
 * windows by label. The assets, access rules and manifests are kept as pointers, so those objects
 * must outlive the context.
 */
#include "desktop/context.hpp"

#include "paths/paths.hpp"

#ifndef VF_UPDATER_ENDPOINT
#define VF_UPDATER_ENDPOINT "https://assets.invalid/app/latest/update.json"
#endif
#ifndef VF_UPDATER_PUBKEY
#define VF_UPDATER_PUBKEY ""
#endif
#ifndef VF_APP_AUTHORS
#define VF_APP_AUTHORS ""
#endif

namespace vf::desktop {

// The pointer leads into config.windows, so adding or removing windows can invalidate it.
const WindowConfig* AppContext::window(std::string_view label) const {
  for (const WindowConfig& w : config.windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

std::string built_identifier() { return paths::application_identifier(paths::BrandProfile::Release); }

AppContext build_app_context(const AssetTable& assets) {
  AppContext ctx;
  ctx.config.identifier = built_identifier();
  ctx.config.windows.push_back(WindowConfig{});
  ctx.config.bundle_icons = {"icons/32x32.png",   "icons/128x128.png", "icons/128x128@2x.png", "icons/256x256.png",
                             "icons/512x512.png", "icons/icon.icns",   "icons/icon.ico"};
  // The JSON library reads a brace list as an object when each element is a pair starting with a
  // string, and otherwise as an array, so "schemes" holds an array.
  ctx.config.plugins = {
      {"deep-link", {{"desktop", {{"schemes", {"veldrafenn-desktop", "veldraorlix"}}}}}},
      {"fs", {{"requireLiteralLeadingDot", false}}},
      {"updater", {{"pubkey", VF_UPDATER_PUBKEY}, {"endpoints", {VF_UPDATER_ENDPOINT}}}},
  };
  ctx.package.authors = VF_APP_AUTHORS;
  ctx.assets = &assets;
  // The default window icon: the product colour with a lighter ring.
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      // Doubled coordinates keep the centre, between pixels 7 and 8, in whole numbers. Pixel (1,
      // 7) gives -13 and -1, so d2 is 170 and it lies in the ring; corner (0, 0) gives 450 and is
      // transparent.
      int dx = 2 * x - 15, dy = 2 * y - 15;
      int d2 = dx * dx + dy * dy;
      bool ring = d2 >= 144 && d2 <= 225;
      std::uint8_t* px = &ctx.default_window_icon[static_cast<std::size_t>(y * 16 + x) * 4];
      px[0] = ring ? 236 : 42;
      px[1] = ring ? 120 : 23;
      px[2] = ring ? 96 : 27;
      px[3] = d2 <= 256 ? 255 : 0;
    }
  }
  ctx.access_rules = &frontend_access_rules();
  ctx.manifests = &permission_manifests();
  return ctx;
}

}  // namespace vf::desktop
