// Secure boxes of the relay: seal and open of an inner envelope (base64url, JSON and
// XChaCha20-Poly1305), beside the floor of the cipher plus the encoding a box needs, and beside
// OpenSSL's plain ChaCha20-Poly1305 on the same bytes.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <string>

#include <openssl/rand.h>

#include "core/aead.hpp"
#include "core/crypto.hpp"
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

// ---- The floor of a box: the cipher plus the encoding a box needs, at its least: 24 random nonce
// bytes (OpenSSL's generator), HChaCha20 and OpenSSL's ChaCha20-Poly1305, the sealed bytes and
// the nonce in unpadded base64url (the shared table coder, faster here than OpenSSL's); the JSON
// texts of the envelope and of the box are counted as copies of their bytes (no writer or reader
// is faster than that).

void BM_FloorCipherAndEncodingSeal(benchmark::State& state) {
  const auto key = bench_key();
  const std::string envelope_text =
      vf::remote::write_remote_envelope_text(envelope_of(static_cast<std::size_t>(state.range(0))));
  const std::string aad = vf::remote::secure_box_aad("session", 7);
  for (auto _ : state) {
    vf::crypto::XNonce nonce{};
    RAND_bytes(nonce.data(), static_cast<int>(nonce.size()));
    const std::string plain = envelope_text;  // the envelope's text, written
    const auto sub = vf::crypto::hchacha20(key, std::span<const std::uint8_t, 16>(nonce.data(), 16));
    std::array<std::uint8_t, 12> n12{};
    std::memcpy(n12.data() + 4, nonce.data() + 16, 8);
    auto sealed = vf::crypto::chacha20poly1305_seal(sub, n12, plain, aad);
    std::string box = vf::crypto::base64url_encode_nopad(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
    box += vf::crypto::base64url_encode_nopad(*sealed);
    std::string written = box;  // the box, written
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_FloorCipherAndEncodingOpen(benchmark::State& state) {
  const auto key = bench_key();
  const auto sealed = vf::remote::seal_secure_box(key, "session", 7, envelope_of(static_cast<std::size_t>(state.range(0))));
  const auto box = *vf::remote::parse_secure_box(sealed->payload);
  const std::string aad = vf::remote::secure_box_aad("session", 7);
  for (auto _ : state) {
    const auto nonce = *vf::crypto::base64url_decode_canonical(box.nonce);
    const auto bytes = *vf::crypto::base64url_decode_canonical(box.ciphertext);
    std::array<std::uint8_t, 16> h{};
    std::memcpy(h.data(), nonce.data(), 16);
    const auto sub = vf::crypto::hchacha20(key, h);
    std::array<std::uint8_t, 12> n12{};
    std::memcpy(n12.data() + 4, nonce.data() + 16, 8);
    auto plain = vf::crypto::chacha20poly1305_open(sub, n12, bytes, aad);
    std::string read = *plain;  // the envelope, read
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

BENCHMARK(BM_SealSecureBox)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_FloorCipherAndEncodingSeal)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_OpenSecureBox)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_FloorCipherAndEncodingOpen)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_FloorChaCha20Poly1305Seal)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_FloorChaCha20Poly1305Open)->Arg(1024)->Arg(64 * 1024);
