// Model download throughput: `transfer_file` of a 1 GiB file from nginx on loopback, beside
// `curl -o` of the same file in the same run. The closing note gives both in MB/s and their ratio.
// The file is sparse (made at run time), so nginx reads it from the page cache.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/http/client.hpp"
#include "core/ids.hpp"
#include "core/process/process.hpp"
#include "model_downloads/internal/file_transfer.hpp"
#include "testkit/ports_testkit.hpp"

namespace {

namespace stdfs = std::filesystem;
// Sets the length of the served file, the size the transfer expects and the numerator of each
// rate, so these change together. The benchmark names spell out 1GiB separately.
constexpr std::uint64_t kSize = 1ull << 30;

// nginx in the foreground, one process, serving a folder that holds the sparse file. It is told its
// port: one held for it (nginx binds it with SO_REUSEADDR beside the held socket), and another
// should it end before it listens there itself.
struct Nginx {
  stdfs::path dir = stdfs::temp_directory_path() / ("vf-bench-downloads-" + vf::ids::uuid_v4_simple());
  int port = 0;
  // Holds a value only once nginx listens on `port` itself; the constructor's retry loop tests it.
  std::optional<vf::process::Child> child;
  std::string url;

  Nginx() {
    stdfs::create_directories(dir / "www");
    stdfs::create_directories(dir / "logs");
    {
      // Truncating to zero and then extending leaves one hole of kSize bytes, which reads as zeros
      // without data having been written.
      const int fd = ::open((dir / "www" / "model.gguf").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(kSize)) != 0) std::abort();
      ::close(fd);
    }
    // Each attempt takes a new HeldPort, which lives until that start returns, so the port stays
    // held while nginx binds it.
    for (int attempt = 0; attempt < 3 && !child; ++attempt) start(vf::testkit::HeldPort());
    if (!child) {
      std::fprintf(stderr, "nginx did not listen (%s)\n", (dir / "logs" / "error.log").c_str());
      std::exit(1);
    }
    // Built after the loop because every start overwrites `port`.
    url = "http://127.0.0.1:" + std::to_string(port) + "/model.gguf";
    // Listening is not yet serving, so this waits for a real answer, sleeping at most 200 x 25 ms
    // = 5 s besides the time of the probes.
    for (int i = 0; i < 200; ++i) {
      vf::http::Request probe;
      probe.url = url;
      // Asks for the first byte alone, so a probe does not pull the whole 1 GiB. Only 206 counts
      // as ready, which also shows that nginx honours ranges on this file.
      probe.headers = {"Range: bytes=0-0"};
      probe.limits.total = std::chrono::seconds(2);
      if (auto r = vf::http::perform(probe); r && r->status == 206) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // The destructor does not run for an object whose constructor has not finished, so nginx is
    // killed by hand before the exit.
    std::fprintf(stderr, "nginx did not answer\n");
    (void)child->kill();
    std::exit(1);
  }

