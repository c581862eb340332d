/*
 * Recognises, validates, stores and reads back image attachments. Validation goes from cheap to
 * costly: name and size, leading bytes, animation, then the dimensions in the header, so full
 * pixels are decoded after the limits have passed. Storing keeps the bytes as they came, with type
 * and dimensions taken from the data and not from the caller. Reading validates again, then
 * returns the original bytes if they fit the bound, or decodes, shrinks and encodes them as PNG.
 * WebP goes through libwebp, the other formats through stb_image, and giflib is used just to count
 * frames.
 */
#include "attachments/internal/images.hpp"

#include <gif_lib.h>
#include <stb_image.h>
#include <stb_image_resize.h>
#include <stb_image_write.h>
#include <webp/decode.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "attachments/internal/storage.hpp"
#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace vf::attachments {

namespace {

// substr clamps the length, so input shorter than the prefix compares unequal and does not throw.
bool starts(std::string_view bytes, std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; }

// A read cursor over bytes it does not own; pos stays at or below bytes.size().
struct GifSource {
  std::string_view bytes;
  std::size_t pos = 0;
};

// giflib's read callback. It hands out at most what is left, so the subtraction cannot wrap; at
// the end it returns 0, which giflib sees as a short read and reports as an error.
int gif_read(GifFileType* gif, GifByteType* out, int n) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), src->bytes.size() - src->pos);
  std::memcpy(out, src->bytes.data() + src->pos, take);
  src->pos += take;
  return static_cast<int>(take);
}

// Frames of a GIF, decoded one after another; stops at the second. nullopt when it cannot be read.
std::optional<int> gif_frames_up_to_two(std::string_view bytes) {
  GifSource src{bytes};
  int err = 0;
  GifFileType* gif = DGifOpen(&src, gif_read, &err);
  if (!gif) return std::nullopt;
  // Declared after src, so the decoder is closed before the source it reads from goes away, on
  // each return path.
  std::unique_ptr<GifFileType, void (*)(GifFileType*)> guard(gif, [](GifFileType* g) {
    int e = 0;
    DGifCloseFile(g, &e);
  });
  int frames = 0;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return std::nullopt;
    // The trailer ends the file. A GIF that reaches it without an image gives 0, a still one gives
    // 1.
    if (type == TERMINATE_RECORD_TYPE) return frames;
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return std::nullopt;
      // An extension is a chain of sub-blocks that ends with null; it has to be walked to the end
      // before the next record can be read.
      while (ext) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return std::nullopt;
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return std::nullopt;
    const int w = gif->Image.Width, h = gif->Image.Height;
    if (w <= 0 || h <= 0) return std::nullopt;
    // One reused row buffer is enough because the pixels are thrown away. The lines must still be
    // decoded to reach the next record, and data cut off inside a frame shows up here as an error.
    std::vector<GifPixelType> line(static_cast<std::size_t>(w));
    for (int y = 0; y < h; ++y)
      if (DGifGetLine(gif, line.data(), w) == GIF_ERROR) return std::nullopt;
    // Two frames already prove an animation, so a long one is not decoded any further.
    if (++frames == 2) return frames;
  }
}

// Reads the dimensions without decoding pixels. The cast to int relies on the caller having
// limited the size, which validate_image_attachment does with 20 MiB.
bool header_size(ImageAttachmentFormat format, std::string_view bytes, int& w, int& h) {
  if (format == ImageAttachmentFormat::WebP)
    return WebPGetInfo(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &w, &h) != 0;
  int comp = 0;
  return stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &w, &h,
                               &comp) != 0;
}

// Owns decoded pixels, four bytes each. The deleter is part of the value because libwebp and
// stb_image each have their own free function.
struct Rgba {
  std::unique_ptr<std::uint8_t, void (*)(void*)> pixels{nullptr, std::free};
  int width = 0;
  int height = 0;
};

std::optional<Rgba> decode_rgba(ImageAttachmentFormat format, std::string_view bytes) {
  Rgba out;
  std::uint8_t* p = nullptr;
  if (format == ImageAttachmentFormat::WebP) {
    p = WebPDecodeRGBA(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &out.width, &out.height);
    if (!p) return std::nullopt;
    // Assigning pointer and deleter together replaces the default std::free with the function that
    // matches the allocation.
    out.pixels = {p, [](void* q) { WebPFree(q); }};
    return out;
  }
  int comp = 0;
  // The final 4 makes stb_image deliver RGBA whatever the file holds, so both decoders give the
  // same layout.
  p = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &out.width,
                            &out.height, &comp, 4);
  if (!p) return std::nullopt;
  out.pixels = {p, [](void* q) { stbi_image_free(q); }};
  return out;
}

