/*
 * Connects a chat channel to Discord: REST calls carry replies, typing hints and approval prompts
 * out, and gateway events come in as InboundChannelMessage values. DiscordChannel::connect checks
 * the token with one REST call, then starts run_discord_client, which drives the gateway until it
 * ends or the shutdown signal fires. The gateway hands its events to EventHandler, which drops
 * repeats, bot authors and empty texts, and turns approval presses into slash commands sent on the
 * same way as typed messages. REST traffic goes through Rest::call, which handles rate limits.
 * Sending needs a successful connect() and reports "not connected" after stop().
 */
#include "channels/discord/internal/discord.hpp"

#include <charconv>
#include <mutex>
#include <regex>

#include <fmt/format.h>

#include "channels/internal/prompt.hpp"
#include "channels/internal/split.hpp"
#include "core/http/client.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace vf::channels::discord {
namespace {

constexpr std::string_view kTarget = "rovodo_zozuv_oro::channels::discord";
// Counts repeats, not requests: attempts 0, 1 and 2 may be repeated, so one call sends at most
// four requests.
constexpr int kMaxRateLimitRetries = 3;
// A wait of exactly 10.0 is slept through; 10.5 hands the refusal back to the caller at once.
constexpr double kMaxRetryAfterSeconds = 10.0;

// Ids are compared and joined as text. Unsigned is tested first because is_number_integer also
// holds for unsigned values, and a large id read as int64 would come out negative. Other types,
// null included, give an empty string.
std::string id_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  return {};
}

// The contains test has to precede the index: operator[] on a const Json does not add a missing
// key, and using it on one is undefined.
std::string str_of(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_string()) return {};
  return obj[key].get<std::string>();
}

// A 403 with {"message":"Missing Access"} becomes "HTTP 403: Missing Access"; a body that is empty
// or not JSON leaves plain "HTTP 403". The parse runs without exceptions because error bodies need
// not be JSON.
std::string error_of(const http::Response& r) {
  auto body = Json::parse(r.body, nullptr, false);
  if (!body.is_discarded() && body.is_object() && body.contains("message") && body["message"].is_string())
    return fmt::format("HTTP {}: {}", r.status, body["message"].get<std::string>());
  return fmt::format("HTTP {}", r.status);
}

}  // namespace

// ---- REST ----

async::Task<std::expected<Json, SendFailure>> Rest::call(std::string method, std::string path,
                                                         std::optional<Json> body) {
  // The paths passed in start with a slash, so trailing ones are taken off the base to avoid "//"
  // in the address.
  std::string base = api_base_;
  while (!base.empty() && base.back() == '/') base.pop_back();
  http::Request r;
  r.method = method;
  r.url = base + path;
  r.headers = {"User-Agent: DiscordBot (veldra, 1)"};
  r.secret_headers = {"Authorization: Bot " + token_};
  r.connections = connections_;
  if (body) {
    r.headers.push_back("Content-Type: application/json");
    r.body = json::dump_compact(*body);
  }
  // Reply text comes from outside and could repeat the token, so it is redacted before it reaches
  // callers and their logs.
  auto refused = [this](const http::Response& reply) {
    return std::unexpected(SendFailure{http_failure_class(reply.status), http::redact(error_of(reply), token_)});
  };
  for (int attempt = 0;; ++attempt) {
    // The request is copied into the closure on each attempt, so r is still whole if a rate limit
    // asks for another one.
    auto fn = [r] { return http::perform(r); };
    auto reply = co_await async::run_blocking(std::move(fn));
    // A transport error is not repeated here. The request may already have reached Discord, and a
    // second POST could show the message twice; whether a reply had begun goes into the failure
    // class instead.
    if (!reply)
      co_return std::unexpected(SendFailure{transport_failure_class(reply.error().response_started),
                                            http::redact(std::move(reply.error().text), token_)});
    if (reply->status == 429 && attempt < kMaxRateLimitRetries) {
      double wait = 1.0;
      auto parsed = Json::parse(reply->body, nullptr, false);
      // The body's retry_after wins over the header, and with neither the wait stays at 1 second.
      // Values are seconds and may be fractions: 1.5 becomes 1500 ms below.
      if (!parsed.is_discarded() && parsed.is_object() && parsed.contains("retry_after") &&
          parsed["retry_after"].is_number())
        wait = parsed["retry_after"].get<double>();
      else if (auto it = reply->headers.find("retry-after"); it != reply->headers.end())
        wait = std::atof(it->second.c_str());
      if (wait > kMaxRetryAfterSeconds) co_return refused(*reply);
      VF_LOG_DEBUG(kTarget, "[discord] rate limited on {}, retrying after {}s", method, wait);
      co_await async::sleep_for(std::chrono::milliseconds(static_cast<long long>(wait * 1000)));
      continue;
    }
    if (reply->status < 200 || reply->status > 299) co_return refused(*reply);
    // Some calls, such as typing, succeed without a body. Null stands for that success, which the
    // parse below would otherwise report as invalid JSON.
    if (reply->body.empty()) co_return Json(nullptr);
    auto parsed = Json::parse(reply->body, nullptr, false);
    // The status was 2xx, so Discord has accepted the request; the failure is final because a
    // repeat could carry it out twice.
    if (parsed.is_discarded()) co_return final_failure("invalid JSON in Discord response");
    co_return parsed;
  }
}

