// Secure boxes of the relay: seal and open of an inner envelope (base64url, JSON and
// XChaCha20-Poly1305), beside the floor of OpenSSL's plain ChaCha20-Poly1305 on the same bytes.
#include <benchmark/benchmark.h>

#include <string>

#include "core/aead.hpp"
#include "remote/secure_channel.hpp"

namespace {

vf::crypto::Key32 bench_key() {
  vf::crypto::Key32 k{};
  k.fill(0x42);
  return k;
}

vf::remote::RemoteEnvelope envelope_of(std::size_t bytes) {
  // The inner envelope's text is about `bytes` long.
  return vf::remote::new_relay_envelope("chat", {{"text", std::string(bytes - 110, 'x')}}, "req");
}

void BM_SealSecureBox(benchmark::State& state) {
  const auto key = bench_key();
  const auto inner = envelope_of(static_cast<std::size_t>(state.range(0)));
  std::uint64_t seq = 0;
  for (auto _ : state) benchmark::DoNotOptimize(vf::remote::seal_secure_box(key, "session", seq++, inner));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_OpenSecureBox(benchmark::State& state) {
  const auto key = bench_key();
  const auto sealed = vf::remote::seal_secure_box(key, "session", 7, envelope_of(static_cast<std::size_t>(state.range(0))));
  const auto box = vf::remote::parse_secure_box(sealed->payload);
  for (auto _ : state) benchmark::DoNotOptimize(vf::remote::open_secure_box(key, *box));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Floor: the bare AEAD with a 12-byte nonce over the same number of bytes, no encoding.
void BM_FloorChaCha20Poly1305Seal(benchmark::State& state) {
  const auto key = bench_key();
  const std::array<std::uint8_t, 12> nonce{};
  const std::string plain(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(vf::crypto::chacha20poly1305_seal(key, nonce, plain, "aad"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_FloorChaCha20Poly1305Open(benchmark::State& state) {
  const auto key = bench_key();
  const std::array<std::uint8_t, 12> nonce{};
  const auto sealed =
      vf::crypto::chacha20poly1305_seal(key, nonce, std::string(static_cast<std::size_t>(state.range(0)), 'x'), "aad");
  for (auto _ : state) benchmark::DoNotOptimize(vf::crypto::chacha20poly1305_open(key, nonce, *sealed, "aad"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

BENCHMARK(BM_SealSecureBox)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_FloorChaCha20Poly1305Seal)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_OpenSecureBox)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_FloorChaCha20Poly1305Open)->Arg(1024)->Arg(64 * 1024);
