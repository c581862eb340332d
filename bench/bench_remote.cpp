// Secure boxes of the relay: seal and open of an inner envelope (base64url, JSON and
// XChaCha20-Poly1305), beside the floor of the cipher plus the encoding a box needs, and beside
// libsodium's bare XChaCha20-Poly1305 on the same bytes.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <string>

#include <openssl/rand.h>
#include <sodium.h>

#include "core/aead.hpp"
#include "core/crypto.hpp"
#include "remote/internal/secure_channel.hpp"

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
  const auto sealed = vf::remote::seal_secure_box(key, "session", 7,
                                                  envelope_of(static_cast<std::size_t>(state.range(0))));
  const auto box = vf::remote::parse_secure_box(sealed->payload);
  for (auto _ : state) benchmark::DoNotOptimize(vf::remote::open_secure_box(key, *box));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Floor: the bare AEAD into a buffer made once, over the same number of bytes, no encoding.
void BM_FloorXChaCha20Poly1305Seal(benchmark::State& state) {
  if (sodium_init() < 0) return state.SkipWithError("libsodium did not start");
  const auto key = bench_key();
  const vf::crypto::XNonce nonce{};
  const std::string plain(static_cast<std::size_t>(state.range(0)), 'x');
  std::string sealed(plain.size() + vf::crypto::kAeadTagBytes, '\0');
  for (auto _ : state) {
    unsigned long long n = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        reinterpret_cast<unsigned char*>(sealed.data()), &n, reinterpret_cast<const unsigned char*>(plain.data()),
        plain.size(), reinterpret_cast<const unsigned char*>("aad"), 3, nullptr, nonce.data(), key.data());
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_FloorXChaCha20Poly1305Open(benchmark::State& state) {
  if (sodium_init() < 0) return state.SkipWithError("libsodium did not start");
  const auto key = bench_key();
  const vf::crypto::XNonce nonce{};
  const auto sealed = *vf::crypto::xchacha20poly1305_seal(
      key, nonce, std::string(static_cast<std::size_t>(state.range(0)), 'x'), "aad");
  std::string plain(sealed.size() - vf::crypto::kAeadTagBytes, '\0');
  for (auto _ : state) {
    unsigned long long n = 0;
    const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
        reinterpret_cast<unsigned char*>(plain.data()), &n, nullptr,
        reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(),
        reinterpret_cast<const unsigned char*>("aad"), 3, nonce.data(), key.data());
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(plain);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// ---- The floor of a box: the cipher plus the encoding a box needs, at its least: 24 random nonce
// bytes (OpenSSL's generator), libsodium's XChaCha20-Poly1305, the sealed bytes and the nonce in
// unpadded base64url (the shared table coder, faster here than OpenSSL's); the JSON texts of the
// envelope and of the box are counted as copies of their bytes (no writer or reader is faster
// than that).

void BM_FloorCipherAndEncodingSeal(benchmark::State& state) {
  const auto key = bench_key();
  const std::string envelope_text = vf::remote::write_remote_envelope_text(
      envelope_of(static_cast<std::size_t>(state.range(0))));
  const std::string aad = vf::remote::secure_box_aad("session", 7);
  for (auto _ : state) {
    vf::crypto::XNonce nonce{};
    RAND_bytes(nonce.data(), static_cast<int>(nonce.size()));
    const std::string plain = envelope_text;  // the envelope's text, written
    auto sealed = vf::crypto::xchacha20poly1305_seal(key, nonce, plain, aad);
    std::string box = vf::crypto::base64url_encode_nopad(
        std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
    box += vf::crypto::base64url_encode_nopad(*sealed);
    std::string written = box;  // the box, written
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_FloorCipherAndEncodingOpen(benchmark::State& state) {
  const auto key = bench_key();
  const auto sealed = vf::remote::seal_secure_box(key, "session", 7,
                                                  envelope_of(static_cast<std::size_t>(state.range(0))));
  const auto box = *vf::remote::parse_secure_box(sealed->payload);
  const std::string aad = vf::remote::secure_box_aad("session", 7);
  for (auto _ : state) {
    const auto nonce_bytes = *vf::crypto::base64url_decode_canonical(box.nonce);
    const auto bytes = *vf::crypto::base64url_decode_canonical(box.ciphertext);
    vf::crypto::XNonce nonce{};
    std::memcpy(nonce.data(), nonce_bytes.data(), nonce.size());
    auto plain = vf::crypto::xchacha20poly1305_open(key, nonce, bytes, aad);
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
BENCHMARK(BM_FloorXChaCha20Poly1305Seal)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_FloorXChaCha20Poly1305Open)->Arg(1024)->Arg(64 * 1024);
