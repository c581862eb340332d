// Descriptors a test holds open the way a careless library would: a loopback listening socket and a
// live connection to it, neither marked close-on-exec. Children must not see them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vf::testkit {

class InheritableSockets {
 public:
  InheritableSockets() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* any = reinterpret_cast<sockaddr*>(&address);
    ok_ = listener_ >= 0 && ::bind(listener_, any, sizeof address) == 0 && ::listen(listener_, 4) == 0 &&
          ::getsockname(listener_, any, &length) == 0;
    if (ok_) {
      client_ = ::socket(AF_INET, SOCK_STREAM, 0);
      ok_ = client_ >= 0 && ::connect(client_, any, sizeof address) == 0;
    }
  }
  ~InheritableSockets() {
    if (client_ >= 0) ::close(client_);
    if (listener_ >= 0) ::close(listener_);
  }
  InheritableSockets(const InheritableSockets&) = delete;
  InheritableSockets& operator=(const InheritableSockets&) = delete;

  // Both sockets are open and connected.
  bool ok() const { return ok_; }

 private:
  int listener_ = -1;
  int client_ = -1;
  bool ok_ = false;
};

}  // namespace vf::testkit
