// The line protocol of a persistent PowerShell worker: the worker script (handed to PowerShell
// as -EncodedCommand), one JSON request line per command on its standard input, and one reply
// line per request on its standard output:
//
//   -> {"id":"<32 hex>","command":"...","cwd":null,"env":{}}\n
//   <- __VELDRA_PS_RESPONSE__{"id":"<32 hex>","success":true,"exit_code":0,"output":"...","cwd":"..."}\r\n
//
// Lines that do not begin with the prefix are console output of a command and are no replies.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace vf::shell {

inline constexpr std::string_view kWorkerResponsePrefix = "__VELDRA_PS_RESPONSE__";
inline constexpr std::size_t kWorkerOutputLimit = 131072;   // characters per reply, note included
inline constexpr std::size_t kWorkerContentLimit = 131052;  // the limit less the note
inline constexpr std::string_view kPowerShellTruncationNote = "\n\n[output truncated]";

// The worker's script: pure ASCII, begins with a line feed, every line ends with a line feed.
extern const std::string_view kWorkerPrelude;

// The launch arguments of PowerShell for a script, the encoded script last.
std::vector<std::string> powershell_launch_args(std::string_view script);

struct WorkerRequest {
  std::string id;
  std::string command;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;  // by name, ascending byte order
};

// The caller's ordered (name, value) list as the request's map: a later name replaces an earlier.
std::map<std::string, std::string> worker_env_map(const std::vector<std::pair<std::string, std::string>>& env);

// The request line's JSON (keys id, command, cwd, env; no line feed). Fails only when a text is
// not valid UTF-8.
Result<std::string> encode_worker_request(const WorkerRequest& request);

struct WorkerResponse {
  std::string id;
  bool success = false;
  std::int32_t exit_code = 0;
  std::string output;
  std::string cwd;
};

// The JSON after the prefix: all five keys with their types, other keys ignored, white space
// around the object allowed, anything else after it refused.
Result<WorkerResponse> decode_worker_response(std::string_view text);

}  // namespace vf::shell
