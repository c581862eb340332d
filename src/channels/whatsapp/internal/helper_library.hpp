// The WhatsApp client library in a helper process: a Node program of ours (helper/main.js)
// hosts the multi-device client library and speaks newline-delimited JSON with us on its standard
// input and output. One helper runs per built client and ends with it.
//
//   auto library = helper_library();                         // the build's helper and runtime
//   auto client = co_await library->build(store, on_event);   // spawns the helper, loads the session
//
// The helper keeps nothing on disk: its credentials and key store are read and written through
// the store faces of `SnapshotBackend`, one store call per line, answered in arrival order. The
// library's log lines go to the connector's log target (texts only, never the values beside them).
//
// The runtime is the Node binary installed with the helper's packages, else `node` on PATH when it
// is version 20 or newer; without either, the build fails with a text saying so. A helper that ends
// while its client runs is reported as a `failed` event with its exit status.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channels/whatsapp/internal/library.hpp"
#include "core/json/codec.hpp"

namespace vf::channels::whatsapp {

struct HelperOptions {
  std::filesystem::path helper_dir;             // holds main.js and its node_modules
  std::vector<std::filesystem::path> runtimes;  // tried first, in order
  std::optional<std::string> search_path;       // PATH searched for `node`; nullopt: this process's
  std::optional<std::string> url;               // the library's WebSocket address; nullopt: its own
                                                // (a build's `service_url` comes first)
  bool diagnostics = false;                     // also the Signal and key-store calls of the tests
  std::chrono::milliseconds stop_grace{3000};   // a stopped helper is killed after this long
};

// The helper of this build, run by its bundled runtime or the system's.
HelperOptions default_helper_options();
std::shared_ptr<WhatsAppLibrary> helper_library(HelperOptions options = default_helper_options());

// The runtime that will run the helper, or the text a channel reports when there is none.
async::Task<Result<std::filesystem::path>> find_node_runtime(HelperOptions options);

// JID text in the library's form: user[_agent][:device]@server.
Result<Jid> parse_library_jid(std::string_view text);
std::string format_library_jid(const Jid& jid);

// The helper's own calls beyond the client's (the key-exchange tests use them with `diagnostics`).
class HelperClient : public WhatsAppClient {
 public:
  virtual async::Task<Result<json::Json>> call(std::string method, json::Json params) = 0;
  // The helper's process id (0 once it ended).
  virtual int helper_pid() const = 0;
};

// The device record in the helper's JSON form, and back (strict: sizes and types checked).
json::Json device_to_json(const PairedDevice& device);
Result<PairedDevice> device_from_json(const json::Json& value);

}  // namespace vf::channels::whatsapp
