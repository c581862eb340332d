/*
 * Carries out HTTP requests through libcurl, as a streamed answer, a response held in memory or a
 * download to a file. The streaming function follows redirects itself, with a new easy handle for
 * each hop, while header and body callbacks fill a per-hop record and pass the answer to the
 * caller's sink. The other two are sinks on top of it: a sink that returns false stops the
 * transfer, and the reason it stored beforehand becomes the error returned. Hops may reuse cached
 * connections, which one transfer at a time can hold.
 */
#include "core/http/client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/http/internal/curl_api.hpp"
#include "core/http/tls.hpp"
#include "core/text.hpp"

namespace vf::http {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// 64 MiB, the most that perform holds in memory; a request can lower this limit but not raise it.
constexpr std::uint64_t kPerformCap = 64ull << 20;
// How much of a failed download's body is kept for the error; reading stops once this is full.
constexpr std::size_t kErrorBodyCap = 64 << 10;
constexpr std::size_t kDownloadChunkBytes = 1 << 20;  // libcurl takes up to 10 MiB
// The longest single wait, so run_transfer looks at the stop token and the idle limit about once a
// second even when nothing arrives.
constexpr milliseconds kPollSlice{1000};

// The loaded library. Only called once `curl_api()` has succeeded: every entry point checks it
// first (`stream`, `origin_of`, `ConnectionCache`), and a transfer's callbacks run inside it.
const CurlApi& lib() { return **curl_api(); }

// Owns one easy handle. h is null when libcurl could not make one, so it is checked before use.
struct Easy {
  CURL* h = lib().easy_init();
  ~Easy() {
    if (h) lib().easy_cleanup(h);
  }
};

struct Multi {
  CURLM* h = lib().multi_init();
  ~Multi() {
    if (h) lib().multi_cleanup(h);
  }
};

// Owns a list of strings for libcurl, which keeps the pointer instead of copying the list; it
// therefore has to outlive the transfer.
struct SList {
  curl_slist* list = nullptr;
  ~SList() {
    if (list) lib().slist_free_all(list);
  }
  void add(const std::string& line) { list = lib().slist_append(list, line.c_str()); }
};

// 300, 304 and 305 are left out: they go to the sink as ordinary answers.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// 30000 ms reads "30 s", while 1500 ms is not a whole number of seconds and reads "1500 ms".
std::string duration_text(milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

Error make_error(ErrorKind kind, std::string text) {
  Error e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

}  // namespace

// The cache for one hop: taken when free, else the hop opens a connection of its own. Declared
// before the easy handle, so the handle is cleaned up while the cache is still held.
struct CacheUse {
  std::unique_lock<std::mutex> held;
  // Null when there is no cache or another transfer holds it; the easy handle is then set up
  // without a share.
  void* share = nullptr;
  explicit CacheUse(const std::shared_ptr<ConnectionCache>& cache) {
    if (!cache || !cache->share_) return;
    held = std::unique_lock(cache->busy_, std::try_to_lock);
    if (held.owns_lock()) share = cache->share_;
  }
};

namespace {

// What one hop (one request and its answer) went through; filled by libcurl's callbacks.
struct Hop {
  CURL* easy = nullptr;
  // False when the request allows no redirects; a 302 then reaches the sink like any other answer.
  bool follow = false;
  Sink* sink = nullptr;
  Head head;
  std::string location;
  // Set once the final answer's header block is complete. Errors after that point carry the status
  // and response_started.
  bool head_done = false;
  // This answer is a redirect to follow: its body is read and dropped, and stream goes on to the
  // next hop.
  bool discarding = false;
  // Tells a stop asked for by the sink from a failure of libcurl's own, since both end the
  // transfer with an error code.
  bool sink_stopped = false;
  Clock::time_point last_activity = Clock::now();
};

// Runs once per header line, the status line and the blank line that closes a block included.
// Lines gather in the hop, and the blank line decides what the answer is. Returning anything but
// the full size makes libcurl abort.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* p) {
  auto& hop = *static_cast<Hop*>(p);
  const std::size_t total = size * n;
  hop.last_activity = Clock::now();
  const std::string_view line(data, total);
  if (line.starts_with("HTTP/")) {  // a new answer (after an interim 1xx): start over
    hop.head.headers.clear();
    hop.location.clear();
    return total;
  }
  if (text::trim_ascii(line).empty()) {
    long code = 0;
    lib().easy_getinfo(hop.easy, CURLINFO_RESPONSE_CODE, &code);
    // An interim answer such as 103 closes its own block here; the status line that follows clears
    // its headers.
    if (code < 200) return total;
    hop.head.status = code;
    if (hop.follow && is_redirect(code) && !hop.location.empty()) {
      hop.discarding = true;
      return total;
    }
    hop.head_done = true;
    const auto cl = hop.head.headers.find("content-length");
    // Content-Length counts bytes on the wire. For a compressed body it would not match what the
    // sink receives, so the length is then left unset.
    const bool decoded = hop.head.headers.contains("content-encoding");
    if (cl != hop.head.headers.end() && !decoded && !hop.head.headers.contains("transfer-encoding")) {
      std::uint64_t v = 0;
      const auto& s = cl->second;
      const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      // The whole value has to be a number that fits: "1234" gives 1234, while "12, 12" leaves the
      // length unknown.
      if (ec == std::errc() && end == s.data() + s.size()) hop.head.content_length = v;
    }
    if (hop.sink->on_head && !hop.sink->on_head(hop.head)) {
      hop.sink_stopped = true;
      return 0;
    }
    return total;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    auto name = text::ascii_lower(text::trim_ascii(line.substr(0, colon)));
    std::string value(text::trim_ascii(line.substr(colon + 1)));
    // Used only to see that a target was given; the next address comes from libcurl, which also
    // resolves a relative one.
    if (name == "location") hop.location = value;
    // Names are stored in lower case so that lookups match however the server wrote them. A
    // repeated header keeps its last value.
    hop.head.headers[std::move(name)] = std::move(value);
  }
  return total;
}

// Receives the body in pieces, already decompressed where that was requested. The sink runs inside
// this call, so a slow sink holds up the whole transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* p) {
  auto& hop = *static_cast<Hop*>(p);
  const std::size_t total = size * n;
  hop.last_activity = Clock::now();
  if (hop.discarding || !hop.head_done) return total;
  if (hop.sink->on_data && !hop.sink->on_data(std::string_view(data, total))) {
    hop.sink_stopped = true;
    // Makes libcurl end the transfer with an error, which run_transfer replaces with the sink's
    // own reason.
    return CURL_WRITEFUNC_ERROR;
  }
  // Time spent in the sink (a paused download waits there) is not the server's silence.
  hop.last_activity = Clock::now();
  return total;
}

// Groups libcurl's codes into the kinds that callers tell apart. Anything not listed, such as a
// failed TLS handshake, counts as Transport.
ErrorKind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return ErrorKind::InvalidRequest;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: return ErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT: return ErrorKind::Timeout;
    case CURLE_FILESIZE_EXCEEDED: return ErrorKind::TooLarge;
    default: return ErrorKind::Transport;
  }
}

