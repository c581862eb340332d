#include "core/process/host_command.hpp"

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

std::optional<std::string> child_process_path(const std::vector<std::string>& extra_dirs) {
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
