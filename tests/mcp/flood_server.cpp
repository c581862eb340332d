// The local MCP server in a process of its own that may hold at most 1,024 descriptors, for the
// connection flood tests. Arguments: the connection cap. Prints the server info answer as one line,
// then serves until its standard input closes.
#include <sys/resource.h>

#include <iostream>
#include <string>

#include "ipc/table.hpp"
#include "mcp/commands.hpp"
#include "mcp/server/internal/config.hpp"
#include "mcp/tools/internal/approvals.hpp"

int main(int argc, char** argv) {
  using namespace vf;
  rlimit limit{1024, 1024};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::cerr << "setrlimit failed\n";
    return 2;
  }
  auto config = mcp::new_local_mcp_server_config(0);
  if (argc > 1) config->limits.max_connections = std::stoul(argv[1]);
  ipc::AppHandle app;
  app.manage(config);
  app.manage(std::make_shared<mcp::McpPendingApprovalsState>());
  ipc::CommandTable table;
  mcp::register_commands(table);
  auto reply = table.call("mcp_get_local_server_info", json::Json::object(), app);
  std::cout << reply.text << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
