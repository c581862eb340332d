// The http module against a loopback server (the scripted model server's SSE feed): streaming in
// order, cancel, scope refusal, certificate checks and the bounded buffer.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "core/crypto.hpp"
#include "core/http/client.hpp"
#include "desktop/context.hpp"
#include "desktop/internal/http_module.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf;
using namespace vf::desktop;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The scripted model server as a child process (HTTPS when given a key and certificate).
struct FeedServer {
  pid_t pid = -1;
  // Write end of the child's standard input, held open for as long as the server is needed. The
  // destructor closes it and sends no signal, so the child has to exit on end of input.
  int stdin_fd = -1;
  std::string base;

  explicit FeedServer(const std::string& key = "", const std::string& cert = "") {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      // Set after the fork, so the test process's own environment stays unchanged.
      if (!key.empty()) {
        ::setenv("TLS_KEY", key.c_str(), 1);
        ::setenv("TLS_CERT", cert.c_str(), 1);
      }
      ::execlp("node", "node", VF_MODEL_SERVER, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_fd = in[1];
    // The server's first output line is JSON with the port it listens on, so waiting for that line
    // also waits until the port is known. The parent has closed its copy of the write end, so a
    // child that exits early ends the loop instead of blocking it.
    std::string first;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') first.push_back(c);
    ::close(out[0]);
    // Parsing without exceptions turns a missing or broken line into a non-object, and the port
    // becomes 0.
    auto j = Json::parse(first, nullptr, false);
    const unsigned port = j.is_object() ? j["port"].get<unsigned>() : 0;
    base = std::string(key.empty() ? "http" : "https") + "://127.0.0.1:" + std::to_string(port);
  }
  ~FeedServer() {
    ::close(stdin_fd);
    // The wait must follow the close above; the other way round it would block on a child still
    // waiting for input.
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  // Asks through the core client rather than the module under test, so these requests do not count
  // in its open requests or buffered bytes.
  Json stats() const {
    http::Request r;
    r.url = base + "/sse-stats";
    auto got = http::perform(r);
    return got ? Json::parse(got->body) : Json();
  }
};

// Calls the module and waits for its answer.
struct Page {
  HttpModule& module;
  // The module ties a request to the page id that opened it; the same rid under another id is
  // invalid.
  std::uint64_t id = 1;
  std::vector<const CommandGrant*> grants;

  // Turns the callback into a blocking call. The resolver refers to the local promise, and get()
  // waits for the reply even after the 20 s check has failed, so the promise is still there when
  // the answer comes.
  ipc::Reply call(const std::string& command, const Json& args) {
    std::promise<ipc::Reply> p;
    auto f = p.get_future();
    ipc::Resolver r([&p](ipc::Reply reply) { p.set_value(std::move(reply)); });
    EXPECT_TRUE(module.call(id, command, args, grants, r)) << command;
    EXPECT_EQ(f.wait_for(20s), std::future_status::ready) << command;
    return f.get();
  }
  // First step of a request: "fetch" returns the rid, "fetch_send" then gives the response head,
  // and "fetch_read_body" is repeated until it reports the end. Keys in extra replace whole
  // top-level entries of the config. Returns 0 when refused.
  std::uint64_t fetch(const std::string& url, Json extra = Json::object()) {
    Json cfg = {{"method", "GET"}, {"url", url}, {"headers", Json::array()}};
    cfg.update(extra);
    auto reply = call("fetch", {{"clientConfig", cfg}});
    EXPECT_TRUE(reply.ok()) << reply.text;
    return reply.ok() ? Json::parse(reply.text).get<std::uint64_t>() : 0;
  }
  // One body read: the bytes and whether they were the last.
  std::pair<std::string, bool> read(std::uint64_t rid) {
    auto reply = call("fetch_read_body", {{"rid", rid}});
    EXPECT_TRUE(reply.ok()) << reply.text;
    auto bytes = crypto::base64_decode(Json::parse(reply.text).get<std::string>());
    EXPECT_TRUE(bytes && !bytes->empty());
    // The decoded reply ends in one flag byte, 1 for the last read. "ab" followed by 1 becomes
    // {"ab", true}; a read without data still has its flag, so the reply is not empty.
    const bool done = bytes->back() == 1;
    bytes->pop_back();
    return {*bytes, done};
  }
};

const FrontendAccessRules& rules() { return frontend_access_rules(); }

// Takes the grants from the real access rules, as for a call from the main window. A command with
// no route gives an empty list.
std::vector<const CommandGrant*> grants_for(const std::string& command) {
  auto route = route_plugin_call(rules(), "plugin:http|" + command, "main", CallOrigin{true, "vfapp://localhost/"});
  return route ? route->grants : std::vector<const CommandGrant*>{};
}

}  // namespace

TEST(HttpModule, StreamsAMegabyteOfSseInOrderInManyChunks) {
  FeedServer server;
  HttpModule module(&rules());
  Page page{module, 1, grants_for("fetch")};
  const auto rid = page.fetch(
      server.base + "/sse?bytes=1048576&events=400&gap=2");  // paced: a busy reader still sees it arrive in parts
  auto head = page.call("fetch_send", {{"rid", rid}});
  ASSERT_TRUE(head.ok()) << head.text;
  EXPECT_EQ(Json::parse(head.text)["status"], 200);
  std::string body;
  int chunks = 0;
  for (bool done = false; !done;) {
    auto [bytes, last] = page.read(rid);
    // The last read may carry only the flag, which is not a chunk of data.
    if (!bytes.empty()) ++chunks;
    body += bytes;
    done = last;
  }
  EXPECT_GE(body.size(), 1048576u);
  EXPECT_GE(chunks, 10);
  // Events arrive whole and in order.
  std::size_t at = 0;
  // Each search starts at the previous match, so an event out of order is not found. The newline
  // after the id keeps "id: 1" from matching "id: 10".
  for (int i = 0; i < 400; ++i) {
    char want[32];
    std::snprintf(want, sizeof want, "id: %d\ndata: %08d", i, i);
    auto found = body.find(want, at);
    ASSERT_NE(found, std::string::npos) << i;
    at = found;
  }
  EXPECT_EQ(module.open_count(), 0u);  // read to its end: forgotten
  EXPECT_EQ(page.call("fetch_read_body", {{"rid", rid}}).text, "resource id " + std::to_string(rid) + " is invalid");
}

TEST(HttpModule, CancellingMidBodyStopsTheServersWrites) {
  FeedServer server;
  HttpModule module(&rules());
  Page page{module, 1, grants_for("fetch")};
  // 64 MiB is far more than one read takes, so the cancel lands in the middle of the body.
  const auto rid = page.fetch(server.base + "/sse?bytes=67108864&events=4096");
  ASSERT_TRUE(page.call("fetch_send", {{"rid", rid}}).ok());
  (void)page.read(rid);
  ASSERT_TRUE(page.call("fetch_cancel_body", {{"rid", rid}}).ok());
  Json stats;
  // The server may notice the closed connection only after the cancel has been answered, so this
  // polls up to 200 times, 20 ms apart.
  for (int i = 0; i < 200 && !(stats = server.stats())["closed"].get<bool>(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(stats["closed"].get<bool>());
  const auto written = stats["written"].get<std::uint64_t>();
  EXPECT_LT(written, 67108864u / 2);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.stats()["written"].get<std::uint64_t>(), written);  // no more writes after the cancel
  EXPECT_EQ(module.open_count(), 0u);
}

TEST(HttpModule, AnUnreadBodyStaysWithinTheBufferCap) {
  FeedServer server;
  HttpModuleLimits limits;
  limits.buffer_cap = 256 * 1024;
  HttpModule module(&rules(), limits);
  Page page{module, 1, grants_for("fetch")};
  const auto rid = page.fetch(server.base + "/sse?bytes=67108864&events=8192");
  ASSERT_TRUE(page.call("fetch_send", {{"rid", rid}}).ok());
  std::this_thread::sleep_for(500ms);  // the page reads nothing
  // With a 256 KiB cap the check allows up to 320 KiB, leaving 64 KiB of room above the cap.
  EXPECT_LE(module.buffered_bytes(), limits.buffer_cap + 64 * 1024);
  // The server may have written more than the module holds, since sockets buffer too; 16 MiB still
  // shows that it was held back.
  EXPECT_LT(server.stats()["written"].get<std::uint64_t>(), 67108864u / 4);
  // Reading lets it go on.
  auto [bytes, done] = page.read(rid);
  EXPECT_FALSE(bytes.empty());
  EXPECT_FALSE(done);
  module.drop_page(1);  // the page goes: so do its requests
  EXPECT_EQ(module.open_count(), 0u);
}

TEST(HttpModule, OutOfScopeAndMalformedRequestsAreRefused) {
  HttpModule module(&rules());
  Page page{module, 1, grants_for("fetch")};
  // No server runs yet: these requests are refused by "fetch" itself, before there is a rid to
  // send.
  auto refused = page.call("fetch", {{"clientConfig", {{"url", "file:///etc/passwd"}}}});
  EXPECT_EQ(refused.text, "scheme file not supported");
  auto no_url = page.call("fetch", {{"clientConfig", Json::object()}});
  EXPECT_EQ(no_url.text, "invalid args `clientConfig` for command `fetch`: missing field `url`");
  auto numbers = page.call("fetch",
                           {{"clientConfig", {{"url", "http://127.0.0.1:9/"}, {"data", Json::array({1, 2})}}}});
  EXPECT_EQ(numbers.text, "invalid args `clientConfig` for command `fetch`: request body must be text or {base64}");
  // A line break inside a header value would turn one header into two on the wire.
  auto split = page.call(
      "fetch", {{"clientConfig", {{"url", "http://127.0.0.1:9/"}, {"headers", {{"x-a", "1\r\nInjected: 1"}}}}}});
  EXPECT_EQ(split.text, "invalid args `clientConfig` for command `fetch`: malformed headers");
  EXPECT_EQ(page.call("fetch_send", {{"rid", 99}}).text, "resource id 99 is invalid");
  // Another page's request is not this page's to read.
  Page other{module, 2, page.grants};
  FeedServer server;
  const auto rid = page.fetch(server.base + "/v1/models");
  EXPECT_EQ(other.call("fetch_send", {{"rid", rid}}).text, "resource id " + std::to_string(rid) + " is invalid");
  // The other page's refused call must leave the request usable for its owner.
  EXPECT_TRUE(page.call("fetch_send", {{"rid", rid}}).ok());
}

TEST(HttpModule, AnUntrustedCertificateFailsEvenWithDanger) {
  vf::testkit::ScratchDir dir;
  const auto key = (dir.path() / "key.pem").string();
  const auto cert = (dir.path() / "cert.pem").string();
  const std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -days 1 -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  FeedServer server(key, cert);
  HttpModule module(&rules());
  Page page{module, 1, grants_for("fetch")};
  // "fetch" accepts the danger options without an error, but they do not switch off the check,
  // which fails at "fetch_send".
  const auto rid = page.fetch(server.base + "/v1/models",
                              {{"danger", {{"acceptInvalidCerts", true}, {"acceptInvalidHostnames", true}}}});
  auto head = page.call("fetch_send", {{"rid", rid}});
  EXPECT_FALSE(head.ok());
  EXPECT_NE(head.text.find("certificate"), std::string::npos) << head.text;
  EXPECT_EQ(head.text.find("/v1/models"), std::string::npos) << "no address in the error";
}