// Adds the test-only extra trust anchors to the context libcurl has set up with the system's.
CURLcode add_extra_anchors(CURL*, void* ssl_ctx, void*) {
  // Any result but CURLE_OK makes libcurl give up the connection, so anchors that fail to load are
  // reported rather than ignored.
  return add_extra_trust(static_cast<SSL_CTX*>(ssl_ctx)) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// Runs one prepared easy handle to its end on a multi handle, watching the stop token and the
// idle limit between waits.
std::optional<Error> run_transfer(Hop& hop, const Limits& limits, const std::stop_token& stop, const char* errbuf) {
  // A multi handle is used because its wait can be cut short, by a timeout for the idle check or
  // by another thread.
  Multi multi;
  if (!multi.h) return make_error(ErrorKind::Transport, "curl_multi_init failed");
  if (lib().multi_add_handle(multi.h, hop.easy) != CURLM_OK)
    return make_error(ErrorKind::Transport, "curl_multi_add_handle failed");
  std::optional<Error> outcome;
  {
    // A stop may be requested from any thread, and multi_wakeup may be called from any thread, so
    // the wait ends at once. The enclosing block removes this callback before the multi handle is
    // cleaned up; otherwise a late stop could wake a freed handle.
    std::stop_callback wake(stop, [&multi] { lib().multi_wakeup(multi.h); });
    // The idle clock starts before the connection is made, so time spent resolving and connecting
    // counts as silence too.
    hop.last_activity = Clock::now();
    for (;;) {
      int running = 0;
      if (lib().multi_perform(multi.h, &running) != CURLM_OK) {
        outcome = make_error(ErrorKind::Transport, "curl_multi_perform failed");
        break;
      }
      // Looked at before the stop token, so a transfer that has just finished is reported as
      // finished even if a stop came in the meantime.
      if (running == 0) break;
      if (stop.stop_requested()) {
        outcome = make_error(ErrorKind::Cancelled, "The transfer was cancelled");
        break;
      }
      auto wait = kPollSlice;
      if (limits.idle.count() > 0) {
        const auto quiet = std::chrono::duration_cast<milliseconds>(Clock::now() - hop.last_activity);
        if (quiet >= limits.idle) {
          outcome = make_error(ErrorKind::Idle, fmt::format("No data received for {}", duration_text(limits.idle)));
          break;
        }
        // Wakes just after the limit would pass: with a limit of 30000 ms and 29700 ms of quiet,
        // the wait is 301 ms instead of 1000. The extra millisecond makes up for the quiet time
        // being rounded down.
        wait = std::min(wait, limits.idle - quiet + milliseconds(1));
      }
      lib().multi_poll(multi.h, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
  }
  if (!outcome) {
    int left = 0;
    CURLcode rc = CURLE_OK;
    // One handle was added, so at most one finished message is expected; its result is the outcome
    // of the hop.
    while (CURLMsg* m = lib().multi_info_read(multi.h, &left))
      if (m->msg == CURLMSG_DONE) rc = m->data.result;
    if (rc != CURLE_OK) {
      if (hop.sink_stopped) {
        // The sink's stored reason wins over libcurl's text, which would speak only of a failed
        // write. Without one, the stop is reported as a cancellation.
        if (hop.sink->stop_reason && *hop.sink->stop_reason) outcome = **hop.sink->stop_reason;
        else outcome = make_error(ErrorKind::Cancelled, "The transfer was stopped");
      } else {
        // The error buffer holds the more specific text when libcurl filled it; the general text
        // for the code is the fallback.
        outcome = make_error(kind_of(rc), errbuf[0] ? std::string(errbuf) : std::string(lib().easy_strerror(rc)));
      }
    }
  }
  // Detached before either handle is cleaned up: the multi handle goes when this function returns,
  // the easy handle later in stream.
  lib().multi_remove_handle(multi.h, hop.easy);
  if (outcome) {
    // Lets the caller tell a server that did not answer from an answer that broke off: an idle
    // stop after a 200 head carries status 200.
    outcome->response_started = hop.head_done;
    if (hop.head_done) outcome->status = hop.head.status;
  }
  return outcome;
}

}  // namespace

ConnectionCache::ConnectionCache() {
  // Without the library there is nothing to share; requests then fail with its error.
  if (!curl_api()) return;
  CURLSH* share = lib().share_init();
  if (!share) return;
  // Used by one transfer at a time (see CacheUse), so the share needs no lock callbacks.
  lib().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  // Sharing resolved names and TLS sessions saves a later transfer the lookup and part of the
  // handshake, even when the connection itself is gone.
  lib().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  lib().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  share_ = share;
}

ConnectionCache::~ConnectionCache() {
  if (share_) lib().share_cleanup(static_cast<CURLSH*>(share_));
}

// Gives scheme, host and port in one comparable form, lower-cased and with the default port filled
// in, so an https address without a port equals the same one with port 443. Other schemes and
// malformed addresses give nothing, which makes this the validity check for addresses too.
std::optional<std::string> origin_of(std::string_view url) {
  if (!curl_api()) return std::nullopt;
  CURLU* u = lib().url();
  if (!u) return std::nullopt;
  std::optional<std::string> out;
  const std::string text(url);
  if (lib().url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (lib().url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        lib().url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        lib().url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      const auto s = text::ascii_lower(scheme);
      if (s == "http" || s == "https") out = fmt::format("{}://{}:{}", s, text::ascii_lower(host), port);
    }
    // The strings belong to libcurl and go back through its own free, which accepts the ones still
    // null after an early failure.
    lib().free(scheme);
    lib().free(host);
    lib().free(port);
  }
  lib().url_cleanup(u);
  return out;
}

// libcurl calls this with a resolved address just before connecting, so the check sees the real
// peer and not merely the host name. It stands in for libcurl's own socket call and so has to
// create the socket, here closed on exec.
static curl_socket_t open_allowed_socket(void* p, curlsocktype purpose, curl_sockaddr* address) {
  const auto& allow = *static_cast<const std::function<bool(const sockaddr*, socklen_t)>*>(p);
  if (purpose == CURLSOCKTYPE_IPCXN && !allow(&address->addr, address->addrlen)) return CURL_SOCKET_BAD;
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): a stop token goes by value, as the standard library passes it
Outcome<Head> stream(const Request& request, Sink sink, std::stop_token stop) {
  // Has to come first: everything below goes through lib(), which dereferences the loaded library
  // unchecked.
  if (auto loaded = curl_api(); !loaded)
    return std::unexpected(make_error(ErrorKind::Transport, std::move(loaded.error())));
  // Serves twice: it refuses an unusable address early, and it fixes the origin that may receive
  // the secret headers.
  const auto first_origin = origin_of(request.url);
  if (!first_origin)
    return std::unexpected(make_error(ErrorKind::InvalidRequest, "The address is not a valid http(s) URL"));
  // Taken once, outside the loop, so the total limit covers all hops together.
  const auto started = Clock::now();
  std::string url = request.url;
  std::string method = request.method;
  std::optional<std::string> body = request.body;
  // Each round is one request. With max_redirects 5, five redirects are followed and a sixth one
  // fails.
  for (int hops = 0;; ++hops) {
    CacheUse cache(request.connections);
    Easy easy;
    if (!easy.h) return std::unexpected(make_error(ErrorKind::Transport, "curl_easy_init failed"));
    // Secret headers go out only while the address has the origin of the first one. A redirect to
    // another host or port, or from https to http, leaves them off; a later hop back to the first
    // origin gets them again.
    const bool same_origin = origin_of(url) == first_origin;
    SList headers;
    for (const auto& h : request.headers) headers.add(h);
    if (same_origin)
      for (const auto& h : request.secret_headers) headers.add(h);
    char errbuf[CURL_ERROR_SIZE] = {0};
    Hop hop;
    hop.easy = easy.h;
    hop.follow = request.max_redirects > 0;
    hop.sink = &sink;
    CURL* h = easy.h;
    lib().easy_setopt(h, CURLOPT_URL, url.c_str());
    lib().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for timeouts, which would disturb a program with several
    // threads.
    lib().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // libcurl must not follow redirects on its own, since the loop decides again for each hop
    // which headers and which method go out.
    lib().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    lib().easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    if (cache.share) lib().easy_setopt(h, CURLOPT_SHARE, static_cast<CURLSH*>(cache.share));
    lib().easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    lib().easy_setopt(h, CURLOPT_HEADERDATA, &hop);
    lib().easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    lib().easy_setopt(h, CURLOPT_WRITEDATA, &hop);
    if (request.receive_buffer_bytes > 0)
      lib().easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(request.receive_buffer_bytes));
    if (request.accept_compressed) lib().easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    if (request.http1_only) lib().easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    if (!extra_ca_file().empty()) lib().easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_extra_anchors);
    if (request.limits.connect.count() > 0)
      lib().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.limits.connect.count()));
    if (request.limits.total.count() > 0) {
      // What earlier hops used is taken off: with a total of 10000 ms and 4000 ms gone, this hop
      // gets 6000. Nothing left has to fail here, because libcurl reads a timeout of 0 as no
      // limit.
      const auto left = request.limits.total - std::chrono::duration_cast<milliseconds>(Clock::now() - started);
      if (left.count() <= 0)
        return std::unexpected(make_error(
            ErrorKind::Timeout, fmt::format("The request took longer than {}", duration_text(request.limits.total))));
      lib().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    if (headers.list) lib().easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
    // These entries tie host names to given addresses, which libcurl then uses instead of asking
    // DNS.
    SList pinned;
    for (const auto& entry : request.resolve) pinned.add(entry);
    if (pinned.list) lib().easy_setopt(h, CURLOPT_RESOLVE, pinned.list);
    if (request.allow_peer) {
      lib().easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_allowed_socket);
      // Passes a pointer into the request, which stays alive because stream does not return before
      // the transfer has ended.
      lib().easy_setopt(h, CURLOPT_OPENSOCKETDATA, &request.allow_peer);
    }
    if (method == "GET" && !body) {
      lib().easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      // Naming the method alone would leave libcurl waiting for a body that an answer to HEAD does
      // not have.
      lib().easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      // Covers every other case, a GET with a body included. This option changes only the method
      // name; the post fields below make libcurl send a body, empty if none was given.
      lib().easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
      static const std::string empty;
      const std::string& b = body ? *body : empty;
      lib().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
      // libcurl keeps this pointer without copying, so b refers to the body outside the loop or to
      // a static string. The size is set separately, so zero bytes in the body do not cut it
      // short.
      lib().easy_setopt(h, CURLOPT_POSTFIELDS, b.c_str());
    }
    if (auto failed = run_transfer(hop, request.limits, stop, errbuf)) return std::unexpected(std::move(*failed));
    if (!hop.discarding) {
      // The transfer ended without an error, yet no final header block was completed.
      if (!hop.head_done) return std::unexpected(make_error(ErrorKind::Transport, "The server sent no answer"));
      return hop.head;
    }
    // A redirect to follow.
    if (hops + 1 > request.max_redirects)
      return std::unexpected(make_error(ErrorKind::TooManyRedirects,
                                        fmt::format("Too many redirects (more than {})", request.max_redirects)));
    char* next = nullptr;
    // The string belongs to the easy handle, which goes at the end of this round, so it is copied
    // into url before then.
    lib().easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
    if (!next || !origin_of(next))
      return std::unexpected(make_error(ErrorKind::InvalidRequest, "A redirect led to an unsupported address"));
    url = next;
    const long status = hop.head.status;
    // 303 turns any method but HEAD into GET, and 301 and 302 do so for POST only. 307 and 308
    // repeat the method and body unchanged, so a PUT answered with 302 also stays a PUT.
    if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
      method = "GET";
      body.reset();
    }
  }
}

