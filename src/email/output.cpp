/*
 * Turns the e-mail tool's raw results into values the rest of the program can use. read_json_run
 * judges a finished run and gives either JSON or a classified failure. The envelope readers then
 * pick fields out of that JSON, trying several spellings of a key and several shapes of a sender,
 * and email_message_summary combines them into one record with defaults. Odd or missing fields
 * mostly lead to an empty optional or a default and not to an error.
 */
#include "email/output.hpp"

#include "core/json/codec.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace vf::email {

EmailHelperIssue email_helper_issue(std::string_view bytes) {
  const std::string t = text::ascii_lower(text::utf8_lossy(bytes));
  const auto has = [&](std::string_view w) { return t.find(w) != std::string::npos; };
  // The sign-in words are tested first, so "auth timeout" counts as a sign-in failure and not as
  // an unreachable server.
  if (has("auth") || has("credential") || has("login")) return EmailHelperIssue::sign_in;
  if (has("timeout") || has("network") || has("connect")) return EmailHelperIssue::unreachable;
  return EmailHelperIssue::other;
}

std::string classify_email_helper_error(std::string_view bytes) {
  switch (email_helper_issue(bytes)) {
    case EmailHelperIssue::sign_in: return std::string(kSignInAgain);
    case EmailHelperIssue::unreachable: return std::string(kCouldNotReach);
    case EmailHelperIssue::other: break;
  }
  return std::string(kCouldNotComplete);
}

// Accepts a bare array or an object that holds one. A key whose value is not an array is passed
// over: {"envelopes":null,"data":[1]} gives one item. Any other shape gives an empty list, not an
// error.
std::vector<Json> envelope_items(const Json& output) {
  if (output.is_array()) return std::vector<Json>(output.begin(), output.end());
  if (output.is_object()) {
    for (const char* key : {"envelopes", "data"}) {
      auto it = output.find(key);
      if (it != output.end() && it->is_array()) return std::vector<Json>(it->begin(), it->end());
    }
  }
  return {};
}

