#include "email/internal/delivery.hpp"

#include <fmt/format.h>

namespace vf::email {

// A claim not written now (the database busy or locked) may be written by a later attempt: the
// writes' failures are transient, the reads' and the refusals' final.
SendOutcome<DeliveryClaim> claim_email_delivery(db::Connection& c, std::string_view key, std::string_view account_id,
                                                std::string_view fingerprint, std::string_view message_id,
                                                const DeliveryTexts& texts) {
  const auto rollback = [&] { (void)c.exec("ROLLBACK"); };  // its own result does not matter
  if (auto r = c.exec("BEGIN IMMEDIATE"); !r)
    return transient_send_failure(fmt::format("Failed to prepare Email {}: {}", texts.noun, r.error()));
  auto st = c.prepare(
      "SELECT request_fingerprint, status, provider_message_id FROM email_send_idempotency WHERE idempotency_key = ?1");
  if (!st) {
    rollback();
    return final_send_failure(fmt::format("Failed to check Email {}: {}", texts.noun, st.error()));
  }
  st->bind(1, key);
  auto row = st->step();
  if (!row) {
    rollback();
    return final_send_failure(fmt::format("Failed to check Email {}: {}", texts.noun, row.error()));
  }
  if (!*row) {
    st->reset();
    auto ins = c.execute(
        "INSERT INTO email_send_idempotency (idempotency_key, account_id, request_fingerprint, status, "
        "provider_message_id, error_code) VALUES (?1, ?2, ?3, 'pending', ?4, NULL)",
        key, account_id, fingerprint, message_id);
    if (!ins) {
      rollback();
      return transient_send_failure(fmt::format("Failed to prepare Email {}: {}", texts.noun, ins.error()));
    }
  } else {
    if (st->column_type(0) != db::ValueType::Text || st->column_type(1) != db::ValueType::Text) {
      rollback();
      return final_send_failure(fmt::format("Failed to check Email {}: unreadable delivery row", texts.noun));
    }
    const std::string stored_fp = st->column_string(0), status = st->column_string(1);
    const auto stored_id = st->column_optional_string(2);
    st->reset();
    if (stored_fp != fingerprint) {
      rollback();
      return final_send_failure(std::string(texts.key_used));
    }
    if (status == "pending" || status == "unknown") {
      rollback();
      return transient_send_failure(std::string(texts.may_sending));
    }
    if (status == "sent") {
      if (auto r = c.exec("COMMIT"); !r) {
        rollback();
        return final_send_failure(fmt::format("Failed to finish Email {}: {}", texts.noun, r.error()));
      }
      return DeliveryClaim{true, stored_id};
    }
    auto upd = c.execute(
        "UPDATE email_send_idempotency SET status = 'pending', error_code = NULL, "
        "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE idempotency_key = ?1",
        key);
    if (!upd) {
      rollback();
      return transient_send_failure(std::string(texts.retry_prefix) + upd.error());
    }
  }
  if (auto r = c.exec("COMMIT"); !r) {
    rollback();
    return transient_send_failure(fmt::format("Failed to prepare Email {}: {}", texts.noun, r.error()));
  }
  return DeliveryClaim{};
}

Status record_email_delivery(db::Connection& c, std::string_view key, const SendOutcome<std::string>& outcome,
                             const DeliveryTexts& texts) {
  if (outcome) {
    auto r = c.execute(
        "UPDATE email_send_idempotency SET status = 'sent', provider_message_id = ?2, "
        "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE idempotency_key = ?1",
        key, *outcome);
    if (!r) return fail(std::string(texts.sent_history) + r.error());
    return {};
  }
  const std::string_view status = outcome.error().outcome_unknown ? "unknown" : "failed";
  (void)c.execute(  // a failed record leaves the row pending, which refuses the key: nothing more to do
      "UPDATE email_send_idempotency SET status = ?2, error_code = ?3, "
      "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE idempotency_key = ?1",
      key, status, texts.error_code);
  return fail(outcome.error().message);
}

nlohmann::ordered_json email_send_result(std::string_view status, const std::optional<std::string>& message_id,
                                         const std::vector<std::string>& accepted) {
  nlohmann::ordered_json o;
  o["status"] = status;
  o["messageId"] = message_id ? nlohmann::ordered_json(*message_id) : nlohmann::ordered_json(nullptr);
  o["acceptedRecipients"] = accepted;
  o["rejectedRecipients"] = nlohmann::ordered_json::array();
  return o;
}

}  // namespace vf::email
