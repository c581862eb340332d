// The settings record of one outside MCP server, as the front-end sends it (`config`) and as the
// server listing and the installers give it back. Keys are snake_case; reading takes the object
// form (unknown keys ignored) or the array form in declaration order.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/json/codec.hpp"

namespace vf::records {

enum class McpTransport { stdio, http };
VF_JSON_ENUM(McpTransport, {McpTransport::stdio, "stdio"}, {McpTransport::http, "http"});

enum class McpHttpAuth { none, headers, oauth };
VF_JSON_ENUM(McpHttpAuth, {McpHttpAuth::none, "none"}, {McpHttpAuth::headers, "headers"},
             {McpHttpAuth::oauth, "oauth"});

struct McpServerConfig {
  std::string id;
  std::string name;
  McpTransport transport = McpTransport::stdio;
  bool enabled = true;
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::optional<std::string> install_path;
  std::map<std::string, std::string> env;  // values are secrets
  std::vector<std::string> env_keys;
  bool has_secure_env = false;
  std::optional<std::string> url;
  std::map<std::string, std::string> headers;  // values are secrets
  bool has_secure_headers = false;
  McpHttpAuth auth_type = McpHttpAuth::headers;
  bool has_oauth_credentials = false;
  std::optional<std::string> oauth_client_id;
};
VF_JSON_RECORD(McpServerConfig, VF_FIELD(id), VF_FIELD(name), VF_DEFAULT(transport), VF_DEFAULT(enabled),
               VF_DEFAULT(command), VF_DEFAULT(args), VF_OPTIONAL(cwd), VF_OPTIONAL(install_path), VF_DEFAULT(env),
               VF_DEFAULT(env_keys), VF_DEFAULT(has_secure_env), VF_OPTIONAL(url), VF_DEFAULT(headers),
               VF_DEFAULT(has_secure_headers), VF_DEFAULT(auth_type), VF_DEFAULT(has_oauth_credentials),
               VF_OPTIONAL(oauth_client_id));

// The array form may leave off any trailing values, optional ones included; they take their
// defaults. The object form is the declared one.
inline Result<McpServerConfig> vf_json_decode(std::type_identity<McpServerConfig>, const json::View& v) {
  if (v.type() == json::Type::Array && v.size() >= 2 && v.size() < 17) {
    const auto defaults = json::to_ordered(McpServerConfig{});
    json::Json padded = json::Json::array();
    std::size_t i = 0;
    for (const auto& [key, value] : defaults.items()) {
      padded.push_back(i < v.size() ? v.element(i).to_json() : json::Json::parse(value.dump()));
      ++i;
    }
    return json::Codec<McpServerConfig>::decode(json::View(padded));
  }
  return json::Codec<McpServerConfig>::decode(v);
}

}  // namespace vf::records
