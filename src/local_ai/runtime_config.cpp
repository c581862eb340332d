/*
 * Keeps one process-wide configuration behind a mutex, gives out copies of it and builds each
 * server's base URL from the shared host and its own port.
 */
#include "local_ai/internal/runtime_config.hpp"

#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace vf::local_ai {
namespace {

std::mutex g_mutex;
// Returns a reference, so callers must hold g_mutex while they use it.
RuntimeConfig& current() {
  static RuntimeConfig config;
  return config;
}

std::string base_url(std::uint16_t port) {
  std::lock_guard lock(g_mutex);
  return fmt::format("http://{}:{}", current().host, port);
}

}  // namespace

RuntimeConfig runtime_config() {
  std::lock_guard lock(g_mutex);
  return current();
}

void set_runtime_config(RuntimeConfig config) {
  std::lock_guard lock(g_mutex);
  current() = std::move(config);
}

// runtime_config releases the mutex before base_url locks it again; std::mutex is not recursive.
std::string ollama_base_url() { return base_url(runtime_config().ollama_port); }
std::string llamacpp_base_url() { return base_url(runtime_config().llamacpp_port); }
std::string mlx_base_url() { return base_url(runtime_config().mlx_port); }
std::string companion_base_url() { return base_url(runtime_config().companion_port); }

}  // namespace vf::local_ai
