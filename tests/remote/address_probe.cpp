// Prints the host's address list as JSON; the address test runs it inside a network namespace.
#include <cstdio>

#include "remote/internal/addresses.hpp"

int main() {
  std::puts(vf::json::to_text(vf::remote::remote_direct_host_addresses()).c_str());
  return 0;
}
