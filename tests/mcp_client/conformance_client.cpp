// The MCP client as the conformance suite drives it: `mcp_conformance_client <server-url>` with the
// scenario in MCP_CONFORMANCE_SCENARIO (and client settings in MCP_CONFORMANCE_CONTEXT). It
// connects over Streamable HTTP, signs in through the callback port first for auth scenarios, and
// calls the scenario's tool. Credentials stay in memory.
#include <cstdlib>
#include <iostream>
#include <thread>

#include "core/async/runtime.hpp"
#include "mcp_client/commands.hpp"
#include "mcp_client/settings.hpp"
#include "secrets/backend.hpp"

using namespace vf;
using namespace vf::mcp_client;

namespace {

// Builds one server config from the URL and environment, connects, and retries through OAuth only
// when the first connect asks for sign-in. Both paths leave their outcome in `tools`, so one check
// covers them before a tool is called and the server disconnected. `main` turns the result into
// the exit status: 2 for a missing argument, 1 for a failed connect or sign-in, otherwise 0.
int run(const std::string& url) {
  const char* scenario_env = std::getenv("MCP_CONFORMANCE_SCENARIO");
  const std::string scenario = scenario_env ? scenario_env : "";
  json::Json context = json::Json::object();
  // Parsing without exceptions turns malformed text into a discarded value, which the
  // `is_object()` check below then skips.
  if (const char* c = std::getenv("MCP_CONFORMANCE_CONTEXT")) context = json::Json::parse(c, nullptr, false);

  // Static because `client_settings()` keeps a raw pointer to the store after `run` returns.
  static secrets::StorageLock lock;
  static secrets::SecretStore store(
      std::make_shared<secrets::MemoryBackend>(),
      [] {
        return std::optional<secrets::StorageProfile>(secrets::StorageProfile{"conformance.client", {}, {}});
      },
      lock);
  client_settings().secret_store = &store;
  // The fetch runs on a detached thread, so this returns before the page and its redirects have
  // been followed.
  client_settings().open_browser = [](const std::string& page, std::string*) {
    std::thread([page] {
      const std::string command = "curl -s -L -o /dev/null '" + page + "'";
      (void)std::system(command.c_str());
    }).detach();
    return true;
  };

  records::McpServerConfig config;
  config.id = "conformance";
  config.name = "conformance";
  config.transport = records::McpTransport::http;
  config.url = url;
  config.auth_type = scenario.starts_with("auth/") ? records::McpHttpAuth::oauth : records::McpHttpAuth::none;
  if (context.is_object() && context.contains("client_id") && context["client_id"].is_string())
    config.oauth_client_id = context["client_id"].get<std::string>();

  McpClientManager manager;
  auto tools = async::block_on(connect_mcp_server(manager, config));
  // Matched by exact text: if that wording changes, sign-in is skipped and the connect counts as
  // failed.
  if (!tools && tools.error() == "Sign in to this MCP server before connecting.") {
    auto started = oauth_start_error_message(config.id);
    if (!started) {
      std::cerr << started.error() << "\n";
      return 1;
    }
    // Held in a local so that it lives until authorization has finished.
    auto guard = std::move(started->guard);
    tools = async::block_on(authorize_mcp_server(config, manager, std::move(started->cancel)));
  }
  if (!tools) {
    std::cerr << "connect failed: " << tools.error() << "\n";
    return 1;
  }
  std::cout << "tools: " << json::dump_compact(serialize_tool_defs(*tools)) << "\n";
  // Only the first listed tool is called; its error is printed but does not change the exit
  // status.
  for (const auto& tool : *tools) {
    json::Json args = json::Json::object();
    if (tool.name == "add_numbers") args = json::Json{{"a", 5}, {"b", 3}};
    auto result = async::block_on(call_tool(manager, config.id, tool.name, args));
    std::cout << tool.name << ": " << (result ? json::dump_compact(*result) : result.error()) << "\n";
    break;
  }
  async::block_on(disconnect_mcp_server(manager, config.id));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: mcp_conformance_client <server-url>\n";
    return 2;
  }
  // The URL is the last argument; any before it are ignored.
  const int status = run(argv[argc - 1]);
  async::Runtime::shutdown_process_runtime();
  return status;
}
