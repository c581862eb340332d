// E-mail records carried in command arguments: attachments, providers and account capabilities.
#pragma once

#include <optional>
#include <string>

#include "core/json/codec.hpp"

namespace vf::records {

// One file to attach; without a (non-blank) name the file's own name is used.
struct EmailAttachmentInput {
  std::string path;
  std::optional<std::string> name;
};
VF_JSON_RECORD(EmailAttachmentInput, VF_FIELD(path), VF_OPTIONAL(name));

enum class EmailProvider { google, microsoft, fastmail, other };
VF_JSON_ENUM(EmailProvider, {EmailProvider::google, "google"}, {EmailProvider::microsoft, "microsoft"},
             {EmailProvider::fastmail, "fastmail"}, {EmailProvider::other, "other"});

// Read as the text, or as an object whose one key is the text and whose value is null.
enum class EmailCapability { send, read, watch };
VF_JSON_ENUM(EmailCapability, {EmailCapability::send, "send"}, {EmailCapability::read, "read"},
             {EmailCapability::watch, "watch"});

}  // namespace vf::records
