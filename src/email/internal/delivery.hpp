// Delivery history: the claim and outcome protocol on email_send_idempotency that makes sends and
// replies idempotent by the caller's delivery key, and the result record they return. Blocking.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "db/sqlite.hpp"
#include "email/send_failure.hpp"

namespace vf::email {

// Texts that differ between a send and a reply.
struct DeliveryTexts {
  std::string_view noun = "delivery";  // "Failed to prepare Email {noun}: ..."
  std::string_view error_code = "send_failed";
  std::string_view key_used = "Email delivery key was already used for a different message.";
  std::string_view may_sending = "This email may already be sending. Check delivery history before retrying.";
  std::string_view retry_prefix = "Failed to prepare Email retry: ";
  std::string_view sent_history = "Email was sent, but its history could not be updated: ";
};
inline constexpr DeliveryTexts kSendTexts{};
inline constexpr DeliveryTexts kReplyTexts{"reply",
                                           "reply_failed",
                                           "Email reply key was already used for a different message.",
                                           "This reply may already be sending. Check the thread before retrying.",
                                           "Failed to prepare Email reply: ",
                                           "Email reply was sent, but its history could not be updated: "};

struct DeliveryClaim {
  bool already_sent = false;  // true: answer `duplicate`, do not run the tool
  std::optional<std::string> stored_message_id;
};

inline constexpr std::string_view kKeyUsedForOther = kSendTexts.key_used;
inline constexpr std::string_view kMaySending = kSendTexts.may_sending;

// A key held by an unfinished attempt is a transient failure (that attempt's end makes a retry a
// duplicate), and so is a claim the database could not write now; the other refusals are final.
SendOutcome<DeliveryClaim> claim_email_delivery(db::Connection& c, std::string_view key, std::string_view account_id,
                                                std::string_view fingerprint, std::string_view message_id,
                                                const DeliveryTexts& texts = kSendTexts);
// Success: the row becomes `sent`. Failure: `unknown` when the failure says the outcome is unknown
// (the tool may have sent it), else `failed`; returns the failure's text unchanged as the error.
Status record_email_delivery(db::Connection& c, std::string_view key, const SendOutcome<std::string>& outcome,
                             const DeliveryTexts& texts = kSendTexts);

// EmailSendResult: {status, messageId, acceptedRecipients, rejectedRecipients: []}.
nlohmann::ordered_json email_send_result(std::string_view status, const std::optional<std::string>& message_id,
                                         const std::vector<std::string>& accepted);

}  // namespace vf::email
