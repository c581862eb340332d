/*
 * Drives the HTTP client against a scripted server on the loopback interface and checks what comes
 * back as a value and what as a classed error. Requests go through three entry points: perform
 * gathers the body in memory, stream hands head and chunks to a sink, and download_to_file writes
 * to disk with progress and a digest. The server-backed tests share one server process, so they
 * tell cases apart by path and not by server state. Redirect tests also use the server's second
 * origin.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/http/client.hpp"
#include "testkit/loopback_script_testkit.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Holds one server for the whole suite, as starting the script for each test would be slow. It
// listens on more than one origin: index 0 is the default and index 1 serves as the foreign one in
// the redirect test.
class HttpClient : public ::testing::Test {
 protected:
  // gtest runs this before the first test of the suite and the teardown after the last, so the
  // pointer is valid inside each TEST_F body but not in a plain TEST.
  static void SetUpTestSuite() { server_ = new testkit::LoopbackScript(VF_HTTP_SERVER_SCRIPT); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static std::string url(const std::string& path, std::size_t origin = 0) { return server_->url(path, origin); }
  // The total limit of 10 s makes a stuck transfer fail its test instead of blocking the run.
  // Cases that test a limit overwrite it or add a shorter one.
  static http::Request get(const std::string& path, std::size_t origin = 0) {
    http::Request r;
    r.url = url(path, origin);
    r.limits.total = 10s;
    return r;
  }
  static inline testkit::LoopbackScript* server_ = nullptr;
};

}  // namespace

// A plain TEST without the fixture: these helpers work on text alone and need no server.
TEST(HttpText, StatusTextAndOrigins) {
  EXPECT_EQ(http::status_text(404), "404 Not Found");
  EXPECT_EQ(http::status_text(503), "503 Service Unavailable");
  EXPECT_EQ(http::status_text(500), "500 Internal Server Error");
  // An unknown code still gives a readable text from status_text, while reason_phrase gives an
  // empty string, so a caller can detect the gap.
  EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
  EXPECT_EQ(http::reason_phrase(299), "");

  const std::pair<const char*, std::optional<std::string>> origins[] = {
      {"http://127.0.0.1:8080/a?b", "http://127.0.0.1:8080"},
      {"HTTPS://Example.COM/x", "https://example.com:443"},
      {"http://example.com", "http://example.com:80"},
      {"ftp://example.com/", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [u, want] : origins) EXPECT_EQ(http::origin_of(u), want) << u;

  // Each occurrence is replaced. An empty secret must leave the text alone, since an empty pattern
  // would match at each position.
  EXPECT_EQ(http::redact("a tok b tok", "tok"), "a [REDACTED] b [REDACTED]");
  EXPECT_EQ(http::redact("abc", ""), "abc");
}

TEST_F(HttpClient, AnswersOfAnyStatusAreValues) {
  auto ok = http::perform(get("/ok"));
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "hello");
  EXPECT_EQ(ok->headers.at("content-type"), "text/plain");
  EXPECT_EQ(ok->content_length, 5u);

  // A 503 is a completed exchange, so the result holds a value and the caller has to look at the
  // status.
  auto failed = http::perform(get("/status/503"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 503);
  EXPECT_EQ(failed->body, "failed 503");

  // Without a Content-Length the body is still read to its end, and the length is reported as
  // absent, not as 0, which would mean an empty body.
  auto nolength = http::perform(get("/nolength"));
  ASSERT_TRUE(nolength) << nolength.error().text;
  EXPECT_EQ(nolength->body, std::string(300, 'n'));
  EXPECT_FALSE(nolength->content_length);

  auto post = get("/echo");
  post.method = "POST";
  post.body = "payload";
  post.headers = {"Content-Type: text/plain"};
  auto echoed = http::perform(post);
  ASSERT_TRUE(echoed);
  const auto seen = json::parse(echoed->body);
  EXPECT_EQ(seen["method"], "POST");
  EXPECT_EQ(seen["body"], "payload");
  // The client adds no User-Agent of its own; libcurl sends none either unless told to.
  EXPECT_FALSE(seen["headers"].contains("user-agent"));
}

// A cache keeps the connection between requests; a request that finds it in use, or one without
// it, opens its own.
TEST_F(HttpClient, ConnectionCacheKeepsOneConnection) {
  // The answer of /peer stands for the connection the server saw: equal bodies are taken as the
  // same connection, different ones as another. A failed request returns an empty string, which
  // the busy case below has to rule out.
  auto peer = [](const std::shared_ptr<http::ConnectionCache>& cache, const char* method = "GET") {
    auto r = get("/peer");
    r.method = method;
    if (std::string_view(method) == "POST") r.body = "x";
    r.connections = cache;
    auto answer = http::perform(r);
    EXPECT_TRUE(answer) << answer.error().text;
    return answer ? answer->body : std::string();
  };
  auto cache = std::make_shared<http::ConnectionCache>();
  const auto first = peer(cache);
  // A change of method does not cost the kept connection.
  EXPECT_EQ(peer(cache, "POST"), first);
  EXPECT_EQ(peer(cache), first);
  EXPECT_NE(peer(nullptr), first);
  std::string while_busy;
  {
    // A transfer holds the cache (its sink waits) while another request is made.
    std::promise<void> started, done;
    auto slow = get("/chunks");
    slow.connections = cache;
    http::Sink sink;
    // Blocking in on_head keeps the transfer unfinished, and with it the cache in use. Setting
    // started first tells the main thread that this state is reached; asking earlier could find
    // the cache still free.
    sink.on_head = [&](const http::Head&) {
      started.set_value();
      done.get_future().wait();
      return true;
    };
    std::thread holder([&] { (void)http::stream(slow, sink); });
    started.get_future().wait();
    // Nothing between the thread's start and its join may leave the scope early: the holder waits
    // for done, and destroying a joinable std::thread ends the program. That is why peer reports
    // with EXPECT.
    while_busy = peer(cache);
    done.set_value();
    holder.join();
  }
  // An empty string also differs from first, so the next check is needed to show that the second
  // request really got an answer.
  EXPECT_NE(while_busy, first);
  EXPECT_FALSE(while_busy.empty());
  // The connection opened meanwhile did not displace the kept one: once the holder is finished,
  // the cache gives the first connection again.
  EXPECT_EQ(peer(cache), first);
}

// Each failure maps to one kind, and response_started tells whether an answer had begun, which
// matters to a caller deciding on a retry. It is false for /hang, which sends nothing in time, and
// true for /stall and /big, which fail after the answer has started.
TEST_F(HttpClient, FailuresAreClassed) {
  struct Case {
    const char* name;
    http::Request request;
    http::ErrorKind kind;
    bool response_started;
  };
  auto hang = get("/hang");
  hang.limits.total = 300ms;
  auto stall = get("/stall");
  stall.limits.idle = 200ms;
  auto big = get("/big");
  big.max_body_bytes = 1000;
  http::Request refused;
  // Relies on nothing listening on port 1 of the loopback address, so the connection is refused.
  refused.url = "http://127.0.0.1:1/none";
  http::Request not_url;
  not_url.url = "not a url";
  http::Request ftp;
  ftp.url = "ftp://127.0.0.1/x";
  const Case cases[] = {
      {"total limit", hang, http::ErrorKind::Timeout, false},
      {"idle limit", stall, http::ErrorKind::Idle, true},
      {"body cap", big, http::ErrorKind::TooLarge, true},
      {"refused", refused, http::ErrorKind::Connect, false},
      {"not a url", not_url, http::ErrorKind::InvalidRequest, false},
      {"other scheme", ftp, http::ErrorKind::InvalidRequest, false},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    auto r = http::perform(c.request);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().text;
    EXPECT_EQ(r.error().response_started, c.response_started) << c.name;
    EXPECT_FALSE(r.error().text.empty()) << c.name;
    // The bound lies below the 10 s total set by get. For /stall it shows that the 200 ms idle
    // limit ended the transfer and not the total one.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.name;
  }
  // Bytes that keep coming reset the idle limit: 30 bytes over 3 s with an idle limit of 1 s.
  auto drip = get("/drip");
  drip.limits.idle = 1s;
  auto dripped = http::perform(drip);
  ASSERT_TRUE(dripped) << dripped.error().text;
  EXPECT_EQ(dripped->body, std::string(30, 'd'));
}

// The server does not answer /hang, so the stop request has to wake a transfer that sees no
// traffic. libcurl calls its progress callback only about once a second on an idle transfer, hence
// the bound of 900 ms: a client that merely polled there would tend to miss it.
TEST_F(HttpClient, CancelStopsAWaitingTransferAtOnce) {
  std::stop_source stop;
  auto hang = get("/hang");
  hang.limits.total = 30s;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto r = http::perform(hang, stop.get_token());
  // Joined before the first ASSERT, because a failed ASSERT returns from the test and a joinable
  // thread would then end the program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::ErrorKind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);
}

TEST_F(HttpClient, SecretHeadersStayWithTheFirstOrigin) {
  const auto other_echo = url("/echo", 1);
  const auto same_echo = url("/echo", 0);
  // The target is where the redirect leads, code is the redirect status, and the last three fields
  // are what /echo must report about the final request.
  struct Case {
    std::string target;
    int code;
    std::string method;
    bool secret_expected;
    std::string method_seen;
    std::string body_seen;
  };
  // Secret headers go by the origin of each hop compared with the first one, so a chain that
  // leaves and comes back has them again at its end. Plain headers follow everywhere. A POST
  // answered with 302 or 303 turns into a GET without body, while 307 and 308 repeat method and
  // body, even to another origin.
  const Case cases[] = {
      {other_echo, 302, "GET", false, "GET", ""},
      {same_echo, 302, "GET", true, "GET", ""},
      {url("/redirect?code=307&to=" + same_echo, 1), 301, "GET", true, "GET", ""},  // back to the first origin
      {other_echo, 303, "POST", false, "GET", ""},
      {other_echo, 302, "POST", false, "GET", ""},
      {same_echo, 307, "POST", true, "POST", "data"},
      {other_echo, 308, "PUT", false, "PUT", "data"},
  };
  for (const auto& c : cases) {
    auto r = get("/redirect?code=" + std::to_string(c.code) + "&to=" + c.target);
    r.method = c.method;
    if (c.method != "GET") r.body = "data";
    r.max_redirects = 5;
    r.headers = {"X-Plain: p"};
    r.secret_headers = {"X-Key: s3cret"};
    auto reply = http::perform(r);
    ASSERT_TRUE(reply) << reply.error().text;
    ASSERT_EQ(reply->status, 200) << c.target;
    const auto seen = json::parse(reply->body);
    EXPECT_EQ(seen["headers"]["x-plain"], "p") << c.target;
    EXPECT_EQ(seen["headers"].contains("x-key"), c.secret_expected) << c.target << " " << c.code;
    EXPECT_EQ(seen["method"], c.method_seen) << c.code;
    EXPECT_EQ(seen["body"], c.body_seen) << c.code;
  }

  auto plain = get("/redirect?code=302&to=" + same_echo);  // not followed: the 302 is the answer
  auto unfollowed = http::perform(plain);
  ASSERT_TRUE(unfollowed);
  EXPECT_EQ(unfollowed->status, 302);

  // Three redirects lie before /echo. With a limit of 2 the third one is an error, unlike a
  // request with no redirects allowed, where the 302 itself is the answer.
  auto loop = get("/redirect?code=302&to=" + url("/redirect?code=302&to=" + url("/redirect?code=302&to=" + same_echo)));
  loop.max_redirects = 2;
  auto looped = http::perform(loop);
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().kind, http::ErrorKind::TooManyRedirects);

  // A redirect cannot lead out of HTTP: the target's scheme is checked as for a first URL and
  // gives the same kind.
  auto elsewhere = get("/redirect?code=302&to=ftp://127.0.0.1/x");
  elsewhere.max_redirects = 2;
  auto refused = http::perform(elsewhere);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, http::ErrorKind::InvalidRequest);
}

TEST_F(HttpClient, StreamHandsOverChunksAndStopsWhenTheSinkSaysSo) {
  std::string got;
  long status = 0;
  http::Sink sink;
  // Both callbacks return true to go on; false ends the transfer.
  sink.on_head = [&](const http::Head& h) {
    status = h.status;
    return true;
  };
  sink.on_data = [&](std::string_view chunk) {
    got.append(chunk);
    return true;
  };
  auto head = http::stream(get("/chunks"), sink);
  ASSERT_TRUE(head) << head.error().text;
  EXPECT_EQ(status, 200);
  EXPECT_EQ(got, std::string(1000, 'x'));

  std::optional<http::Error> why;
  // The sink leaves its own error here before it returns false, and stream returns that error to
  // the caller. The optional must outlive the call, as the sink holds just a pointer.
  sink.stop_reason = &why;
  sink.on_data = [&](std::string_view) {
    // The sink passes false for response_started, yet the check below expects true: the client
    // fills in that field itself.
    why = http::Error{http::ErrorKind::TooLarge, "enough", false, 0, {}};
    return false;
  };
  auto stopped = http::stream(get("/chunks"), sink);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, http::ErrorKind::TooLarge);
  EXPECT_EQ(stopped.error().text, "enough");
  EXPECT_TRUE(stopped.error().response_started);
}

TEST_F(HttpClient, DownloadToFile) {
  testkit::ScratchDir dir;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  // Progress is given as bytes done and bytes expected. The same options serve several downloads,
  // so the destination is changed before a new file and seen is cleared before its counts are
  // checked again.
  http::DownloadOptions opts{dir / "a.bin",
                             [&](std::uint64_t done, std::uint64_t total) { seen.emplace_back(done, total); }};
  auto d = http::download_to_file(get("/chunks"), opts);
  ASSERT_TRUE(d) << d.error().text;
  EXPECT_EQ(d->bytes, 1000u);
  EXPECT_EQ(d->sha256_hex, crypto::sha256_hex(std::string(1000, 'x')));
  EXPECT_EQ(testkit::read_text(dir / "a.bin"), std::string(1000, 'x'));
  EXPECT_EQ(testkit::file_mode(dir / "a.bin"), 0600u);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), std::make_pair(std::uint64_t{1000}, std::uint64_t{1000}));
  // Counts rise strictly, so no report repeats the one before.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].first, seen[i - 1].first);

  seen.clear();
  opts.destination = dir / "b.bin";
  auto nolength = http::download_to_file(get("/nolength"), opts);
  ASSERT_TRUE(nolength) << nolength.error().text;
  EXPECT_EQ(nolength->bytes, 300u);
  ASSERT_FALSE(seen.empty());
  // A total of 0 stands for an unknown length.
  EXPECT_EQ(seen.back().second, 0u);

  opts.destination = dir / "c.bin";
  // Unlike perform, a download treats 404 as an error: the body goes into the error, and no file
  // is created that could pass for the content.
  auto missing = http::download_to_file(get("/status/404"), opts);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, http::ErrorKind::Status);
  EXPECT_EQ(missing.error().text, "404 Not Found");
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_EQ(missing.error().body, "failed 404");
  EXPECT_FALSE(std::filesystem::exists(dir / "c.bin"));

  auto capped_request = get("/big");
  capped_request.max_body_bytes = 1000;
  auto capped = http::download_to_file(capped_request, opts);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().kind, http::ErrorKind::TooLarge);
  EXPECT_FALSE(std::filesystem::exists(dir / "c.bin"));  // the announced length was refused up front

  // No length is announced here, so the cap of 100 can strike only while the 300 bytes arrive. The
  // check that c.bin does not exist has to come before this step.
  capped_request.url = url("/nolength");
  capped_request.max_body_bytes = 100;
  auto capped_late = http::download_to_file(capped_request, opts);
  ASSERT_FALSE(capped_late);
  EXPECT_EQ(capped_late.error().kind, http::ErrorKind::TooLarge);

  // The parent folder is not created for the caller; the system's own message becomes the error
  // text.
  opts.destination = dir / "no-such-folder" / "d.bin";
  auto nowhere = http::download_to_file(get("/ok"), opts);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().kind, http::ErrorKind::FileCreate);
  EXPECT_EQ(nowhere.error().text, "No such file or directory");

  opts.destination = dir / "e.bin";
  auto stall = get("/stall");
  stall.limits.idle = 200ms;
  auto stalled = http::download_to_file(stall, opts);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind, http::ErrorKind::Idle);
  EXPECT_TRUE(stalled.error().response_started);
  EXPECT_TRUE(std::filesystem::exists(dir / "e.bin"));  // the partial file is the caller's
}

TEST_F(HttpClient, DownloadResumesWithRange) {
  testkit::ScratchDir dir;
  std::string whole;
  // Repeating digits make a shifted tail visible: byte 400 is '0' again, and a start one byte off
  // would change the text.
  for (int i = 0; i < 1000; ++i) whole.push_back(static_cast<char>('0' + i % 10));
  // Opening the stream truncates the file, so its size is exactly that of the text, and that size
  // is what resume starts from. The temporary closes the file before the next statement.
  const auto write = [&](const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  };
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  http::DownloadOptions opts{dir / "r.bin",
                             [&](std::uint64_t done, std::uint64_t total) { seen.emplace_back(done, total); }};
  opts.resume = true;

  // 206: the tail is appended, counts and digest cover the whole file.
  write(opts.destination, whole.substr(0, 400));
  // With 400 bytes on disk the client asks for "bytes=400-" and receives 600. It reports 1000
  // bytes, and the digest must also take in the 400 bytes that did not come over the network.
  auto resumed = http::download_to_file(get("/ranged"), opts);
  ASSERT_TRUE(resumed) << resumed.error().text;
  EXPECT_EQ(resumed->status, 206);
  EXPECT_EQ(resumed->headers.at("x-seen-range"), "bytes=400-");
  EXPECT_EQ(resumed->resumed_from, 400u);
  EXPECT_EQ(resumed->bytes, 1000u);
  EXPECT_EQ(resumed->sha256_hex, crypto::sha256_hex(whole));
  EXPECT_EQ(testkit::read_text(opts.destination), whole);
  ASSERT_FALSE(seen.empty());
  EXPECT_GT(seen.front().first, 400u);
  EXPECT_EQ(seen.back(), std::make_pair(std::uint64_t{1000}, std::uint64_t{1000}));

  // A server that ignores Range answers 200: the file is rewritten from its first byte.
  write(opts.destination, "garbage!");
  // "garbage!" has 8 bytes, hence "bytes=8-". Appending the full answer would leave 1008 bytes
  // with a wrong start, so status 200 resets the offset to 0.
  auto restarted = http::download_to_file(get("/norange"), opts);
  ASSERT_TRUE(restarted) << restarted.error().text;
  EXPECT_EQ(restarted->headers.at("x-seen-range"), "bytes=8-");
  EXPECT_EQ(restarted->resumed_from, 0u);
  EXPECT_EQ(restarted->bytes, 1000u);
  EXPECT_EQ(testkit::read_text(opts.destination), whole);

  // The file already holds everything: 416 is an error of kind status, and the file stays.
  auto past_end = http::download_to_file(get("/ranged"), opts);
  // Depends on the 1000 bytes left by the step before: the range would begin just past the end.
  ASSERT_FALSE(past_end);
  EXPECT_EQ(past_end.error().kind, http::ErrorKind::Status);
  EXPECT_EQ(past_end.error().status, 416);
  EXPECT_EQ(past_end.error().text, "416 Range Not Satisfiable");
  EXPECT_EQ(testkit::read_text(opts.destination), whole);

  // No file, an empty file, or resume off: no Range header at all.
  std::filesystem::remove(opts.destination);
  auto fresh = http::download_to_file(get("/ranged"), opts);
  ASSERT_TRUE(fresh) << fresh.error().text;
  EXPECT_EQ(fresh->headers.at("x-seen-range"), "none");
  write(opts.destination, "");
  auto empty = http::download_to_file(get("/ranged"), opts);
  ASSERT_TRUE(empty) << empty.error().text;
  EXPECT_EQ(empty->headers.at("x-seen-range"), "none");
  // With resume off the 400 bytes are discarded, and the file is written anew.
  opts.resume = false;
  write(opts.destination, whole.substr(0, 400));
  auto off = http::download_to_file(get("/ranged"), opts);
  ASSERT_TRUE(off) << off.error().text;
  EXPECT_EQ(off->headers.at("x-seen-range"), "none");
  EXPECT_EQ(testkit::read_text(opts.destination), whole);
}
