// Asio opens and accepts sockets without close-on-exec. Each socket the application opens or
// accepts is marked at once, so no process that is started later (by the process runner, which
// closes every inherited descriptor anyway, or by a library) can hold a server's port or a live
// connection.
//
//   acceptor.open(endpoint.protocol(), ec);
//   async::close_on_exec(acceptor);
//   tcp::socket s = co_await acceptor.async_accept(...);
//   async::close_on_exec(s);
#pragma once

#include <fcntl.h>

namespace vf::async {

// Marks an open Asio socket or acceptor (anything with is_open and native_handle) close-on-exec.
template <class Socket>
void close_on_exec(Socket& socket) {
  if (socket.is_open()) ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
}

}  // namespace vf::async