// For callers that need only the error text: the failure class from call() is dropped here.
async::Task<Result<Json>> Rest::request(std::string method, std::string path, std::optional<Json> body) {
  auto reply = co_await call(std::move(method), std::move(path), std::move(body));
  if (!reply) co_return fail(std::move(reply.error().message));
  co_return std::move(*reply);
}

async::Task<Result<DiscordUser>> Rest::current_user() {
  VF_CO_TRY(auto body, co_await request("GET", "/users/@me", std::nullopt));
  DiscordUser u;
  u.id = body.is_object() && body.contains("id") ? id_text(body["id"]) : std::string();
  u.username = str_of(body, "username");
  if (u.id.empty()) co_return fail("invalid current user in Discord response");
  // A non-empty id proves that body is an object, so it can be indexed from here on without
  // another shape test.
  u.bot = body.contains("bot") && body["bot"].is_boolean() && body["bot"].get<bool>();
  co_return u;
}

async::Task<Result<std::string>> Rest::gateway_url() {
  VF_CO_TRY(auto body, co_await request("GET", "/gateway/bot", std::nullopt));
  auto url = str_of(body, "url");
  if (url.empty()) co_return fail("invalid gateway address in Discord response");
  co_return url;
}

// Goes to call() directly instead of request(), because the SendResult must keep the failure
// class.
async::Task<SendResult> Rest::create_message(std::uint64_t channel_id, Json body) {
  auto path = fmt::format("/channels/{}/messages", channel_id);
  auto reply = co_await call("POST", std::move(path), std::move(body));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return SendResult{};
}

async::Task<Status> Rest::trigger_typing(std::uint64_t channel_id) {
  VF_CO_TRY(auto reply, co_await request("POST", fmt::format("/channels/{}/typing", channel_id), std::nullopt));
  (void)reply;  // the typing call answers no content
  co_return Status{};
}

// The token in the path belongs to the single interaction and arrives with its event; it is not
// the bot token.
async::Task<Status> Rest::interaction_response(std::string interaction_id, std::string interaction_token, Json body) {
  auto path = fmt::format("/interactions/{}/{}/callback", interaction_id, interaction_token);
  VF_CO_TRY(auto reply, co_await request("POST", std::move(path), std::move(body)));
  (void)reply;  // the call answers no content
  co_return Status{};
}

// A PATCH changes only the fields present in body, so an edit holding just components leaves the
// message text as it was.
async::Task<Status> Rest::edit_message(std::string channel_id, std::string message_id, Json body) {
  auto path = fmt::format("/channels/{}/messages/{}", channel_id, message_id);
  VF_CO_TRY(auto reply, co_await request("PATCH", std::move(path), std::move(body)));
  (void)reply;  // the edited message is not needed
  co_return Status{};
}

// ---- pure helpers ----

bool should_forward_discord_message(bool author_is_bot, std::string_view content) {
  // Dropping bot authors also drops this bot's own posts, which would otherwise come back as
  // prompts and make it answer itself.
  return !author_is_bot && !text::trim(content).empty();
}

// The fields are joined without escaping, so code and requester_id must not contain a colon:
// parse_approval_button_id would count five parts and ignore the press.
std::string approval_button_id(std::string_view action, std::string_view code, std::string_view requester_id) {
  return fmt::format("veldra:{}:{}:{}", action, code, requester_id);
}

