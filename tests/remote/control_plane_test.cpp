// The control-plane command against a loopback HTTPS server (node `https`, certificate of a
// throw-away CA): checks of the input, time and size limits, and the reply fields.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>

#include "core/http/tls.hpp"
#include "ipc/table.hpp"
#include "remote/commands.hpp"
#include "remote/internal/control_plane.hpp"
#include "testkit/tls_ca_testkit.hpp"

using namespace vf::remote;
using nlohmann::json;

namespace {

class HttpsServer {
 public:
  explicit HttpsServer(const vf::testkit::TestCertificates& certs) {
    const json options{{"cert", certs.cert}, {"key", certs.key}};
    const std::string cmd = "exec node " + std::string(VF_REMOTE_NODE_DIR) + "/https_fake.mjs '" + options.dump() + "'";
    pipe_ = popen(cmd.c_str(), "r");
    char buf[256];
    if (pipe_ && fgets(buf, sizeof buf, pipe_)) {
      auto first = json::parse(buf);
      port = first.value("port", 0);
      pid_ = first.value("pid", 0);
    }
  }
  ~HttpsServer() {
    if (pid_ > 0) kill(pid_, SIGTERM);
    if (pipe_) pclose(pipe_);
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port) + path; }
  int port = 0;

 private:
  FILE* pipe_ = nullptr;
  int pid_ = 0;
};

struct ControlPlaneFixture : ::testing::Test {
  vf::testkit::TestCertificates certs;
  HttpsServer server{certs};
  vf::ipc::CommandTable table;
  vf::ipc::AppHandle app;

  void SetUp() override {
    vf::http::set_extra_ca_file(certs.ca);
    register_commands(table);
    app.manage(std::make_shared<ControlPlaneHttpState>(build_control_plane_client()));
  }

  // The command's answer: the result object, or the parsed error object (or the error text).
  json call(const json& input) {
    auto reply = table.call("control_plane_http_request", json{{"input", input}}, app);
    if (reply.ok()) return reply.value();
    auto parsed = json::parse(reply.text, nullptr, false);
    return parsed.is_discarded() ? json(reply.text) : json{{"rejected", parsed}};
  }
  json get(const std::string& path, json extra = json::object()) {
    json input{{"url", server.url(path)}, {"method", "GET"}};
    input.update(extra);
    return call(input);
  }
};

const std::string kNotConfigured = "Zudori Didu Rozaz is not configured correctly.";

}  // namespace

