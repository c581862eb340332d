#include "core/process/host_command.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace vf::process {

bool in_flatpak_sandbox(const std::filesystem::path& marker) {
  if (std::getenv("FLATPAK_ID") != nullptr) return true;
  std::error_code ec;
  return std::filesystem::exists(marker, ec);
}

Command host_command_in_dir(std::string program, const std::optional<std::filesystem::path>& dir) {
  Command cmd;
  if (in_flatpak_sandbox()) {
    cmd.program = "flatpak-spawn";
    cmd.args.push_back("--host");
    if (dir) cmd.args.push_back("--directory=" + fs::path_to_string_lossy(*dir));
    cmd.args.push_back(std::move(program));
  } else {
    cmd.program = std::move(program);
    cmd.cwd = dir;
  }
  if (auto path = child_process_path({})) cmd.set_env("PATH", std::move(*path));
  cmd.creation_flags = kCreateNoWindow;
  return cmd;
}

Command host_command(std::string program) { return host_command_in_dir(std::move(program), std::nullopt); }

namespace {

std::string windows_join(const std::string& base, std::string_view rest) {
  if (rest.empty()) return base;
  if (base.empty()) return std::string(rest);
  if (base.back() == '\\' || base.back() == '/') return base + std::string(rest);
  return base + "\\" + std::string(rest);
}

}  // namespace

std::optional<std::string> windows_child_process_path(
    const std::vector<std::string>& extra_dirs,
    const std::function<std::optional<std::string>(std::string_view)>& getenv) {
  std::vector<std::string> result;
  for (const auto& dir : extra_dirs)
    if (!dir.empty()) result.push_back(dir);

  // The inherited PATH by the platform's rules: ";" outside double quotes separates, the quotes
  // themselves go, empty fields stay (for now).
  std::vector<std::string> system;
  if (auto path = getenv("PATH")) {
    std::string entry;
    bool quoted = false;
    for (char c : *path) {
      if (c == '"') {
        quoted = !quoted;
      } else if (c == ';' && !quoted) {
        system.push_back(std::move(entry));
        entry.clear();
      } else {
        entry += c;
      }
    }
    system.push_back(std::move(entry));
  }
  const auto root = getenv("SystemRoot").value_or("C:\\Windows");
  const auto program_files = getenv("ProgramFiles").value_or("C:\\Program Files");
  const std::string defaults[] = {
      windows_join(root, "System32"),
      windows_join(root, "System32\\WindowsPowerShell\\v1.0"),
      root,
      windows_join(root, "System32\\Wbem"),
      windows_join(root, "System32\\OpenSSH"),
      windows_join(program_files, "PowerShell\\7"),
  };
  for (const auto& dir : defaults) {
    if (dir.empty()) continue;
    bool present = false;
    for (const auto& e : system) present = present || text::iequals_ascii(e, dir);
    if (!present) system.push_back(dir);
  }
  if (!system.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < system.size(); ++i) joined += (i ? ";" : "") + system[i];
    std::string_view rest(joined);
    for (;;) {
      const auto semi = rest.find(';');
      const auto piece = text::trim(rest.substr(0, semi));
      if (!piece.empty() && std::find(result.begin(), result.end(), piece) == result.end()) result.emplace_back(piece);
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  if (result.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < result.size(); ++i) out += (i ? ";" : "") + result[i];
  return out;
}

std::optional<std::string> child_process_path(const std::vector<std::string>& extra_dirs) {
#ifdef _WIN32
  return windows_child_process_path(extra_dirs, [](std::string_view name) -> std::optional<std::string> {
    if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
    return std::nullopt;
  });
#endif
  std::vector<std::string> entries;
  auto add = [&entries](std::string_view entry) {
    const auto trimmed = text::trim(entry);
    if (trimmed.empty()) return;
    for (const auto& e : entries)
      if (e == trimmed) return;
    entries.emplace_back(trimmed);
  };
  for (const auto& dir : extra_dirs) add(dir);
  if (const char* inherited = std::getenv("PATH")) {
    std::string_view rest(inherited);
    for (;;) {
      const auto colon = rest.find(':');
      add(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (entries.empty()) return std::nullopt;
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += ':';
    out += e;
  }
  return out;
}

std::string encode_powershell_command(std::string_view text) {
  const auto units = text::utf8_to_utf16(text);
  std::string bytes;
  bytes.reserve(units.size() * 2);
  for (char16_t u : units) {
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  return crypto::base64_encode(bytes);
}

}  // namespace vf::process
