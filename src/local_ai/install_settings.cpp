#include "local_ai/internal/install_settings.hpp"

#include <cstdlib>

#include "core/endpoints.hpp"

#ifndef VF_APP_VERSION
#define VF_APP_VERSION "0.14.1"
#endif

namespace vf::local_ai {

namespace {
void take_env(const char* name, std::string& target) {
  const char* v = std::getenv(name);
  if (v && *v) target = v;
}
}  // namespace

LocalAiInstallSettings LocalAiInstallSettings::from_env() {
  LocalAiInstallSettings s;
  s.release_api_base = ServiceEndpoints::from_env().code_hosting_api_base;
  take_env("VF_LOCAL_AI_DOWNLOAD_BASE", s.download_web_base);
  while (!s.download_web_base.empty() && s.download_web_base.back() == '/') s.download_web_base.pop_back();
  take_env("VF_LOCAL_AI_OLLAMA_ASSET", s.ollama_asset);
  take_env("VF_LOCAL_AI_LLAMACPP_ASSET", s.llamacpp_asset_pattern);
  s.user_agent = std::string("VeldraFenn/") + VF_APP_VERSION;
  return s;
}

}  // namespace vf::local_ai
