#include "workspace/command_network.hpp"

#include <array>
#include <unordered_set>
#include <variant>

#include "core/text.hpp"
#include "core/text/command_line.hpp"
#include "core/url/url.hpp"
#include "policies/host.hpp"

namespace vf::workspace {
namespace {

enum class Family { Git, Transfer, Httpie, Resolver, WebCmdlet, ConnectionCmdlet };

std::optional<Family> family_of(std::string_view program) {
  struct Entry {
    std::string_view name;
    Family family;
  };
  static constexpr std::array<Entry, 18> kPrograms{{
      {"git", Family::Git},
      {"curl", Family::Transfer},
      {"wget", Family::Transfer},
      {"http", Family::Httpie},
      {"https", Family::Httpie},
      {"dig", Family::Resolver},
      {"host", Family::Resolver},
      {"ping", Family::Resolver},
      {"nslookup", Family::Resolver},
      {"iwr", Family::WebCmdlet},
      {"irm", Family::WebCmdlet},
      {"invoke-webrequest", Family::WebCmdlet},
      {"invoke-restmethod", Family::WebCmdlet},
      {"start-bitstransfer", Family::WebCmdlet},
      {"tnc", Family::ConnectionCmdlet},
      {"test-netconnection", Family::ConnectionCmdlet},
      {"test-connection", Family::ConnectionCmdlet},
      {"resolve-dnsname", Family::ConnectionCmdlet},
  }};
  for (const auto& e : kPrograms) {
    if (e.name == program) return e.family;
  }
  return std::nullopt;
}

class HostList {
 public:
  void push(std::optional<std::string> host) {
    if (host && seen_.insert(*host).second) hosts_.push_back(std::move(*host));
  }
  std::optional<std::vector<std::string>> take() {
    if (hosts_.empty()) return std::nullopt;
    return std::move(hosts_);
  }

 private:
  std::vector<std::string> hosts_;
  std::unordered_set<std::string> seen_;
};

std::optional<std::string> url_or_candidate(std::string_view text) {
  if (auto host = url_host(text)) return host;
  return normalize_host_candidate(text);
}

void git_hosts(const std::vector<std::string>& args, HostList& hosts) {
  bool network = false;
  for (const auto& arg : args) {
    if (!network) {
      network = arg == "pull" || arg == "push" || arg == "clone" || arg == "fetch" || arg == "ls-remote";
      continue;
    }
    if (auto host = url_host(arg)) {
      hosts.push(std::move(host));
    } else if (arg.find("://") == std::string::npos) {
      const auto at = arg.rfind('@');
      if (at == std::string::npos) continue;
      const auto rest = std::string_view(arg).substr(at + 1);
      hosts.push(normalize_host_candidate(rest.substr(0, rest.find(':'))));
    }
  }
}

void transfer_hosts(const std::vector<std::string>& args, HostList& hosts) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--url") {
      if (i + 1 < args.size()) hosts.push(url_host(args[++i]));
    } else if (arg.starts_with("--url=") || arg.starts_with("--url:")) {
      hosts.push(url_host(arg.substr(6)));
    } else {
      hosts.push(url_host(arg));
    }
  }
}

bool is_http_method(std::string_view word) {
  for (std::string_view m : {"GET", "PUT", "POST", "HEAD", "PATCH", "DELETE", "OPTIONS"}) {
    if (text::iequals_ascii(word, m)) return true;
  }
  return false;
}

void httpie_hosts(const std::vector<std::string>& args, HostList& hosts) {
  for (const auto& arg : args) {
    if (arg.empty() || arg.front() == '-' || is_http_method(arg)) continue;
    if (auto host = url_host(arg)) {
      hosts.push(std::move(host));
      continue;
    }
    auto rest = std::string_view(arg);
    rest = text::trim(rest.substr(0, rest.find_first_of("#/?")));
    if (rest.empty() || rest.find('=') != std::string_view::npos) continue;
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (rest.starts_with('[')) {
      rest.remove_prefix(1);
      rest = rest.substr(0, rest.find(']'));
    } else {
      rest = rest.substr(0, rest.find(':'));
    }
    hosts.push(normalize_host_candidate(rest));
  }
}

