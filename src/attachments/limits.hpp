// What an image attachment may be, for whatever takes images in before the attachments do (the
// window host reading an image from the clipboard is handed these at start-up).
#pragma once

#include <cstdint>
#include <string_view>

namespace vf::attachments {

// The longest side, in pixels, of an image that can be attached.
inline constexpr std::uint32_t kMaxImageSide = 8192;
inline constexpr std::string_view kImageTooLarge = "This image is too large.";

}  // namespace vf::attachments
