// Outgoing message composition: the Message-ID derived from a delivery key and the whole message
// text (headers with the date, CRLF line ends, multipart with base64 attachments).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json/codec.hpp"
#include "core/result.hpp"
#include "core/time.hpp"
#include "email/account.hpp"
#include "records/email.hpp"

namespace vf::email {

// "<" + 32 hex digits of SHA-256(key) + "@veldra-fenn.local>".
std::string email_message_id(std::string_view key);

// The send command's request (composition reads the recipients, subject, text and attachments).
struct EmailSendRequest {
  std::string accountId;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::string subject;
  std::string text;
  std::vector<records::EmailAttachmentInput> attachments;
  std::string idempotencyKey;
};
VF_JSON_RECORD(EmailSendRequest, VF_FIELD(accountId), VF_FIELD(to), VF_DEFAULT(cc), VF_DEFAULT(bcc), VF_FIELD(subject),
               VF_FIELD(text), VF_DEFAULT(attachments), VF_FIELD(idempotencyKey));

// The folders attachments may come from (each taken only when it exists, in canonical form).
std::vector<std::filesystem::path> email_attachment_roots();

// Without `roots` (no app storage) a request with attachments is refused. The origination date
// ("Date:", `composed_at`) follows the address, subject, Message-ID and MIME-Version lines; a body
// with a line longer than 998 octets goes out quoted-printable, any other as 8bit.
Result<std::string> build_email_message(const std::optional<std::vector<std::filesystem::path>>& roots,
                                        const RunnerEmailAccount& account, const EmailSendRequest& request,
                                        std::string_view message_id,
                                        time::Clock::time_point composed_at = time::Clock::now());

}  // namespace vf::email
