/*
 * Carries out one check of an e-mail trigger subscription and answers with events, a new cursor
 * and a health note. The cursor is JSON text listing the keys of messages already dealt with, and
 * it is expected back as the cursor of the next request; nothing is stored here. A request without
 * a cursor only takes stock of the folder. Otherwise each listed message is looked up in the
 * cursor, run through the filters and, if it matches, turned into an event with an excerpt of its
 * body.
 */
#include "email_watch/trigger_check.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/time.hpp"
#include "db/app_db.hpp"
#include "email/account.hpp"
#include "email/output.hpp"
#include "email/runner.hpp"
#include "email/service_paths.hpp"
#include "email/service_settings.hpp"
#include "email/settings.hpp"

namespace vf::email_watch {

using nlohmann::json;

namespace {

constexpr std::string_view kTriggerKinds[] = {"new_email",          "new_email_from",      "subject_contains",
                                              "new_matching_email", "new_email_in_folder", "email_with_attachments"};

std::optional<std::string> string_member(const json& o, std::string_view key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Trimmed and ASCII-lowercased; none when blank or absent.
std::optional<std::string> filter_member(const json& config, std::string_view key) {
  auto v = string_member(config, key);
  if (!v) return std::nullopt;
  auto t = text::trim(*v);
  if (t.empty()) return std::nullopt;
  return text::ascii_lower(t);
}

// The Message-ID comes first, and the tool's own id is used only without one. The first check and
// later ones must both take the key from here, or a message would not be found again in the
// cursor.
std::optional<std::string> seen_key(const json& envelope) {
  if (auto k = email::first_text_or_number(envelope, {"message-id", "messageId", "message_id"})) return k;
  return email::first_text_or_number(envelope, {"id"});
}

// For one key "a" the text is {"seen":["a"],"version":1}. dump throws on text that is not valid
// UTF-8, and the catch turns that into an ordinary failure.
Result<std::string> cursor_text(const std::vector<std::string>& seen) {
  try {
    return json{{"seen", seen}, {"version", 1}}.dump();
  } catch (const std::exception& e) {
    return failf("Failed to save Email trigger position: {}", e.what());
  }
}

// Text that does not parse or has no "seen" array gives an empty set, and then every listed
// message counts as new. That differs from a missing cursor, which yields no events.
std::unordered_set<std::string> seen_set(const std::string& cursor) {
  std::unordered_set<std::string> out;
  auto parsed = json::parse(cursor, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return out;
  auto it = parsed.find("seen");
  if (it == parsed.end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (e.is_string()) out.insert(e.get<std::string>());
  return out;
}

// 0 is a valid limit and yields no events. Negative numbers, fractions and text fall back to
// kMaxTriggerEvents, which is also the upper bound.
std::size_t event_limit(const json& request) {
  auto it = request.find("maxEvents");
  if (it == request.end()) return kMaxTriggerEvents;
  if (it->is_number_unsigned()) return std::min<std::uint64_t>(it->get<std::uint64_t>(), kMaxTriggerEvents);
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return std::min<std::int64_t>(it->get<std::int64_t>(), kMaxTriggerEvents);
  return kMaxTriggerEvents;
}

// The first of these keys that holds a boolean decides, even when it is false; a value of another
// type is passed over.
bool has_attachments(const json& envelope) {
  for (auto key : {"has-attachment", "hasAttachment", "has_attachment", "hasAttachments", "has_attachments"}) {
    auto it = envelope.find(key);
    if (it != envelope.end() && it->is_boolean()) return it->get<bool>();
  }
  return false;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::ascii_lower(a) == text::ascii_lower(b);
}

Result<db::Connection> open_db() { return db::open_app_database(db::default_open_options(5, false)); }

}  // namespace

bool sender_matches_filter(std::string_view address, std::string_view filter) {
  const auto addr = text::ascii_lower(text::trim(address));
  auto f = text::trim(filter);
  while (!f.empty() && f.front() == '@') f.remove_prefix(1);
  const auto pattern = text::ascii_lower(f);
  if (pattern.empty() || addr.empty()) return false;
  if (addr == pattern) return true;
  const auto at = addr.rfind('@');
  if (at == std::string::npos) return false;
  return addr.substr(at + 1) == pattern;
}

// The request is taken by value, so the subscription pointer and the config reference into it stay
// valid across every co_await. Setup problems come back in two forms: a malformed request or a
// missing account id is a failure, whereas an account without the Watch permission gives a result
// carrying "needs_setup".
async::Task<Result<json>> check_email_trigger(ipc::AppHandle app, json request) {
  const json* subscription = nullptr;
  if (request.is_object()) {
    auto it = request.find("subscription");
    if (it != request.end() && it->is_object()) subscription = &*it;
  }
  if (!subscription) co_return fail("Email trigger request is invalid.");
  const auto sub_id = string_member(*subscription, "id");
  if (!sub_id) co_return fail("Email trigger subscription is missing.");
  // An absent or unknown trigger id is handled as new_matching_email.
  std::string trigger_id = "new_matching_email";
  if (auto t = string_member(*subscription, "triggerId")) {
    for (auto k : kTriggerKinds)
      if (*t == k) trigger_id = *t;
  }
  auto config_it = subscription->find("config");
  if (config_it == subscription->end() || !config_it->is_object())
    co_return fail("Email trigger settings are missing.");
  const json& config = *config_it;
  const auto account_raw = string_member(config, "accountId");
  const std::string account_id = account_raw ? std::string(text::trim(*account_raw)) : std::string();
  if (account_id.empty()) co_return fail("Choose an Email account for this trigger.");

  auto load = [&account_id]() -> Result<email::RunnerEmailAccount> {
    VF_TRY(auto c, open_db());
    return email::load_runner_account(c, account_id);
  };
  VF_CO_TRY(auto account, co_await async::run_blocking(std::move(load)));
  if (!email::has_capability(account.capabilities, records::EmailCapability::watch))
    co_return email::empty_trigger_result("needs_setup", "Turn on Watch for this Email account.");
  std::string folder = "INBOX";
  if (auto f = string_member(config, "folder"); f && !text::trim(*f).empty()) folder = std::string(text::trim(*f));

  // The listing run holds the read side of the service lock only while the tool runs; the excerpt
  // reads take their own, so the check never waits for a guard while holding one.
  const auto settings = email::email_settings(app);
  email::ToolRunOptions options;
  options.args = {"--output", "json",     "--quiet", "envelope",    "list", "--account",
                  "veldra",   "--folder", folder,    "--page-size", "100",  "order by date desc"};
  options.start_error = "Failed to check for new email: ";
  VF_CO_TRY(auto run, co_await email::run_email_tool(*settings, account, std::move(options)));
  // The timeout is tested first so that it is reported as such and not through the exit code.
  if (run.timed_out) co_return fail(std::string(email::kConnectionTimedOut));
  if (run.exit_code != 0) co_return fail(email::classify_email_helper_error(run.err));
  auto parsed = json::parse(run.out, nullptr, false);
  if (parsed.is_discarded()) co_return fail("Email returned an unreadable message list.");
  auto envelopes = email::envelope_items(parsed);
  if (envelopes.size() > kTriggerListingSize) envelopes.resize(kTriggerListingSize);

  const auto cursor_it = request.find("cursor");
  // First check: the listed keys become the cursor and no event is made, so mail that is already
  // listed does not set off the trigger.
  if (cursor_it == request.end() || !cursor_it->is_string()) {
    std::vector<std::string> seen;
    for (const auto& e : envelopes)
      if (auto k = seen_key(e)) seen.push_back(*k);
    VF_CO_TRY(auto next, cursor_text(seen));
    co_return json{{"events", json::array()},
                   {"nextCursor", next},
                   {"health", email::email_trigger_health("ready", "Ready for new matching email.")}};
  }

  const auto seen = seen_set(cursor_it->get<std::string>());
  const auto sender_filter = filter_member(config, "sender");
  const auto subject_filter = filter_member(config, "subjectContains");
  // The sender and subject filters apply under any trigger id; within this check the id itself
  // changes the matching only for attachments. contains has to come first, as operator[] on a
  // const object must not be given a missing key.
  const bool must_attach = trigger_id == "email_with_attachments" ||
                           (config.contains("mustHaveAttachments") && config["mustHaveAttachments"].is_boolean() &&
                            config["mustHaveAttachments"].get<bool>());
  const auto limit = event_limit(request);
  json events = json::array();
  // Built from this listing alone, so the cursor cannot hold more keys than the listing has
  // messages; keys that are no longer listed drop out.
  std::vector<std::string> next_seen;
  for (const auto& envelope : envelopes) {
    const auto key = seen_key(envelope);
    if (!key) continue;
    const auto message_id = email::first_text_or_number(envelope, {"id"});
    if (!message_id) continue;
    if (seen.contains(*key)) {
      next_seen.push_back(*key);
      continue;
    }
    const auto subject = envelope.contains("subject") && envelope["subject"].is_string()
                             ? envelope["subject"].get<std::string>()
                             : std::string("(no subject)");
    const auto label = email::sender_display(envelope).value_or("Unknown sender");
    const auto address = email::sender_address(envelope).value_or("");
    const bool attachments = has_attachments(envelope);
    const bool skip = ascii_iequal(address, account.address) || email::is_automated_sender_text(address) ||
                      (sender_filter && !sender_matches_filter(address, *sender_filter)) ||
                      (subject_filter && text::ascii_lower(subject).find(*subject_filter) == std::string::npos) ||
                      (must_attach && !attachments);
    // A message that fails the filters is stored as seen, so a later change of the filters does
    // not bring it up again.
    if (skip) {
      next_seen.push_back(*key);
      continue;
    }
    if (events.size() >= limit) continue;  // stays new for a later check
    std::optional<std::string> occurred;
    for (auto k : {"date", "receivedAt", "received_at"}) {
      if (auto v = string_member(envelope, k)) {
        occurred = *v;
        break;
      }
    }
    // Read only after the limit test, so bodies are fetched for events and not for every listed
    // message. A failed read does not lose the event: its excerpt is empty.
    auto excerpt = co_await email::read_email_message_excerpt(*settings, account, folder, *message_id);
    json event{{"providerId", "email"},
               {"triggerId", trigger_id},
               {"subscriptionId", *sub_id},
               {"dedupeKey", fmt::format("email:{}:{}:{}", account_id, folder, *key)},
               {"occurredAt", occurred.value_or(time::now_rfc3339_auto_offset())},
               {"title", subject},
               {"summary", fmt::format("New email from {}", label)},
               {"source", {{"label", label}}},
               {"data",
                {{"accountId", account_id},
                 {"folder", folder},
                 {"messageKey", *message_id},
                 {"sender", label},
                 {"subject", subject},
                 {"excerpt", excerpt ? *excerpt : std::string()},
                 {"hasAttachments", attachments},
                 {"untrusted", true}}}};
    events.push_back(std::move(event));
    next_seen.push_back(*key);
  }
  VF_CO_TRY(auto next, cursor_text(next_seen));
  const bool found = !events.empty();
  co_return json{
      {"events", std::move(events)},
      {"nextCursor", next},
      {"health", email::email_trigger_health("ready", found ? "New matching email found." : "No new matching email.")}};
}

void register_trigger_commands(ipc::CommandTable& table) {
  table.runtime("email_check_trigger", [](ipc::Args& a) -> async::Task<Result<json>> {
    // The presence of the tool is checked before the request is decoded, so without it the refusal
    // below is returned whatever the request holds.
    VF_CO_TRY(auto exe, email::email_helper_exe_path());
    std::error_code ec;
    if (!std::filesystem::is_regular_file(exe, ec)) co_return fail("Enable Email before watching for new messages.");
    VF_CO_TRY(auto request, a.arg<json>("request"));
    co_return co_await check_email_trigger(a.app(), std::move(request));
  });
}

}  // namespace vf::email_watch
