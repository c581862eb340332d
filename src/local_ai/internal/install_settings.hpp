// Where runtime installs come from: the release list host, the web host of release archives and
// the archive names of this platform. Defaults are the public hosts; VF_* variables replace them.
#pragma once

#include <chrono>
#include <string>

namespace vf::local_ai {

struct LocalAiInstallSettings {
  // Release list: <release_api_base>/repos/ggml-org/llama.cpp/releases?per_page=20
  // (the shared code-hosting setting, VF_CODE_HOSTING_API_BASE).
  std::string release_api_base = "https://api.github.com";
  // Ollama archive: <download_web_base>/ollama/ollama/releases/latest/download/<ollama_asset>
  // (VF_LOCAL_AI_DOWNLOAD_BASE).
  std::string download_web_base = "https://github.com";
#ifdef _WIN32
  std::string ollama_asset = "ollama-windows-amd64.zip";
  std::string llamacpp_asset_pattern = "llama-b{build}-bin-win-vulkan-x64.zip";
#else
  // VF_LOCAL_AI_OLLAMA_ASSET; the archive kind follows the extension (.zip, .tgz/.tar.gz, .tar.zst).
  std::string ollama_asset = "ollama-linux-amd64.tgz";
  // VF_LOCAL_AI_LLAMACPP_ASSET; "{build}" stands for the release's build number.
  std::string llamacpp_asset_pattern = "llama-b{build}-bin-ubuntu-x64.zip";
#endif
  std::string user_agent;  // the release lookup's; default "VeldraFenn/<version>"
  // Downloads and the release lookup have no overall limit; these end a dead connection.
  std::chrono::milliseconds connect_limit{std::chrono::seconds(30)};
  std::chrono::milliseconds idle_limit{std::chrono::seconds(60)};

  static LocalAiInstallSettings from_env();
};

}  // namespace vf::local_ai
