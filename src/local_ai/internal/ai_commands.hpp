// The local AI front-end commands: control of the managed llama.cpp runtime, detection, model
// removal and listing, and the Ollama chat and model list pass-throughs.
#pragma once

#include <string_view>

#include "core/async/runtime.hpp"
#include "core/json/codec.hpp"
#include "core/result.hpp"

namespace vf::ipc {
class CommandTable;
}

namespace vf::local_ai {

void register_ai_commands(ipc::CommandTable& table);

// POST {base}/api/chat with `request` as the body; Ollama's reply as one JSON value. Failure texts:
// "Cannot connect to Ollama at {base}. Make sure Ollama is running (ollama serve).", "Request to
// Ollama at {base} failed: …", "Ollama error <status>: <body>", "Failed to decode Ollama response
// from {base}: …". Logs to the local AI log.
async::Task<Result<json::Json>> chat_ollama(std::string_view base_url, const json::Json& request);

}  // namespace vf::local_ai
