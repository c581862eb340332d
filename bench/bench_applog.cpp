// What masking costs per logged text of 64 KiB: a text of everyday log lines (URLs, JSON, headers,
// command lines, a few secrets among them), and hostile texts. The floor is one copying pass over
// the everyday text: no masking can read a text for less. The hostile texts again at 1 MiB, and one
// long run of blanks before a colon at 64 KiB, 256 KiB and 1 MiB, show that the cost follows the
// text's length (a 1 MiB text within 32 times a 64 KiB one, 16 times its length).
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "applog/app_log.hpp"

namespace {

constexpr std::size_t kTextBytes = 64 * 1024;
constexpr std::size_t kLongTextBytes = 1024 * 1024;

// `head` once, then `piece` repeated to `bytes`.
std::string repeated(std::string_view piece, std::size_t bytes = kTextBytes, std::string_view head = {}) {
  std::string text(head);
  text.reserve(bytes + piece.size());
  while (text.size() < bytes) text += piece;
  text.resize(bytes);
  return text;
}

struct Shape {
  const char* label;
  std::string piece;  // repeated to the text's length
  std::string head;   // written once before it
};

// Everyday lines first, then the hostile shapes: each makes the walk look back or ahead at every
// few characters (a program before each option, a name after each comma, blanks before each colon,
// long runs of backslashes after a name and after a scheme, a user:password after each joined -u,
// a word before each '@', a token after each scheme, the value of a user:password option after
// each '=', the program of the command before each cluster ending in -u, a colon on a line of its
// own after each name).
const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {"log lines",
       "[http] GET https://api.example.org/v1/items?page=2&token=abc123 took 12 ms, status_code=200\n"
       "{\"user\":\"bob\",\"password\":\"hunter2\",\"n\":1,\"tokens_used\":12}\n"
       "Authorization: Bearer abc.def-123 sent to host at 12:30:45\n"
       "run: sshpass -p pw ssh -p 2222 bob@host; mysql -u root -px db; curl -uadmin:pw https://h/\n"
       "C:\\temp\\token.txt and C:\\new\\key.pem copied; session=main pin=1234 key= text=hi\n"},
      {"sshpass -p -p", "sshpass -p -p "},
      {"password:a,b:", "password:a,b:"},
      {"password :", "password :"},
      {"backslash runs", "token=" + std::string(2048, '\\') + "x Bearer" + std::string(2048, '\\') + " "},
      {"Authorization:Bearer\\t", "Authorization:Bearer\\t "},
      {"-ua'b -ua\"b", " -ua'b -ua\"b"},
      {"x: a@", "a@", "x: "},
      {"Bearer/", "Bearer/"},
      {"-u=(", "-u=("},
      {"-eu a:b", " -eu a:b"},
      {"password\\n:\\n", "password\n:\n"},
  };
  return all;
}

void mask_shape(benchmark::State& state, std::size_t bytes) {
  const Shape& shape = shapes()[static_cast<std::size_t>(state.range(0))];
  const std::string text = repeated(shape.piece, bytes, shape.head);
  for (auto _ : state) benchmark::DoNotOptimize(vf::applog::mask_log_text(text));
  state.SetLabel(shape.label);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_MaskLogText(benchmark::State& state) { mask_shape(state, kTextBytes); }
BENCHMARK(BM_MaskLogText)->DenseRange(0, 11)->Unit(benchmark::kMicrosecond);

// The hostile shapes at 1 MiB: within 32 times their 64 KiB rows.
void BM_MaskLogText1MiB(benchmark::State& state) { mask_shape(state, kLongTextBytes); }
BENCHMARK(BM_MaskLogText1MiB)->DenseRange(1, 11)->Unit(benchmark::kMicrosecond);

// `hello`, a run of blanks to the given length and `:x`.
void BM_MaskBlanksBeforeColon(benchmark::State& state) {
  std::string text = "hello";
  text.append(static_cast<std::size_t>(state.range(0)), ' ');
  text += ":x";
  for (auto _ : state) benchmark::DoNotOptimize(vf::applog::mask_log_text(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_MaskBlanksBeforeColon)->Arg(64 * 1024)->Arg(256 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMicrosecond);

void BM_Floor_CopyText(benchmark::State& state) {
  const std::string text = repeated(shapes()[0].piece);
  for (auto _ : state) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) out += c;
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Floor_CopyText)->Unit(benchmark::kMicrosecond);

}  // namespace
