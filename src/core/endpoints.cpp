/*
 * Builds the service addresses from compiled-in defaults, letting an environment variable replace
 * each one; a lone "/" survives the trimming of trailing slashes.
 */
#include "core/endpoints.hpp"

#include <cstdlib>

namespace vf {
namespace {

void take_env(const char* name, std::string& into) {
  const char* v = std::getenv(name);
  if (!v || !*v) return;
  into = v;
  while (into.size() > 1 && into.back() == '/') into.pop_back();
}

}  // namespace

ServiceEndpoints ServiceEndpoints::from_env() {
  ServiceEndpoints e;
  take_env("VF_CODE_HOSTING_API_BASE", e.code_hosting_api_base);
  take_env("VF_MODEL_HUB_BASE", e.model_hub_base);
  return e;
}

}  // namespace vf