void resolver_hosts(const std::vector<std::string>& args, HostList& hosts) {
  for (const auto& arg : args) {
    std::string_view a = arg;
    if (a.starts_with('+') || a.starts_with('-')) continue;
    if (a.starts_with('@')) a.remove_prefix(1);
    hosts.push(url_or_candidate(a));
  }
}

void cmdlet_hosts(const std::vector<std::string>& args, HostList& hosts, Family family) {
  const bool web = family == Family::WebCmdlet;
  const auto names_host = [&](std::string_view name) {
    if (web) return name == "uri" || name == "url" || name == "source";
    return name == "name" || name == "server" || name == "targetname" || name == "computername";
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (auto param = parse_powershell_parameter(args[i])) {
      if (!names_host(param->name)) continue;
      if (param->value && !param->value->empty()) hosts.push(url_or_candidate(*param->value));
      else if (i + 1 < args.size()) hosts.push(url_or_candidate(args[++i]));
      continue;
    }
    hosts.push(web ? url_host(args[i]) : url_or_candidate(args[i]));
  }
}

}  // namespace

std::optional<std::string> url_host(std::string_view text) {
  auto parsed = url::parse_url(text);
  if (!parsed || !parsed->host) return std::nullopt;
  std::string host;
  if (const auto* v6 = std::get_if<url::IPv6Address>(&*parsed->host)) host = url::serialize_ipv6(*v6);
  else host = text::ascii_lower(url::serialize(*parsed->host));
  if (host.empty()) return std::nullopt;
  return host;
}

std::optional<std::string> normalize_host_candidate(std::string_view raw) {
  // Read as a URL host is read, so that every spelling of an address ("2130706433", "0x7f000001",
  // "127.1", "::ffff:127.0.0.1") is judged as the address a program would connect to.
  auto host = policies::normalize_host(raw);
  if (!host) return std::nullopt;
  if (!policies::is_ip_literal(*host)) {
    // A bare word ("origin", "A") is no host; "localhost" is the one name taken without a dot.
    if (*host != "localhost" && host->find('.') == std::string::npos) return std::nullopt;
    return host;
  }
  // A lone small number is an option's value (ping -c 3, host -W 5), not an address: 0.x.y.z
  // other than 0.0.0.0 reaches no host.
  auto word = text::trim(raw);
  while (word.ends_with('.')) word.remove_suffix(1);
  if (word.find_first_of(".:") == std::string_view::npos && host->starts_with("0.") && *host != "0.0.0.0")
    return std::nullopt;
  return host;
}

std::optional<PowerShellParameter> parse_powershell_parameter(std::string_view argument) {
  if (!argument.starts_with('-')) return std::nullopt;
  while (argument.starts_with('-')) argument.remove_prefix(1);
  if (argument.empty()) return std::nullopt;
  PowerShellParameter out;
  const auto sep = argument.find_first_of(":=");
  out.name = text::ascii_lower(argument.substr(0, sep));
  if (sep != std::string_view::npos) out.value = std::string(argument.substr(sep + 1));
  return out;
}

std::optional<std::vector<std::string>> extract_command_hosts(std::string_view command) {
  if (text::contains_shell_control_chars(command)) return std::nullopt;
  auto line = text::parse_command_line(command);
  if (!line) return std::nullopt;
  auto program = text::ascii_lower(line->program);
  if (program.ends_with(".exe")) program.resize(program.size() - 4);
  const auto family = family_of(program);
  if (!family) return std::nullopt;
  HostList hosts;
  switch (*family) {
    case Family::Git: git_hosts(line->args, hosts); break;
    case Family::Transfer: transfer_hosts(line->args, hosts); break;
    case Family::Httpie: httpie_hosts(line->args, hosts); break;
    case Family::Resolver: resolver_hosts(line->args, hosts); break;
    case Family::WebCmdlet:
    case Family::ConnectionCmdlet: cmdlet_hosts(line->args, hosts, *family); break;
  }
  return hosts.take();
}

async::Task<Status> check_command_network(policies::NetworkGuardState& guard, std::string command) {
  const auto hosts = extract_command_hosts(command);
  if (!hosts) co_return Status{};
  for (const auto& host : *hosts) {
    auto match = co_await guard.check_host_allowed(host);
    if (match) co_return fail("Network Guard blocked this command. " + policies::describe_network_guard_match(*match));
  }
  co_return Status{};
}

}  // namespace vf::workspace
