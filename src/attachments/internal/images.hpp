// Image attachments: the format by leading bytes, validation (size, type, animation, dimensions),
// storing a copy, and reading an image back, scaled down to a bound as PNG when it is larger.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "attachments/internal/records.hpp"
#include "attachments/limits.hpp"
#include "core/result.hpp"

namespace vf::attachments {

enum class ImageAttachmentFormat { Png, Jpeg, Gif, WebP };

inline constexpr std::size_t kMaxImageBytes = 20u << 20;
inline constexpr std::uint32_t kPreviewSide = 512;
inline constexpr std::uint32_t kFullViewSide = 4096;

struct ValidatedImage {
  ImageAttachmentFormat format = ImageAttachmentFormat::Png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool animated = false;
};

std::optional<ImageAttachmentFormat> detect_image_format(std::string_view bytes);
std::string_view image_mime_type(ImageAttachmentFormat format);
std::string_view image_extension(ImageAttachmentFormat format);  // png, jpg, gif, webp

// "upload" when none; the four accepted texts exactly; otherwise "This file cannot be attached."
Result<std::string> parse_attachment_source(const std::optional<std::string>& source);
std::string bytes_sha256_hex(std::string_view bytes);
// Standard Base64 with padding, after trimming; no line breaks, no data-URL prefix, spare bits zero.
std::optional<std::string> decode_strict_base64(std::string_view text);

Result<ValidatedImage> validate_image_attachment(std::string_view name, std::string_view bytes);
Result<AttachmentImageData> read_image_data(std::string_view bytes, std::uint32_t bound);
Result<PreparedAttachment> prepare_image_attachment(std::string_view file_name,
                                                    const std::optional<std::string>& mime_type,
                                                    const std::optional<std::string>& source, std::string_view bytes);

// The commands' bodies.
Result<PreparedAttachment> prepare_image_file_from_path(const PrepareFileFromPathInput& input);
Result<AttachmentImageData> read_stored_image(std::string_view storage_path, std::uint32_t bound);
Result<AttachmentImageData> read_image_file_from_path(std::string_view path);

}  // namespace vf::attachments
