/*
 * Keeps the path of one extra trust anchor file behind a mutex and applies it to OpenSSL contexts.
 * The first read fills the path from the environment unless it was set earlier, and later reads
 * return the stored value. Configuring a client context turns on peer verification, loads the
 * default anchors, then adds the extra file.
 */
#include "core/http/tls.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace vf::http {

namespace {

std::mutex g_mutex;
std::optional<std::string> g_extra;

std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  // ERR_get_error took the oldest entry; the rest are dropped so they can't turn up in a later
  // message.
  ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

std::string extra_ca_file() {
  std::lock_guard lock(g_mutex);
  if (!g_extra) {
    const char* env = std::getenv(kExtraCaFileVar);
    g_extra = env ? std::string(env) : std::string();
  }
  return *g_extra;
}

void set_extra_ca_file(std::string path) {
  std::lock_guard lock(g_mutex);
  g_extra = std::move(path);
}

Status add_extra_trust(SSL_CTX* ctx) {
  const std::string file = extra_ca_file();
  if (file.empty()) return {};
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (!store || X509_STORE_load_file(store, file.c_str()) != 1)
    return fail(fmt::format("could not load the extra trust anchors: {}", openssl_error()));
  return {};
}

Status configure_client_trust(SSL_CTX* ctx) {
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) ERR_clear_error();
  return add_extra_trust(ctx);
}

}  // namespace vf::http
