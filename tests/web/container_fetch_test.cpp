// The container web fetch against a stand-in runtime CLI that plays the curl helper: the redirect
// loop, the checks on every hop, the helper's arguments and configuration, and the record.
#include <gtest/gtest.h>

#include <fstream>

#include "core/async/runtime.hpp"
#include "ipc/table.hpp"
#include "policies/commands.hpp"
#include "testkit/scratch_testkit.hpp"
#include "web/internal/container_fetch.hpp"

using namespace vf;
using namespace vf::web;
using async::block_on;
using json::Json;
namespace stdfs = std::filesystem;

namespace {

// Stands in for the container runtime but can only look up a bot. The other operations fail with
// "unused", so a fetch that came to depend on one of them would show it in its result.
class OneBotRuntime : public containers::ContainerRuntime {
 public:
  // Holds the container name and the path of the runtime CLI. A test may change it after the
  // fixture is built, as the airlock test does.
  std::optional<containers::BotContainer> bot;
  Result<std::vector<containers::ContainerMount>> build_bot_container_mounts(
      const policies::MountAllowlist&, const std::string&,
      const std::vector<containers::DirectoryAccessEntry>&) override {
    return fail("unused");
  }
  async::Task<Result<containers::BotContainer>> start_bot_container(containers::BotContainerRequest) override {
    co_return fail("unused");
  }
  async::Task<Status> stop_bot_container(std::string) override { co_return fail("unused"); }
  async::Task<Status> remove_bot_container(std::string) override { co_return fail("unused"); }
  async::Task<std::optional<containers::BotContainer>> find_bot_container(std::string id) override {
    // Any other id finds nothing, which is how the "No container for agent" answer is reached.
    if (id == "bot-1") co_return bot;
    co_return std::nullopt;
  }
};

std::string key_of(const std::string& url) {
  std::string k = url;
  for (char& c : k)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return k;
}

// Wires a fetch to the fake helper script through a folder. Canned responses go into helper/r,
// files that steer the script go into helper, and each run leaves args-N and config-N there,
// counted from 0, for the test to read back.
struct Fixture {
  testkit::ScratchDir dir;
  ipc::AppHandle app;
  std::shared_ptr<policies::NetworkGuardState> guard;
  OneBotRuntime runtime;
  // Filled in the constructor, once the scratch folder exists. Being declared after dir, it is
  // destroyed before the folder is.
  std::optional<testkit::ScopedEnv> env;
  // Names resolve to a documentation-free public address; "inside.test" to a private one.
  PublicWebAccess access{[](const std::string& host, std::uint16_t) -> Result<std::vector<IpAddress>> {
                           if (host == "inside.test") return std::vector<IpAddress>{url::IPv4Address{0x0a000001}};
                           return std::vector<IpAddress>{url::IPv4Address{0x5db8d822}};  // 93.184.216.34
                         },
                         is_non_public_ip};
  // The timeout test replaces the 15 second limit with a much shorter one; fetch() passes the
  // current options on each call.
  ContainerFetchOptions options{"registry.test/curl:1", std::chrono::milliseconds(15000)};

  explicit Fixture(const std::string& runtime_name = "docker") {
    stdfs::create_directories(dir / "workspaces");
    // Has to come before the state lookup below, which takes the guard from the app.
    EXPECT_TRUE(policies::install_policy_states(app, dir.path(), dir / "workspaces"));
    guard = app.state<policies::NetworkGuardState>();
    stdfs::create_directories(dir / "helper" / "r");
    stdfs::create_directories(dir / "bin");
    // The same script is linked as docker or podman, so only the name of the executable tells the
    // code under test which runtime it is talking to.
    stdfs::create_symlink(VF_FAKE_HELPER_SCRIPT, dir / "bin" / runtime_name);
    env.emplace("FAKE_HELPER_DIR", (dir / "helper").string());
    runtime.bot = containers::BotContainer{"vf-bot-1", (dir / "bin" / runtime_name).string()};
  }
  // Takes the head without its final line break, because the blank line that ends it is added
  // here. Binary mode keeps the CRLF pairs and the body bytes as given.
  void answer(const std::string& url, const std::string& head, const std::string& body = "") {
    std::ofstream(dir / "helper" / "r" / key_of(url), std::ios::binary) << head << "\r\n\r\n" << body;
  }
  void put(const std::string& name, const std::string& text) { std::ofstream(dir / "helper" / name) << text; }
  // Counts upward until a number is missing: args-0 to args-5 make 6 runs.
  int runs() {
    int n = 0;
    while (stdfs::exists(dir / "helper" / ("args-" + std::to_string(n)))) ++n;
    return n;
  }
  std::string read(const std::string& name) { return testkit::read_text(dir / "helper" / name); }
  Json fetch(const std::string& url, const std::string& bot = "bot-1") {
    return Json::parse(block_on(container_web_fetch(bot, url, access, *guard, runtime, options)));
  }
};

// The complete record of a failed fetch. The message travels in content, content_type is null and
// format stays "text", so comparing whole records also catches a stray field.
Json failure(const std::string& url, const std::string& content) {
  return {{"success", false},        {"url", url},       {"content", content},
          {"content_type", nullptr}, {"format", "text"}, {"truncated", false}};
}

}  // namespace

