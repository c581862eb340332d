#include "workspace/tool_result.hpp"

namespace vf::workspace {

Result<std::string> tool_result_json(AgentToolResult result) {
  try {
    std::string out = result.success ? R"({"success":true,"output":)" : R"({"success":false,"output":)";
    out += nlohmann::json(std::move(result.output)).dump();
    if (result.metadata) {
      out += R"(,"metadata":)";
      out += result.metadata->dump();
    }
    out += '}';
    return out;
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

}  // namespace vf::workspace
