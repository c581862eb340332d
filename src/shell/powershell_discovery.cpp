#include "shell/internal/powershell_discovery.hpp"

#include <filesystem>
#include <system_error>

#include "core/process/host_command.hpp"
#include "core/text.hpp"

namespace vf::shell {
namespace {

namespace stdfs = std::filesystem;

#ifdef _WIN32
constexpr char kPathSeparator = ';';
constexpr bool kProbeExe = true;
#else
constexpr char kPathSeparator = ':';
constexpr bool kProbeExe = false;
#endif

bool regular_file_at(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

}  // namespace

std::optional<std::string> find_executable(std::string_view name) {
  const stdfs::path given{std::string(name)};
  if (name.empty()) return std::nullopt;
  if (given.is_absolute() || given.has_root_name() || given.has_parent_path()) {
    if (regular_file_at(given)) return std::string(name);
    return std::nullopt;
  }
  std::vector<std::string> probes{std::string(name)};
  if (kProbeExe && !given.has_extension()) probes.push_back(std::string(name) + ".exe");
  const auto path = process::child_process_path({});
  if (!path) return std::nullopt;
  std::string_view rest(*path);
  for (;;) {
    const auto sep = rest.find(kPathSeparator);
    const auto dir = text::trim(rest.substr(0, sep));
    if (!dir.empty()) {
      for (const auto& probe : probes) {
        const auto candidate = stdfs::path(std::string(dir)) / probe;
        if (regular_file_at(candidate)) return candidate.string();
      }
    }
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  return std::nullopt;
}

void push_unique_candidate(std::vector<std::string>& candidates, std::string candidate) {
  for (const auto& c : candidates)
    if (text::iequals_ascii(c, candidate)) return;
  candidates.push_back(std::move(candidate));
}

std::vector<std::string> powershell_candidates() {
  std::vector<std::string> out;
  const auto windows = find_executable("powershell");
  push_unique_candidate(out, windows.value_or("powershell"));
  if (auto seven = find_executable("pwsh")) {
    push_unique_candidate(out, std::move(*seven));
  } else if (!windows) {
    push_unique_candidate(out, "pwsh");
  }
  return out;
}

bool powershell_available() { return find_executable("powershell") || find_executable("pwsh"); }

std::string powershell_startup_error(const std::vector<std::string>& messages) {
  std::vector<const std::string*> taken;
  for (const auto& m : messages) {
    if (text::trim(m).empty()) continue;
    bool seen = false;
    for (const auto* t : taken) seen = seen || *t == m;
    if (!seen) taken.push_back(&m);
  }
  if (taken.empty()) return "failed to spawn Windows PowerShell";
  if (taken.size() == 1) return *taken.front();
  std::string out = "all Windows PowerShell startup attempts failed: ";
  for (std::size_t i = 0; i < taken.size(); ++i) out += (i ? "; " : "") + *taken[i];
  return out;
}

std::string normalize_powershell_path(std::string_view text) {
  auto s = text::trim(text);
  constexpr std::string_view kProvider = "Microsoft.PowerShell.Core\\FileSystem::";
  if (s.starts_with(kProvider)) s.remove_prefix(kProvider.size());
  if (s.starts_with("\\\\?\\UNC\\")) return "\\\\" + std::string(s.substr(8));
  if (s.starts_with("\\\\?\\")) return std::string(s.substr(4));
  return std::string(s);
}

}  // namespace vf::shell