// Undoes approval_button_id: "veldra:approve:K7:42" gives approve, K7 and 42. Empty fields still
// count as parts, and a foreign prefix, another action or a different number of parts gives
// nullopt.
std::optional<ButtonId> parse_approval_button_id(std::string_view custom_id) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto pos = custom_id.find(':', start);
    parts.push_back(custom_id.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  if (parts.size() != 4 || parts[0] != "veldra") return std::nullopt;
  if (parts[1] != "approve" && parts[1] != "approve_all" && parts[1] != "deny") return std::nullopt;
  return ButtonId{std::string(parts[1]), std::string(parts[2]), std::string(parts[3])};
}

std::string discord_approval_text(const ChannelApprovalRequest& request) {
  std::string out;
  for (const auto& line :
       approval_reply_hint(request.trigger_word, request.platform, request.allow_bare_command, request.code)) {
    if (!out.empty()) out += " ";
    out += line;
  }
  return out;
}

// Accepts "discord:123", "+123" and "123" alike. The plus has to go because neither the digit test
// nor from_chars accepts it. A bare "discord:", zero, and a number too large for 64 bits all fail.
Result<std::uint64_t> parse_discord_channel_id(std::string_view chat_id) {
  if (chat_id.size() > 7 && chat_id.starts_with("discord:")) chat_id.remove_prefix(8);
  if (chat_id.starts_with("+")) chat_id.remove_prefix(1);
  if (chat_id.empty()) return fail("Invalid channel ID");
  for (char c : chat_id)
    if (c < '0' || c > '9') return fail("Invalid channel ID");
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(chat_id.data(), chat_id.data() + chat_id.size(), value);
  if (ec != std::errc() || ptr != chat_id.data() + chat_id.size() || value == 0) return fail("Invalid channel ID");
  return value;
}

// Removes mentions of any user, not just the bot: "<@42> hello" becomes "hello" and "<@42>" alone
// becomes empty. The second trim removes the space a leading mention leaves behind. Other markup,
// such as "<#5>", stays.
std::string clean_discord_content(std::string_view content) {
  static const std::regex mention("<@!?[0-9]+>");
  const std::string trimmed(text::trim(content));
  return std::string(text::trim(std::regex_replace(trimmed, mention, "")));
}

Json approval_message_body(const ChannelApprovalRequest& request) {
  std::string text = fmt::format("**Needs approval to {}.**", unicode_lower(request.title));
  if (request.detail && !text::trim(*request.detail).empty()) text += fmt::format("\n`{}`", *request.detail);
  text += "\n" + discord_approval_text(request);
  // The custom_id carries the action, code and requester, so on_interaction can judge a press from
  // the event alone and nothing about open prompts is stored here.
  auto button = [&](const char* action, const char* label, int style) {
    return Json{{"type", 2},
                {"style", style},
                {"label", label},
                {"custom_id", approval_button_id(action, request.code, request.requester_id)},
                {"disabled", false}};
  };
  Json row{{"type", 1},
           {"components", Json::array({button("approve", "Approve", 3), button("approve_all", "Approve All", 1),
                                       button("deny", "Deny", 4)})}};
  return Json{{"content", text}, {"components", Json::array({row})}};
}

