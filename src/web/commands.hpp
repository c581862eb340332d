// Commands of the web tools: fetch and search.
#pragma once

#include <memory>

#include "ipc/table.hpp"
#include "web/internal/search.hpp"
#include "web/internal/search_service.hpp"

namespace vf::web {

// The managed Web Search service as the commands see it: its container runtime calls and the
// search settings (endpoints, the inspection hook).
struct WebSearchState {
  std::shared_ptr<WebSearchRuntime> runtime;
  WebSearchSettings settings;
};

void register_commands(ipc::CommandTable& table);
std::shared_ptr<WebSearchState> make_web_search_state(WebSearchServiceConfig config = {});
// Registers the state and connects the service to the managed-services list and control.
void install_web_states(const ipc::AppHandle& app);
void connect_web_search_service(const std::shared_ptr<WebSearchRuntime>& runtime);

}  // namespace vf::web
