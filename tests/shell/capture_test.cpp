#include <gtest/gtest.h>

#include "core/async/runtime.hpp"
#include "core/text.hpp"
#include "shell/internal/bounded_capture.hpp"

using namespace vf;
using namespace vf::shell;
using namespace std::chrono_literals;

namespace {

std::expected<BoundedOutput, BoundedOutputError> capture(const std::string& script, std::chrono::milliseconds limit) {
  process::Command command("sh");
  command.arg("-c").arg(script);
  return async::block_on(run_with_bounded_output(std::move(command), limit));
}

}  // namespace

TEST(BoundedCapture, KeepsTheFirstBytesAndReadsToTheEnd) {
  auto quiet = capture("true", 10s).value();
  EXPECT_TRUE(quiet.stdout_bytes.empty() && quiet.stderr_bytes.empty());
  EXPECT_FALSE(quiet.stdout_truncated || quiet.stderr_truncated);
  auto exact = capture("head -c 65536 /dev/zero | tr '\\0' e >&2", 10s).value();
  EXPECT_EQ(exact.stderr_bytes.size(), 65536u);
  EXPECT_FALSE(exact.stderr_truncated);
  auto over = capture("head -c 65537 /dev/zero | tr '\\0' e >&2; head -c 5000000 /dev/zero", 10s).value();
  EXPECT_EQ(over.stderr_bytes.size(), 65536u);
  EXPECT_TRUE(over.stderr_truncated);
  EXPECT_EQ(over.stdout_bytes.size(), kStdoutCaptureLimit);
  EXPECT_TRUE(over.stdout_truncated);
}

// The capture keeps bytes, decoded whole by its reader, so the reads never cut a character; a
// limit that falls inside one leaves one U+FFFD at the end.
TEST(BoundedCapture, KeepsBytesThatDecodeWhole) {
  const std::string replacement = "\xEF\xBF\xBD";
  auto whole = capture("python3 -c \"print('東' * 30000, end='')\"", 10s).value();
  EXPECT_FALSE(whole.stdout_truncated);
  std::string want;
  for (int i = 0; i < 30000; ++i) want += "東";
  EXPECT_TRUE(text::utf8_lossy(whole.stdout_bytes) == want);
  // 65,536 bytes of "aéé…" end on the first byte of an "é".
  auto cut = capture("python3 -c \"import sys; sys.stderr.write('a' + 'é' * 40000)\"", 10s).value();
  EXPECT_TRUE(cut.stderr_truncated);
  const auto decoded = text::utf8_lossy(cut.stderr_bytes);
  EXPECT_TRUE(decoded.ends_with("é" + replacement));
  EXPECT_EQ(decoded.find(replacement), decoded.size() - replacement.size());
}

TEST(BoundedCapture, TimeOutEndsTheGroupPromptly) {
  const auto started = std::chrono::steady_clock::now();
  auto timed_out = capture("sleep 60 & sleep 60", 1500ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, BoundedOutputErrorKind::TimedOut);
  auto missing = async::block_on(run_with_bounded_output(process::Command("/nonexistent/pwsh"), 1s));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, BoundedOutputErrorKind::Spawn);
}

TEST(BoundedCapture, ClixmlProgressFilter) {
  EXPECT_EQ(filter_clixml_progress("\n  word \n"), "word");
  EXPECT_EQ(filter_clixml_progress("#< CLIXML\n<Objs><S S=\"progress\">x</S></Objs>"), "");
  const std::string mixed = "#< CLIXML\n<Objs><S S=\"progress\">x</S><S S=\"Error\">bad</S></Objs>";
  EXPECT_EQ(filter_clixml_progress(mixed), mixed);
}
