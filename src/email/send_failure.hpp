// Why a delivery of the e-mail area did not go out, for a caller that decides whether to try again.
#pragma once

#include <expected>
#include <string>

namespace vf::email {

// What a failed run of the tool says about the account: it cannot sign in, its server was not
// reached (a run past its time limit counts as not reached), or nothing known.
enum class EmailHelperIssue { sign_in, unreachable, other };

// The kind is set where the failure arises; the message is the user-facing text and nothing
// branches on it. Transient when a later attempt may succeed (the account or its server was not
// reached or timed out, the tool did not start, the account is still being checked, another
// attempt holds the delivery key), final otherwise.
struct SendFailure {
  enum class Kind { Transient, Final };
  Kind kind = Kind::Final;
  std::string message;
  // The tool may have handed the message over before it failed: the delivery's outcome is unknown.
  bool outcome_unknown = false;
  // The tool said the account cannot sign in or cannot be reached: the account needs attention.
  EmailHelperIssue account_issue = EmailHelperIssue::other;
};

template <class T>
using SendOutcome = std::expected<T, SendFailure>;

inline std::unexpected<SendFailure> transient_send_failure(std::string message) {
  return std::unexpected(SendFailure{SendFailure::Kind::Transient, std::move(message)});
}
inline std::unexpected<SendFailure> final_send_failure(std::string message) {
  return std::unexpected(SendFailure{SendFailure::Kind::Final, std::move(message)});
}

// Why a mailbox command (list, search, read, flag, move, download) failed: the user-facing text
// and what the run said about the account, which decides whether the account is marked. A
// failure found before the tool ran says nothing about the account, hence the conversion from
// a plain error text.
struct MailboxFailure {
  MailboxFailure(std::string text, EmailHelperIssue issue = EmailHelperIssue::other)
      : message(std::move(text)), account_issue(issue) {}
  std::string message;
  EmailHelperIssue account_issue;
};

template <class T>
using MailboxOutcome = std::expected<T, MailboxFailure>;

}  // namespace vf::email
