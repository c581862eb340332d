/*
 * Lists the addresses under which another device might reach this machine: a Tailscale address, a
 * LAN address and a .local name. For each probe target the kernel is asked which source address it
 * would use, and the answer is kept only if it lies in the expected range. A probe that fails just
 * leaves its entry out, so the list can be empty.
 */
#include "remote/internal/addresses.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "core/text.hpp"

namespace vf::remote {

namespace {

std::optional<std::array<unsigned, 4>> octets(const std::string& dotted) {
  in_addr a{};
  if (inet_pton(AF_INET, dotted.c_str(), &a) != 1) return std::nullopt;
  const std::uint32_t h = ntohl(a.s_addr);
  return std::array<unsigned, 4>{h >> 24, (h >> 16) & 0xFF, (h >> 8) & 0xFF, h & 0xFF};
}

bool in_tailscale_range(const std::array<unsigned, 4>& o) { return o[0] == 100 && o[1] >= 64 && o[1] <= 127; }

bool in_private_range(const std::array<unsigned, 4>& o) {
  return o[0] == 10 || (o[0] == 172 && o[1] >= 16 && o[1] <= 31) || (o[0] == 192 && o[1] == 168);
}

std::optional<std::string> computer_name() {
  std::string name;
  // A variable that is set but empty yields no name at all; gethostname is asked only when it is
  // absent.
  if (const char* v = std::getenv("COMPUTERNAME")) {
    name = v;
  } else {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) == 0) name = buf;
  }
  if (name.empty() || !text::is_valid_utf8(name)) return std::nullopt;
  // Host names are ASCII in practice; other letters are kept as they are.
  name = text::ascii_lower(name);
  if (!name.ends_with(".local")) name += ".local";
  return name;
}

}  // namespace

std::optional<std::string> local_address_towards(const std::string& target, unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  char text[INET_ADDRSTRLEN] = {};
  // Connecting a UDP socket sends no packet: it only makes the kernel choose a route, and
  // getsockname then reads the source address that goes with it.
  if (inet_pton(AF_INET, target.c_str(), &to.sin_addr) == 1 &&
      ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET &&
      inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
    out = text;
  ::close(fd);
  return out;
}

std::vector<RemoteHostAddress> remote_direct_host_addresses(const AddressProbeTargets& targets) {
  std::vector<RemoteHostAddress> out;
  if (auto a = local_address_towards(targets.tailscale, targets.port))
    if (auto o = octets(*a); o && in_tailscale_range(*o)) out.push_back({*a, "tailscale"});
  if (auto a = local_address_towards(targets.lan, targets.port))
    if (auto o = octets(*a); o && in_private_range(*o)) out.push_back({*a, "lan"});
  if (auto name = computer_name()) out.push_back({*name, "hostname"});
  return out;
}

}  // namespace vf::remote
