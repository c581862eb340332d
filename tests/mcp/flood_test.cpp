// Floods against a server that may hold 1,024 descriptors: idle connections, and connections
// with or without the token that send their body slowly. It keeps answering the clients with the
// token, closes idle, refused and stalled connections at its cap, and keeps listening.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/json/codec.hpp"
#include "testkit/scratch_testkit.hpp"

extern char** environ;

using vf::json::Json;

namespace {

constexpr int kIdleConnections = 2000;

// The flood server as a child process; its log goes to a file.
class FloodServer {
 public:
  FloodServer(std::size_t cap, const std::filesystem::path& log) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string cap_text = std::to_string(cap);
    char* argv[] = {const_cast<char*>(VF_MCP_FLOOD_SERVER), const_cast<char*>(cap_text.c_str()), nullptr};
    if (posix_spawn(&pid_, VF_MCP_FLOOD_SERVER, &actions, nullptr, argv, environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    info_ = Json::parse(line, nullptr, false);
  }
  ~FloodServer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  const Json& info() const { return info_; }

 private:
  pid_t pid_ = 0;
  int stdin_ = -1;
  Json info_;
};

std::uint16_t port_of(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

int connect_idle(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends all of it on a connected socket.
bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// What the server sent first on the connection: its status line, "closed" when it closed the
// connection without one, or "" when nothing came within 30 seconds.
std::string first_answer(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 30000) <= 0) return "";
  char head[64];
  const auto n = ::recv(fd, head, sizeof head, MSG_DONTWAIT);
  if (n <= 0) return "closed";
  std::string text(head, static_cast<std::size_t>(n));
  return text.substr(0, text.find("\r\n"));
}

// How many of the connections the server has closed (end of stream or reset).
int closed_by_server(const std::vector<int>& fds) {
  std::vector<pollfd> polls;
  for (int fd : fds) polls.push_back({fd, POLLIN | POLLRDHUP, 0});
  ::poll(polls.data(), polls.size(), 0);
  int closed = 0;
  for (const auto& p : polls) {
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) ++closed;
  }
  return closed;
}

}  // namespace

// A curl POST of `body` with the server's token; the HTTP status it got ("000" when refused).
std::string post_with_token(const Json& info, const std::filesystem::path& dir, const std::string& body) {
  vf::testkit::write_text(dir / "body", body);
  int status = 0;
  return vf::testkit::run_capture("curl -s --max-time 120 -o '" + (dir / "out").string() + "' -w '%{http_code}' -H '" +
                                      "Authorization: " + info["authorization_header"].get<std::string>() +
                                      "' -H 'Content-Type: application/json' --data-binary @'" +
                                      (dir / "body").string() + "' '" + info["url"].get<std::string>() + "'",
                                  &status);
}