TEST(WebHelperConfig, TenLinesWithEscapedUrlThenPinsAndProxyLines) {
  // The range is inclusive, so a limit of 524288 bytes ends at 524287. The quote, backslash and
  // line feed in the URL must come out escaped: a raw line feed would end the quoted value and
  // start a new configuration line.
  EXPECT_EQ(build_web_helper_curl_config("http://a.test/x\"y\\z\nw", 524288),
            "silent\nshow-error\ninclude\ncompressed\nconnect-timeout = \"15\"\nmax-time = \"15\"\n"
            "max-filesize = \"524288\"\nrange = \"0-524287\"\n"
            "header = \"Accept: text/html,application/xhtml+xml,application/xml;q=0.9,text/plain;q=0.8,"
            "application/json;q=0.8,*/*;q=0.2\"\n"
            "url = \"http://a.test/x\\\"y\\\\z\\nw\"\n");
  // A limit of 0 must give the range 0-0; subtracting 1 from an unsigned 0 would wrap around to a
  // huge end.
  const auto pinned = build_web_helper_curl_config("http://a.test/", 0, {"a.test:80:1.2.3.4,[2001:db8::1]"}, true);
  EXPECT_NE(pinned.find("range = \"0-0\"\n"), std::string::npos);
  EXPECT_TRUE(
      pinned.ends_with("url = \"http://a.test/\"\nresolve = \"a.test:80:1.2.3.4,[2001:db8::1]\"\n"
                       "suppress-connect-headers\n"));
}

