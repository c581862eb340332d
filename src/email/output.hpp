// Lenient readers of the e-mail tool's JSON answers, and the translation of its error output.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "email/send_failure.hpp"

namespace vf::email {

using Json = nlohmann::json;

inline constexpr std::string_view kSignInAgain = "Sign in again to keep using this Email account.";
inline constexpr std::string_view kCouldNotReach = "Veldra Fenn could not reach this email account. Try again.";
inline constexpr std::string_view kCouldNotComplete =
    "Email could not complete that request. Check the account and try again.";

// What the tool's error output says about the account: "auth"/"credential"/"login" a sign-in
// failure, "timeout"/"network"/"connect" a server not reached, else nothing known (ASCII case
// ignored, invalid UTF-8 replaced).
EmailHelperIssue email_helper_issue(std::string_view stderr_bytes);
// The issue's text: the sign-in text, the reach text, else the generic text.
std::string classify_email_helper_error(std::string_view stderr_bytes);

struct EmailMessageSummary {
  std::string id;
  std::string message_id;
  std::string sender_name;
  std::string sender;
  std::string subject;
  std::string received_at;
  bool has_attachment = false;
};

std::vector<Json> envelope_items(const Json& output);
std::optional<std::string> first_text_or_number(const Json& object, std::initializer_list<std::string_view> keys);
std::optional<std::string> address_object_display(const Json& value);
std::optional<std::string> sender_display(const Json& envelope);
std::optional<std::string> sender_address(const Json& envelope);
bool is_automated_sender_text(std::string_view text);
// The value when its compact JSON is at most 262,144 bytes.
Result<Json> check_email_json_size(Json value);
std::optional<std::string> extract_message_text(const Json& value);
std::optional<EmailMessageSummary> email_message_summary(const Json& envelope);
Json email_trigger_health(std::string_view status, std::string_view message);
Json empty_trigger_result(std::string_view status, std::string_view message);

inline constexpr std::string_view kConnectionTimedOut =
    "Connection timed out. Check your credentials and server settings.";

// How one run of the tool ended.
struct ToolRunResult {
  std::string out;
  std::string err;
  int exit_code = -1;  // -1 when ended by a signal
  bool timed_out = false;
};

// A JSON run's answer: the classified error for a failed run, the time-out text, the 1 MiB limit,
// then the parsed JSON (valid UTF-8 that is not JSON becomes a JSON string). A failure carries
// what it says about the account: a time-out is a server not reached, a failed run what its error
// output says, the rest nothing.
MailboxOutcome<Json> read_json_run(const ToolRunResult& run);

// The first `max_chars` Unicode scalar values of the text.
std::string first_chars(std::string_view text, std::size_t max_chars);

}  // namespace vf::email
