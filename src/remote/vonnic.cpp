#include "remote/internal/vonnic.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "core/async/close_on_exec.hpp"
#include "core/async/sync.hpp"
#include "core/http/client.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/url/url.hpp"
#include "paths/paths.hpp"

namespace vf::remote {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;

#define VONNIC_INFO(...) VF_LOG_INFO(kVonnicLogTarget, __VA_ARGS__)
#define VONNIC_WARN(...) VF_LOG_WARN(kVonnicLogTarget, __VA_ARGS__)

namespace {

constexpr std::string_view kInvalidUrl = "Veldra Vonnic URL is invalid.";
constexpr std::string_view kInvalidApproval = "Veldra Vonnic did not return a valid approval.";
constexpr std::string_view kInvalidCallback = "Pairing callback was invalid.";
constexpr std::string_view kExpired = "The Vonnic connection request expired. Try again.";
constexpr std::string_view kNotFound = "Veldra Vonnic was not found.";

std::string without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// ---- companion records and rules ---------------------------------------------------------------

Result<std::string> normalize_vonnic_base_url(const std::optional<std::string>& input) {
  std::string text = input ? std::string(text::trim(*input)) : std::string();
  if (text.empty()) text = kVonnicDefaultBase;
  text = without_trailing_slashes(text);
  auto parsed = url::parse_url(text);
  if (!parsed || !parsed->username.empty() || !parsed->password.empty() ||
      (parsed->scheme != "http" && parsed->scheme != "https"))
    return fail(std::string(kInvalidUrl));
  return text;
}

Result<VonnicPairingGrant> validate_vonnic_pairing_grant(const VonnicPairingGrant& grant) {
  const bool ok = grant.object == "veldra.vonnic.pairing_grant" && !text::trim(grant.token).empty() &&
                  grant.tokenType == "Bearer" && grant.scope == "local" && !text::trim(grant.runtimeBaseUrl).empty() &&
                  normalize_vonnic_base_url(grant.runtimeBaseUrl).has_value();
  if (!ok) return fail(std::string(kInvalidApproval));
  return grant;
}

VonnicCallbackOutcome evaluate_vonnic_pairing_callback(const VonnicPairingCallback& cb, std::string_view expected) {
  if (cb.state != expected) return VonnicRejected{"Pairing callback state did not match."};
  if (cb.object == "veldra.vonnic.pairing_decision") {
    if (cb.approved && !*cb.approved) return VonnicDenied{};
    return VonnicRejected{std::string(kInvalidCallback)};
  }
  if (cb.object == "veldra.vonnic.pairing_grant") {
    VonnicPairingGrant grant{cb.object,
                             cb.requestId,
                             cb.state,
                             cb.runtimeBaseUrl.value_or(""),
                             cb.token.value_or(""),
                             cb.tokenType.value_or(""),
                             cb.scope.value_or("")};
    if (auto checked = validate_vonnic_pairing_grant(grant)) return VonnicApproved{std::move(*checked)};
    return VonnicRejected{std::string(kInvalidApproval)};
  }
  return VonnicRejected{std::string(kInvalidCallback)};
}

// ---- detection ---------------------------------------------------------------------------------

async::Task<Result<VonnicVersionInfo>> vonnic_detect_runtime(std::optional<std::string> base_url) {
  auto base = normalize_vonnic_base_url(base_url);
  if (!base) co_return fail(std::string(kInvalidUrl));
  VONNIC_INFO("[vonnic] runtime detection started base_url={}", *base);
  http::Request req;
  req.url = without_trailing_slashes(*base) + "/version";
  req.limits.total = std::chrono::seconds(2);
  req.max_redirects = 10;
  auto job = [req] { return http::perform(req); };
  auto task = async::run_blocking(std::move(job));
  auto res = co_await std::move(task);
  if (!res) {
    if (!res.error().response_started) {
      VONNIC_INFO("[vonnic] runtime detection request failed base_url={} error={}", *base, res.error().text);
      co_return fail(std::string(kNotFound));
    }
    // The status arrived but the body could not be read in time.
    VONNIC_WARN("[vonnic] runtime detection returned invalid JSON base_url={} error={}", *base, res.error().text);
    co_return fail("Veldra Vonnic did not return a valid response.");
  }
  if (res->status < 200 || res->status > 299) {
    VONNIC_INFO("[vonnic] runtime detection returned non-success base_url={} status={}", *base,
                http::status_text(res->status));
    co_return fail(std::string(kNotFound));
  }
  auto info = vf::json::from_text<VonnicVersionInfo>(res->body);
  if (!info) {
    VONNIC_WARN("[vonnic] runtime detection returned invalid JSON base_url={} error={}", *base, info.error());
    co_return fail("Veldra Vonnic did not return a valid response.");
  }
  if (info->name != "veldra-vonnic") {
    VONNIC_WARN("[vonnic] runtime detection found a different service base_url={} name={}", *base, info->name);
    co_return fail(std::string(kNotFound));
  }
  VONNIC_INFO("[vonnic] runtime detected base_url={} version={}", *base, info->version);
  co_return std::move(*info);
}

// ---- sessions and the callback listener --------------------------------------------------------

// One pairing session: where the listener's outcome lands, the cancel flag, and the listener's stop.
struct VonnicPairingState::Session {
  std::mutex mutex;
  std::optional<Result<VonnicPairingGrant>> outcome;  // the grant, or a denial or failure text
  bool outcome_taken = false;                         // a decision (or failure) was delivered
  bool outcome_closed = false;                        // the listener ended without delivering
  bool cancelled = false;
  bool waited_on = false;
  async::Notify wake;
  std::shared_ptr<tcp::acceptor> acceptor;
  std::string expected_state;

