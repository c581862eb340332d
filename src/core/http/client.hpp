// The one HTTP client of the application: blocking requests over libcurl, run on the blocking pool
// (`co_await async::run_blocking(...)`), never on a runtime worker.
//
// - `perform`: one request, the whole body in memory (capped by `Request::max_body_bytes`).
// - `stream`: the body handed over chunk by chunk as it arrives; the sink may stop the transfer.
// - `download_to_file`: the body streamed into a file with a size cap, a running SHA-256 and a
//   progress callback; the file is created only once a 2xx answer has arrived.
//
// Every transfer has time limits (connect, overall, idle: the longest wait with no byte
// arriving) and can be cancelled from another thread through a `std::stop_token`; a cancel is
// seen at once (the transfer runs on libcurl's multi interface and the cancel wakes its wait).
//
// Redirects are followed only when `max_redirects` > 0, by this client, hop by hop: headers in
// `secret_headers` (credentials) go only to the origin (scheme, host, port) of the URL first
// requested, never to another origin a redirect leads to. 303 (and 301/302 after a POST) turn into
// a GET without a body; 307/308 repeat the method and body. Only http and https are spoken.
//
// Error texts never carry the request address, its path or query, or any header value; they may
// name the host (libcurl's own texts do).
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vf::http {

using namespace std::chrono_literals;

// Connections kept open between requests (keep-alive), for a caller that talks to one service
// again and again. One transfer uses it at a time: a request that finds it in use goes over a
// connection of its own. Closed when the last request holding it is done.
class ConnectionCache {
 public:
  ConnectionCache();
  ~ConnectionCache();
  ConnectionCache(const ConnectionCache&) = delete;
  ConnectionCache& operator=(const ConnectionCache&) = delete;

 private:
  friend struct CacheUse;
  void* share_ = nullptr;  // the libcurl share holding the connections
  std::mutex busy_;
};

// Time limits of one transfer. Zero means "none" (for `connect`: libcurl's default of 300 s).
struct Limits {
  std::chrono::milliseconds connect{10s};
  std::chrono::milliseconds total{30s};  // the whole transfer, redirects included
  std::chrono::milliseconds idle{0};     // longest time without a byte from the server
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;         // "Name: value", sent on every hop
  std::vector<std::string> secret_headers;  // "Name: value", sent only to the first URL's origin
  std::optional<std::string> body;
  Limits limits;
  int max_redirects = 0;                 // 0: a 3xx answer is the answer
  bool accept_compressed = false;        // offer gzip/deflate/br and decode the body
  bool http1_only = false;               // offer and speak HTTP/1.1 only
  std::uint64_t max_body_bytes = 0;      // 0: no cap (`perform` caps at 64 MiB regardless)
  std::size_t receive_buffer_bytes = 0;  // body bytes handed over per call at most; 0: libcurl's 16 KiB
  // Name pinning (libcurl's resolve list): "host:port:addr[,addr...]" entries, IPv6 addresses in
  // brackets. The connection to that host and port goes only to these addresses, with no lookup
  // of its own, on every hop.
  std::vector<std::string> resolve;
  // Asked with the peer address of every socket the transfer is about to open (proxies
  // included); false refuses the connection, which then fails as a connect error.
  std::function<bool(const sockaddr*, socklen_t)> allow_peer;
  // Reuse a connection this cache keeps (and keep this one there afterwards).
  std::shared_ptr<ConnectionCache> connections;
};

// Status and headers of the final answer. Header names are in lower case; a repeated header
// keeps its last value.
struct Head {
  long status = 0;
  std::map<std::string, std::string> headers;
  std::optional<std::uint64_t> content_length;  // when announced
};

struct Response : Head {
  std::string body;
};

enum class ErrorKind {
  InvalidRequest,  // unusable URL or scheme
  Connect,         // name resolution or connection failed
  Timeout,         // the connect or overall limit ran out
  Idle,            // the idle limit ran out
  Transport,       // any other transfer failure (TLS, reset, malformed answer)
  TooManyRedirects,
  TooLarge,    // the body is (or announces) more than the cap
  Cancelled,   // the stop token was triggered, or a sink stopped the transfer
  Status,      // `download_to_file` only: the final status is not 2xx
  FileCreate,  // `download_to_file` only: the file could not be created
  FileWrite,   // `download_to_file` only: writing or flushing the file failed
};

struct Error {
  ErrorKind kind = ErrorKind::Transport;
  std::string text;                            // English, user-facing, no URL and no secret
  bool response_started = false;               // the final answer's status had arrived when it failed
  long status = 0;                             // the final status when known
  std::string body;                            // for `Status`: the start of the answer's body (at most 64 KiB)
  std::map<std::string, std::string> headers;  // for `Status` from `download_to_file`: the answer's headers
};

template <class T>
using Outcome = std::expected<T, Error>;

// Receives the final answer. `on_head` runs once, before any body byte; `on_data` runs for each
// chunk in arrival order. Returning false from either stops the transfer (error `Cancelled`,
// unless `stop_reason` was set to another error first).
struct Sink {
  std::function<bool(const Head&)> on_head;
  std::function<bool(std::string_view)> on_data;
  std::optional<Error>* stop_reason = nullptr;
};

[[nodiscard]] Outcome<Head> stream(const Request& request, Sink sink, std::stop_token stop = {});

[[nodiscard]] Outcome<Response> perform(const Request& request, std::stop_token stop = {});

struct DownloadOptions {
  std::filesystem::path destination;  // created (or truncated) with mode 0600
  // Called after each chunk is written: bytes so far and the announced length (0 when unknown).
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
  // Continue a file an earlier run left behind: when `destination` exists and is not empty, ask
  // for its missing tail with "Range: bytes=<size>-". A 206 answer is appended to the file; any
  // other 2xx answer rewrites it from the first byte; a non-2xx answer (416 included: the server
  // holds nothing past the file's end) is an error of kind `Status` that leaves the file as it was.
  // A 206 whose Content-Range starts elsewhere than the file's end is not appended: the file is
  // emptied and fetched again once from its first byte.
  bool resume = false;
  // Asked before each chunk is written; false stops the transfer (error `Cancelled`) with the
  // chunk unwritten. It may block (a paused download waits here with the answer still open).
  std::function<bool()> proceed;
  // Keep a running SHA-256 of the file (`Download::sha256_hex`); off, the digest stays empty.
  bool sha256 = true;
};

struct Download : Head {
  std::uint64_t bytes = 0;         // the file's length at the end (resumed bytes included)
  std::uint64_t resumed_from = 0;  // bytes kept from the earlier run (0 unless a 206 continued it)
  std::string sha256_hex;          // of the whole file (empty when `sha256` was off)
};

// Streams the answer into `options.destination` (cap: `request.max_body_bytes`). A non-2xx
// answer is an error of kind `Status` and creates no file. On a failure after the file was
// created the partial file stays; removing it is the caller's choice. With `resume`, progress
// and the cap count the whole file, resumed bytes included.
[[nodiscard]] Outcome<Download> download_to_file(const Request& request, const DownloadOptions& options,
                                                 std::stop_token stop = {});

// The registered reason phrase of a status ("Not Found"), empty when it has none.
std::string_view reason_phrase(long status);
// "404 Not Found", or "599 <unknown status code>" for a status without a phrase.
std::string status_text(long status);

// The origin of an absolute http(s) URL as "scheme://host:port" (lower case, default port
// filled in); nullopt when the URL is not one.
std::optional<std::string> origin_of(std::string_view url);

// Replaces every occurrence of `secret` in `text` with "[REDACTED]" (nothing for an empty secret).
std::string redact(std::string text, std::string_view secret);

}  // namespace vf::http
