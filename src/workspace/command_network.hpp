// The network check a command passes before it runs on the host or in a bot container: the hosts
// that well-known network programs name in their arguments are judged by the Network Guard.
//
// It reads the command text only, as each shell that may run it reads it (dash, busybox ash and
// bash: workspace::shell_readings). A compound command (; && || | & subshells, $( ), back-quotes)
// is read simple command by simple command, and the command that an everyday wrapper runs
// (timeout, nohup, nice, command, exec, env, sudo, xargs, GNU time, busybox; the string of sh, dash,
// ash, bash, ksh, mksh and zsh -c and eval, with the words after it where it uses them) as if it
// stood alone, sixteen wrappers or strings deep;
// where a computed word or a file-name pattern among a wrapper's options leaves the program open,
// every later literal word is read as the program too (after sh and bash, every later word as the
// string). Inside xargs a word holding its replace-string is read with the substitution unknown and
// as written, the written reading judged against the block rules only where the host holds the
// replace-string. A URL whose scheme, user-info, port or path is computed keeps the host written
// in it; a host holding a computed piece is unknown, refused under Approved Only. A command nested deeper, or
// whose readings would cost more than a bounded multiple of its size, is refused while the guard
// is on. Programs outside its tables, a computed program word and hosts inside scripts, files or
// variables are not seen. The any-address (0.0.0.0, ::) is judged as itself and as the loopback
// address it reaches. This is a hint for the agent, not a sandbox.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/async.hpp"
#include "core/result.hpp"
#include "policies/network_guard_state.hpp"

namespace vf::workspace {

// How a host found in a command is judged.
enum class HostScope {
  // By every rule of the guard, Approved Only included: URL hosts, the remotes of Git, the hosts
  // of HTTPie, resolvers and the PowerShell cmdlets.
  AllRules,
  // Against the block rules only (custom block rules and the preset): the targets of ssh, scp,
  // sftp and rsync, nc and telnet hosts, curl and wget arguments without a scheme, proxies and the
  // addresses of --resolve and --connect-to, Git remotes written host:path without a user, the
  // words inside xargs that hold its replace-string, read as written, and the host written before
  // a computed piece. These readings also meet words that only look like hosts (file names, refs,
  // the replace-string), which Approved Only would refuse.
  BlockRules,
};

struct CommandHost {
  std::string host;  // lower case, IPv6 without brackets or zone
  HostScope scope = HostScope::AllRules;
  bool operator==(const CommandHost&) const = default;
};

struct CommandHosts {
  // Distinct hosts in order of first appearance; a host met in both scopes is judged by every rule.
  std::vector<CommandHost> hosts;
  // The first curl URL whose host is a pattern ({a,b}, [1-9]): its hosts are not guessed, the
  // command is refused while the guard blocks anything.
  std::optional<std::string> url_pattern;
  // The program word of the first wrapper or command string met past the nesting bound at every
  // reading, or of the one being read when the readings ran past their bound: the command it runs
  // is not read, and the command is refused while the guard is on.
  std::optional<std::string> nested_too_deep;
  bool operator==(const CommandHosts&) const = default;
};

// Fails with "Network Guard blocked this command. " and the description of the first blocked
// host, in the order the hosts appear; later hosts are not judged. An any-address is blocked when
// it or its family's loopback address is, and named in its normal form ("0.0.0.0", "::"). A curl
// URL pattern in a host, and a command nested past the bound, are refused when the guard is on.
async::Task<Status> check_command_network(policies::NetworkGuardState& guard, std::string command);

CommandHosts extract_command_hosts(std::string_view command);

// The host of the text read as an absolute URL, lower case, IPv6 without brackets.
std::optional<std::string> url_host(std::string_view text);

// A bare host name ("a.example", "localhost") or IP address in canonical form, lower case. The
// text is read as a URL host (policies::normalize_host), so "2130706433", "0x7f000001" and
// "::ffff:127.0.0.1" all give "127.0.0.1"; a name needs a dot unless it is "localhost", and a lone
// number that would fall in 0.0.0.0/8 (other than 0) is taken for an option's value, not a host.
std::optional<std::string> normalize_host_candidate(std::string_view text);

struct PowerShellParameter {
  std::string name;                  // lower case, without the leading dashes; may be empty
  std::optional<std::string> value;  // the text after the first ":" or "="
  bool operator==(const PowerShellParameter&) const = default;
};
std::optional<PowerShellParameter> parse_powershell_parameter(std::string_view argument);

}  // namespace vf::workspace
