/*
 * Checks the URL parser against Node's URL class, then against fixed expectations for the parts of
 * a parsed URL and for its error texts. The comparison writes the whole table to a scratch file,
 * runs node once over it and matches the JSON results to the table by position. It therefore needs
 * a node command that the shell can find, while the other tests run on their own.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/url/url.hpp"
#include "testkit/scratch_testkit.hpp"

using vf::url::parse_url;
using vf::url::Url;

namespace {

// Inputs whose parse (or failure) is compared with node's URL, the browser-grade oracle.
const std::vector<std::pair<std::string, std::string>> kOracleCases = {
    {"HTTP://User:Pa ss@EXAMPLE.com:80/a/../b/./c?q=1 2&'x'#f g", ""},
    {"https://example.com:443", ""},
    {"https://[2001:DB8:0:0::1]:8443/x", ""},
    {"http://[::ffff:127.0.0.1]/", ""},
    {"http://0x7f.1/", ""},
    {"http://a@b@c/", ""},
    {"https:\\\\example.com\\a\\b", ""},
    {"https:example.com/x", ""},
    {"  \thttp://ex\nample.com/ \n", ""},
    {"http://example.com/%2e%2E/a/.%2e/b", ""},
    {"http://h/a{b}`c\"d<e>", ""},
    {"mailto:someone@example.com", ""},
    {"git+ssh://git@example.com/team/repo.git", ""},
    {"foo://Host/Path", ""},
    {"foo:/a/../b", ""},
    {"foo:////x", ""},
    {"file:///C|/dir/../f", ""},
    {"file://localhost/etc/passwd", ""},
    {"file:/x", ""},
    {"localhost:8080", ""},
    {"http://h:99999/", ""},
    {"http://h:8a/", ""},
    {"http://user@/x", ""},
    {"http://", ""},
    {"http://exa mple.com/", ""},
    {"http://[::1/", ""},
    {"no scheme", ""},
    {"http://h/?q=\xC3\xA9#\xC3\xA9", ""},
    {"http://B\xC3\xBC"
     "cher.example/",
     ""},
    {"http://fa\xC3\x9F.de/", ""},
    {"http://\xEF\xBC\xA5\xEF\xBC\xB8.com/", ""},
    {"http://127\xE3\x80\x82"
     "0\xE3\x80\x82"
     "0\xE3\x80\x82"
     "1/",
     ""},
    {"http://\xE4\xBE\x8B\xE3\x81\x88.\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88/", ""},
    {"ws://h:80/", ""},
    {"x", "https://example.com/a/b?q#f"},
    {"../c?z", "https://example.com/a/b/d"},
    {"//other.org/p", "https://example.com/a"},
    {"?only", "https://example.com/a/b?q#f"},
    {"#frag", "https://example.com/a/b?q#f"},
    {"/abs", "foo://h/x/y"},
    {"#x", "mailto:a@b"},
    {"y", "mailto:a@b"},
    {"..\\..\\z", "http://h/a/b/c"},
    {"d:/x", "file:///c:/y/z"},
    {"..", "file:///c:/"},
};

// Single quotes make the shell take everything literally except a single quote itself. That one is
// written by closing the string, adding an escaped quote and reopening: a'b becomes 'a'\''b'. The
// script below holds such quotes around fs and utf8.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

TEST(Url, MatchesNodeUrlParser) {
  vf::testkit::ScratchDir dir;
  // Starting from an array makes each two-string list land as a nested [url, base] pair. On an
  // object, push_back would take the same list as a key and its value.
  nlohmann::json input = nlohmann::json::array();
  for (const auto& [url, base] : kOracleCases) input.push_back({url, base});
  // dump throws on strings that are not valid UTF-8, so table rows must hold whole characters.
  // Going through a file also keeps their backslashes and newlines away from the shell.
  vf::testkit::write_text(dir / "in.json", input.dump());
  // Under node -e, argv[1] is the first argument after the script. An empty base is falsy and
  // selects the one-argument constructor. A URL that throws yields null, which keeps the results
  // aligned with the inputs.
  const std::string script =
      "const fs=require('fs');const cases=JSON.parse(fs.readFileSync(process.argv[1],'utf8'));"
      "console.log(JSON.stringify(cases.map(([u,b])=>{try{const x=b?new URL(u,b):new URL(u);"
      "return {href:x.href,host:x.host,pathname:x.pathname};}catch(e){return null;}})));";
  int status = 0;
  const auto out = vf::testkit::run_capture("node -e " + shell_quote(script) + " " + (dir / "in.json").string(),
                                            &status);
  // This must stop the test before the parse below, since a failed run leaves no JSON to read.
  ASSERT_EQ(status, 0) << "node is needed as the oracle";
  const auto expected = nlohmann::json::parse(out);
  // The loop indexes both lists with the same i, so a length mismatch has to end the test first.
  ASSERT_EQ(expected.size(), kOracleCases.size());
  for (std::size_t i = 0; i < kOracleCases.size(); ++i) {
    const auto& [text, base_text] = kOracleCases[i];
    std::optional<Url> base;
    // An empty base text means no base, as in the script. A base that does not parse makes value()
    // throw, so each base in the table must itself be a valid URL.
    if (!base_text.empty()) base = parse_url(base_text).value();
    auto got = parse_url(text, base ? &*base : nullptr);
    if (expected[i].is_null()) {
      // The message calls got->href() only when the expectation fails, which is exactly when got
      // holds a URL.
      EXPECT_FALSE(got) << text << " parsed as " << got->href();
      continue;
    }
    ASSERT_TRUE(got) << text << ": " << got.error();
    EXPECT_EQ(got->href(), expected[i]["href"].get<std::string>()) << text;
    EXPECT_EQ(got->pathname(), expected[i]["pathname"].get<std::string>()) << text;
    const auto port = got->port ? ":" + std::to_string(*got->port) : std::string();
    EXPECT_EQ(got->host_text() + port, expected[i]["host"].get<std::string>()) << text;
  }
}

TEST(Url, RecordParts) {
  auto u = parse_url("HTTPS://u:p@[::1]:8443/a%20b?x#y").value();
  EXPECT_EQ(u.scheme, "https");
  EXPECT_EQ(u.username, "u");
  EXPECT_EQ(u.password, "p");
  EXPECT_EQ(u.host_text(), "[::1]");
  EXPECT_EQ(u.port, 8443);
  // Path segments keep their percent-encoding. The query and fragment below are stored without
  // their "?" and "#".
  EXPECT_EQ(u.path, (std::vector<std::string>{"a%20b"}));
  EXPECT_EQ(u.query, "x");
  EXPECT_EQ(u.fragment, "y");
  auto m = parse_url("mailto:a@b").value();
  // A mailto URL has no host, and its path is one opaque string rather than a list of segments.
  EXPECT_FALSE(m.host);
  EXPECT_EQ(m.opaque_path, "a@b");
  EXPECT_EQ(parse_url("rel").error(), "Invalid URL: relative URL without a base");
}

// Each way the parser fails, in the words failures are reported with; the parser keeps its own.
TEST(Url, ErrorReasons) {
  const std::pair<const char*, const char*> cases[] = {
      {"rel", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://user@/x", "empty host"},
      {"http://:80/", "empty host"},
      {"http://%20/", "invalid domain character"},
      {"http://h:99999/", "invalid port number"},
      {"http://h:8a/", "invalid port number"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://0x100000000/", "invalid IPv4 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://a<b/", "invalid domain character"},
      {"foo://a b/", "invalid domain character"},
      {"http://-b\xC3\xBC.example/", "invalid international domain name"},
      {"http://b%FF.example/", "invalid international domain name"},
  };
  for (auto [in, reason] : cases) {
    auto r = parse_url(in);
    ASSERT_FALSE(r) << in;
    EXPECT_TRUE(r.error().starts_with("Invalid URL: ")) << r.error();
    // Several parser messages share one reason: 99999 and 8a both come out as "invalid port
    // number".
    EXPECT_EQ(vf::url::url_error_reason(r.error()), reason) << in << ": " << r.error();
  }
  // The parser's own text is more specific than the reason the same input gets in the table above.
  EXPECT_EQ(parse_url("http://h:99999/").error(), "Invalid URL: port out of range");
  // A text without the "Invalid URL: " prefix comes back unchanged.
  EXPECT_EQ(vf::url::url_error_reason("URLs more than 4 GB are not supported"),
            "URLs more than 4 GB are not supported");
}
