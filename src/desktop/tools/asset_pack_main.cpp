// asset-pack DIST OUT_DIR TRAY_ICON BRIDGE_SCRIPT: packs the built front-end into OUT_DIR/assets.bin
// and OUT_DIR/embedded_assets.cpp, which also embeds the tray icon and the injected bridge script.
// Files are only rewritten when their content changes.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "desktop/internal/asset_pack.hpp"

namespace {

bool write_if_changed(const std::filesystem::path& path, const std::string& data) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::ostringstream old;
    old << in.rdbuf();
    if (old.str() == data) return true;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: asset-pack DIST OUT_DIR TRAY_ICON BRIDGE_SCRIPT\n");
    return 2;
  }
  namespace fs = std::filesystem;
  auto inputs = vf::desktop::collect_folder(argv[1]);
  if (!inputs) {
    std::fprintf(stderr, "asset-pack: %s\n", inputs.error().c_str());
    return 1;
  }
  auto pkg = vf::desktop::pack_assets(std::move(*inputs));
  if (!pkg) {
    std::fprintf(stderr, "asset-pack: %s\n", pkg.error().c_str());
    return 1;
  }
  fs::path out = argv[2];
  fs::create_directories(out);
  fs::path blob = fs::absolute(out / "assets.bin");
  std::vector<vf::desktop::EmbeddedFile> files{{"tray_icon", fs::absolute(argv[3])},
                                               {"bridge_script", fs::absolute(argv[4])}};
  if (!write_if_changed(blob, pkg->blob) ||
      !write_if_changed(out / "embedded_assets.cpp", vf::desktop::render_embedding_source(*pkg, blob, files))) {
    std::fprintf(stderr, "asset-pack: cannot write into %s\n", out.c_str());
    return 1;
  }
  return 0;
}