TEST(WebHelperRunArgs, ProxyVariablesAndKeepIdOnlyWhereTheyApply) {
  // The helper joins the bot container's network namespace instead of getting a network of its
  // own. The -i keeps stdin open, which the later "-K -" needs because it makes curl read its
  // configuration from there.
  const std::vector<std::string> base{"run",
                                      "--rm",
                                      "-i",
                                      "--network",
                                      "container:vf-b",
                                      "--cap-drop",
                                      "ALL",
                                      "--security-opt",
                                      "no-new-privileges",
                                      "--pids-limit",
                                      "64",
                                      "--read-only",
                                      "--tmpfs",
                                      "/tmp:rw,noexec,nosuid,nodev",
                                      "--user",
                                      "65532:65532"};
  auto plain = base;
  plain.insert(plain.end(), {"img", "-K", "-"});
  // These two calls each miss one condition for keep-id: docker with the flag set, and podman with
  // it unset. Both must give the plain arguments.
  EXPECT_EQ(web_helper_run_args({"/usr/bin/docker", "vf-b", std::nullopt, true, "img"}), plain);
  EXPECT_EQ(web_helper_run_args({"/usr/bin/podman", "vf-b", std::nullopt, false, "img"}), plain);

  auto proxied = base;
  // Both spellings are needed because programs differ in which they read; curl, for one, takes
  // http_proxy in lower case only.
  for (const char* v : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
    proxied.insert(proxied.end(), {"-e", std::string(v) + "=http://proxy:3128"});
  // Options have to stand before the image name, since the runtime hands whatever follows the
  // image to the container as its command.
  proxied.insert(proxied.end(), {"-e", "NO_PROXY=localhost,127.0.0.1,::1", "-e", "no_proxy=localhost,127.0.0.1,::1",
                                 "--userns=keep-id", "img", "-K", "-"});
  EXPECT_EQ(web_helper_run_args({"/usr/bin/podman", "vf-b", "http://proxy:3128", true, "img"}), proxied);
}

TEST(WebHelperResponseParse, HeadBodyAndErrors) {
  // One response covers several rules: a plus sign before the status is accepted, names are
  // trimmed and put in lower case, the later of two equal headers wins, and a line without a colon
  // is skipped. Only the first blank line splits head from body, so the second stays in the body.
  auto r = parse_web_helper_response(
      "HTTP/1.1 +200 OK\r\nContent-Type: a\r\nX-Y : 1\r\ncontent-type:  b \r\nnocolon\r\n\r\nbo\r\n\r\ndy");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers, (std::map<std::string, std::string>{{"content-type", "b"}, {"x-y", "1"}}));
  EXPECT_EQ(r->body, "bo\r\n\r\ndy");

  // Bare line feeds separate lines as well as CRLF does, and an empty body is no error.
  auto lf = parse_web_helper_response("HTTP/1.0 404 Not Found\nA: 1\n\n");
  ASSERT_TRUE(lf);
  EXPECT_EQ(lf->status, 404);
  EXPECT_EQ(lf->body, "");

  // The first two outputs never reach a blank line, while the third has one but nothing before it.
  // 65536 is one more than 16 bits can hold, so it is refused instead of wrapping to 0.
  for (auto [out, error] : std::vector<std::pair<std::string, std::string>>{
           {"", "Web helper returned an invalid HTTP response"},
           {"HTTP/1.1 200 OK\r\n", "Web helper returned an invalid HTTP response"},
           {"\r\n\r\nbody", "Web helper response was missing a status line"},
           {"HTTP/1.1\r\n\r\n", "Invalid HTTP status line: HTTP/1.1"},
           {"HTTP/1.1 65536 Big\r\n\r\n", "Invalid HTTP status line: HTTP/1.1 65536 Big"},
           {"HTTP/1.1 2x0 OK\r\n\r\n", "Invalid HTTP status line: HTTP/1.1 2x0 OK"}}) {
    auto bad = parse_web_helper_response(out);
    ASSERT_FALSE(bad) << out;
    EXPECT_EQ(bad.error(), error) << out;
  }
}

TEST(ContainerWebFetch, FiveRedirectsWithRelativeLocationsPassEachHopPinned) {
  Fixture f;
  f.answer("http://site.test/", "HTTP/1.1 302 Found\r\nLocation: /1");
  // These locations have no leading slash, so each is resolved against the current page: "2" seen
  // at /1 leads to /2. The last pass, i = 4, leads to /5.
  for (int i = 1; i < 5; ++i)
    f.answer("http://site.test/" + std::to_string(i), "HTTP/1.1 301 Moved\r\nLocation: " + std::to_string(i + 1),
             "moved");
  // The byte 0xff is not valid UTF-8 and comes back as the replacement character, the bytes EF BF
  // BD in the expected content.
  f.answer("http://site.test/5", "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8", "<p>h\xffi</p>");
  auto r = f.fetch("http://SITE.test");
  EXPECT_EQ(r, (Json{{"success", true},
                     {"url", "http://site.test/5"},
                     {"content", "<p>h\xef\xbf\xbdi</p>"},
                     {"content_type", "text/html; charset=utf-8"},
                     {"format", "html"},
                     {"truncated", false}}));
  // One run for the first page and one for each of the 5 redirects. It stops the test on failure
  // because the files of these runs are read next.
  ASSERT_EQ(f.runs(), 6);
  // Runs count from 0, so config-3 belongs to the fourth request, the one for /3. Finding the pin
  // there shows that it is worked out for each hop and not just for the first.
  EXPECT_NE(f.read("config-3").find("url = \"http://site.test/3\"\nresolve = \"site.test:80:93.184.216.34\"\n"),
            std::string::npos);
  EXPECT_EQ(f.read("config-0").find("suppress-connect-headers"), std::string::npos);
  const auto args = f.read("args-0");
  EXPECT_NE(args.find("--network\ncontainer:vf-bot-1\n"), std::string::npos);
  EXPECT_TRUE(args.ends_with("registry.test/curl:1\n-K\n-\n"));
  EXPECT_EQ(args.find("PROXY"), std::string::npos);
}

