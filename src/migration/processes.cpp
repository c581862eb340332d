#include "migration/internal/processes.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <thread>

#include "core/text.hpp"

namespace vf::migration {

namespace {

constexpr std::array<std::string_view, 8> kLocalAiNames = {"ollama",
                                                           "ollama.exe",
                                                           "llama-server",
                                                           "llama-server.exe",
                                                           "veldra-mlx-studio",
                                                           "veldra-mlx-studio.exe",
                                                           "veldra-orlix-ai-cpp",
                                                           "veldra-orlix-ai-cpp.exe"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::optional<std::string> read_link(const std::string& path) {
  std::string buffer(4096, '\0');
  const auto n = ::readlink(path.c_str(), buffer.data(), buffer.size());
  if (n < 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

// Every process id of /proc but our own.
std::vector<std::uint32_t> process_ids() {
  std::vector<std::uint32_t> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  const auto self = static_cast<std::uint32_t>(::getpid());
  while (auto* entry = ::readdir(dir)) {
    std::uint32_t pid = 0;
    const std::string_view name(entry->d_name);
    const auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec == std::errc() && ptr == name.data() + name.size() && pid != self) out.push_back(pid);
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> argv0(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string first;
  if (!in || !std::getline(in, first, '\0') || first.empty()) return std::nullopt;
  return first;
}

int pidfd_open(std::uint32_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)); }
int pidfd_send_signal(int fd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}

}  // namespace

std::string strip_deleted_suffix(std::string_view path, bool fold_case) {
  std::string_view trimmed = text::trim(path);
  while (!trimmed.empty() && trimmed.front() == '"') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '"') trimmed.remove_suffix(1);
  constexpr std::string_view kDeleted = " (deleted)";
  std::string out(trimmed.ends_with(kDeleted) ? trimmed.substr(0, trimmed.size() - kDeleted.size()) : path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return fold_case ? text::ascii_lower(out) : out;
}

bool contains_executable_word(std::string_view text_in, std::string_view name_in) {
  const auto text = vf::text::ascii_lower(text_in);
  const auto name = vf::text::ascii_lower(name_in);
  for (auto pos = text.find(name); pos != std::string::npos; pos = text.find(name, pos + 1)) {
    const bool start_ok = pos == 0 || is_space(text[pos - 1]) || text[pos - 1] == '"' || text[pos - 1] == '\'' ||
                          text[pos - 1] == '/' || text[pos - 1] == '\\';
    const auto end = pos + name.size();
    const bool end_ok = end == text.size() || text[end] == '"' || text[end] == '\'';
    if (start_ok && end_ok) return true;
  }
  return false;
}

bool is_predecessor_image(BrandProfile profile, std::string_view image_in) {
  std::string image(image_in);
  std::replace(image.begin(), image.end(), '\\', '/');
  std::string_view suffix;
  std::vector<std::string_view> names = {"VeldraOrlix", "VeldraOrlix.exe", "veldra_orlix", "veldra_orlix.exe"};
  switch (profile) {
    case BrandProfile::Release:
      suffix = "/Veldra Orlix.app/Contents/MacOS/VeldraOrlix";
      names.push_back("veldra-orlix");
      names.push_back("VeldraOrlix_x86_64.AppImage");
      break;
    case BrandProfile::Development: suffix = "/Veldra Orlix Dev.app/Contents/MacOS/VeldraOrlix"; break;
    case BrandProfile::LocalUpdate: suffix = "/Veldra Orlix Local Update.app/Contents/MacOS/VeldraOrlix"; break;
    case BrandProfile::Enterprise: break;
  }
  // A running executable whose file was replaced still names the predecessor.
  const auto normalized = strip_deleted_suffix(image, false);
  if (!suffix.empty() && normalized.ends_with(suffix)) return true;
  if (normalized.find(".app/Contents/MacOS/VeldraOrlix") != std::string::npos) return false;
  return std::any_of(names.begin(), names.end(), [&](auto n) { return contains_executable_word(normalized, n); });
}

Result<bool> is_predecessor_running(BrandProfile profile) {
  for (const auto pid : process_ids()) {
    const auto base = "/proc/" + std::to_string(pid);
    if (auto exe = read_link(base + "/exe"); exe && is_predecessor_image(profile, *exe)) return true;
    if (auto arg = argv0(pid); arg && is_predecessor_image(profile, *arg)) return true;
  }
  return false;
}

MigrationStatus ensure_predecessor_closed(BrandProfile profile) {
  VF_TRY(const bool running, is_predecessor_running(profile));
  if (running) return migration_failure(MigrationFailure::Kind::PredecessorRunning, std::string(kClosePredecessor));
  return {};
}

MigrationStatus ensure_predecessors_closed() {
  VF_TRY_VOID(ensure_predecessor_closed(BrandProfile::Development));
  return ensure_predecessor_closed(BrandProfile::Release);
}

LocalAiServiceCheck local_ai_service_folders(const std::vector<RootPair>& roots, const PlatformFolders& folders,
                                             bool development_extras) {
  LocalAiServiceCheck check;
  check.folders = folders;
  for (const auto& r : roots) {
    check.service_folders.push_back((r.old_path / "local-ai").string());
    check.service_folders.push_back((r.new_path / "local-ai").string());
  }
  if (development_extras) {
    if (folders.platform == Platform::Windows) {
      check.service_folders.push_back((folders.config / "VeldraOrlix" / "local-ai").string());
      check.service_folders.push_back((folders.config / "Veldra Fenn.dev" / "local-ai").string());
    } else {
      check.service_folders.push_back((folders.home / ".veldraorlix" / "local-ai").string());
      check.service_folders.push_back((folders.home / ".veldrafenn.dev" / "local-ai").string());
    }
  }
  std::sort(check.service_folders.begin(), check.service_folders.end());
  check.service_folders.erase(std::unique(check.service_folders.begin(), check.service_folders.end()),
                              check.service_folders.end());
  return check;
}

bool is_local_ai_process(const LocalAiServiceCheck& check, std::string_view path) {
  const bool fold = check.folders.platform == Platform::Windows;
  const auto normalized = strip_deleted_suffix(path, fold);
  for (const auto& folder : check.service_folders) {
    const auto prefix = strip_deleted_suffix(folder, fold) + "/";
    if (!normalized.starts_with(prefix)) continue;
    std::string rest = normalized.substr(prefix.size());
    if (const auto space = std::find_if(rest.begin(), rest.end(), is_space); space != rest.end())
      rest.erase(space, rest.end());
    while (!rest.empty() && rest.back() == '"') rest.pop_back();
    const auto slash = rest.rfind('/');
    const std::string name = slash == std::string::npos ? rest : rest.substr(slash + 1);
    if (std::find(kLocalAiNames.begin(), kLocalAiNames.end(), name) != kLocalAiNames.end()) return true;
  }
  return false;
}

Result<std::vector<HostProcess>> describe_host_processes(const LocalAiServiceCheck& check) {
  std::vector<HostProcess> out;
  for (const auto pid : process_ids()) {
    auto exe = read_link("/proc/" + std::to_string(pid) + "/exe");
    if (exe && is_local_ai_process(check, *exe)) out.push_back({pid, std::move(*exe)});
  }
  return out;
}

Result<std::vector<HostProcess>> wait_for_processes_to_exit(const LocalAiServiceCheck& check, int attempts) {
  std::vector<HostProcess> left;
  for (int i = 0; i < attempts; ++i) {
    std::this_thread::sleep_for(check.waits.poll);
    VF_TRY(left, describe_host_processes(check));
    if (left.empty()) break;
  }
  return left;
}

Status stop_local_ai_process(const HostProcess& process, bool force) {
  // The pidfd pins the process: once it is open, the id cannot pass to another program before the
  // signal, so the path test below speaks for the process that gets the signal.
  const int fd = pidfd_open(process.pid);
  if (fd < 0) return {};
  const auto now = read_link("/proc/" + std::to_string(process.pid) + "/exe");
  if (!now || strip_deleted_suffix(*now, true) != strip_deleted_suffix(process.path, true)) {
    ::close(fd);
    return {};
  }
  const int rc = pidfd_send_signal(fd, force ? SIGKILL : SIGTERM);
  const int error = errno;
  ::close(fd);
  if (rc != 0 && error != ESRCH)
    return failf("Veldra Fenn could not stop a local AI service: {}",
                 system_error_text(std::error_code(error, std::generic_category())));
  return {};
}

MigrationStatus stop_local_ai_services(LocalAiServiceCheck& check, bool check_now) {
  const auto now = std::chrono::steady_clock::now();
  if (!check_now && check.last_stop && now - *check.last_stop < std::chrono::seconds(1)) return {};
  VF_TRY(auto listed, describe_host_processes(check));
  if (!listed.empty()) {
    // a process that will not stop is reported by the check after the loop
    for (const auto& p : listed) (void)stop_local_ai_process(p, false);
    VF_TRY(auto left, wait_for_processes_to_exit(check, check.waits.polite_attempts));
    if (!left.empty()) {
      // a process that will not stop is reported by the check after the loop
      for (const auto& p : left) (void)stop_local_ai_process(p, true);
      VF_TRY(left, wait_for_processes_to_exit(check, check.waits.forced_attempts));
      if (!left.empty()) return migration_failure(MigrationFailure::Kind::LocalAiRunning, std::string(kStopLocalAi));
    }
  }
  check.last_stop = std::chrono::steady_clock::now();
  return {};
}

}  // namespace vf::migration