// Builds an edit that greys out the buttons of a posted message. The rows are copied from the
// event and changed only in "disabled", because the edit replaces the whole component list and
// must repeat labels and ids. Without a button it returns nullopt and no edit is sent.
std::optional<Json> disabled_buttons_edit(const Json& message) {
  if (!message.is_object() || !message.contains("components") || !message["components"].is_array()) return std::nullopt;
  Json rows = message["components"];
  bool any = false;
  for (auto& row : rows) {
    if (!row.is_object() || !row.contains("components") || !row["components"].is_array()) continue;
    for (auto& c : row["components"]) {
      if (!c.is_object() || !c.contains("type") || c["type"] != 2) continue;
      c["disabled"] = true;
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return Json{{"components", std::move(rows)}};
}

// ---- event handler ----

async::Task<void> EventHandler::on_ready(const Json& data) {
  const Json user = data.contains("user") ? data["user"] : Json::object();
  std::string id = user.contains("id") ? id_text(user["id"]) : std::string();
  {
    auto guard = co_await bot_user_mu_.lock();
    // on_message matches mentions against this id; while it is unset, no message counts as
    // mentioning the bot.
    bot_user_id_ = id;
  }
  VF_LOG_INFO(kTarget, "[discord] connected as {}", str_of(user, "username"));
}

async::Task<void> EventHandler::on_message(const Json& data) {
  const std::string message_id = data.contains("id") ? id_text(data["id"]) : std::string();
  const Json author = data.contains("author") && data["author"].is_object() ? data["author"] : Json::object();
  const std::string content = str_of(data, "content");
  const std::string guild = data.contains("guild_id") ? id_text(data["guild_id"]) : std::string("none");
  VF_LOG_INFO(kTarget, "[discord] message event: id={} author={} guild={} content={}", message_id,
              str_of(author, "username"), guild, text::truncate_utf8(content, 50));
  {
    // Lookup and insert share one lock, so the same id cannot pass twice. The id is recorded
    // before the filters below, so a message they drop is remembered too.
    auto guard = co_await seen_mu_.lock();
    for (const auto& seen : seen_message_ids_) {
      if (seen == message_id) {
        VF_LOG_INFO(kTarget, "[discord] duplicate message id={}, skipping", message_id);
        co_return;
      }
    }
    // Measured before the insert: with 100 ids held, the new one makes 101 and the oldest 50 go,
    // leaving 51. A repeat is therefore recognised only while its id is among those kept.
    const bool trim_old = seen_message_ids_.size() > 99;
    seen_message_ids_.push_back(message_id);
    if (trim_old)
      for (int i = 0; i < 50 && !seen_message_ids_.empty(); ++i) seen_message_ids_.pop_front();
  }
  bool mentioned = false;
  {
    // Taken from the event's mention list, because clean_discord_content strips the mentions from
    // the prompt.
    auto guard = co_await bot_user_mu_.lock();
    if (bot_user_id_ && data.contains("mentions") && data["mentions"].is_array())
      for (const auto& m : data["mentions"])
        if (m.is_object() && m.contains("id") && id_text(m["id"]) == *bot_user_id_) mentioned = true;
  }
  const bool is_bot = author.contains("bot") && author["bot"].is_boolean() && author["bot"].get<bool>();
  if (!should_forward_discord_message(is_bot, content)) {
    VF_LOG_INFO(kTarget, "[discord] message id={} filtered out", message_id);
    co_return;
  }
  std::string prompt = clean_discord_content(content);
  // A message of only "<@42>" passes the filter above, since its raw content is not empty, and
  // ends here.
  if (prompt.empty()) co_return;
  VF_LOG_INFO(kTarget, "[discord] forwarding message id={} content={}", message_id, text::truncate_utf8(prompt, 50));
  InboundChannelMessage msg;
  msg.channel_id = channel_id_;
  msg.platform = "discord";
  // The prefix is the one parse_discord_channel_id strips, so a reply addressed to this chat_id
  // reaches the same channel.
  msg.chat_id = "discord:" + (data.contains("channel_id") ? id_text(data["channel_id"]) : std::string());
  msg.sender = author.contains("id") ? id_text(author["id"]) : std::string();
  msg.sender_name = str_of(author, "username");
  msg.prompt = std::move(prompt);
  msg.mentioned_bot = mentioned;
  co_await inbound_->send(std::move(msg));
}

async::Task<void> EventHandler::on_interaction(const Json& data) {
  // Component interactions (type 3) only.
  if (!data.contains("type") || !data["type"].is_number_integer() || data["type"].get<int>() != 3) co_return;
  const Json d = data.contains("data") && data["data"].is_object() ? data["data"] : Json::object();
  auto button = parse_approval_button_id(str_of(d, "custom_id"));
  if (!button) co_return;
  Json user = Json::object();
  // A press in a server carries the user inside member; one in a direct message carries it at the
  // top level.
  if (data.contains("member") && data["member"].is_object() && data["member"].contains("user"))
    user = data["member"]["user"];
  else if (data.contains("user")) user = data["user"];
  const std::string user_id = user.contains("id") ? id_text(user["id"]) : std::string();
  const std::string interaction_id = data.contains("id") ? id_text(data["id"]) : std::string();
  const std::string interaction_token = str_of(data, "token");
  auto answer = [&](const char* text) { return Json{{"type", 4}, {"data", Json{{"content", text}, {"flags", 64}}}}; };
  // Checked before anything is forwarded, so a press by another user gets an answer but never
  // becomes a command.
  if (user_id != button->requester_id) {
    auto body = answer("Only the person who asked can approve or deny this.");
    auto r = co_await rest_->interaction_response(interaction_id, interaction_token, std::move(body));
    (void)r;  // the refusal is a courtesy; the approval stays pending either way
    co_return;
  }
  InboundChannelMessage msg;
  msg.channel_id = channel_id_;
  msg.platform = "discord";
  msg.chat_id = "discord:" + (data.contains("channel_id") ? id_text(data["channel_id"]) : std::string());
  msg.sender = user_id;
  msg.sender_name = str_of(user, "username");
  // A press reads like a typed command from here on: deny with code K7 becomes "/deny K7". The
  // session-wide approval uses a hyphen and carries no code.
  msg.prompt = button->action == "approve_all" ? std::string("/approve-all")
                                               : "/" + button->action + " " + button->code;
  co_await inbound_->send(std::move(msg));
  auto body = answer(button->action == "approve_all" ? "Approved for the rest of this session." : "Got it.");
  auto r = co_await rest_->interaction_response(interaction_id, interaction_token, std::move(body));
  (void)r;  // the decision is delivered already; the acknowledgement is a courtesy
  // The prompt is answered: its buttons are switched off, so that it no longer looks open and is
  // not pressed again.
  const Json message = data.contains("message") ? data["message"] : Json();
  const std::string message_id = message.is_object() && message.contains("id") ? id_text(message["id"]) : std::string();
  const std::string channel = data.contains("channel_id") ? id_text(data["channel_id"]) : std::string();
  // Runs last and only when both ids are known; a failed edit is just logged, since the decision
  // has already gone out.
  if (auto edit = disabled_buttons_edit(message); edit && !message_id.empty() && !channel.empty()) {
    auto edited = co_await rest_->edit_message(channel, message_id, std::move(*edit));
    if (!edited) VF_LOG_WARN(kTarget, "[discord] failed to switch off the approval buttons: {}", edited.error());
  }
}

async::Task<void> EventHandler::on_dispatch(std::string_view name, const Json& data) {
  if (name == "READY") co_await on_ready(data);
  else if (name == "MESSAGE_CREATE") co_await on_message(data);
  else if (name == "INTERACTION_CREATE") co_await on_interaction(data);
}

// ---- client task ----

async::Task<void> run_discord_client(std::shared_ptr<Gateway> gateway, std::shared_ptr<async::Signal> shutdown) {
  // Whichever ends first: the gateway's run, or the shutdown signal (which also closes the gateway).
  auto done = std::make_shared<async::Signal>();
  auto outcome = std::make_shared<Status>();
  // The coroutine takes its pointers as parameters, which are copied into its frame. Captures
  // would die with the lambda object while the detached task still runs.
  auto run = [](std::shared_ptr<Gateway> g, std::shared_ptr<async::Signal> d,
                std::shared_ptr<Status> out) -> async::Task<void> {
    *out = co_await g->run();
    d->notify();
  };
  async::spawn_detached(run(gateway, done, outcome), "discord-gateway");
  auto either = std::make_shared<async::Signal>();
  auto forward = [](std::shared_ptr<async::Signal> from, std::shared_ptr<async::Signal> to,
                    std::shared_ptr<std::atomic<int>> which, int tag) -> async::Task<void> {
    co_await from->wait();
    int expected = 0;
    // Only the first tag is kept: the exchange succeeds while which is 0, so the waiter released
    // later cannot change the recorded cause.
    which->compare_exchange_strong(expected, tag);
    to->notify();
  };
  auto which = std::make_shared<std::atomic<int>>(0);
  async::spawn_detached(forward(done, either, which, 1), "discord-wait-run");
  async::spawn_detached(forward(shutdown, either, which, 2), "discord-wait-stop");
  co_await either->wait();
  // Tag 2 means the signal came first and the gateway must be closed here. Tag 1 means run() has
  // returned, so outcome is already written and can be read.
  if (which->load() == 2) {
    VF_LOG_INFO(kTarget, "[discord] shutting down");
    co_await gateway->shutdown();
    done->notify();  // releases the waiter on the run side if it is still parked
  } else {
    if (!*outcome) VF_LOG_ERROR(kTarget, "[discord] client error: {}", outcome->error());
    shutdown->notify();  // lets the other waiter go
  }
}

// ---- channel client ----

namespace {

class DiscordChannel final : public ChannelClient {
 public:
  explicit DiscordChannel(ClientStart start) : start_(std::move(start)) {}
  // A client dropped without stop() ends its gateway as stop() would: the client task and its
  // signal waiters hold one another (and the gateway with its handler) until the signal fires.
  ~DiscordChannel() override { shutdown_->notify(); }

  async::Task<Status> connect() override {
    if (!start_.token) co_return fail("Discord requires a bot token");
    auto rest = std::make_shared<Rest>(start_.settings.discord_api_base, *start_.token);
    auto handler = std::make_shared<EventHandler>(start_.channel_id, start_.inbound, rest);
    auto gateway = std::make_shared<Gateway>(rest, handler, kIntents);
    // Proves the token before anything is published: on failure the fields stay as they were, no
    // gateway task starts, and the three local objects are released.
    auto me = co_await rest->current_user();
    if (!me) co_return fail("Failed to get bot info: " + me.error());
    {
      // The block ends the lock before the next co_await. A std::mutex must not be held across a
      // suspension, because the coroutine may resume on another thread. The same holds in stop()
      // and status().
      std::lock_guard lock(mu_);
      bot_name_ = me->username;
      gateway_ = gateway;
      rest_ = rest;
    }
    async::spawn_detached(run_discord_client(gateway, shutdown_), "discord-client");
    co_return Status{};
  }

  async::Task<void> stop() override {
    std::shared_ptr<Gateway> gateway;
    {
      std::lock_guard lock(mu_);
      // The fields are emptied first, so new sends fail as unconnected while the close is still
      // under way. A second stop() finds no gateway and only repeats the signal.
      gateway = std::exchange(gateway_, nullptr);
      rest_.reset();
      bot_name_.reset();
    }
    if (gateway) co_await gateway->shutdown();
    shutdown_->notify();
  }

  async::Task<ChannelStatus> status() override {
    std::optional<std::string> name;
    {
      std::lock_guard lock(mu_);
      name = bot_name_;
    }
    co_return client_status("discord", std::move(name));
  }

  async::Task<SendResult> send_message(std::string chat_id, std::string text) override {
    auto rest = live();
    if (!rest) co_return unconnected_failure("Discord not connected");
    auto channel = parse_discord_channel_id(chat_id);
    if (!channel) co_return final_failure(channel.error());
    // Chunks go out one after another, each awaited, so they appear in order. The first failure
    // ends the loop with earlier chunks already posted, which is why partly_sent gets the whole
    // text and the failed chunk.
    for (const std::string_view chunk : split_message_views(text, 2000)) {
      Json body{{"content", std::string(chunk)}};
      auto sent = co_await rest->create_message(*channel, std::move(body));
      if (!sent) co_return partly_sent(with_context(std::move(sent), "Failed to send Discord message: "), text, chunk);
    }
    co_return SendResult{};
  }

  async::Task<SendResult> send_approval(std::string chat_id, ChannelApprovalRequest request) override {
    auto rest = live();
    if (!rest) co_return unconnected_failure("Discord not connected");
    auto channel = parse_discord_channel_id(chat_id);
    if (!channel) co_return final_failure(channel.error());
    auto body = approval_message_body(request);
    auto sent = co_await rest->create_message(*channel, std::move(body));
    co_return with_context(std::move(sent), "Failed to send Discord approval request: ");
  }

  // A missing connection or a bad chat id is still an error; only the outcome of the call itself
  // is ignored.
  async::Task<Status> send_typing(std::string chat_id) override {
    auto rest = live();
    if (!rest) co_return fail("Discord not connected");
    VF_CO_TRY(auto channel, parse_discord_channel_id(chat_id));
    auto sent = co_await rest->trigger_typing(channel);
    (void)sent;  // typing is a hint; a failed one is not worth reporting
    co_return Status{};
  }

 private:
  // Returns a copy of the pointer, so a send in progress keeps its Rest alive even if stop()
  // clears rest_ meanwhile. Null means not connected.
  std::shared_ptr<Rest> live() {
    std::lock_guard lock(mu_);
    return rest_;
  }

  ClientStart start_;
  std::mutex mu_;
  std::shared_ptr<Rest> rest_;
  std::shared_ptr<Gateway> gateway_;
  std::optional<std::string> bot_name_;
  // Exists from construction on, so the destructor and stop() can signal it even when connect()
  // was never called or failed.
  std::shared_ptr<async::Signal> shutdown_ = std::make_shared<async::Signal>();
};

}  // namespace

std::shared_ptr<ChannelClient> make_discord_client(ClientStart start) {
  return std::make_shared<DiscordChannel>(std::move(start));
}

}  // namespace vf::channels::discord
