// The rules a bot configuration passes wherever the bot manager takes one. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bots/records.hpp"
#include "core/result.hpp"

namespace vf::bots {

inline constexpr std::string_view kNeedsConnectedChat = "Agents need a connected chat.";
inline constexpr std::string_view kImageOrTools = "Choose either a custom image or extra tools, not both.";
inline constexpr std::string_view kNeedsValidId = "Agents need a valid id.";

// An absent binding passes; a present one needs non-blank channel id, platform and chat id.
Status check_connected_chat(const std::optional<ChannelBinding>& binding);

// Paths trimmed, backslashes made slashes, trailing slashes removed; blank entries, entries equal
// to, inside or around the workspace, and repeated paths dropped; access "read_only" or "read_write".
std::vector<DirectoryAccessEntry> normalize_directory_access(const std::vector<DirectoryAccessEntry>& entries,
                                                             std::optional<std::string_view> workspace);

// A known style in lower case, a "custom_" style as given, or absent (the default style).
std::optional<std::string> normalize_working_style(const std::optional<std::string>& style);

// "full", "guided" or "balanced".
std::string normalize_approval_mode(const std::optional<std::string>& mode);

ContainerNetworkMode resolve_container_network_mode(std::string_view runtime_id,
                                                    const std::optional<std::string>& mode_text,
                                                    std::optional<bool> enabled, ContainerNetworkMode fallback);

// Absent unless the runtime is "container" and a non-blank image is given.
Result<std::optional<std::string>> resolve_container_image(std::string_view runtime_id,
                                                           const std::optional<std::string>& image);

// The empty spec unless the runtime is "container"; else the request (or the fallback) validated.
Result<ContainerEnvironmentSpec> resolve_container_environment(std::string_view runtime_id,
                                                               const std::optional<ContainerEnvironmentSpec>& requested,
                                                               const ContainerEnvironmentSpec& fallback);

Status check_image_or_tools(const std::optional<std::string>& image, const ContainerEnvironmentSpec& environment);

// Whether a configuration describes a new bot or changes an existing one.
enum class SettingsBase { Fresh, Current };

// The one mapping from a configuration to a bot's settings, for a new bot (over a default record,
// members left out take the runtime's defaults) and for every change (members left out keep what
// the record holds, except where the runtime decides them). The workspace and the directory list
// are resolved by the caller. On failure the record is left as it was.
Status apply_bot_settings(BotState& bot, const CreateBotParams& p, SettingsBase base, std::string workspace_path,
                          std::vector<DirectoryAccessEntry> directory_access);

// A bot id that comes from outside becomes part of a folder path: it must be one safe component.
bool is_safe_bot_id(std::string_view id);

}  // namespace vf::bots
