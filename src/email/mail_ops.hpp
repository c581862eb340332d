// The mailbox, sending and replying operations behind the front-end commands. Each one runs the
// e-mail tool through the runner; the database and credential store work runs on the blocking pool.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async/runtime.hpp"
#include "core/json/codec.hpp"
#include "core/result.hpp"
#include "email/internal/compose.hpp"
#include "email/send_failure.hpp"
#include "ipc/call.hpp"

namespace vf::email {

struct EmailSearchRequest {
  std::string accountId;
  std::optional<std::string> query;
  std::optional<std::string> folder;
  std::optional<std::uint64_t> limit;
};

async::Task<Result<nlohmann::json>> list_email_folders(ipc::AppHandle app, std::string account_id);
async::Task<Result<nlohmann::json>> search_email(ipc::AppHandle app, EmailSearchRequest request);
async::Task<Result<nlohmann::json>> read_email(ipc::AppHandle app, std::string account_id, std::string message_key,
                                               std::optional<std::string> folder);
async::Task<Result<nlohmann::json>> mark_email_read(ipc::AppHandle app, std::string account_id, std::string message_key,
                                                    std::optional<std::string> folder);
async::Task<Result<nlohmann::json>> move_email(ipc::AppHandle app, std::string account_id, std::string message_key,
                                               std::optional<std::string> source, std::string target);
async::Task<Result<nlohmann::json>> download_email_attachments(ipc::AppHandle app, std::string account_id,
                                                               std::string message_key,
                                                               std::optional<std::string> folder);

struct EmailReplyRequest {
  std::string accountId;
  std::string messageKey;
  std::optional<std::string> folder;
  std::string text;
  bool replyAll = false;
  std::string idempotencyKey;
};
VF_JSON_RECORD(EmailReplyRequest, VF_FIELD(accountId), VF_FIELD(messageKey), VF_OPTIONAL(folder), VF_FIELD(text),
               VF_DEFAULT(replyAll), VF_FIELD(idempotencyKey));

std::string send_request_fingerprint(const EmailSendRequest& request);
std::string reply_request_fingerprint(const EmailReplyRequest& request);

// EmailSendResult as JSON, or the error text.
async::Task<Result<nlohmann::ordered_json>> send_email(ipc::AppHandle app, EmailSendRequest request);
async::Task<Result<nlohmann::ordered_json>> send_email_reply(ipc::AppHandle app, EmailReplyRequest request);

// A reply whose failure carries its kind (email/send_failure.hpp), for a caller that tries again.
async::Task<std::expected<nlohmann::ordered_json, SendFailure>> send_email_reply_or_failure(ipc::AppHandle app,
                                                                                            EmailReplyRequest request);

}  // namespace vf::email
