// The predecessor application and local AI services started from the folders being moved: found
// in /proc, and the services stopped through pidfds (politely, then by force).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "migration/internal/plan.hpp"

namespace vf::migration {

struct HostProcess {
  std::uint32_t pid = 0;
  std::string path;  // executable path as the system reports it (may end in " (deleted)")
};

// The waits of the stop sequence; tests shorten them.
struct StopWaits {
  std::chrono::milliseconds poll{100};
  int polite_attempts = 20;  // 2 s
  int forced_attempts = 30;  // 3 s
};

struct LocalAiServiceCheck {
  PlatformFolders folders;
  std::vector<std::string> service_folders;  // sorted, unique
  std::optional<std::chrono::steady_clock::time_point> last_stop;
  StopWaits waits;
};

inline constexpr std::string_view kClosePredecessor =
    "Close Veldra Orlix, then open Veldra Fenn again to finish moving your data.";
inline constexpr std::string_view kStopLocalAi =
    "Stop any running Ollama, llama.cpp, or MLX service, then open Veldra Fenn again to finish moving your data.";

std::string strip_deleted_suffix(std::string_view path, bool fold_case);
// Whether `name` occurs in `text` as a whole word (both lowered; quotes and separators bound it).
bool contains_executable_word(std::string_view text, std::string_view name);
// Whether one image name (an executable path or argv[0]) is the profile's predecessor.
bool is_predecessor_image(BrandProfile profile, std::string_view image);

Result<bool> is_predecessor_running(BrandProfile profile);
MigrationStatus ensure_predecessor_closed(BrandProfile profile);
MigrationStatus ensure_predecessors_closed();

LocalAiServiceCheck local_ai_service_folders(const std::vector<RootPair>& roots, const PlatformFolders& folders,
                                             bool development_extras);
// Whether an executable path lies in a service folder and names a local AI program.
bool is_local_ai_process(const LocalAiServiceCheck& check, std::string_view path);
Result<std::vector<HostProcess>> describe_host_processes(const LocalAiServiceCheck& check);
Result<std::vector<HostProcess>> wait_for_processes_to_exit(const LocalAiServiceCheck& check, int attempts);
Status stop_local_ai_process(const HostProcess& process, bool force);
MigrationStatus stop_local_ai_services(LocalAiServiceCheck& check, bool check_now);

}  // namespace vf::migration
