// The addresses under which peers can reach the direct-connection host: the Tailscale address, the
// local-network address and the host name under ".local". Probes "connect" UDP sockets, which picks
// a route and a source address and sends nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json/codec.hpp"

namespace vf::remote {

struct RemoteHostAddress {
  std::string address;
  std::string kind;  // "tailscale", "lan" or "hostname"
  bool operator==(const RemoteHostAddress&) const = default;
};
VF_JSON_RECORD(RemoteHostAddress, VF_FIELD(address), VF_FIELD(kind));

struct AddressProbeTargets {
  std::string tailscale = "100.100.100.100";
  std::string lan = "8.8.8.8";
  unsigned short port = 53;
};

// The local IPv4 address a UDP socket connected to `target` would use; none on any failure.
std::optional<std::string> local_address_towards(const std::string& target, unsigned short port);

// [tailscale?, lan?, hostname?] in that order. The name is COMPUTERNAME when set and otherwise, on
// this platform, the system's host name; lower-cased, with ".local" appended unless present.
std::vector<RemoteHostAddress> remote_direct_host_addresses(const AddressProbeTargets& targets = {});

}  // namespace vf::remote