// stb_image_write's output callback; it may be called several times, so it appends to the string
// behind context.
void append_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

std::optional<ImageAttachmentFormat> detect_image_format(std::string_view bytes) {
  if (bytes.size() >= 8 && starts(bytes, "\x89PNG\r\n\x1a\n")) return ImageAttachmentFormat::Png;
  if (bytes.size() >= 3 && starts(bytes, "\xff\xd8\xff")) return ImageAttachmentFormat::Jpeg;
  if (bytes.size() >= 6 && (starts(bytes, "GIF87a") || starts(bytes, "GIF89a"))) return ImageAttachmentFormat::Gif;
  // The four bytes between "RIFF" and "WEBP" hold a size that differs per file, so they are
  // skipped. The length test comes first because substr(8, 4) throws on input shorter than 8
  // bytes.
  if (bytes.size() >= 12 && starts(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP") return ImageAttachmentFormat::WebP;
  return std::nullopt;
}

// The return after the switch covers a value outside the enum.
std::string_view image_mime_type(ImageAttachmentFormat format) {
  switch (format) {
    case ImageAttachmentFormat::Png: return "image/png";
    case ImageAttachmentFormat::Jpeg: return "image/jpeg";
    case ImageAttachmentFormat::Gif: return "image/gif";
    case ImageAttachmentFormat::WebP: return "image/webp";
  }
  return "image/png";
}

std::string_view image_extension(ImageAttachmentFormat format) {
  switch (format) {
    case ImageAttachmentFormat::Png: return "png";
    case ImageAttachmentFormat::Jpeg: return "jpg";
    case ImageAttachmentFormat::Gif: return "gif";
    case ImageAttachmentFormat::WebP: return "webp";
  }
  return "png";
}

Result<std::string> parse_attachment_source(const std::optional<std::string>& source) {
  if (!source) return std::string("upload");
  for (const char* ok : {"drop", "paste", "upload", "tool_output"})
    if (*source == ok) return *source;
  return fail("This file cannot be attached.");
}

std::string bytes_sha256_hex(std::string_view bytes) { return crypto::sha256_hex(bytes); }

std::optional<std::string> decode_strict_base64(std::string_view text_in) {
  return crypto::base64_decode_canonical(text::trim(text_in));
}

Result<ValidatedImage> validate_image_attachment(std::string_view name, std::string_view bytes) {
  if (text::trim(name).empty()) return fail("Choose an image.");
  if (bytes.empty()) return fail("This image is empty.");
  if (bytes.size() > kMaxImageBytes) return fail(std::string(kImageTooLarge));
  const auto format = detect_image_format(bytes);
  if (!format) return fail("This image type is not supported.");
  // In an extended WebP the "VP8X" tag sits at byte 12, its chunk size at 16 and the flags at 20,
  // hence the minimum of 21 bytes. Bit 0x02 marks an animation.
  if (*format == ImageAttachmentFormat::WebP && bytes.size() >= 21 && bytes.substr(12, 4) == "VP8X" &&
      (static_cast<unsigned char>(bytes[20]) & 0x02))
    return fail("Animated images are not supported.");
  if (*format == ImageAttachmentFormat::Gif) {
    const auto frames = gif_frames_up_to_two(bytes);
    // A GIF that does not decode is treated as an unsupported type, the same as unknown leading
    // bytes.
    if (!frames) return fail("This image type is not supported.");
    if (*frames >= 2) return fail("Animated images are not supported.");
  }
  int w = 0, h = 0;
  if (!header_size(*format, bytes, w, h) || w <= 0 || h <= 0) return fail("This image type is not supported.");
  // The casts come after the test for positive values, so a negative int cannot turn into a huge
  // unsigned side.
  if (static_cast<std::uint32_t>(w) > kMaxImageSide || static_cast<std::uint32_t>(h) > kMaxImageSide)
    return fail(std::string(kImageTooLarge));
  // The animated flag is false because animated files have been refused above.
  return ValidatedImage{*format, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), false};
}

Result<AttachmentImageData> read_image_data(std::string_view bytes, std::uint32_t bound) {
  // The name is a fixed placeholder; validation just needs it not to be blank.
  VF_TRY(const auto image, validate_image_attachment("image", bytes));
  // An image that fits is returned as it is, with its own MIME type and no new encoding.
  if (image.width <= bound && image.height <= bound)
    return AttachmentImageData{std::string(image_mime_type(image.format)), crypto::base64_encode(bytes), image.width,
                               image.height};
  auto rgba = decode_rgba(image.format, bytes);
  if (!rgba) return fail("Image is no longer available.");
  // The smaller ratio makes both sides fit and keeps the proportions: 2000 x 1000 with a bound of
  // 512 gives min(0.256, 0.512) = 0.256, so 512 x 256.
  const double factor = std::min(static_cast<double>(bound) / rgba->width, static_cast<double>(bound) / rgba->height);
  // A very thin image could round to zero: at 2000 x 1 the height becomes 0.256, rounds to 0 and
  // is raised to 1.
  const int nw = std::max(1, static_cast<int>(std::round(rgba->width * factor)));
  const int nh = std::max(1, static_cast<int>(std::round(rgba->height * factor)));
  std::vector<std::uint8_t> scaled(static_cast<std::size_t>(nw) * static_cast<std::size_t>(nh) * 4);
  // Strides of 0 mean tightly packed rows. The 4 is the channel count and the 3 the index of
  // alpha, so colours are weighted by it and transparent pixels do not bleed into the edges.
  if (!stbir_resize_uint8_generic(rgba->pixels.get(), rgba->width, rgba->height, 0, scaled.data(), nw, nh, 0, 4, 3, 0,
                                  STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr))
    return fail("Image is no longer available.");
  // The full-size pixels are released before encoding, which needs just the scaled copy.
  rgba.reset();
  std::string encoded;
  // The row stride is nw * 4 bytes, matching the packed buffer filled above.
  if (!stbi_write_png_to_func(append_bytes, &encoded, nw, nh, 4, scaled.data(), nw * 4) || encoded.empty())
    return fail("Image is no longer available.");
  return AttachmentImageData{"image/png", crypto::base64_encode(encoded), static_cast<std::uint32_t>(nw),
                             static_cast<std::uint32_t>(nh)};
}

Result<PreparedAttachment> prepare_image_attachment(std::string_view file_name,
                                                    const std::optional<std::string>& /*mime_type*/,
                                                    const std::optional<std::string>& source, std::string_view bytes) {
  // The caller's MIME type is ignored; the record gets the one that belongs to the detected
  // format.
  const std::string display = clean_attachment_name(file_name);
  VF_TRY(auto settled_source, parse_attachment_source(source));
  // Comes before the id, the path and the write, so a refused image is not stored.
  VF_TRY(const auto image, validate_image_attachment(display, bytes));
  const std::string id = new_attachment_id();
  VF_TRY(const auto path, prepare_attachment_storage_path(id, display));
  // Mode 0600 gives read and write access to the owner alone.
  if (auto written = fs::atomic_write(path, bytes, 0600); !written)
    return fail("Failed to save attached image: " + written.error());
  PreparedAttachment out;
  out.id = id;
  out.kind = "image";
  out.source = std::move(settled_source);
  out.filename = display;
  out.mimeType = std::string(image_mime_type(image.format));
  out.sizeBytes = bytes.size();
  out.storagePath = path_text(path);
  out.sha256 = bytes_sha256_hex(bytes);
  out.metadata.image = ImageAttachmentMetadata{image.width, image.height, false};
  return out;
}

Result<PreparedAttachment> prepare_image_file_from_path(const PrepareFileFromPathInput& input) {
  const auto name = last_path_component(input.path);
  // The name becomes part of the attachment record, so one that is not valid UTF-8 is refused
  // before the file is read.
  if (!name || !text::is_valid_utf8(*name)) return fail("Choose an image.");
  auto bytes = read_file_capped(input.path, kMaxImageBytes);
  if (!bytes) return fail("Could not read image: " + bytes.error());
  if (bytes->size() > kMaxImageBytes) return fail(std::string(kImageTooLarge));
  return prepare_image_attachment(*name, input.mimeType, input.source, *bytes);
}

Result<AttachmentImageData> read_stored_image(std::string_view storage_path, std::uint32_t bound) {
  // Only stored attachments are read through this command.
  auto inside = resolve_inside_attachments(storage_path);
  if (!inside) {
    // An empty error means there is no cause to append, so the message ends without a colon.
    if (inside.error().empty()) return fail("Image is no longer available.");
    return fail("Image is no longer available: " + inside.error());
  }
  // Reads the resolved path, not the text that was passed in, so the file opened is the one that
  // was checked.
  auto bytes = read_file_capped(*inside, kMaxImageBytes);
  if (!bytes) return fail("Image is no longer available: " + bytes.error());
  return read_image_data(*bytes, bound);
}

Result<AttachmentImageData> read_image_file_from_path(std::string_view path) {
  auto bytes = read_file_capped(stdfs::path(std::string(path)), kMaxImageBytes);
  if (!bytes) return fail("Could not read image: " + bytes.error());
  // The bound is fixed at 4096, so a larger picture is scaled down and comes back as PNG. Nothing
  // is stored on this path.
  return read_image_data(*bytes, kFullViewSide);
}

}  // namespace vf::attachments
