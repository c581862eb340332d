// Where the managed local AI servers listen and how long the runtime waits for them. The defaults
// are the product's fixed values; tests replace them with free ports and short waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vf::local_ai {

struct RuntimeConfig {
  std::string host = "127.0.0.1";
  std::uint16_t ollama_port = 11434;
  std::uint16_t llamacpp_port = 11454;
  std::uint16_t mlx_port = 11973;
  std::uint16_t companion_port = 11964;

  // Start: `start_attempts` x (pause `start_interval`, probe). Stop: the same with the shutdown pair.
  int start_attempts = 30;
  std::chrono::milliseconds start_interval{500};
  int shutdown_attempts = 12;
  std::chrono::milliseconds shutdown_interval{250};

  std::chrono::milliseconds ollama_probe_timeout{2000};  // reachability and JSON requests to Ollama
  std::chrono::milliseconds ollama_list_timeout{3000};   // Ollama model listing
  std::chrono::milliseconds openai_list_timeout{5000};   // OpenAI-compatible model listing
  std::chrono::milliseconds version_timeout{3000};       // `--version` run of the llama.cpp server
};

// The configuration in force (a copy; safe from any thread).
RuntimeConfig runtime_config();
// Replaces the configuration in force.
void set_runtime_config(RuntimeConfig config);

// "http://<host>:<port>" of each server.
std::string ollama_base_url();
std::string llamacpp_base_url();
std::string mlx_base_url();
std::string companion_base_url();

}  // namespace vf::local_ai