TEST(ContainerWebFetch, SixthRedirectFailsAndBadTargetsStopBeforeTheNextRun) {
  Fixture f;
  for (int i = 0; i < 6; ++i)
    f.answer("http://site.test/" + std::to_string(i), "HTTP/1.1 307 Temp\r\nLocation: /" + std::to_string(i + 1));
  // The answers at /0 to /5 are redirects, and the sixth would lead to /6. The record names the
  // address the caller asked for, not the hop where the fetch gave up.
  EXPECT_EQ(f.fetch("http://site.test/0"), failure("http://site.test/0", "Too many redirects while fetching the page"));
  EXPECT_EQ(f.runs(), 6);

  // A fresh fixture starts the run count at 0 again.
  Fixture g;
  g.answer("http://site.test/a", "HTTP/1.1 302 Found\r\nLocation: http://inside.test/admin");
  g.answer("http://site.test/b", "HTTP/1.1 304 Not Modified");
  g.answer("http://site.test/c", "HTTP/1.1 300 Choices\r\nLocation: http://[::1/");
  g.answer("http://site.test/d", "HTTP/1.1 302 Found\r\nLocation: ftp://site.test/");
  // Here the record names the refused target rather than the page that pointed to it.
  EXPECT_EQ(g.fetch("http://site.test/a"),
            failure("http://inside.test/admin", "Only public web addresses are allowed."));
  EXPECT_EQ(g.runs(), 1);
  // 304 is handled like the other 3xx codes, so without a Location header it ends as a failed
  // redirect.
  EXPECT_EQ(g.fetch("http://site.test/b"),
            failure("http://site.test/b", "Redirect from http://site.test/b did not include a location"));
  // Only the start of the message is compared, as the rest is the reason for rejecting the
  // unclosed IPv6 bracket.
  auto c = g.fetch("http://site.test/c");
  EXPECT_TRUE(c["content"].get<std::string>().starts_with("Invalid redirect from http://site.test/c: ")) << c;
  EXPECT_EQ(g.fetch("http://site.test/d")["url"], "ftp://site.test/");
  // Four fetches, one run each: none of the bad targets led to a second run.
  EXPECT_EQ(g.runs(), 4);
}

TEST(ContainerWebFetch, BodyAtTheLimitIsFlaggedTruncated) {
  Fixture f;
  // A body of exactly 524288 bytes fills the requested range, so it cannot be told from a longer
  // page that was cut and is flagged. One byte less shows that the page ended by itself. The 206
  // status is an ordinary success here, since a range was asked for.
  f.answer("http://site.test/full", "HTTP/1.1 206 Partial\r\nContent-Type: text/plain", std::string(524288, 'a'));
  f.answer("http://site.test/short", "HTTP/1.1 200 OK\r\nContent-Type: text/plain", std::string(524287, 'a'));
  auto full = f.fetch("http://site.test/full");
  EXPECT_EQ(full["truncated"], true);
  EXPECT_EQ(full["content"].get<std::string>().size(), 524288u);
  EXPECT_EQ(f.fetch("http://site.test/short")["truncated"], false);
}

TEST(ContainerWebFetch, StatusAndContentTypeOutcomes) {
  Fixture f;
  struct Case {
    std::string head;
    // A string is the format expected of a successful fetch; an object is the whole failure
    // record.
    Json expected;
  };
  const std::string u = "http://site.test/p";
  for (const auto& c : std::vector<Case>{
           {"HTTP/1.1 200 OK\r\nContent-Type: application/json", "text"},
           {"HTTP/1.1 200 OK\r\nContent-Type: application/rss+xml", "text"},
           {"HTTP/1.1 200 OK\r\nContent-Type: text/javascript", "text"},
           {"HTTP/1.1 200 OK\r\nContent-Type: image/png", failure(u, "Unsupported content type: image/png")},
           {"HTTP/1.1 200 OK\r\nContent-Type: application/pdf",
            failure(u, "Unsupported content type: application/pdf")},
           {"HTTP/1.1 200 OK", failure(u, "Unsupported content type: unknown")},
           {"HTTP/1.1 404 Not Found\r\nContent-Type: text/html", failure(u, "HTTP 404 fetching http://site.test/p")},
           {"garbage", failure(u, "Web helper returned an invalid HTTP response")}}) {
    // The cases share one URL, so the previous answer has to go first.
    std::filesystem::remove_all(f.dir / "helper" / "r");
    std::filesystem::create_directories(f.dir / "helper" / "r");
    // Written without answer(), which would add the blank line and so give the parser a head to
    // read. The case is about output that has none.
    if (c.head == "garbage") std::ofstream(f.dir / "helper" / "r" / key_of(u)) << "garbage";
    else f.answer(u, c.head, "{}");
    auto r = f.fetch(u);
    if (c.expected.is_string()) {
      EXPECT_EQ(r["success"], true) << c.head << r;
      EXPECT_EQ(r["format"], c.expected) << c.head;
    } else {
      EXPECT_EQ(r, c.expected) << c.head;
    }
  }
}

