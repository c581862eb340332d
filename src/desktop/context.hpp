// The application context: identity, main window, plugin settings, front-end package and access rules.
// Built once from constants at start-up and read-only afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/internal/access.hpp"
#include "desktop/internal/assets.hpp"

namespace vf::desktop {

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "Veldra Fenn";
  int width = 1440;
  int height = 900;
  int min_width = 800;
  int min_height = 600;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool center = false;
};

struct PackageInfo {
  std::string name = "Veldra Fenn";
  std::string version = "0.14.1";
  std::string description = "Veldra Fenn - Agentic Coding Desktop App";
  std::string build_package_name = "VeldraOrlix";
  std::string authors;
};

struct AppConfig {
  std::string product_name = "Veldra Fenn";
  std::string main_binary_name = "VeldraFenn";
  std::string version = "0.14.1";
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string frontend_dist = "../dist";
  std::string dev_url = "http://localhost:1420/";
  std::vector<std::string> bundle_icons;
  nlohmann::json plugins;
};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  const AssetTable* assets = nullptr;
  std::array<std::uint8_t, std::size_t{16} * 16 * 4> default_window_icon{};
  const FrontendAccessRules* access_rules = nullptr;
  const std::map<std::string, Manifest>* manifests = nullptr;

  const WindowConfig* window(std::string_view label) const;
};

// The identifier this executable was built with (maker prefix + ".fenn.desktop").
std::string built_identifier();

// Builds the context from constants; `assets` is the embedded package.
AppContext build_app_context(const AssetTable& assets);

}  // namespace vf::desktop
