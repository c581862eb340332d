// Status of the managed local AI runtimes and detection of the local AI servers on this machine.
// Probes never fail: a failed or timed-out probe leaves a defined value in the result.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/async/runtime.hpp"
#include "local_ai/runtime_descriptors.hpp"

namespace vf::local_ai {

// The managed services record of one runtime: installed, reachable, running, conflict, models,
// version, loaded models, settings and pid.
async::Task<ManagedServiceRecord> collect_local_ai_status(LocalAIProviderType kind);

// The servers that answer on the three well-known endpoints, the default runtime's install state,
// the host hardware and the default runtime's descriptor.
async::Task<LocalAIStatus> detect_local_ai_services();

// The host: processor name and logical processors, installed memory in GiB (one decimal), and the
// names of the video devices. Reads /proc and /sys only.
LocalAIHardware detect_host_hardware();
// Memory in GiB rounded half away from zero to one decimal: 17179869184 gives 16.0.
double memory_gb_from_bytes(double bytes);

// The version a program printed: first non-blank line, "version:" dropped, first word; digits
// only become "b" + digits.
std::optional<std::string> parse_version_output(std::string_view text);
// The llama.cpp server's `--version` (exit 0 within the version limit), else nullopt.
async::Task<std::optional<std::string>> llamacpp_version();

// One object {name, context_length, size_vram} per entry of an /api/ps "models" array.
Json summarize_running_models(const Json& entries);

async::Task<bool> managed_runtime_reachable(LocalAIProviderType kind);
async::Task<bool> managed_process_running_by_kind(LocalAIProviderType kind);
async::Task<bool> managed_runtime_running(LocalAIProviderType kind);

}  // namespace vf::local_ai