Outcome<Response> perform(const Request& request, std::stop_token stop) {
  // 0 means no wish of the caller's, and the built-in limit applies; a larger wish is cut down to
  // it.
  const std::uint64_t cap = request.max_body_bytes ? std::min(request.max_body_bytes, kPerformCap) : kPerformCap;
  Response out;
  std::optional<Error> reason;
  // Stores the reason before returning false, because run_transfer looks for it as soon as the
  // sink has stopped.
  const auto too_large = [&] {
    reason = make_error(ErrorKind::TooLarge, fmt::format("The response body is larger than {} bytes", cap));
    return false;
  };
  Sink sink;
  sink.stop_reason = &reason;
  sink.on_head = [&](const Head& head) {
    // An announced length over the limit ends the transfer before any of the body is taken.
    if (head.content_length && *head.content_length > cap) return too_large();
    if (head.content_length) out.body.reserve(static_cast<std::size_t>(*head.content_length));
    return true;
  };
  sink.on_data = [&](std::string_view chunk) {
    // Counted again as data arrives, since the length may be unknown: with a limit of 100 and 90
    // bytes held, a chunk of 20 stops the transfer and is not appended.
    if (out.body.size() + chunk.size() > cap) return too_large();
    out.body.append(chunk);
    return true;
  };
  auto head = stream(request, std::move(sink), std::move(stop));
  if (!head) return std::unexpected(std::move(head.error()));
  // Fills only the head part of the response; the body gathered by the sink stays.
  static_cast<Head&>(out) = std::move(*head);
  return out;
}

