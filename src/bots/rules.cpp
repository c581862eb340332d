/*
 * Turns the loosely typed settings of a bot request into the stricter values a BotState holds. The
 * text normalizers fall back to a default on unknown input, while the image, environment and
 * resource steps can fail. apply_bot_settings runs those failing steps first and writes the record
 * only afterwards, so an error leaves the bot as it was. It takes the workspace path, the
 * directory list and the chat binding as the caller hands them over.
 */
#include "bots/internal/rules.hpp"

#include <algorithm>
#include <unordered_set>

#include "containers/validate.hpp"
#include "core/text.hpp"

namespace vf::bots {
namespace {

// Trimmed, backslashes as slashes, trailing slashes removed.
std::string path_key(std::string_view raw) {
  std::string out(text::trim(raw));
  // Slashes are unified before the trailing ones are cut, so "C:\work\" also ends up as "C:/work".
  // A text made only of slashes becomes empty.
  std::replace(out.begin(), out.end(), '\\', '/');
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// The character after the base must be a slash: "/a/b/c" is inside "/a/b", "/a/bc" is not. The
// base must come without a trailing slash, as path_key leaves it, or the test looks one character
// too far.
bool same_or_inside(std::string_view path, std::string_view base) {
  if (path == base) return true;
  return path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/';
}

bool custom_style_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

// No binding at all passes; a binding that is present needs all three parts non-blank.
Status check_connected_chat(const std::optional<ChannelBinding>& binding) {
  if (binding && (text::blank(binding->channel_id) || text::blank(binding->platform) || text::blank(binding->chat_id)))
    return fail(std::string(kNeedsConnectedChat));
  return {};
}

std::vector<DirectoryAccessEntry> normalize_directory_access(const std::vector<DirectoryAccessEntry>& entries,
                                                             std::optional<std::string_view> workspace) {
  std::optional<std::string> key;
  // A missing or blank workspace leaves the key unset, which turns the overlap test below off.
  if (workspace && !text::blank(*workspace)) key = path_key(*workspace);
  std::vector<DirectoryAccessEntry> out;
  std::unordered_set<std::string> taken;
  for (const auto& entry : entries) {
    std::string path = path_key(entry.path);
    if (path.empty()) continue;
    // Overlap is tested both ways. With workspace "/home/a/proj", the entries "/home/a/proj/src"
    // and "/home/a" are both dropped, while "/home/a/proj2" stays.
    if (key && (same_or_inside(path, *key) || same_or_inside(*key, path))) continue;
    // The first entry for a path wins; a later duplicate is dropped even if its access differs.
    // The set keeps its own copy, so the path can be moved into the result below.
    if (!taken.insert(path).second) continue;
    const bool read_only = text::trim(entry.access) == "read_only";
    out.push_back({std::move(path), read_only ? "read_only" : "read_write"});
  }
  return out;
}

// Nothing means the default style, and unknown text ends there too. The built-in names are matched
// without regard to case and returned in lower case.
std::optional<std::string> normalize_working_style(const std::optional<std::string>& style) {
  if (!style) return std::nullopt;
  const std::string_view trimmed = text::trim(*style);
  if (trimmed.empty() || text::iequals_ascii(trimmed, "default")) return std::nullopt;
  const std::string lower = text::ascii_lower(trimmed);
  for (std::string_view known : {"careful", "builder", "support", "balanced", "reviewer"})
    if (lower == known) return lower;
  // Tested on the text before lowering, so the prefix must be in lower case and the rest keeps its
  // case: "custom_MyStyle" is returned unchanged. The 128 bytes include the prefix.
  if (trimmed.starts_with("custom_") && trimmed.size() <= 128 &&
      std::all_of(trimmed.begin(), trimmed.end(), custom_style_char))
    return std::string(trimmed);
  return std::nullopt;
}

std::string normalize_approval_mode(const std::optional<std::string>& mode) {
  if (!mode) return "balanced";
  std::string lower = text::ascii_lower(text::trim(*mode));
  if (lower == "full" || lower == "guided") return lower;
  return "balanced";
}

// Precedence runs from the runtime to the mode text, then the flag, then the fallback. Text that
// matches no known word is treated as absent, so the flag decides.
ContainerNetworkMode resolve_container_network_mode(std::string_view runtime_id,
                                                    const std::optional<std::string>& mode_text,
                                                    std::optional<bool> enabled, ContainerNetworkMode fallback) {
  if (!containers::is_container_runtime(runtime_id)) return ContainerNetworkMode::off;
  if (mode_text) {
    const std::string m = text::ascii_lower(text::trim(*mode_text));
    if (m == "off" || m == "none" || m == "offline" || m == "blocked") return ContainerNetworkMode::off;
    if (m == "on" || m == "direct" || m == "online" || m == "allowed") return ContainerNetworkMode::direct;
    if (m == "airlock" || m == "proxy_enforced" || m == "proxy-enforced") return ContainerNetworkMode::proxy_enforced;
  }
  if (!enabled) return fallback;
  if (!*enabled) return ContainerNetworkMode::off;
  // A bare "enabled" keeps a proxy-enforced fallback instead of widening it to direct access; with
  // a fallback of off or direct it gives direct.
  return fallback == ContainerNetworkMode::proxy_enforced ? fallback : ContainerNetworkMode::direct;
}

// For a runtime without containers the image is dropped before validation, so a bad name causes no
// error there.
Result<std::optional<std::string>> resolve_container_image(std::string_view runtime_id,
                                                           const std::optional<std::string>& image) {
  if (!containers::is_container_runtime(runtime_id) || !image || text::blank(*image))
    return std::optional<std::string>{};
  VF_TRY(std::string name, containers::validate_image_name(*image));
  return std::optional<std::string>(std::move(name));
}

Result<ContainerEnvironmentSpec> resolve_container_environment(std::string_view runtime_id,
                                                               const std::optional<ContainerEnvironmentSpec>& requested,
                                                               const ContainerEnvironmentSpec& fallback) {
  // A non-container runtime gets an empty environment, whatever was requested or stored. Otherwise
  // the fallback goes through the same validation as a requested one.
  if (!containers::is_container_runtime(runtime_id)) return ContainerEnvironmentSpec{};
  return containers::validate_environment_recipe(requested ? *requested : fallback);
}

Status check_image_or_tools(const std::optional<std::string>& image, const ContainerEnvironmentSpec& environment) {
  if (image && environment.has_packages()) return fail(std::string(kImageOrTools));
  return {};
}

bool is_safe_bot_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // The explicit length 4 keeps the NUL character in the set; without it the literal would end at
  // the colon.
  return id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// With a Fresh base, absent approval, shell and web settings get defaults; with another base they
// keep the record's value. Some members ignore the base and are replaced even when absent.
Status apply_bot_settings(BotState& bot, const CreateBotParams& p, SettingsBase base, std::string workspace_path,
                          std::vector<DirectoryAccessEntry> directory_access) {
  const bool fresh = base == SettingsBase::Fresh;
  const std::string runtime = p.runtime_id ? *p.runtime_id : bot.runtime_id;
  const bool container = containers::is_container_runtime(runtime);
  VF_TRY(auto image, resolve_container_image(runtime, p.container_image));
  // An absent environment falls back to the one in the record, but an absent image means no image.
  // So the check below can also refuse a new image because of packages stored earlier.
  VF_TRY(auto environment, resolve_container_environment(runtime, p.container_environment, bot.container_environment));
  VF_TRY_VOID(check_image_or_tools(image, environment));
  VF_TRY(auto limits,
         containers::validate_container_resources(runtime, p.container_cpu_limit, p.container_memory_limit_mb));

  // Nothing below can return an error, so the record is never left half updated by a refused
  // setting.
  bot.workspace_path = std::move(workspace_path);
  bot.directory_access = std::move(directory_access);
  // These are copied even when absent, which clears the old value; a caller that wants to keep
  // them must pass them again.
  bot.custom_instructions = p.custom_instructions;
  bot.provider_id = p.provider_id;
  bot.model = p.model;
  bot.working_style = normalize_working_style(p.working_style);
  bot.runtime_id = runtime;
  if (p.approval_mode || fresh) bot.approval_mode = normalize_approval_mode(p.approval_mode);
  // The record's old mode serves as the fallback, so it must be read before it is overwritten. The
  // enabled flag is then derived from the new mode, which keeps the two in step.
  bot.container_network_mode = resolve_container_network_mode(runtime, p.container_network_mode,
                                                              p.container_network_enabled, bot.container_network_mode);
  const bool networked = bot.container_network_mode != ContainerNetworkMode::off;
  bot.container_network_enabled = networked;
  if (p.shell_access_enabled) bot.shell_access_enabled = *p.shell_access_enabled;
  else if (fresh) bot.shell_access_enabled = container;
  // A container without network loses web access even if the request asks for it. On a runtime
  // without containers the request decides, and a fresh bot there starts with it off.
  if (container && !networked) bot.web_access_enabled = false;
  else if (p.web_access_enabled) bot.web_access_enabled = *p.web_access_enabled;
  else if (fresh) bot.web_access_enabled = container && networked;
  bot.container_image = std::move(image);
  bot.container_environment = std::move(environment);
  bot.container_cpu_limit = limits.cpu_limit;
  bot.container_memory_limit_mb = limits.memory_limit_mb;
  if (p.data_protection_enabled) bot.data_protection_enabled = *p.data_protection_enabled;
  // Turning data protection on without naming tool outputs turns those on as well. Turning it off
  // leaves the tool output setting alone, and an absent flag does not compare equal to true.
  if (p.data_protection_tool_outputs_enabled)
    bot.data_protection_tool_outputs_enabled = *p.data_protection_tool_outputs_enabled;
  else if (p.data_protection_enabled == true) bot.data_protection_tool_outputs_enabled = true;
  if (p.computer_use_enabled) bot.computer_use_enabled = *p.computer_use_enabled;
  if (p.search_lens_enabled) bot.search_lens_enabled = *p.search_lens_enabled;
  // An absent binding unbinds the bot.
  bot.channel_binding = p.channel_binding;
  return {};
}

}  // namespace vf::bots
