/*
 * Runs the model-listing calls against a scripted loopback server and checks the returned names or
 * error text together with the lines written to the local AI log. A test that uses the network
 * builds its Profile first, because the host keeps its routes file in the profile's folder. The
 * asynchronous calls are run to their end with block_on, so the log can be read straight after a
 * call returns.
 */
#include "local_ai/internal/http_calls.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "local_ai/install_testkit.hpp"
#include "local_ai/progress.hpp"
#include "testkit/ports_testkit.hpp"

namespace vf::local_ai {
using namespace std::chrono_literals;

namespace {

// The local AI log without time stamps.
std::string log_lines() {
  // The match takes in the "[" that opens the level, and the replacement puts it back: "[stamp]
  // [INFO] x" becomes "[INFO] x".
  static const std::regex stamp(R"(\[[^\]]+\] \[)");
  if (!std::filesystem::exists(local_ai_log_path())) return "";
  return std::regex_replace(testkit::read_text(local_ai_log_path()), stamp, "[");
}

Result<std::vector<std::string>> ollama(const std::string& base, std::chrono::milliseconds limit = 3s) {
  return async::block_on(fetch_ollama_models(base, limit));
}

}  // namespace

TEST(LocalAiHttp, TrimTrailingSlashes) {
  // White space at both ends goes along with the slashes, including the no-break space, which a
  // trim limited to ASCII would leave in front of the address.
  for (const auto* in : {"http://127.0.0.1:11434", "http://127.0.0.1:11434/", " http://127.0.0.1:11434// ",
                         "\u00a0http://127.0.0.1:11434/\n"})
    EXPECT_EQ(trim_trailing_slashes(in), "http://127.0.0.1:11434") << in;
  EXPECT_EQ(trim_trailing_slashes(" // "), "");
}

TEST(LocalAiHttp, OllamaListingSucceedsAndLogsTwoLines) {
  testkit::Profile profile;
  testkit::ScriptedHost host(profile.dir.path());
  // Only the two objects with a string "name" count. The "model" key, the number and the bare
  // string are skipped without failing the listing, and the names come back sorted.
  host.route("/api/tags", {{"body", R"({"models":[{"name":"b"},{"name":"a"},{"model":"c"},{"name":7},"x"]})"}});
  const auto names = ollama(" " + host.base() + "// ");
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(
      log_lines(),
      fmt::format("[INFO] listing Ollama models from {0}\n[INFO] listed 2 Ollama model(s) from {0}\n", host.base()));
}

TEST(LocalAiHttp, ListingFailuresGiveOneMessageAndAWarnLine) {
  testkit::Profile profile;
  testkit::ScriptedHost host(profile.dir.path());
  host.route("/api/tags", {{"status", 500}, {"body", "  model store locked\n"}});
  host.route("/v1/models", {{"body", "<html>hi</html>"}, {"headers", {{"Content-Type", "text/html"}}}});
  // Keeping the port bound for the whole test stops another process from taking it and answering
  // in its place.
  const testkit::HeldPort refused;  // bound, never listening
  const auto closed = refused.base();

  // The spaces and line break around the body are dropped before it is appended to the status.
  EXPECT_EQ(ollama(host.base()).error(), "Ollama error 500 Internal Server Error: model store locked");
  EXPECT_EQ(ollama(closed + "/").error(),
            fmt::format("Cannot connect to Ollama at {}. Make sure Ollama is running (ollama serve).", closed));
  const auto decode = async::block_on(fetch_openai_compatible_models(host.base(), "Local AI"));
  ASSERT_FALSE(decode);
  EXPECT_TRUE(decode.error().starts_with(fmt::format("Failed to decode Local AI response from {}: ", host.base())))
      << decode.error();
  // This base trims down to nothing, which is why the expected message has two spaces between "at"
  // and "failed".
  const auto empty = ollama(" // ");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().starts_with("Request to Ollama at  failed: ")) << empty.error();

  const auto lines = log_lines();
  EXPECT_NE(lines.find(fmt::format("[WARN] model listing failed for {} with Ollama error 500 Internal Server Error: "
                                   "model store locked\n",
                                   host.base())),
            std::string::npos)
      << lines;
  // Searching for both lines as one string also proves that the warning directly follows the info
  // line of the same address.
  EXPECT_NE(
      lines.find(fmt::format("[INFO] listing Ollama models from {0}\n[WARN] Cannot connect to Ollama at {0}.", closed)),
      std::string::npos)
      << lines;
  EXPECT_NE(lines.find("[INFO] listing Ollama models from \n[WARN] Request to Ollama at  failed: "), std::string::npos)
      << lines;
}

TEST(LocalAiHttp, ASilentServerTimesOutAsCannotConnect) {
  testkit::Profile profile;
  testkit::ScriptedHost host(profile.dir.path(), {{"/v1/models", {{"hang", true}}}});
  const auto started = std::chrono::steady_clock::now();
  const auto r = async::block_on(fetch_openai_compatible_models(host.base(), "Local AI", 300ms));
  // The bound is far above the 300 ms limit, so a slow machine still passes while a call that
  // ignores its limit and keeps waiting does not.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(r.error(), fmt::format("Cannot connect to Local AI at {}. Make sure the service is running.", host.base()));
}

TEST(LocalAiHttp, OpenAiListingAndTheGenericOllamaQuery) {
  testkit::Profile profile;
  testkit::ScriptedHost host(profile.dir.path());
  host.route("/v1/models", {{"body", R"({"data": []})"}});
  const auto none = async::block_on(fetch_openai_compatible_models(host.base() + "/", "Local AI"));
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  EXPECT_NE(log_lines().find(fmt::format("[INFO] listed 0 Local AI model(s) from {}", host.base())), std::string::npos);

  // Whatever the status, a JSON body is the answer; a body that is not JSON is nothing.
  EXPECT_EQ(async::block_on(get_ollama_json("/api/version", host.base())), nlohmann::json({{"error", "not found"}}));
  // The body starts with a complete JSON object, but the text after it makes the whole invalid, so
  // the result is nullopt and not an empty object.
  host.route("/api/ps", {{"body", "{} trailing"}});
  EXPECT_EQ(async::block_on(get_ollama_json("/api/ps", host.base())), std::nullopt);
}

}  // namespace vf::local_ai
