// The one MCP server sign-in that may run in the process, its cancel signal, and the loopback
// callback that carries the browser's redirect back to the waiting sign-in.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/async/sync.hpp"
#include "core/result.hpp"

namespace vf::mcp_client {

// Wakes the waiting sign-in: shared by its cancel signal and its callback delivery.
using Wake = std::shared_ptr<async::Signal>;

// A one-shot cancel signal. The receiver travels with the sign-in; the sender sits in the slot.
struct CancelChannel {
  std::mutex mu;
  bool receiver_alive = true;
  bool fired = false;
  Wake wake = std::make_shared<async::Signal>();
};

class CancelReceiver {
 public:
  explicit CancelReceiver(std::shared_ptr<CancelChannel> ch) : ch_(std::move(ch)) {}
  CancelReceiver(CancelReceiver&&) = default;
  CancelReceiver& operator=(CancelReceiver&&) = default;
  ~CancelReceiver();
  bool fired() const;
  const Wake& wake() const { return ch_->wake; }

 private:
  std::shared_ptr<CancelChannel> ch_;
};

// Claim on the slot held by a running sign-in; releasing it (destruction) empties the slot when the
// slot still names this server.
class SignInGuard {
 public:
  explicit SignInGuard(std::string server_id) : server_id_(std::move(server_id)) {}
  SignInGuard(SignInGuard&& o) noexcept
      : server_id_(std::move(o.server_id_)), active_(std::exchange(o.active_, false)) {}
  SignInGuard& operator=(SignInGuard&&) = delete;
  ~SignInGuard();
  const std::string& server_id() const { return server_id_; }

 private:
  std::string server_id_;
  bool active_ = true;
};

struct StartedSignIn {
  SignInGuard guard;
  CancelReceiver cancel;
};

// "Another MCP server sign-in is already in progress." while any sign-in holds the slot.
Result<StartedSignIn> oauth_start_error_message(std::string_view server_id);
// True when the pending sign-in of this server was told to stop and was still waiting.
Result<bool> cancel_pending_sign_in(std::string_view server_id);
// Marks the slot's lock as broken, as a failure while holding it would (tests).
void poison_sign_in_slot_for_test(bool poisoned);

// ---- Callback page --------------------------------------------------------------------------

// Shared by the callback route and the waiting sign-in: at most one query is delivered.
struct CallbackState {
  std::string expected_state;
  Wake wake;
  std::mutex mu;
  bool sender_present = true;
  std::optional<std::string> delivered;
};

struct CallbackPage {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

enum class CallbackOutcome { Success, Failure, Incomplete };

// The decoded application/x-www-form-urlencoded pairs of a query, in order.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);
Result<std::string> authorization_request_state(std::string_view authorization_url);
bool callback_state_matches(std::string_view query, std::string_view expected);
CallbackOutcome classify_callback_query(std::string_view query);
CallbackPage sign_in_result_page(int status, std::string_view message);
CallbackPage handle_oauth_callback(CallbackState& state, std::optional<std::string_view> raw_query);
std::optional<std::string> callback_error_message(std::string_view callback_url);

// A listener on 127.0.0.1:{port} serving GET /oauth/callback until stopped.
class CallbackServer {
 public:
  // Binds at once; "Could not start sign-in because local port {port} is unavailable: {error}".
  static Result<std::unique_ptr<CallbackServer>> bind(std::uint16_t port, std::shared_ptr<CallbackState> state);
  ~CallbackServer();  // NOLINT(bugprone-exception-escape): only a failed allocation can throw
  // Stops listening; the port is free when it returns.
  async::Task<void> close();
  void stop();

  struct Impl;

 private:
  explicit CallbackServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace vf::mcp_client