TEST_F(ControlPlaneFixture, RepliesComeBackWithStatusBodyAndCfRay) {
  auto echo = call(json{{"url", server.url("/echo")},
                        {"method", "POST"},
                        {"headers", {{"Authorization", "Bearer t"}, {"X-Tab", "a\tb"}}},
                        {"body", "payload"}});
  ASSERT_EQ(echo["ok"], true) << echo;
  const auto seen = json::parse(echo["bodyText"].get<std::string>());
  EXPECT_EQ(seen["method"], "POST");
  EXPECT_EQ(seen["body"], "payload");
  EXPECT_EQ(seen["httpVersion"], "1.1");
  EXPECT_EQ(seen["headers"]["x-tab"], "a\tb");
  // Nothing of the application's own: no content type, no user agent.
  EXPECT_FALSE(seen["headers"].contains("content-type")) << seen;
  EXPECT_FALSE(seen["headers"].contains("user-agent")) << seen;
  EXPECT_EQ(echo["cfRay"], nullptr);
  EXPECT_EQ(json::parse(get("/echo", {{"body", "on a get"}})["bodyText"].get<std::string>())["body"], "on a get");

  EXPECT_EQ(get("/status/404"),
            (json{{"ok", false}, {"status", 404}, {"bodyText", "status body"}, {"cfRay", nullptr}}));
  auto moved = get("/redirect");
  EXPECT_EQ(moved["status"], 302);
  EXPECT_EQ(moved["bodyText"], "moved");
  EXPECT_EQ(get("/bad-utf8")["bodyText"],
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_EQ(get("/cf-ray/plain")["cfRay"], "8a1b2c3d4e5f-AMS");
  EXPECT_EQ(get("/cf-ray/high")["cfRay"], nullptr);
  // An upper-case scheme is the same URL.
  EXPECT_EQ(call(json{{"url", "HTTPS://127.0.0.1:" + std::to_string(server.port) + "/status/204"},
                      {"method", "DELETE"}})["status"],
            204);
}

TEST_F(ControlPlaneFixture, BodiesAreCappedAtEightMebibytes) {
  const std::uint64_t limit = kControlPlaneBodyLimit;
  for (const std::string kind : {"declared", "stream"}) {
    SCOPED_TRACE(kind);
    auto whole = get("/" + kind + "/" + std::to_string(limit));
    ASSERT_EQ(whole.value("status", 0), 200) << whole.dump().substr(0, 300);
    EXPECT_EQ(whole["bodyText"].get<std::string>().size(), limit);
    auto over = get("/" + kind + "/" + std::to_string(limit + 1));
    ASSERT_TRUE(over.contains("rejected")) << over.dump().substr(0, 300);
    EXPECT_EQ(over["rejected"]["kind"], "response");
    EXPECT_EQ(over["rejected"]["message"], "Veldra Fenn received an invalid response. Try again.");
  }
  EXPECT_EQ(get("/declared/8388609")["rejected"]["details"],
            "Response body exceeded the 8388608 byte limit (reported or received size: 8388609).");
  // Streamed: the running sum at the first chunk that passes the limit.
  const std::string streamed = get("/stream/8388609")["rejected"]["details"];
  const std::string prefix = "Response body exceeded the 8388608 byte limit (reported or received size: ";
  ASSERT_EQ(streamed.rfind(prefix, 0), 0u) << streamed;
  const auto reached = std::stoull(streamed.substr(prefix.size()));
  EXPECT_GT(reached, limit);
  EXPECT_LE(reached, limit + 1 + 65536);
}

TEST_F(ControlPlaneFixture, InputChecksAndFailures) {
  struct Case {
    json input;
    json expected;  // the error object (kind, details) or a text start
  };
  const std::string good = server.url("/echo");
  const std::vector<Case> cases = {
      {json{{"url", "http://127.0.0.1/x"}, {"method", "GET"}},
       json{{"configuration", "Only secure service URLs are allowed."}}},
      {json{{"url", "https://user@127.0.0.1/x"}, {"method", "GET"}},
       json{{"configuration", "Only secure service URLs are allowed."}}},
      {json{{"url", "https://:pw@127.0.0.1/x"}, {"method", "GET"}},
       json{{"configuration", "Only secure service URLs are allowed."}}},
      {json{{"url", "mailto:someone"}, {"method", "GET"}}, json{{"configuration", "URL host is missing."}}},
      {json{{"url", "http://x"}, {"method", "get"}}, json{{"configuration", "Only secure service URLs are allowed."}}},
      {json{{"url", good}, {"method", "get"}}, json{{"configuration", "Unsupported request method."}}},
      {json{{"url", good}, {"method", "PATCH"}}, json{{"configuration", "Unsupported request method."}}},
      {json{{"url", good}, {"method", "GET"}, {"headers", {{"X-Bad", "a\nb"}}}},
       json{{"configuration", "failed to parse header value"}}},
      {json{{"url", good}, {"method", "GET"}, {"headers", {{"Bad Name", "v"}}}},
       json{{"configuration", "invalid HTTP header name"}}},
      {json{{"url", "https://127.0.0.1:1/x"}, {"method", "GET"}}, json{{"transport", nullptr}}},
      {json{{"url", server.url("/slow")}, {"method", "GET"}, {"timeoutMs", 0}}, json{{"timeout", nullptr}}},
      {json{{"url", server.url("/slow")}, {"method", "GET"}, {"timeoutMs", 300}}, json{{"timeout", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    auto got = call(c.input);
    ASSERT_TRUE(got.contains("rejected")) << got;
    const std::string kind = c.expected.begin().key();
    const json details = c.expected.begin().value();
    EXPECT_EQ(got["rejected"]["kind"], kind);
    if (!details.is_null()) {
      EXPECT_EQ(got["rejected"]["details"], details);
    }
    if (kind == "configuration") {
      EXPECT_EQ(got["rejected"]["message"], kNotConfigured);
    }
  }
  EXPECT_EQ(call(json{{"url", "/relative"}, {"method", "GET"}})["rejected"]["kind"], "configuration");
  EXPECT_EQ(call(json{{"url", good}, {"method", "GET"}, {"timeoutMs", 0}})["rejected"]["kind"], "timeout");

  // Reading errors come from the argument reader, before any request.
  for (const json& bad :
       {json::array({good, "GET", nullptr, nullptr}), json::array({good, "GET", nullptr, nullptr, nullptr, 1}),
        json{{"url", good}, {"method", "GET"}, {"timeoutMs", -1}},
        json{{"url", good}, {"method", "GET"}, {"timeoutMs", 1.5}},
        json{{"url", good}, {"method", "GET"}, {"headers", {{"a", 1}}}}, json{{"method", "GET"}}}) {
    auto got = call(bad);
    ASSERT_TRUE(got.is_string()) << bad;
    EXPECT_EQ(got.get<std::string>().rfind("invalid args `input` for command `control_plane_http_request`", 0), 0u)
        << got;
  }
  EXPECT_EQ(call(json::array({good, "GET", nullptr, nullptr, nullptr}))["status"], 200);
  EXPECT_EQ(call(json{{"url", good}, {"method", "GET"}, {"extra", true}})["status"], 200);
}

TEST(ControlPlane, TimeoutRule) {
  using std::chrono::milliseconds;
  EXPECT_EQ(control_plane_timeout(std::nullopt), milliseconds(30000));
  EXPECT_EQ(control_plane_timeout(0), milliseconds(1));
  EXPECT_EQ(control_plane_timeout(120000), milliseconds(120000));
  EXPECT_EQ(control_plane_timeout(500000), milliseconds(120000));
  ControlPlaneHttpState broken{"no TLS library"};
  auto r = control_plane_http_request(broken, ControlPlaneHttpInput{"http://bad", "GET", {}, {}, {}});
  EXPECT_EQ(r.error(), (ControlPlaneHttpError{"transport", "Veldra Fenn could not initialize its secure connection.",
                                              "no TLS library"}));
}