TEST(ConnectionFlood, IdleFloodLeavesTheServerAnswering) {
  struct Case {
    std::string name;
    std::size_t cap;
    int least_closed;      // of the idle connections, once the client was answered
    std::string log_line;  // what the server's log must hold
  };
  // At the default cap idle connections make room for new ones; with a cap above the descriptor
  // limit the server runs out of descriptors, pauses, frees idle ones and accepts again.
  const std::vector<Case> cases = {
      {"default cap", 256, kIdleConnections - 256, "listening on"},
      {"cap above the descriptor limit", 5000, kIdleConnections - 1024, "Too many open files"},
  };
  for (const auto& c : cases) {
    vf::testkit::ScratchDir dir;
    FloodServer server(c.cap, dir / "server.log");
    ASSERT_TRUE(server.info().is_object()) << c.name;
    ASSERT_EQ(server.info()["running"], true) << c.name << ": " << server.info().dump();
    const auto url = server.info()["url"].get<std::string>();
    const auto port = port_of(url);
    const auto auth = server.info()["authorization_header"].get<std::string>();

    std::vector<int> idle;
    for (int i = 0; i < kIdleConnections; ++i) {
      int fd = connect_idle(port);
      ASSERT_GE(fd, 0) << c.name << ": connection " << i;
      idle.push_back(fd);
    }
    vf::testkit::write_text(dir / "body", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    auto ask = [&] {
      int status = 0;
      return vf::testkit::run_capture("curl -s --max-time 120 -o '" + (dir / "out").string() +
                                          "' -w '%{http_code}' -H '" + "Authorization: " + auth +
                                          "' -H 'Content-Type: application/json' " + "--data-binary @'" +
                                          (dir / "body").string() + "' '" + url + "'",
                                      &status);
    };
    EXPECT_EQ(ask(), "200") << c.name;
    EXPECT_TRUE(vf::testkit::read_text(dir / "out").starts_with(R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)"))
        << c.name;

    // The closes are sent from the server's own threads: wait for them (bounded).
    int closed = 0;
    for (int i = 0; i < 600 && (closed = closed_by_server(idle)) < c.least_closed; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GE(closed, c.least_closed) << c.name;
    for (int fd : idle) ::close(fd);

    // Still listening, and a second client is answered too.
    EXPECT_EQ(ask(), "200") << c.name;
    const auto log = vf::testkit::read_text(dir / "server.log");
    EXPECT_NE(log.find(c.log_line), std::string::npos) << c.name << ":\n" << log;
    EXPECT_EQ(log.find("stopped"), std::string::npos) << c.name << ":\n" << log;
  }
}

TEST(ConnectionFlood, SlowBodiesWithoutTheTokenLeaveTheSlotsToClientsWithIt) {
  vf::testkit::ScratchDir dir;
  FloodServer server(256, dir / "server.log");
  ASSERT_TRUE(server.info().is_object());
  ASSERT_EQ(server.info()["running"], true) << server.info().dump();
  const auto port = port_of(server.info()["url"].get<std::string>());

  // More connections than the cap, each with a head that promises a large body, one byte of it,
  // and no token.
  constexpr int kSlow = 300;
  const std::string slow_head =
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n{";
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    int fd = connect_idle(port);
    ASSERT_GE(fd, 0) << "connection " << i;
    ASSERT_TRUE(send_all(fd, slow_head)) << "connection " << i;
    slow.push_back(fd);
  }
  int answered = 0;
  for (int i = 0; i < 15; ++i) {
    if (post_with_token(server.info(), dir.path(), R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})") == "200" &&
        vf::testkit::read_text(dir / "out").starts_with(R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)")) {
      ++answered;
    }
  }
  EXPECT_EQ(answered, 15);

  // Each slow connection was refused on its head, without waiting for the body (or closed to
  // make room once refused).
  int refused = 0, closed = 0;
  for (int fd : slow) {
    const auto answer = first_answer(fd);
    if (answer == "HTTP/1.1 401 Unauthorized") ++refused;
    else if (answer == "closed") ++closed;
    else ADD_FAILURE() << "a slow connection got: '" << answer << "'";
    ::close(fd);
  }
  EXPECT_EQ(refused + closed, kSlow);
  EXPECT_GT(refused, 0);
}

// A client with the token cannot starve the others by stalling on its bodies: once a body has
// brought nothing for the grace, a newcomer at the cap takes its slot (and waits for that, rather
// than being refused at once).
TEST(ConnectionFlood, SlowBodiesWithTheTokenGiveTheirSlotsToWorkingClients) {
  vf::testkit::ScratchDir dir;
  FloodServer server(256, dir / "server.log");
  ASSERT_TRUE(server.info().is_object());
  ASSERT_EQ(server.info()["running"], true) << server.info().dump();
  const auto port = port_of(server.info()["url"].get<std::string>());

  // Each head asks for "100 Continue": once it comes, the server has admitted the request and
  // waits for its body, which then stalls after one byte.
  constexpr int kSlow = 300;
  const std::string slow_head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " +
                                server.info()["authorization_header"].get<std::string>() +
                                "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
                                "Content-Length: 1000000\r\n\r\n";
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    int fd = connect_idle(port);
    ASSERT_GE(fd, 0) << "connection " << i;
    ASSERT_TRUE(send_all(fd, slow_head)) << "connection " << i;
    slow.push_back(fd);
  }
  int admitted = 0;
  for (int fd : slow) {
    const auto answer = first_answer(fd);
    if (answer == "HTTP/1.1 100 Continue") {
      ++admitted;
      ASSERT_TRUE(send_all(fd, "{"));
    } else if (answer != "closed") {
      ADD_FAILURE() << "a slow connection got: '" << answer << "'";
    }
  }
  EXPECT_GE(admitted, 256);
  int answered = 0;
  std::string statuses;
  for (int i = 0; i < 15; ++i) {
    const auto status = post_with_token(server.info(), dir.path(), R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    statuses += status + " ";
    if (status == "200" &&
        vf::testkit::read_text(dir / "out").starts_with(R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)"))
      ++answered;
  }
  EXPECT_EQ(answered, 15) << statuses;
  // The stalled ones made the room: the server closed them without an answer.
  int closed = 0;
  for (int i = 0; i < 600 && (closed = closed_by_server(slow)) < 15; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(closed, 15);
  for (int fd : slow) ::close(fd);
}