  // One start on `held`'s port; `child` stays empty when nginx ends before it listens there.
  void start(vf::testkit::HeldPort held) {
    port = held.port();
    // The temporary stream closes at the end of this statement, so the configuration is on file
    // before nginx is spawned. With `daemon off` and `master_process off` the spawned process is
    // itself the one that listens; otherwise the pid checked below would be the wrong one. The
    // temp paths lie under `dir`, so nginx does not need its default folders.
    std::ofstream(dir / "nginx.conf") << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                                         "pid "
                                      << (dir / "nginx.pid").string()
                                      << ";\n"
                                         "error_log "
                                      << (dir / "logs" / "error.log").string()
                                      << " warn;\n"
                                         "events { worker_connections 64; }\n"
                                         "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
                                         "  client_body_temp_path "
                                      << (dir / "tmp").string()
                                      << ";\n"
                                         "  proxy_temp_path "
                                      << (dir / "tmp").string()
                                      << ";\n"
                                         "  fastcgi_temp_path "
                                      << (dir / "tmp").string()
                                      << ";\n"
                                         "  uwsgi_temp_path "
                                      << (dir / "tmp").string()
                                      << ";\n"
                                         "  scgi_temp_path "
                                      << (dir / "tmp").string()
                                      << ";\n"
                                         "  server {\n    listen 127.0.0.1:"
                                      << port
                                      << ";\n"
                                         "    root "
                                      << (dir / "www").string() << ";\n  }\n}\n";
    // `-e` names the error log for messages that come before the configuration has been read.
    auto cmd = vf::process::Command("/usr/sbin/nginx")
                   .arg("-p")
                   .arg(dir.string())
                   .arg("-c")
                   .arg((dir / "nginx.conf").string())
                   .arg("-e")
                   .arg((dir / "logs" / "error.log").string());
    cmd.kill_on_drop = true;
    auto spawned = vf::process::spawn(cmd);
    if (!spawned) {
      std::fprintf(stderr, "nginx did not start: %s\n", spawned.error().c_str());
      std::exit(1);
    }
    child.emplace(std::move(*spawned));
    // Waits up to 400 x 25 ms = 10 s. The listener is matched to the child's pid, so another
    // process on the same port is not taken for nginx.
    for (int i = 0; i < 400; ++i) {
      if (vf::testkit::owns_listener(child->id(), port)) return;
      // Stops early if the wait fails or reports an exit; an empty inner value means nginx is
      // still running.
      if (auto ended = child->try_wait(); !ended || *ended) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    (void)child->kill();
    // Emptying `child` is what lets the constructor try again with another port.
    child.reset();
  }

  // Runs at normal program exit, since the object is a static in server(). nginx is stopped before
  // its folder goes, and the error_code overload keeps a failed removal from throwing out of a
  // destructor.
  ~Nginx() {
    if (child) (void)child->kill();
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }
};

// nginx starts when the first benchmark asks for it, and all three then share it.
Nginx& server() {
  static Nginx n;
  return n;
}

// Best rates, left by the benchmarks for main to print. Zero means that the benchmark did not run,
// for instance because a filter left it out.
double transfer_mbps = 0;
double curl_mbps = 0;

// Decimal megabytes per second of wall time: 1 GiB in 0.5 s gives 1073.74 / 0.5, about 2147 MB/s.
double mbps(std::chrono::steady_clock::duration d) {
  return static_cast<double>(kSize) / 1e6 / std::chrono::duration<double>(d).count();
}

void BM_TransferFile1GiB(benchmark::State& state) {
  auto& n = server();
  const auto part = n.dir / "out" / "model.part";
  double best = 0;
  for (auto _ : state) {
    std::error_code ec;
    // Each round starts without the previous round's file. The removal lies outside t0 and `took`,
    // so it does not count in MB_per_s, though the library's own time includes it.
    stdfs::remove(part, ec);
    vf::model_downloads::FileTransfer t;
    t.request.url = n.url;
    t.request.limits.total = std::chrono::milliseconds(0);
    t.request.limits.idle = std::chrono::seconds(60);
    t.part_path = part;
    t.expected_size = kSize;
    std::uint64_t reports = 0;
    t.reporter = [&](std::uint64_t) { ++reports; };
    vf::model_downloads::DownloadControl control;
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = vf::model_downloads::transfer_file(t, control);
    const auto took = std::chrono::steady_clock::now() - t0;
    if (!std::holds_alternative<std::uint64_t>(r)) state.SkipWithError("transfer failed");
    best = std::max(best, mbps(took));
    benchmark::DoNotOptimize(reports);
  }
  std::error_code ec;
  stdfs::remove(part, ec);
  transfer_mbps = best;
  // This rate averages over all iterations, while MB_per_s below is the fastest one alone.
  state.SetBytesProcessed(static_cast<std::int64_t>(kSize) * state.iterations());
  state.counters["MB_per_s"] = best;
}
// Real time is needed because much of the work happens in nginx and in waiting, which this
// process's CPU time would not show.
BENCHMARK(BM_TransferFile1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_CurlOutput1GiB(benchmark::State& state) {
  auto& n = server();
  const auto out = n.dir / "out" / "curl.bin";
  // `curl -o` does not create missing folders.
  stdfs::create_directories(out.parent_path());
  double best = 0;
  for (auto _ : state) {
    std::error_code ec;
    stdfs::remove(out, ec);
    const auto t0 = std::chrono::steady_clock::now();
    // `-f` turns an HTTP error status into a failing exit code, so an error page is not timed as a
    // download. The time includes starting curl.
    auto run = vf::process::output_blocking(
        vf::process::Command("curl").arg("-s").arg("-f").arg("-o").arg(out.string()).arg(n.url));
    const auto took = std::chrono::steady_clock::now() - t0;
    if (!run || !run->status.success()) state.SkipWithError("curl failed");
    best = std::max(best, mbps(took));
  }
  std::error_code ec;
  stdfs::remove(out, ec);
  curl_mbps = best;
  state.SetBytesProcessed(static_cast<std::int64_t>(kSize) * state.iterations());
  state.counters["MB_per_s"] = best;
}
BENCHMARK(BM_CurlOutput1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The floor: `curl -o` followed by one fsync of the file, as a download that keeps what it wrote
// must end (transfer_file syncs its part file once, at the end).
double curl_fsync_mbps = 0;
void BM_FloorCurlOutputThenFsync1GiB(benchmark::State& state) {
  auto& n = server();
  const auto out = n.dir / "out" / "curl.bin";
  stdfs::create_directories(out.parent_path());
  double best = 0;
  for (auto _ : state) {
    std::error_code ec;
    stdfs::remove(out, ec);
    const auto t0 = std::chrono::steady_clock::now();
    auto run = vf::process::output_blocking(
        vf::process::Command("curl").arg("-s").arg("-f").arg("-o").arg(out.string()).arg(n.url));
    // fsync works on the file, not on the descriptor that wrote it, so a new descriptor flushes
    // what curl left in the page cache. This falls inside the timed span.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    const auto took = std::chrono::steady_clock::now() - t0;
    if (!run || !run->status.success() || !synced) state.SkipWithError("curl failed");
    best = std::max(best, mbps(took));
  }
  std::error_code ec;
  stdfs::remove(out, ec);
  curl_fsync_mbps = best;
  state.SetBytesProcessed(static_cast<std::int64_t>(kSize) * state.iterations());
  state.counters["MB_per_s"] = best;
}
BENCHMARK(BM_FloorCurlOutputThenFsync1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Each note needs both of its rates. This ratio is speed over speed: 900 against 1200 MB/s
  // prints 0.75, and higher is better for transfer_file.
  if (transfer_mbps > 0 && curl_mbps > 0)
    std::printf("\nclosing note: transfer_file %.0f MB/s, curl -o %.0f MB/s, ratio %.2f (best of each)\n",
                transfer_mbps, curl_mbps, transfer_mbps / curl_mbps);
  // Here the division is turned round: for equal sizes, floor speed over transfer speed is
  // transfer time over floor time. With 1200 and 1000 MB/s it prints 1.20, meaning 20% longer than
  // the floor.
  if (transfer_mbps > 0 && curl_fsync_mbps > 0)
    std::printf("closing note: transfer_file %.0f MB/s, floor curl -o + fsync %.0f MB/s, time ratio %.2f\n",
                transfer_mbps, curl_fsync_mbps, curl_fsync_mbps / transfer_mbps);
  return 0;
}
