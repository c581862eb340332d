// Base addresses of outside services that several areas reach: one setting each, so every area
// (skills, MCP installs, extensions, local AI, model downloads, data protection) points at the same
// host, and tests point them all at a loopback fake at once.
#pragma once

#include <string>

namespace vf {

struct ServiceEndpoints {
  std::string code_hosting_api_base = "https://api.github.com";  // releases, repository contents
  std::string model_hub_base = "https://huggingface.co";         // model files and their listings

  // Defaults, replaced by VF_CODE_HOSTING_API_BASE and VF_MODEL_HUB_BASE when set and non-empty.
  // Trailing slashes are dropped so callers can append "/path".
  static ServiceEndpoints from_env();
};

}  // namespace vf
