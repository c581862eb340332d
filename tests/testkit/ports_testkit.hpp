// Loopback ports for tests, without a window in which someone else takes them. A port picked by
// binding a probe socket and closing it again is anyone's until the program meant for it binds
// it: a parallel test's listener or a connection's own port may land there first. Instead:
//
// HeldPort: a TCP socket bound to a port the system picks, on [::] with IPv4 mapped in, with
// SO_REUSEADDR, that never listens. While it lives the system hands the port to no other socket
// (no bind to port 0, no connection's own port), connections to it are refused on 127.0.0.1 and
// ::1, and only a server told the port that binds it with SO_REUSEADDR may listen there (Boost.Asio,
// Node, Python's socketserver, Go, GLib, nginx and Dovecot all set it). So it serves both as a port
// that refuses connections and as the port of a server that must be told it up front, kept for
// the test across the server's restarts.
//
// owns_listener(pid, port): whether that process (or one below it) listens on the port, read from
// /proc/net/tcp{,6} and its open files: waiting for a child to listen waits for that child, not
// for whatever process holds the port.
//
// The Python kit (tests/fakes/portkit.py) and the Node one (tests/fakes/portkit.mjs) do the same.
#pragma once

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vf::testkit {

class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    const int off = 0;
    if (fd_ >= 0) {
      sockaddr_in6 any{};
      any.sin6_family = AF_INET6;
      any.sin6_addr = in6addr_any;
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0) {
        socklen_t len = sizeof any;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&any), &len) == 0) port_ = ntohs(any.sin6_port);
      }
    }
    if (port_ == 0) {  // no IPv6 on this machine
      if (fd_ >= 0) ::close(fd_);
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in loopback{};
      loopback.sin_family = AF_INET;
      loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      socklen_t len = sizeof loopback;
      if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0 ||
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&loopback), &len) != 0) {
        const std::string why = std::strerror(errno);
        if (fd_ >= 0) ::close(fd_);
        throw std::runtime_error("could not hold a loopback port: " + why);
      }
      port_ = ntohs(loopback.sin_port);
    }
  }
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldPort(HeldPort&& other) noexcept : fd_(std::exchange(other.fd_, -1)), port_(std::exchange(other.port_, 0)) {}
  HeldPort& operator=(HeldPort&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
      port_ = std::exchange(other.port_, 0);
    }
    return *this;
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The socket inodes listening on `port` (any local address, IPv4 and IPv6).
inline std::set<std::string> listening_inodes(int port) {
  std::set<std::string> found;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (state == "0A" && colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port)
        found.insert(inode);
    }
  }
  return found;
}

// The inodes of the sockets open in `pid` and the processes below it.
inline std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> found;
  std::vector<pid_t> todo{pid};
  while (!todo.empty()) {
    const auto p = std::to_string(todo.back());
    todo.pop_back();
    if (DIR* fds = ::opendir(("/proc/" + p + "/fd").c_str())) {
      while (const dirent* e = ::readdir(fds)) {
        char target[64] = {0};
        const auto path = "/proc/" + p + "/fd/" + e->d_name;
        const auto n = ::readlink(path.c_str(), target, sizeof target - 1);
        const std::string text(target, n > 0 ? static_cast<std::size_t>(n) : 0);
        if (text.starts_with("socket:[") && text.ends_with("]")) found.insert(text.substr(8, text.size() - 9));
      }
      ::closedir(fds);
    }
    if (DIR* tasks = ::opendir(("/proc/" + p + "/task").c_str())) {
      while (const dirent* e = ::readdir(tasks)) {
        std::ifstream children("/proc/" + p + "/task/" + e->d_name + "/children");
        for (pid_t c = 0; children >> c;) todo.push_back(c);
      }
      ::closedir(tasks);
    }
  }
  return found;
}

// True when `pid` (or a process below it) listens on `port`. The table is read before the
// process's files: a socket listed as listening is already among them.
inline bool owns_listener(pid_t pid, int port) {
  const auto listening = listening_inodes(port);
  if (listening.empty()) return false;
  const auto mine = socket_inodes(pid);
  for (const auto& inode : listening)
    if (mine.contains(inode)) return true;
  return false;
}

}  // namespace vf::testkit