TEST(ContainerWebFetch, RefusalsAndHelperFailures) {
  Fixture f;
  // Refused before any container runs, with the argument unchanged.
  for (const char* u : {"file:///etc/passwd", "http://127.0.0.1/", "http://inside.test/", "http://LOCALHOST"})
    EXPECT_EQ(f.fetch(u)["url"], u);
  // The URL is acceptable this time, so the unknown bot is what stops the fetch.
  EXPECT_EQ(f.fetch("http://site.test/", "bot-2"), failure("http://site.test/", "No container for agent 'bot-2'"));
  // The host is denied in lower case and then asked for as Site.test, so the match must not depend
  // on case. The record shows the normalized URL, unlike the refusals above, which give the
  // argument back unchanged.
  ASSERT_TRUE(block_on(f.guard->set_config({true, "recommended", {"site.test"}, {}, {}})));
  auto blocked = f.fetch("http://Site.test");
  EXPECT_EQ(blocked["url"], "http://site.test/");
  EXPECT_EQ(blocked["success"], false);
  EXPECT_EQ(f.runs(), 0);
  // The guard has to let site.test through again, or the fetches below would stop before reaching
  // the helper.
  ASSERT_TRUE(block_on(f.guard->set_config({false, "recommended", {}, {}, {}})));

  // The surrounding spaces, line feed and quotes must be gone from the reported message.
  f.put("stderr", "  \"curl: (7) Failed to connect\"\n");
  EXPECT_EQ(f.fetch("http://site.test/"),
            failure("http://site.test/", "Web helper failed: curl: (7) Failed to connect"));
  // Left in place, this file would still be there for the timeout fetch that follows.
  std::filesystem::remove(f.dir / "helper" / "stderr");

  // The helper sleeps for 5 seconds against a limit of 300 ms, and finishing in under 4 seconds
  // shows that the fetch did not wait for the sleep to end.
  f.put("sleep", "5");
  f.options.helper_limit = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(f.fetch("http://site.test/"), failure("http://site.test/", "Web helper timed out after 300ms"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST(ContainerWebFetch, AirlockBotGetsProxyVariablesAndNoPins) {
  // The podman name together with the rootless answer below is what brings in --userns=keep-id;
  // the default docker fixture would not get it.
  Fixture f("podman");
  f.put("rootless", "true\n");
  // Setting this on the bot is what switches the fetch from pinned addresses to the proxy. The URL
  // given here must turn up unchanged in the proxy variables.
  f.runtime.bot->airlock = containers::AirlockSpec{"veldra-airlock-proxy", "veldra-airlock", "http://airlock:3128", ""};
  f.answer("http://site.test/", "HTTP/1.1 200 OK\r\nContent-Type: text/plain", "hi");
  EXPECT_EQ(f.fetch("http://site.test/")["content"], "hi");
  const auto args = f.read("args-0");
  EXPECT_NE(args.find("-e\nHTTPS_PROXY=http://airlock:3128\n"), std::string::npos);
  EXPECT_TRUE(args.ends_with("--userns=keep-id\nregistry.test/curl:1\n-K\n-\n")) << args;
  const auto config = f.read("config-0");
  // Behind a proxy the name is looked up by the proxy, so the configuration must carry no resolve
  // line.
  EXPECT_EQ(config.find("resolve"), std::string::npos);
  EXPECT_NE(config.find("suppress-connect-headers"), std::string::npos);
}