  // Hands one outcome to the session; false when one was delivered before.
  bool deliver(Result<VonnicPairingGrant> value) {
    {
      std::lock_guard lock(mutex);
      if (outcome_taken) return false;
      outcome_taken = true;
      outcome = std::move(value);
    }
    wake.notify_all();
    return true;
  }
  void close_outcome() {
    {
      std::lock_guard lock(mutex);
      outcome_closed = true;
    }
    wake.notify_all();
  }
  void cancel() {
    {
      std::lock_guard lock(mutex);
      cancelled = true;
    }
    wake.notify_all();
  }
  void shutdown() {
    if (!acceptor) return;
    net::post(acceptor->get_executor(), [a = acceptor] {
      boost::system::error_code ec;
      a->close(ec);
    });
  }
};

namespace {

using Session = VonnicPairingState::Session;

async::Task<void> answer(beast::tcp_stream& stream, bhttp::status status) {
  bhttp::response<bhttp::empty_body> res{status, 11};
  res.keep_alive(false);
  if (status == bhttp::status::method_not_allowed) res.set(bhttp::field::allow, "POST");
  res.prepare_payload();
  boost::system::error_code ec;
  co_await bhttp::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

bhttp::status handle_pairing_callback(Session& session, const bhttp::request<bhttp::string_body>& req) {
  const std::string_view target = req.target();
  if (target.substr(0, target.find('?')) != kVonnicCallbackPath) return bhttp::status::not_found;
  if (req.method() != bhttp::verb::post) return bhttp::status::method_not_allowed;
  const std::string content_type = text::ascii_lower(std::string(req[bhttp::field::content_type]));
  if (content_type.rfind("application/json", 0) != 0) return bhttp::status::unsupported_media_type;
  const auto parsed = vf::json::Json::parse(req.body(), nullptr, false);
  if (parsed.is_discarded()) return bhttp::status::bad_request;
  auto callback = vf::json::from_text<VonnicPairingCallback>(req.body());
  if (!callback) return bhttp::status::unprocessable_entity;
  auto outcome = evaluate_vonnic_pairing_callback(*callback, session.expected_state);
  if (std::holds_alternative<VonnicRejected>(outcome)) {
    VONNIC_WARN("[vonnic] pairing callback rejected request_id={}", callback->requestId);
    return bhttp::status::bad_request;
  }
  const bool approved = std::holds_alternative<VonnicApproved>(outcome);
  Result<VonnicPairingGrant> value = approved ? Result<VonnicPairingGrant>(std::get<VonnicApproved>(outcome).grant)
                                              : fail(std::string(kVonnicDeniedText));
  if (!session.deliver(std::move(value))) {
    VONNIC_WARN("[vonnic] pairing callback arrived after session ended request_id={}", callback->requestId);
    return bhttp::status::gone;
  }
  if (approved) VONNIC_INFO("[vonnic] pairing callback approved request_id={}", callback->requestId);
  else VONNIC_INFO("[vonnic] pairing callback denied request_id={}", callback->requestId);
  return bhttp::status::no_content;
}

async::Task<void> serve_callback(std::shared_ptr<Session> session, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(std::uint64_t{64} * 1024);
  boost::system::error_code ec;
  stream.expires_after(std::chrono::seconds(10));
  co_await bhttp::async_read(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
  if (ec == bhttp::error::body_limit) {
    co_await answer(stream, bhttp::status::payload_too_large);
    co_return;
  }
  if (ec) co_return;
  co_await answer(stream, handle_pairing_callback(*session, parser.get()));
}

async::Task<void> run_pairing_callback_listener(std::shared_ptr<Session> session,
                                                std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor->async_accept(net::make_strand(acceptor->get_executor()),
                                                         net::redirect_error(net::use_awaitable, ec));
    async::close_on_exec(socket);
    if (!acceptor->is_open() || ec == net::error::operation_aborted) break;
    if (ec) {
      // The server itself failed: the session learns it unless a decision came first.
      session->deliver(failf("The Vonnic connection listener stopped unexpectedly: {}", ec.message()));
      break;
    }
    auto executor = socket.get_executor();
    net::co_spawn(executor, serve_callback(session, std::move(socket)), net::detached);
  }
  session->close_outcome();
}

}  // namespace

std::size_t VonnicPairingState::session_count() {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

std::shared_ptr<VonnicPairingState::Session> VonnicPairingState::remove_session(const std::string& id) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return nullptr;
    session = std::move(it->second);
    sessions_.erase(it);
  }
  session->shutdown();
  return session;
}

void VonnicPairingState::cancel_pairing(std::string_view session_id) {
  const std::string id(text::trim(session_id));
  VONNIC_INFO("[vonnic] cancelling pairing session session_id={}", id);
  if (auto session = remove_session(id)) session->cancel();
}

async::Task<Result<VonnicPairingRequestResult>> VonnicPairingState::create_pairing_request(
    std::optional<std::string> base_url) {
  VF_CO_TRY(auto base, normalize_vonnic_base_url(base_url));
  auto profile = paths::current_brand_profile();
  if (!profile) co_return fail(std::string(paths::kProfileUnconfirmed));
  const std::string client_id = paths::application_identifier(*profile);
  VONNIC_INFO("[vonnic] pairing request setup started base_url={}", base);

  auto acceptor = std::make_shared<tcp::acceptor>(net::make_strand(async::Runtime::get().io()));
  boost::system::error_code ec;
  const tcp::endpoint loopback(net::ip::make_address_v4("127.0.0.1"), 0);
  acceptor->open(loopback.protocol(), ec);
  async::close_on_exec(*acceptor);
  if (!ec) acceptor->bind(loopback, ec);
  if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
  tcp::endpoint local;
  if (!ec) local = acceptor->local_endpoint(ec);
  if (ec) co_return failf("Failed to prepare the Vonnic connection: {}", ec.message());

  const std::string session_id = ids::uuid_v4_simple();
  auto session = std::make_shared<Session>();
  session->expected_state = ids::uuid_v4_simple();
  session->acceptor = acceptor;
  const std::string callback_url = fmt::format("http://127.0.0.1:{}{}", local.port(), kVonnicCallbackPath);
  VONNIC_INFO("[vonnic] pairing callback listener started session_id={} port={}", session_id, local.port());
  net::co_spawn(acceptor->get_executor(), run_pairing_callback_listener(session, acceptor), net::detached);
  {
    std::lock_guard lock(mutex_);
    sessions_.emplace(session_id, session);
  }

  http::Request req;
  req.method = "POST";
  req.url = without_trailing_slashes(base) + "/v1/pairing-requests";
  req.headers.push_back("Content-Type: application/json");
  req.body = vf::json::to_text(VonnicPairingRequest{"Veldra Fenn", client_id, callback_url, session->expected_state});
  req.limits.total = std::chrono::seconds(10);
  req.max_redirects = 0;
  auto job = [req] { return http::perform(req); };
  auto task = async::run_blocking(std::move(job));
  auto res = co_await std::move(task);
  if (!res) {
    VONNIC_WARN("[vonnic] pairing request failed session_id={} base_url={} error={}", session_id, base,
                res.error().text);
    cancel_pairing(session_id);
    co_return fail("Could not reach Veldra Vonnic. Make sure it is open.");
  }
  if (res->status < 200 || res->status > 299) {
    const std::string status = http::status_text(res->status);
    VONNIC_WARN("[vonnic] pairing request rejected session_id={} base_url={} status={}", session_id, base, status);
    cancel_pairing(session_id);
    const auto body = vf::json::Json::parse(res->body, nullptr, false);
    std::string code;
    if (body.is_object() && body.contains("error") && body["error"].is_object() && body["error"].contains("code") &&
        body["error"]["code"].is_string())
      code = body["error"]["code"].get<std::string>();
    if (code == "INVALID_REQUEST") co_return fail("Veldra Vonnic could not start the connection request.");
    if (code == "PAIRING_REQUEST_NOT_ALLOWED") co_return fail("Veldra Vonnic did not allow the connection request.");
    if (code == "PAIRING_REQUEST_LIMIT_EXCEEDED")
      co_return fail("Too many connection requests are waiting in Veldra Vonnic.");
    co_return failf("Veldra Vonnic could not start the connection request ({}).", status);
  }
  auto reply = vf::json::from_text<VonnicPairingRequestResponse>(res->body);
  if (!reply) {
    VONNIC_WARN("[vonnic] pairing request returned invalid JSON session_id={} base_url={} error={}", session_id, base,
                reply.error());
    cancel_pairing(session_id);
    co_return fail("Veldra Vonnic did not return a valid pairing request.");
  }
  VONNIC_INFO("[vonnic] pairing request created session_id={} request_id={} expires_at={}", session_id, reply->id,
              reply->expiresAt);
  co_return VonnicPairingRequestResult{session_id, reply->id, reply->code, reply->expiresAt, base};
}

async::Task<Result<VonnicPairingGrant>> VonnicPairingState::finish_pairing(std::string raw_id) {
  const std::string id(text::trim(raw_id));
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) co_return fail(std::string(kExpired));
    session = it->second;
  }
  {
    std::lock_guard lock(session->mutex);
    if (session->waited_on) co_return fail("The Vonnic connection request is already waiting.");
    session->waited_on = true;
  }
  VONNIC_INFO("[vonnic] waiting for pairing approval session_id={}", id);
  const auto deadline = std::chrono::steady_clock::now() + finish_limit_;
  Result<VonnicPairingGrant> result = fail(std::string(kExpired));
  for (;;) {
    auto ticket = session->wake.prepare();
    {
      std::lock_guard lock(session->mutex);
      if (session->outcome) {
        result = std::move(*session->outcome);
        session->outcome.reset();
        if (result) result = validate_vonnic_pairing_grant(*result);
        break;
      }
      if (session->cancelled) {
        result = fail("The Vonnic connection request was cancelled.");
        break;
      }
      if (session->outcome_closed) {
        result = fail("The Vonnic connection request ended before approval.");
        break;
      }
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    auto wait = session->wake.wait_for(ticket, left);
    co_await std::move(wait);
  }
  if (result) {
    VONNIC_INFO("[vonnic] pairing approved session_id={} request_id={} runtime_base_url={} scope={}", id,
                result->requestId, result->runtimeBaseUrl, result->scope);
  } else {
    VONNIC_WARN("[vonnic] pairing did not complete session_id={} error={}", id, result.error());
  }
  remove_session(id);
  co_return result;
}

}  // namespace vf::remote
