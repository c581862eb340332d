// What masking costs per logged text of 64 KiB: a text of everyday log lines (URLs, JSON, headers,
// command lines, a few secrets among them), and hostile texts. The floor is one copying pass over
// the everyday text: no masking can read a text for less.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "applog/app_log.hpp"

namespace {

constexpr std::size_t kTextBytes = 64 * 1024;

std::string repeated(std::string_view piece) {
  std::string text;
  text.reserve(kTextBytes + piece.size());
  while (text.size() < kTextBytes) text += piece;
  text.resize(kTextBytes);
  return text;
}

struct Shape {
  const char* label;
  std::string piece;  // repeated to 64 KiB
};

// Everyday lines first, then the hostile shapes: each makes the walk look back or ahead at every
// few characters (a program before each option, a name after each comma, blanks before each colon,
// long runs of backslashes after a name and after a scheme, a user:password after each joined -u).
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
  };
  return all;
}

void BM_MaskLogText(benchmark::State& state) {
  const Shape& shape = shapes()[static_cast<std::size_t>(state.range(0))];
  const std::string text = repeated(shape.piece);
  for (auto _ : state) benchmark::DoNotOptimize(vf::applog::mask_log_text(text));
  state.SetLabel(shape.label);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_MaskLogText)->DenseRange(0, 6)->Unit(benchmark::kMicrosecond);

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
