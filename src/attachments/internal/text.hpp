// Text attachments (and documents handed to the text commands, stored as their extracted text).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "attachments/internal/records.hpp"
#include "core/async/async.hpp"
#include "core/result.hpp"

namespace vf::attachments {

// 5 shifted left by 20 is 5 * 1,048,576 = 5,242,880 bytes.
inline constexpr std::size_t kMaxTextBytes = 5u << 20;
inline constexpr std::size_t kPreviewChars = 280;

// The input is borrowed, but the returned text is an owned string that stays valid after the
// caller's bytes are gone.
Result<std::string> validate_text_attachment(std::string_view display_name, const std::optional<std::string>& mime_type,
                                             std::string_view bytes);
TextAttachmentMetadata text_attachment_metadata(std::string_view text);
std::string attachment_text_preview(std::string_view text);

// Takes its strings by value because a coroutine can outlive the caller's arguments; views could
// dangle once it suspends.
async::Task<Result<PreparedAttachment>> prepare_text_attachment(std::string file_name,
                                                                std::optional<std::string> mime_type,
                                                                std::optional<std::string> source, std::string bytes);

}  // namespace vf::attachments
