// The network check a command passes before it runs on the host or in a bot container: the hosts
// that well-known network programs name in their arguments are judged by the Network Guard.
//
// It reads the command text only: programs outside its table, hosts inside scripts, and commands
// with shell control characters (pipes, separators, substitutions, redirections, line breaks) are
// not analysed and pass. This is a hint for the agent, not a sandbox.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/async.hpp"
#include "core/result.hpp"
#include "policies/network_guard_state.hpp"

namespace vf::workspace {

// Fails with "Network Guard blocked this command. " and the description of the first blocked
// host, in the order the hosts appear; later hosts are not judged.
async::Task<Status> check_command_network(policies::NetworkGuardState& guard, std::string command);

// The distinct hosts the command names, in order of appearance; nothing when there are none or
// the command is not analysed.
std::optional<std::vector<std::string>> extract_command_hosts(std::string_view command);

// The host of the text read as an absolute URL, lower case, IPv6 without brackets.
std::optional<std::string> url_host(std::string_view text);

// A bare host name ("a.example", "localhost") or IP address in canonical form, lower case. The
// text is read as a URL host (policies::normalize_host), so "2130706433", "0x7f000001" and
// "::ffff:127.0.0.1" all give "127.0.0.1"; a name needs a dot unless it is "localhost", and a lone
// number that would fall in 0.0.0.0/8 (other than 0) is taken for an option's value, not a host.
std::optional<std::string> normalize_host_candidate(std::string_view text);

struct PowerShellParameter {
  std::string name;  // lower case, without the leading dashes; may be empty
  std::optional<std::string> value;  // the text after the first ":" or "="
  bool operator==(const PowerShellParameter&) const = default;
};
std::optional<PowerShellParameter> parse_powershell_parameter(std::string_view argument);

}  // namespace vf::workspace
