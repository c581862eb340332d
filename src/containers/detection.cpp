/*
 * Tries container executables in a fixed order and boils the outcome down to one status record.
 * probe_runtime walks the list from runtime_candidates, runs probe_candidate on each and stops at
 * the first that answers. A candidate that started but failed or timed out leaves a RuntimeIssue,
 * and issue_rank decides which of these is reported when none answers; one that could not be
 * started leaves no trace. No state is kept between calls, so the order of the list alone settles
 * which of two working tools wins.
 */
#include "containers/detection.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/fs.hpp"
#include "core/process/host_command.hpp"
#include "core/text.hpp"

namespace vf::containers {

std::string provider_display_name(std::string_view provider) {
  if (provider == "docker") return "Docker";
  if (provider == "orbstack") return "OrbStack";
  if (provider == "podman") return "Podman";
  return "Container runtime";
}

std::string runtime_binary_name(std::string_view bin) {
  std::string path(bin);
  // Backslashes become slashes first, so a single search finds the last separator of either style:
  // C:\Tools\Podman.exe ends up as podman.
  for (auto& c : path)
    if (c == '\\') c = '/';
  std::string name = path;
  if (const auto slash = path.rfind('/'); slash != std::string::npos) {
    const std::string last = path.substr(slash + 1);
    // A path ending in a separator has an empty last part; the name then stays the whole path
    // instead of becoming empty.
    if (!last.empty() && text::is_valid_utf8(last)) name = last;
  }
  if (name.size() >= 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
  return text::ascii_lower(name);
}

bool is_podman_binary(std::string_view bin) { return runtime_binary_name(bin) == "podman"; }

bool mentions_orbstack(std::string_view bytes) {
  return text::ascii_lower(text::utf8_lossy(bytes)).find("orbstack") != std::string::npos;
}

std::vector<std::string> runtime_candidates() {
  std::vector<std::string> out;
  // Keeps the first occurrence of a candidate and drops repeats, so no executable is probed twice
  // and the order of insertion remains the order of preference.
  auto add = [&out](std::string c) {
    for (const auto& e : out)
      if (e == c) return;
    out.push_back(std::move(c));
  };
  if (const char* pf = std::getenv("ProgramFiles"); pf && text::is_valid_utf8(pf)) {
    const std::filesystem::path dir(pf);
    add(fs::path_to_string_lossy(dir / "Docker" / "Docker" / "resources" / "bin" / "docker.exe"));
    add(fs::path_to_string_lossy(dir / "RedHat" / "Podman" / "podman.exe"));
    add(fs::path_to_string_lossy(dir / "Podman" / "podman.exe"));
  }
  add("docker");
  add("podman");
  return out;
}

RuntimeIssue docker_issue(const std::string& bin, const std::string* out, const std::string* err, bool timed_out) {
  // Output is searched only when both texts are given. The timeout call passes null for both,
  // which leaves the executable's path as the sole hint of OrbStack.
  const bool orb = (out && err) ? (mentions_orbstack(*out) || mentions_orbstack(*err)) : false;
  // The || binds tighter than the ?:, so either hint alone selects "orbstack". The key also
  // becomes the prefix of the reason, as in orbstack_timeout, and issue_rank relies on those
  // endings.
  const std::string key = orb || text::ascii_lower(bin).find("orbstack") != std::string::npos ? "orbstack" : "docker";
  RuntimeIssue issue{bin, key, {}, {}, {}};
  if (timed_out) {
    issue.reason = key + "_timeout";
    issue.message = provider_display_name(key) + " is installed, but it did not respond in time.";
    issue.action = key == "orbstack" ? "Restart OrbStack, then try again." : "Restart Docker, then try again.";
  } else {
    issue.reason = key + "_not_running";
    issue.message = key == "orbstack" ? "OrbStack is installed, but it is not running."
                                      : "Docker is installed, but the Docker engine is not running.";
    issue.action = key == "orbstack" ? "Start OrbStack, then try again." : "Start Docker, then try again.";
  }
  return issue;
}

RuntimeIssue podman_issue(const std::string& bin, bool timed_out) {
  if (timed_out)
    return {bin, "podman", "podman_timeout", "Podman is installed, but it did not respond in time.",
            "Restart Podman, then try again."};
  return {bin, "podman", "podman_not_ready", "Podman is installed, but it is not ready to run containers.",
          "Run podman machine list, then start or create a Podman machine."};
}

// A lower rank is the more useful report. The suffix tests cover both the docker and orbstack
// keys, so a new reason text must keep these endings or it falls to rank 4.
int issue_rank(std::string_view reason) {
  if (reason.ends_with("_not_running")) return 1;
  if (reason == "podman_not_ready") return 2;
  if (reason.ends_with("_timeout")) return 3;
  return 4;
}

ContainerRuntimeStatus available_status(const std::string& bin, const std::string& provider) {
  return {true, provider, bin, "available", provider_display_name(provider) + " is ready.", std::nullopt};
}

ContainerRuntimeStatus not_found_status() {
  return {false, std::nullopt, std::nullopt, "not_found", "Install or start Docker or Podman.", std::nullopt};
}

std::optional<std::pair<std::string, std::string>> available_runtime(const ContainerRuntimeStatus& status) {
  // Both optionals are checked along with the flag because they are dereferenced below.
  if (!status.available || !status.runtime_bin || !status.provider) return std::nullopt;
  return std::pair{*status.runtime_bin, *status.provider};
}

std::string runtime_unavailable_message(const ContainerRuntimeStatus& status, std::string_view feature) {
  std::string detail = status.message;
  // The action is added only when it has visible text. For feature "Sandbox" and the not-found
  // status, which has no action, the result ends after "Install or start Docker or Podman."
  if (status.action && !text::blank(*status.action)) detail += " " + *status.action;
  return std::string(feature) + " requires a working container runtime. " + detail;
}

async::Task<CandidateOutcome> probe_candidate(std::string bin, std::chrono::milliseconds timeout) {
  const std::string name = runtime_binary_name(bin);
  auto cmd = process::host_command(bin);
  // OrbStack is driven through the same docker command, so the file name cannot tell the two
  // apart; the operating system text requested here is what mentions_orbstack searches later.
  if (name == "docker") cmd.arg("info").arg("--format").arg("{{.OperatingSystem}}");
  else cmd.arg("info");
  auto task = process::output(std::move(cmd), {.timeout = timeout, .drain_limit = std::chrono::seconds(1)});
  auto out = co_await std::move(task);
  CandidateOutcome outcome;
  outcome.bin = bin;
  if (!out) co_return outcome;  // did not start: skipped
  if (name == "docker") {
    // Tested before the exit status, so that a probe killed at the limit is reported as a timeout
    // and not as an engine that is not running.
    if (out->timed_out) {
      outcome.kind = CandidateOutcome::Unavailable;
      outcome.issue = docker_issue(bin, nullptr, nullptr, true);
    } else if (!out->status.success()) {
      outcome.kind = CandidateOutcome::Unavailable;
      outcome.issue = docker_issue(bin, &out->stdout_text, &out->stderr_text, false);
    } else {
      outcome.kind = CandidateOutcome::Available;
      outcome.provider = mentions_orbstack(out->stdout_text) ? "orbstack" : "docker";
    }
  } else if (out->timed_out || !out->status.success()) {
    outcome.kind = CandidateOutcome::Unavailable;
    outcome.issue = podman_issue(bin, out->timed_out);
  } else {
    outcome.kind = CandidateOutcome::Available;
    // Every name other than "docker" takes this branch, and the lower-cased file name itself
    // becomes the provider.
    outcome.provider = name;
  }
  co_return outcome;
}

async::Task<std::optional<std::pair<std::string, std::string>>> probe_binary(std::string bin,
                                                                             std::chrono::milliseconds timeout) {
  auto task = probe_candidate(std::move(bin), timeout);
  auto outcome = co_await std::move(task);
  // Unavailable and Skipped both collapse to an empty result; callers that need the reason must
  // use probe_candidate.
  if (outcome.kind != CandidateOutcome::Available) co_return std::nullopt;
  co_return std::pair{outcome.bin, outcome.provider};
}

async::Task<ContainerRuntimeStatus> probe_runtime(std::chrono::milliseconds timeout) {
  std::optional<RuntimeIssue> best;
  for (const auto& bin : runtime_candidates()) {
    const std::filesystem::path path(bin);
    std::error_code ec;
    // Bare names such as "docker" are not absolute and go straight to the probe. The error_code
    // overload keeps a failing file check from throwing; it counts as not existing.
    if (path.is_absolute() && !std::filesystem::exists(path, ec)) continue;
    auto task = probe_candidate(bin, timeout);
    auto outcome = co_await std::move(task);
    if (outcome.kind == CandidateOutcome::Available) co_return available_status(outcome.bin, outcome.provider);
    // The strict comparison keeps the earlier candidate on a tie. If docker gives docker_timeout
    // (3) and podman then gives podman_not_ready (2), the podman issue replaces it; a later rank 2
    // or 3 would not.
    if (outcome.kind == CandidateOutcome::Unavailable &&
        (!best || issue_rank(outcome.issue->reason) < issue_rank(best->reason)))
      best = outcome.issue;
  }
  if (!best) co_return not_found_status();
  co_return ContainerRuntimeStatus{false, best->provider, best->runtime_bin, best->reason, best->message, best->action};
}

}  // namespace vf::containers
