/*
 * Drives the web fetch tool from URL to JSON record against loopback script servers, covering
 * address checks, redirects, decoding, size caps and the Network Guard. A fetch passes through
 * PublicWebAccess, which takes its addresses from the fixture's name table and its verdict from
 * test_classifier, and then connects to the listener at 127.0.0.5. Tests that change names or the
 * guard's configuration must do so before the fetch they mean to affect. The listener's /hits
 * answer tells whether a refused URL still led to a request.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "core/async/runtime.hpp"
#include "core/http/client.hpp"
#include "core/text.hpp"
#include "ipc/table.hpp"
#include "policies/commands.hpp"
#include "testkit/loopback_script_testkit.hpp"
#include "testkit/scratch_testkit.hpp"
#include "web/internal/fetch.hpp"

using namespace vf;
using namespace vf::web;
using async::block_on;
using json::Json;

namespace {

// The loopback listener at 127.0.0.5 stands for the public internet; every other address is
// judged as in the product.
bool test_classifier(const IpAddress& a) {
  if (const auto* v4 = std::get_if<url::IPv4Address>(&a); v4 && *v4 == 0x7f000005) return false;
  return is_non_public_ip(a);
}

// Turns a literal address into an IpAddress by way of the URL host parser, so IPv6 needs its
// brackets. The result is dereferenced unchecked and a host that is no IPv4 address is taken as
// IPv6, so pass address literals only, not names.
IpAddress ip(const char* text) {
  auto host = url::parse_host(text);
  if (auto* v4 = std::get_if<url::IPv4Address>(&*host)) return *v4;
  return std::get<url::IPv6Address>(*host);
}

// Holds what one fetch needs: policy state in a scratch directory, the server, the name table and
// the access check. The resolver captures this, so it reads names and lookups as they are when the
// fetch runs, and the fixture has to outlive the fetches.
struct Fixture {
  testkit::ScratchDir dir;
  ipc::AppHandle app;
  std::shared_ptr<policies::NetworkGuardState> guard;
  testkit::LoopbackScript server{VF_WEB_SERVER_SCRIPT, {"127.0.0.5", "0"}};
  // A host absent from this table fails to resolve, while a host with an empty list resolves to no
  // addresses; the two lead to different messages. Keys are compared exactly, so a trailing dot
  // makes another name.
  std::map<std::string, std::vector<IpAddress>> names;
  // Counts resolver calls, which lets a test tell a refusal made from the URL alone from one made
  // after a lookup.
  std::atomic<int> lookups = 0;
  PublicWebAccess access{[this](const std::string& host, std::uint16_t) -> Result<std::vector<IpAddress>> {
                           ++lookups;
                           auto it = names.find(host);
                           if (it == names.end()) return fail("Name or service not known");
                           return it->second;
                         },
                         test_classifier};
  Fixture() {
    std::filesystem::create_directories(dir / "workspaces");
    EXPECT_TRUE(policies::install_policy_states(app, dir.path(), dir / "workspaces"));
    guard = app.state<policies::NetworkGuardState>();
    names["site.test"] = {ip("127.0.0.5")};
  }
  // Uses the literal address, so a plain http::perform can reach the server too; the URLs from
  // named() resolve only through the table above.
  std::string url(const std::string& path) { return "http://127.0.0.5:" + std::to_string(server.port()) + path; }
  std::string named(const std::string& path) { return "http://site.test:" + std::to_string(server.port()) + path; }
  Json fetch(const std::string& u) { return Json::parse(block_on(tool_web_fetch(u, access, *guard))); }
};

// Builds the whole record expected from a failed fetch, so a comparison also catches stray or
// missing members. content_type stays null when the fetch fails before a response type is known.
Json failure(const std::string& url, const std::string& content, Json content_type = nullptr) {
  return {{"success", false}, {"url", url},        {"content", content}, {"content_type", content_type},
          {"format", "text"}, {"truncated", false}};
}

}  // namespace

TEST(PublicAddress, Ranges) {
  struct Case {
    const char* address;
    bool non_public;
  } cases[] = {
      {"100.63.255.255", false}, {"100.64.0.0", true},         {"100.127.255.255", true},   {"100.128.0.0", false},
      {"172.15.0.1", false},     {"172.16.0.1", true},         {"172.31.255.255", true},    {"172.32.0.1", false},
      {"198.17.255.255", false}, {"198.18.0.0", true},         {"198.19.255.255", true},    {"0.0.0.0", true},
      {"169.254.169.254", true}, {"255.255.255.255", true},    {"192.0.0.1", false},        {"8.8.8.8", false},
      {"[fe80::1]", true},       {"[febf::1]", true},          {"[fec0::1]", false},        {"[fc00::1]", true},
      {"[fdff::1]", true},       {"[2001:db8::1]", true},      {"[2001:db9::1]", false},    {"[::]", true},
      {"[::1]", true},           {"[::ffff:127.0.0.1]", true}, {"[::ffff:8.8.8.8]", false}, {"[ff02::1]", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_non_public_ip(ip(c.address)), c.non_public) << c.address;
  // Case, surrounding blanks and trailing dots do not matter, and a name without a dot counts as
  // local, as do the empty name and a bracketed IPv6 host.
  for (const char* local : {"", " LOCALHOST.. ", "foo.localhost", "printer.local", "intranet", "[2400::1]"})
    EXPECT_TRUE(is_localhost_name(local)) << local;
  // A bare ::1 is no local name; refusing it is left to is_non_public_ip, which the table above
  // covers.
  for (const char* name : {"example.com", "8.8.8.8", "::1"}) EXPECT_FALSE(is_localhost_name(name)) << name;
}

// Every spelling of a private address, and every URL the check must refuse, fails before any
// request is made; the argument comes back unchanged as the record's url.
TEST(WebFetch, PublicAddressTable) {
  Fixture f;
  struct Case {
    std::string url;
    std::string message;
  } cases[] = {
      {"http://2130706433/", "Only public web addresses are allowed."},
      {"http://0177.0.0.1/", "Only public web addresses are allowed."},
      {"http://0x7f.1/", "Only public web addresses are allowed."},
      {"http://127.1/", "Only public web addresses are allowed."},
      {"http://127.0.0.2/", "Only public web addresses are allowed."},
      {"http://0.0.0.0/", "Only public web addresses are allowed."},
      {"http://169.254.169.254/latest/meta-data", "Only public web addresses are allowed."},
      {"http://10.1.2.3/", "Only public web addresses are allowed."},
      {"http://[fe80::1]/", "Only public web addresses are allowed."},
      {"http://[::ffff:127.0.0.1]/", "Only public web addresses are allowed."},
      {"http://[2400::1]/", "Only public web addresses are allowed."},
      {"http://intranet/", "Only public web addresses are allowed."},
      {"http://localhost:3000/", "Only public web addresses are allowed."},
      {"http://LOCALHOST./", "Only public web addresses are allowed."},
      {"http://nas.local/", "Only public web addresses are allowed."},
      {"http://api.localhost/", "Only public web addresses are allowed."},
      {"ftp://example.com/file", "Unsupported URL scheme 'ftp'. Use http or https."},
      {"example.com", "Invalid URL: relative URL without a base"},
      {"http://example.com:99999/", "Invalid URL: invalid port number"},
      {"http://-b\xC3\xBC.example/", "Invalid URL: invalid international domain name"},
      {"http://nowhere.test/", "Could not resolve 'nowhere.test': Name or service not known"},
  };
  f.names["mapped.test"] = {ip("[::ffff:127.0.0.2]")};
  // One private address among the answers is enough to refuse the name, even though the first
  // answer is acceptable.
  f.names["mixed.test"] = {ip("127.0.0.5"), ip("10.0.0.1")};
  // A lookup that succeeds with no addresses is refused like a private one, not reported as a
  // resolution failure.
  f.names["empty.test"] = {};
  for (const char* name : {"mapped.test", "mixed.test", "empty.test"})
    EXPECT_EQ(f.fetch(std::string("http://") + name + "/"),
              failure(std::string("http://") + name + "/", "Only public web addresses are allowed."))
        << name;
  // Taken after the three names above, which go through the resolver themselves.
  const int before = f.lookups;
  for (const auto& c : cases) EXPECT_EQ(f.fetch(c.url), failure(c.url, c.message)) << c.url;
  EXPECT_EQ(f.lookups, before + 1);  // only nowhere.test reached the resolver
  EXPECT_EQ(f.server.port() > 0, true);
  // Asks the listener directly, without the fetch tool. An empty body means none of the cases
  // above reached it, mixed.test included, although that name lists the listener's own address.
  auto hits = http::perform({.url = f.url("/hits")});
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->body, "");
}

TEST(WebFetch, RedirectsBodiesAndContentTypes) {
  Fixture f;
  // Five redirects are the most that is followed: /redir/5 steps down to /redir/0 and succeeds,
  // and /redir/6 fails. The record's url is the final address on success but the argument on
  // failure.
  auto ok = f.fetch(f.named("/redir/5"));
  EXPECT_EQ(ok, (Json{{"success", true},
                      {"url", f.named("/redir/0")},
                      {"content", "done"},
                      {"content_type", "text/plain"},
                      {"format", "text"},
                      {"truncated", false}}));
  EXPECT_EQ(f.fetch(f.named("/redir/6")), failure(f.named("/redir/6"), "Too many redirects while fetching the page"));
  // The relative Location is resolved against the page that sent it, and the query survives.
  auto relative = f.fetch(f.named("/relative"));
  EXPECT_EQ(relative["url"], f.named("/page?x=1"));
  EXPECT_EQ(relative["format"], "html");
  EXPECT_EQ(f.fetch(f.named("/noloc")),
            failure(f.named("/noloc"), "Redirect from " + f.named("/noloc") + " did not include a location"));

  // A redirect to a private address after a public hop is refused before it is requested.
  const auto to_private = f.named("/to?http://127.0.0.2:" + std::to_string(f.server.port()) + "/page");
  EXPECT_EQ(f.fetch(to_private), failure(to_private, "Only public web addresses are allowed."));

  // The cap is 512 * 1024 = 524288 bytes. A longer page still succeeds, cut to that size and
  // flagged.
  auto huge = f.fetch(f.named("/huge"));
  EXPECT_TRUE(huge["success"]);
  EXPECT_TRUE(huge["truncated"]);
  EXPECT_EQ(huge["content"].get<std::string>().size(), 524288u);
  // A body of exactly the cap is whole, so truncated has to mean that more bytes followed, not
  // that the cap was reached.
  auto exact = f.fetch(f.named("/exact"));
  EXPECT_FALSE(exact["truncated"]);
  EXPECT_EQ(exact["content"].get<std::string>().size(), 524288u);

  // Once a response has arrived, its content type goes into the failure record with its
  // parameters.
  EXPECT_EQ(f.fetch(f.named("/missing")),
            failure(f.named("/missing"), "HTTP 404 fetching " + f.named("/missing"), "text/html; charset=utf-8"));
  EXPECT_EQ(f.fetch(f.named("/png")), failure(f.named("/png"), "Unsupported content type: image/png", "image/png"));
  // Without a Content-Type header the message says unknown while the record's member stays null.
  EXPECT_EQ(f.fetch(f.named("/notype")), failure(f.named("/notype"), "Unsupported content type: unknown"));
  auto bad = f.fetch(f.named("/badutf8"));
  // The invalid byte becomes U+FFFD, three bytes in UTF-8, and the text around it survives.
  EXPECT_EQ(bad["content"], "ok \xEF\xBF\xBD end");
  EXPECT_EQ(bad["format"], "text");
  EXPECT_EQ(f.fetch(f.named("/ld"))["format"], "text");
  EXPECT_EQ(f.fetch(f.named("/xhtml"))["format"], "html");
}

TEST(WebFetch, PagesAreDecodedByTheEncodingTheyDeclare) {
  Fixture f;
  const std::string latin1 = "Caf\u00e9, \u00fcber, se\u00f1or, \u00c5ngstr\u00f6m";
  const std::string e = "\u00e9", bad = "\uFFFD";
  // Pairs a path with the text expected after decoding. An encoding in the header beats the one in
  // a meta tag, a utf-16 label in a meta tag is not followed, and a byte order mark does not show
  // up in the text.
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"/enc/header", latin1 + " \u20ac"},  // Latin-1 read as browsers read it: 0x80 is the euro sign
      {"/enc/meta", "<!doctype html><html><head><meta charset='latin1'><title>" + latin1 + "</title>"},
      {"/enc/header-wins", "<meta charset=iso-8859-1>" + e},
      {"/enc/meta-utf16", "<meta charset=utf-16>" + e},
      {"/enc/text-meta", "<meta charset=iso-8859-1>" + e},  // plain text has no <meta>
      {"/enc/sjis", "\u65e5\u672c\u8a9e " + bad},           // a character cut at the end
      {"/enc/koi8", "\u041f\u0440\u0438\u0432\u0435\u0442"},
      {"/enc/unknown", "ok " + bad},
      {"/enc/bom", "h" + e},
  };
  for (const auto& [path, text] : pages) {
    const auto page = f.fetch(f.named(path));
    EXPECT_EQ(page["content"], text) << path;
    EXPECT_TRUE(page["success"]) << path;
  }
  // Only the tail is compared, since the page's own markup comes before the decoded text.
  EXPECT_TRUE(f.fetch(f.named("/enc/pragma"))["content"].get<std::string>().ends_with(">" + latin1));

  // Whatever iconv makes of a label, the text is valid UTF-8: what it let through became U+FFFD.
  for (const char* path : {"/enc/ucs4", "/enc/iso-ir-193", "/enc/osf05010001"}) {
    const auto page = f.fetch(f.named(path));
    EXPECT_TRUE(page["success"]) << path;
    const auto content = page["content"].get<std::string>();
    EXPECT_TRUE(text::is_valid_utf8(content)) << path;
    EXPECT_TRUE(content.starts_with("A" + bad) && content.ends_with(bad + "B")) << path << ": " << content;
    // The search set is the three bytes of U+FFFD, so starting after the A, the first byte outside
    // it has to be the closing B. Nothing but replacement characters may stand between the two
    // letters.
    EXPECT_EQ(content.find_first_not_of(bad, 1), content.size() - 1) << path << ": " << content;
  }

  // The cap counts the bytes read, not the text they become.
  const auto big = f.fetch(f.named("/enc/big"));
  EXPECT_TRUE(big["truncated"]);
  std::string all;
  // Each Latin-1 byte for this letter becomes two bytes of UTF-8, so 524288 bytes read turn into
  // 1048576 bytes of text.
  for (int i = 0; i < 524288; ++i) all += e;
  const auto content = big["content"].get<std::string>();
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of a megabyte each; the
  // size and the first 12 bytes are shown instead.
  EXPECT_TRUE(content == all) << content.size() << " bytes, starting " << content.substr(0, 12);
}

TEST(WebFetch, ConnectionsGoOnlyWhereTheCheckApproved) {
  Fixture f;
  // A second listener on a private address with the same port.
  testkit::LoopbackScript private_server{VF_WEB_SERVER_SCRIPT, {"127.0.0.2", std::to_string(f.server.port())}};
  ASSERT_EQ(private_server.port(), f.server.port());
  // The name answers public for the check, private afterwards: the fetch's own re-check refuses,
  // and nothing ever connects to the private listener.
  int calls = 0;
  PublicWebAccess rebinding{[&](const std::string&, std::uint16_t) -> Result<std::vector<IpAddress>> {
                              return std::vector<IpAddress>{ip(calls++ == 0 ? "127.0.0.5" : "127.0.0.2")};
                            },
                            test_classifier};
  const auto u = "http://rebind.test:" + std::to_string(f.server.port()) + "/page";
  auto refused = Json::parse(block_on(tool_web_fetch(u, rebinding, *f.guard)));
  EXPECT_EQ(refused, failure(u, "Only public web addresses are allowed."));
  // The name is unknown to the system resolver: the page arrives only because the connection is
  // pinned to the address the check approved.
  PublicWebAccess pinned{[](const std::string&, std::uint16_t) -> Result<std::vector<IpAddress>> {
                           return std::vector<IpAddress>{ip("127.0.0.5")};
                         },
                         test_classifier};
  EXPECT_TRUE(Json::parse(block_on(tool_web_fetch(u, pinned, *f.guard)))["success"]);

  // The open-socket hook refuses a peer outright.
  http::Request request{.url = "http://127.0.0.2:" + std::to_string(f.server.port()) + "/page"};
  request.allow_peer = [](const sockaddr*, socklen_t) { return false; };
  auto blocked = http::perform(request);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, http::ErrorKind::Connect);

  // No hook is set this time, so the request goes through; the empty list covers both the
  // rebinding fetch and the refused peer.
  auto hits = http::perform({.url = "http://127.0.0.2:" + std::to_string(f.server.port()) + "/hits"});
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->body, "");
}

TEST(WebFetch, NetworkGuardRefusesTheNormalisedHost) {
  Fixture f;
  ASSERT_TRUE(block_on(f.guard->set_config({true, "recommended", {"site.test"}, {}, {}})));
  // The resolver table needs the dotted spelling as well, because normalising lowers the case but
  // keeps the final dot. The guard drops that dot before matching, so its message names site.test
  // while the record's url still carries it.
  f.names["site.test."] = f.names["site.test"];
  const auto port = std::to_string(f.server.port());
  EXPECT_EQ(f.fetch("http://SITE.test.:" + port + "/page"),
            failure("http://site.test.:" + port + "/page",
                    "Network Guard blocked 'site.test' because it matched 'site.test' from custom block rule."));
  // In this mode a host that is on no list is blocked, so allowing other.test does not help
  // site.test.
  ASSERT_TRUE(block_on(f.guard->set_config({true, "approved_only", {}, {"other.test"}, {}})));
  EXPECT_EQ(
      f.fetch(f.named("/page"))["content"],
      "Network Guard blocked 'site.test' because Approved Only only lets through hosts you add under Allow hosts.");
  // Switching the guard off overrides the mode: approved_only with empty lists would otherwise
  // block the page.
  ASSERT_TRUE(block_on(f.guard->set_config({false, "approved_only", {}, {}, {}})));
  EXPECT_TRUE(f.fetch(f.named("/page"))["success"]);
}

TEST(WebTools, SearchOutputCut) {
  EXPECT_EQ(truncate_search_output(std::string(50000, 'a')), std::string(50000, 'a'));
  // The limit applies to the kept text, and the notice is added on top of it.
  EXPECT_EQ(truncate_search_output(std::string(50001, 'a')), std::string(50000, 'a') + "\n\n[output truncated]");
  // The two-byte character covers bytes 49999 and 50000, so a cut at 50000 would split it. The cut
  // moves back to 49999 and the character is dropped whole.
  auto cut = truncate_search_output(std::string(49999, 'a') + "\xC3\xA9" + "zz");
  EXPECT_EQ(cut, std::string(49999, 'a') + "\n\n[output truncated]");
}