namespace {

// The value of the first present key, or null when none is present.
const Json* first_present(const Json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return nullptr;
  for (auto k : keys) {
    auto it = object.find(std::string(k));
    if (it != object.end()) return &*it;
  }
  return nullptr;
}

// A present key wins even when its value is null, so {"from":null,"sender":"x"} does not fall back
// to sender.
const Json* from_field(const Json& envelope) { return first_present(envelope, {"from", "sender"}); }

// Unlike first_present, this skips keys whose value is not a string and goes on to the next one.
std::optional<std::string> first_string_of(const Json& object, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    auto it = object.find(std::string(k));
    if (it != object.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

// Only the first present key counts; if it holds neither text nor a number, later keys are not
// tried. A numeric id 42 becomes "42".
std::optional<std::string> first_text_or_number(const Json& object, std::initializer_list<std::string_view> keys) {
  const Json* v = first_present(object, keys);
  if (!v) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number()) return v->dump();
  return std::nullopt;
}

std::optional<std::string> address_object_display(const Json& value) {
  const Json* addr = first_present(value, {"addr", "address", "email"});
  if (!addr || !addr->is_string()) return std::nullopt;
  const std::string& a = addr->get_ref<const std::string&>();
  // The value is known to be an object here, since an address was found in it. A name " Sales "
  // with address "x@y" gives "Sales <x@y>"; a blank name gives the address alone.
  auto name = value.find("name");
  if (name != value.end() && name->is_string()) {
    auto n = text::trim(name->get_ref<const std::string&>());
    if (!n.empty()) return std::string(n) + " <" + a + ">";
  }
  return a;
}

std::optional<std::string> sender_display(const Json& envelope) {
  const Json* f = from_field(envelope);
  if (!f) return std::nullopt;
  if (f->is_string()) return f->get<std::string>();
  // Only the first of several senders is shown.
  if (f->is_array()) return f->empty() ? std::nullopt : address_object_display(f->front());
  return address_object_display(*f);
}

std::optional<std::string> sender_address(const Json& envelope) {
  const Json* f = from_field(envelope);
  if (!f) return std::nullopt;
  if (f->is_array()) {
    if (f->empty()) return std::nullopt;
    f = &f->front();
  }
  if (f->is_string()) {
    std::string_view s = f->get_ref<const std::string&>();
    // Takes the part between the last "<" and a closing ">". For "Sales <X@Y>" the size is 11 and
    // the bracket is at 6, so 11 - 6 - 2 = 3 characters are kept, and the result is "x@y". Text
    // without such brackets is used whole, and is refused if it has no "@".
    const auto open = s.rfind('<');
    if (open != std::string_view::npos && open + 1 < s.size() && s.back() == '>')
      s = s.substr(open + 1, s.size() - open - 2);
    s = text::trim(s);
    if (s.find('@') == std::string_view::npos) return std::nullopt;
    return text::ascii_lower(s);
  }
  const Json* addr = first_present(*f, {"addr", "address", "email"});
  if (!addr || !addr->is_string()) return std::nullopt;
  return text::ascii_lower(text::trim(addr->get_ref<const std::string&>()));
}

bool is_automated_sender_text(std::string_view t) {
  const std::string s = text::ascii_lower(t);
  for (auto w : {"mailer-daemon", "postmaster", "no-reply", "noreply"})
    if (s.find(w) != std::string::npos) return true;
  return false;
}

Result<Json> check_email_json_size(Json value) {
  std::string text;
  try {
    text = json::dump_compact(value);
  } catch (...) {
    // A value that cannot be serialized becomes an ordinary error, so no exception leaves this
    // function.
    return fail("Email returned an unreadable message.");
  }
  if (text.size() > 262'144) return fail("This email is too large to read in full.");
  return value;
}

// Searches depth first and returns the first string that is not blank: {"text":" ","body":"hi"}
// gives "hi". The known keys go first; after them any member may supply the text, in the object's
// key order, so {"id":"7"} gives "7".
std::optional<std::string> extract_message_text(const Json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (text::blank(s)) return std::nullopt;
    return s;
  }
  if (v.is_array()) {
    for (const auto& e : v)
      if (auto t = extract_message_text(e)) return t;
    return std::nullopt;
  }
  if (v.is_object()) {
    for (const char* k : {"text", "body", "content", "plain", "preview"}) {
      auto it = v.find(k);
      if (it != v.end())
        if (auto t = extract_message_text(*it)) return t;
    }
    for (const auto& [k, e] : v.items())
      if (auto t = extract_message_text(e)) return t;
  }
  return std::nullopt;
}

// Only a missing or unusable id rejects the envelope. Other gaps are filled: the message id falls
// back to the id, the sender address to an empty string, and the received time to the current
// time.
std::optional<EmailMessageSummary> email_message_summary(const Json& env) {
  auto id = first_text_or_number(env, {"id"});
  if (!id) return std::nullopt;
  EmailMessageSummary s;
  s.id = *id;
  s.message_id = first_text_or_number(env, {"message-id", "messageId", "message_id"}).value_or(s.id);
  s.sender_name = sender_display(env).value_or("Unknown sender");
  s.sender = sender_address(env).value_or("");
  auto subject = env.find("subject");
  s.subject = subject != env.end() && subject->is_string() ? subject->get<std::string>() : "(no subject)";
  s.received_at = first_string_of(env, {"date", "receivedAt", "received_at"}).value_or(time::now_rfc3339_auto_offset());
  s.has_attachment = false;
  // The first boolean among the spellings decides, even when it is false; values of other types
  // are skipped.
  for (const char* k : {"has-attachment", "hasAttachment", "has_attachment", "hasAttachments", "has_attachments"}) {
    auto it = env.find(k);
    if (it != env.end() && it->is_boolean()) {
      s.has_attachment = it->get<bool>();
      break;
    }
  }
  return s;
}

Json email_trigger_health(std::string_view status, std::string_view message) {
  return Json{{"status", status}, {"checkedAt", time::now_rfc3339_auto_offset()}, {"message", message}};
}

Json empty_trigger_result(std::string_view status, std::string_view message) {
  return Json{{"events", Json::array()}, {"health", email_trigger_health(status, message)}};
}

MailboxOutcome<Json> read_json_run(const ToolRunResult& run) {
  // The time-out is tested first, because its exit code and partial output say nothing reliable
  // about the failure.
  if (run.timed_out)
    return std::unexpected(MailboxFailure{std::string(kConnectionTimedOut), EmailHelperIssue::unreachable});
  if (run.exit_code != 0)
    return std::unexpected(MailboxFailure{classify_email_helper_error(run.err), email_helper_issue(run.err)});
  if (run.out.size() > 1'048'576) return fail("Email returned too much data. Narrow the request and try again.");
  // The false turns parse exceptions off; text that is not JSON comes back as a discarded value
  // and is handled below.
  auto parsed = Json::parse(run.out, nullptr, false);
  if (!parsed.is_discarded()) return parsed;
  if (text::is_valid_utf8(run.out)) return Json(run.out);
  return fail("Email returned an unreadable response.");
}

std::string first_chars(std::string_view t, std::size_t max_chars) {
  std::size_t i = 0, n = 0;
  while (i < t.size() && n < max_chars) {
    // Each step moves at least one byte, so the loop ends even if a length of 0 is reported. With
    // "aéb" and a limit of 2, i goes 1, then 3, and the result is "aé".
    i += std::max<std::size_t>(1, text::utf8_sequence_length(t, i));
    ++n;
  }
  // A sequence cut off at the end can push i past the text, so it is capped at the size.
  return std::string(t.substr(0, std::min(i, t.size())));
}

}  // namespace vf::email
