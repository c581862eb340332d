// The context saver step of the shell tool, as an interface: the context saver area connects its
// implementation at start-up. Without one, the step is simply not taken and commands run as the
// agent wrote them (no rewrite, no statistics) — it never pretends to have saved anything.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/async/async.hpp"
#include "shell/framing.hpp"

namespace vf::shell {

struct ContextSaverResult {
  bool optimized = false;
  std::uint64_t optimized_commands = 0;
  std::uint64_t estimated_input_tokens = 0;
  std::uint64_t estimated_output_tokens = 0;
  std::uint64_t estimated_saved_tokens = 0;
  double avg_savings_pct = 0;
};

struct ContextSaverRewrite {
  std::string command;  // the command to run
  EnvEntries env;       // PATH, RTK_DB_PATH, RTK_TELEMETRY_DISABLED, RTK_TEE
  std::any record;      // what after_run needs (history database, baseline)
};

class ContextSaverStep {
 public:
  virtual ~ContextSaverStep() = default;
  // A rewrite, or nothing when the step declines or fails (failures are logged by the step).
  virtual async::Task<std::optional<ContextSaverRewrite>> rewrite(std::string command,
                                                                  std::optional<std::string> history_scope) = 0;
  // What the rewritten run saved; all zero and not optimized when it cannot be measured.
  virtual async::Task<ContextSaverResult> after_run(std::any record) = 0;
};

// The registered state through which start-up hands the context saver to the shell tool.
struct ContextSaverConnection {
  std::shared_ptr<ContextSaverStep> step;
};

}  // namespace vf::shell