namespace {

// Feeds the first `length` bytes of the file at `path` to `hasher`; false when it cannot be read.
bool hash_file_prefix(const std::filesystem::path& path, std::uint64_t length, crypto::Sha256& hasher) {
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  std::string buffer(1 << 16, '\0');
  std::uint64_t left = length;
  while (left > 0) {
    const auto n = ::read(in, buffer.data(), std::min<std::uint64_t>(buffer.size(), left));
    if (n < 0 && errno == EINTR) continue;
    // The file ended early or could not be read; left then stays above zero and the result is
    // false.
    if (n <= 0) break;
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    left -= static_cast<std::uint64_t>(n);
  }
  ::close(in);
  return left == 0;
}

}  // namespace

// NOLINTNEXTLINE(performance-unnecessary-value-param): a stop token goes by value, as the standard library passes it
Outcome<Download> download_to_file(const Request& request, const DownloadOptions& options, std::stop_token stop) {
  // Everything the sink does to the file hangs on the head: it picks between appending, starting
  // afresh and collecting an error text. A limit of 0 means none. When a transfer breaks off, what
  // was written stays on disk, so a later call with resume can go on from there.
  const std::uint64_t cap = request.max_body_bytes;
  Download out;
  crypto::Sha256 hasher;
  int fd = -1;
  bool failed_status = false;
  std::string error_body;
  std::optional<Error> reason;
  bool wrong_offset = false;
  const auto stop_with = [&](ErrorKind kind, std::string text) {
    reason = make_error(kind, std::move(text));
    return false;
  };
  std::uint64_t existing = 0;
  // A copy, because the Range header and buffer size are added to it; the restart further down
  // needs the request as it was given.
  Request sent = request;
  // Files are large: fewer, larger chunks mean fewer reads, writes and check points per byte.
  if (sent.receive_buffer_bytes == 0) sent.receive_buffer_bytes = kDownloadChunkBytes;
  if (options.resume) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(options.destination, ec);
    // A missing or empty file means an ordinary download. With 1000 bytes on disk the header asks
    // for "bytes=1000-", the first byte still lacking.
    if (!ec && size > 0) {
      existing = size;
      sent.headers.push_back(fmt::format("Range: bytes={}-", existing));
    }
  }
  Sink sink;
  sink.stop_reason = &reason;
  sink.on_head = [&](const Head& head) {
    if (head.status < 200 || head.status > 299) {
      // Carries on so that the body can be kept as the error's text. The destination is not
      // opened, so a partial file survives a failed answer.
      failed_status = true;
      return true;
    }
    // A server that ignores the range answers 200 instead; that falls through to the open with
    // O_TRUNC, and the file starts again from zero.
    if (head.status == 206 && existing > 0) {
      // The server continues the file: keep what is there and append, unless its range starts
      // somewhere else ("bytes <start>-<end>/<total>").
      if (const auto range = head.headers.find("content-range"); range != head.headers.end()) {
        std::string_view v = range->second;
        if (v.starts_with("bytes ")) v.remove_prefix(6);
        std::uint64_t start = 0;
        const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), start);
        if (ec != std::errc{} || start != existing) {
          wrong_offset = true;
          return stop_with(ErrorKind::Transport, "The server resumed at another offset");
        }
      }
      // Here the length covers only the missing part: 900 bytes on disk and 200 to come make 1100,
      // too many for a limit of 1000.
      if (cap && existing + head.content_length.value_or(0) > cap)
        return stop_with(ErrorKind::TooLarge, fmt::format("The download is larger than {} bytes", cap));
      // The digest is of the whole file, so the bytes from the earlier run have to go in before
      // any new ones.
      if (options.sha256 && !hash_file_prefix(options.destination, existing, hasher))
        return stop_with(ErrorKind::FileCreate, "The partial file could not be read back");
      fd = ::open(options.destination.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd < 0) return stop_with(ErrorKind::FileCreate, std::strerror(errno));
      // Counting starts at the resumed size, so the limit and the progress refer to the whole
      // file.
      out.bytes = out.resumed_from = existing;
      return true;
    }
    if (cap && head.content_length && *head.content_length > cap)
      return stop_with(ErrorKind::TooLarge, fmt::format("The download is larger than {} bytes", cap));
    fd = ::open(options.destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return stop_with(ErrorKind::FileCreate, std::strerror(errno));
    return true;
  };
  sink.on_data = [&](std::string_view chunk) {
    if (failed_status) {
      // Takes what still fits: with 60 KiB held, a chunk of 8 KiB adds 4 KiB.
      error_body.append(chunk.substr(0, kErrorBodyCap - std::min(kErrorBodyCap, error_body.size())));
      // A full buffer stops the transfer with kind Status, which the code after stream recognises;
      // that is why its text can stay empty.
      return error_body.size() < kErrorBodyCap || stop_with(ErrorKind::Status, "");
    }
    if (cap && out.bytes + chunk.size() > cap)
      return stop_with(ErrorKind::TooLarge, fmt::format("The download is larger than {} bytes", cap));
    // This call may block to pause the download; on_body restarts the idle clock once the sink
    // returns.
    if (options.proceed && !options.proceed()) return stop_with(ErrorKind::Cancelled, "The download was stopped");
    // A write may take only part of the chunk, so the rest is offered again until nothing is left.
    for (std::string_view rest = chunk; !rest.empty();) {
      const auto n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return stop_with(ErrorKind::FileWrite, n < 0 ? std::strerror(errno) : "no bytes were written");
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (options.sha256) hasher.update(chunk);
    out.bytes += chunk.size();
    return true;
  };
  // Progress is reported after the chunk is on disk; wrap so the total is known.
  std::uint64_t total = 0;
  if (options.progress) {
    auto inner_head = std::move(sink.on_head);
    sink.on_head = [&, inner_head = std::move(inner_head)](const Head& head) {
      if (!inner_head(head)) return false;
      // Resumed at 1000 with 500 to come gives 1500; 0 stands for an unknown size.
      total = head.content_length ? out.resumed_from + *head.content_length : 0;
      return true;
    };
    auto inner_data = std::move(sink.on_data);
    sink.on_data = [&, inner_data = std::move(inner_data)](std::string_view chunk) {
      if (!inner_data(chunk)) return false;
      // The body of a failed answer is not part of the file, so it does not count as progress.
      if (!failed_status) options.progress(out.bytes, total);
      return true;
    };
  }
  auto head = stream(sent, std::move(sink), stop);
  // Write errors can surface as late as fsync or close, so both are checked before success is
  // reported. EINVAL is let through because some targets, such as pipes, cannot be synced. The
  // first error is the one kept.
  const auto close_fd = [&]() -> std::optional<Error> {
    if (fd < 0) return std::nullopt;
    std::optional<Error> e;
    if (::fsync(fd) != 0 && errno != EINVAL) e = make_error(ErrorKind::FileWrite, std::strerror(errno));
    if (::close(fd) != 0 && !e) e = make_error(ErrorKind::FileWrite, std::strerror(errno));
    fd = -1;
    return e;
  };
  // Reached when the error body came to its end, or when it filled the buffer and the sink stopped
  // with kind Status. A cancellation or a timeout while reading that body is reported as itself.
  if (failed_status && (head || head.error().kind == ErrorKind::Status)) {
    Error e = make_error(ErrorKind::Status, status_text(head ? head->status : head.error().status));
    e.response_started = true;
    e.status = head ? head->status : head.error().status;
    e.body = std::move(error_body);
    if (head) e.headers = head->headers;
    return std::unexpected(std::move(e));
  }
  if (!head && wrong_offset) {
    (void)close_fd();  // closing a descriptor we own; nothing to recover
    std::error_code ec;
    // Without a file the nested call has no size to resume from, so wrong_offset cannot be set
    // there and the restart happens at most once.
    std::filesystem::remove(options.destination, ec);
    if (ec) return std::unexpected(make_error(ErrorKind::FileCreate, ec.message()));
    return download_to_file(request, options, stop);  // the file is gone, so no Range goes out
  }
  if (!head) {
    (void)close_fd();  // closing a descriptor we own; nothing to recover
    return std::unexpected(std::move(head.error()));
  }
  if (fd < 0) {  // a 2xx answer always opens the file; this is only a guard
    out.bytes = out.resumed_from = 0;
    fd = ::open(options.destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(make_error(ErrorKind::FileCreate, std::strerror(errno)));
  }
  // Success is reported only after the data has been synced and the file closed.
  if (auto e = close_fd()) {
    e->response_started = true;
    e->status = head->status;
    return std::unexpected(std::move(*e));
  }
  static_cast<Head&>(out) = std::move(*head);
  if (options.sha256) out.sha256_hex = hasher.finish_hex();
  return out;
}

// The texts are string literals, so the returned view stays valid. An unlisted status gives an
// empty view, which callers have to expect.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// 404 gives "404 Not Found", and an unlisted 299 gives "299 <unknown status code>".
std::string status_text(long status) {
  const auto phrase = reason_phrase(status);
  return phrase.empty() ? fmt::format("{} <unknown status code>", status) : fmt::format("{} {}", status, phrase);
}

// An empty secret would match at every position, so the text is returned as it is. The search goes
// on behind the inserted mark; a secret such as "RED", which occurs in the mark itself, would
// otherwise be replaced without end.
std::string redact(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  constexpr std::string_view kMark = "[REDACTED]";
  for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + kMark.size()))
    text.replace(pos, secret.size(), kMark);
  return text;
}

}  // namespace vf::http
