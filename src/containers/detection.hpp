// Finding a Docker-compatible container tool on the host: each candidate executable is probed
// with "info"; the first that answers is the runtime, else the most telling reason why none does.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/json/codec.hpp"

namespace vf::containers {

inline constexpr std::chrono::seconds kRuntimeProbeTimeout{10};

// The result of a detection; also the answer of the status command.
struct ContainerRuntimeStatus {
  bool available = false;
  std::optional<std::string> provider;     // "docker", "orbstack", "podman"
  std::optional<std::string> runtime_bin;  // the executable exactly as tried
  std::string reason;
  std::string message;
  std::optional<std::string> action;
  bool operator==(const ContainerRuntimeStatus&) const = default;
};
VF_JSON_RECORD(ContainerRuntimeStatus, VF_FIELD(available), VF_OPTIONAL(provider), VF_OPTIONAL(runtime_bin),
               VF_FIELD(reason), VF_FIELD(message), VF_OPTIONAL(action));

// Why one candidate cannot be used.
struct RuntimeIssue {
  std::string runtime_bin;
  std::string provider;
  std::string reason;
  std::string message;
  std::string action;
};

// "Docker", "OrbStack", "Podman", else "Container runtime".
std::string provider_display_name(std::string_view provider);

// The executable's lower-cased file name without ".exe" (backslashes read as separators).
std::string runtime_binary_name(std::string_view bin);
bool is_podman_binary(std::string_view bin);
bool mentions_orbstack(std::string_view bytes);

// The program-files candidates (when ProgramFiles is set), then "docker" and "podman".
std::vector<std::string> runtime_candidates();

RuntimeIssue docker_issue(const std::string& bin, const std::string* out, const std::string* err, bool timed_out);
RuntimeIssue podman_issue(const std::string& bin, bool timed_out);
// 1 for "_not_running", 2 for "podman_not_ready", 3 for "_timeout", else 4.
int issue_rank(std::string_view reason);

ContainerRuntimeStatus available_status(const std::string& bin, const std::string& provider);
ContainerRuntimeStatus not_found_status();
// (executable, provider) of an available status.
std::optional<std::pair<std::string, std::string>> available_runtime(const ContainerRuntimeStatus& status);
// "{feature} requires a working container runtime. {message}[ {action}]".
std::string runtime_unavailable_message(const ContainerRuntimeStatus& status, std::string_view feature);

struct CandidateOutcome {
  enum Kind { Available, Unavailable, Skipped } kind = Skipped;
  std::string bin;
  std::string provider;
  std::optional<RuntimeIssue> issue;
};

// Probes one executable ("info --format {{.OperatingSystem}}" for docker, "info" otherwise); a
// probe that outlives `timeout` is killed.
async::Task<CandidateOutcome> probe_candidate(std::string bin,
                                              std::chrono::milliseconds timeout = kRuntimeProbeTimeout);
// The executable and provider when it answers.
async::Task<std::optional<std::pair<std::string, std::string>>> probe_binary(
    std::string bin, std::chrono::milliseconds timeout = kRuntimeProbeTimeout);
// The full detection: candidates one after another, absolute paths that do not exist skipped.
async::Task<ContainerRuntimeStatus> probe_runtime(std::chrono::milliseconds timeout = kRuntimeProbeTimeout);

}  // namespace vf::containers
