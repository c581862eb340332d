#include <benchmark/benchmark.h>

#include "desktop/internal/access.hpp"
#include "desktop/internal/assets.hpp"

// Serving the page: key lookup plus brotli decode, as every request does.
static void BM_ServeIndexPage(benchmark::State& state) {
  const auto& table = vf::desktop::embedded_assets();
  for (auto _ : state) benchmark::DoNotOptimize(vf::desktop::serve_asset(table, "/"));
}
BENCHMARK(BM_ServeIndexPage);

static void BM_AssetLookupMiss(benchmark::State& state) {
  const auto& table = vf::desktop::embedded_assets();
  for (auto _ : state) benchmark::DoNotOptimize(table.find("/assets/nothing-ABCDEFGH.js"));
}
BENCHMARK(BM_AssetLookupMiss);

// The admission check every module call passes.
static void BM_CheckPluginCall(benchmark::State& state) {
  const auto& rules = vf::desktop::frontend_access_rules();
  vf::desktop::CallOrigin origin{true, "vfapp://localhost/index.html"};
  for (auto _ : state) {
    benchmark::DoNotOptimize(vf::desktop::check_plugin_call(rules, "plugin:event|listen", "main", "main", origin));
  }
}
BENCHMARK(BM_CheckPluginCall);

// ---- plugin:http streaming beside the same stream read by libcurl directly ----

#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "core/crypto.hpp"
#include "core/http/client.hpp"
#include "desktop/internal/http_module.hpp"

namespace {

constexpr std::uint64_t kStreamBytes = 32ull * 1024 * 1024;

// The scripted model server's SSE feed, started once for the run.
struct Feed {
  pid_t pid = -1;
  int stdin_fd = -1;
  std::string url;
  Feed() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execlp("node", "node", VF_MODEL_SERVER, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_fd = in[1];
    std::string first;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') first.push_back(c);
    ::close(out[0]);
    url = "http://127.0.0.1:" + std::to_string(nlohmann::json::parse(first)["port"].get<unsigned>()) +
          "/sse?bytes=" + std::to_string(kStreamBytes) + "&events=2048";
  }
  ~Feed() {
    ::close(stdin_fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
};

Feed& feed() {
  static Feed f;
  return f;
}

vf::ipc::Reply call(vf::desktop::HttpModule& m, const std::string& cmd, const nlohmann::json& args,
                    const std::vector<const vf::desktop::CommandGrant*>& grants) {
  std::promise<vf::ipc::Reply> p;
  auto f = p.get_future();
  vf::ipc::Resolver r([&p](vf::ipc::Reply reply) { p.set_value(std::move(reply)); });
  m.call(1, cmd, args, grants, r);
  return f.get();
}

}  // namespace

// What the page gets: fetch, send, then body reads until the flag byte.
static void BM_PluginHttpStream(benchmark::State& state) {
  const auto& rules = vf::desktop::frontend_access_rules();
  auto route = vf::desktop::route_plugin_call(rules, "plugin:http|fetch", "main", {true, "vfapp://localhost/"});
  vf::desktop::HttpModule module(&rules);
  (void)feed();  // the feed's start-up is not part of any stream
  std::uint64_t total = 0;
  for (auto _ : state) {
    auto rid = nlohmann::json::parse(
        call(module, "fetch", {{"clientConfig", {{"url", feed().url}}}}, route->grants).text);
    (void)call(module, "fetch_send", {{"rid", rid}}, route->grants);
    for (;;) {
      auto reply = call(module, "fetch_read_body", {{"rid", rid}}, route->grants);
      // The answer is a JSON string of base64 (no escapes). Only its last group is decoded here, for
      // the flag byte: decoding the rest is the page's work, not the module's.
      const std::string_view b64 = std::string_view(reply.text).substr(1, reply.text.size() - 2);
      const auto last = vf::crypto::base64_decode(b64.substr(b64.size() - 4));
      const std::size_t padding = (b64.ends_with("==") ? 2 : b64.ends_with('=') ? 1 : 0);
      total += b64.size() / 4 * 3 - padding - 1;
      if (last->back() == 1) break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_PluginHttpStream)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same stream read through libcurl by the core client, nothing else.
static void BM_CurlStream(benchmark::State& state) {
  std::uint64_t total = 0;
  for (auto _ : state) {
    vf::http::Request r;
    r.url = feed().url;
    r.limits.total = std::chrono::milliseconds(0);
    vf::http::Sink sink;
    sink.on_head = [](const vf::http::Head&) { return true; };
    sink.on_data = [&total](std::string_view d) {
      total += d.size();
      return true;
    };
    auto out = vf::http::stream(r, sink);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_CurlStream)->Unit(benchmark::kMillisecond)->UseRealTime();
