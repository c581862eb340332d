// The attachment records that cross the command boundary: the prepared-attachment descriptor, the
// image data handed back for display, and the input records of the preparation commands (object
// or array form).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/codec.hpp"

namespace vf::attachments {

// Equality compares the two counts and the preview, so equal records do not prove that the
// underlying texts are the same.
struct TextAttachmentMetadata {
  std::uint64_t characterCount = 0;
  std::uint64_t lineCount = 0;
  std::string preview;
  bool operator==(const TextAttachmentMetadata&) const = default;
};
VF_JSON_RECORD(TextAttachmentMetadata, VF_FIELD(characterCount), VF_FIELD(lineCount), VF_FIELD(preview));

struct ImageAttachmentMetadata {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool animated = false;
};
VF_JSON_RECORD(ImageAttachmentMetadata, VF_FIELD(width), VF_FIELD(height), VF_FIELD(animated));

struct DerivedDocumentImageMetadata {
  std::string parentAttachmentId;
};
VF_JSON_RECORD(DerivedDocumentImageMetadata, VF_FIELD(parentAttachmentId));

struct DocumentAttachmentMetadata {
  std::string format;
  bool parseWithTool = false;
};
VF_JSON_RECORD(DocumentAttachmentMetadata, VF_FIELD(format), VF_FIELD(parseWithTool));

// Holds the details by type of attachment. The type itself allows none of the four to be set, or
// more than one, so a reader has to test each before using it.
struct PreparedAttachmentMetadata {
  std::optional<TextAttachmentMetadata> text;
  std::optional<ImageAttachmentMetadata> image;
  std::optional<DerivedDocumentImageMetadata> derivedDocumentImage;
  std::optional<DocumentAttachmentMetadata> document;
};
// All four carry skip_if_absent, unlike mimeType in PreparedAttachment, which is declared as a
// plain optional. A member added here should follow the same pattern if it is to be left out when
// unset.
VF_JSON_RECORD(PreparedAttachmentMetadata, VF_OPTIONAL(text).skip_if_absent(), VF_OPTIONAL(image).skip_if_absent(),
               VF_OPTIONAL(derivedDocumentImage).skip_if_absent(), VF_OPTIONAL(document).skip_if_absent());

struct PreparedAttachment {
  std::string id;
  std::string kind;
  std::string source;
  std::string filename;
  std::optional<std::string> mimeType;
  std::uint64_t sizeBytes = 0;
  // The read and delete functions in storage.cpp test the path they are handed against the
  // attachments folder each time, so holding this value alone does not give access to a file.
  std::string storagePath;
  std::string sha256;
  PreparedAttachmentMetadata metadata;
};
VF_JSON_RECORD(PreparedAttachment, VF_FIELD(id), VF_FIELD(kind), VF_FIELD(source), VF_FIELD(filename),
               VF_OPTIONAL(mimeType), VF_FIELD(sizeBytes), VF_FIELD(storagePath), VF_FIELD(sha256), VF_FIELD(metadata));

struct AttachmentImageData {
  std::string mediaType;
  std::string data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
VF_JSON_RECORD(AttachmentImageData, VF_FIELD(mediaType), VF_FIELD(data), VF_FIELD(width), VF_FIELD(height));

// Input records. The text and image records of one shape are the same type under two names.
struct PrepareFileFromPathInput {
  // The path is the one required member; type and source may be missing.
  std::string path;
  std::optional<std::string> mimeType;
  std::optional<std::string> source;
};
VF_JSON_RECORD(PrepareFileFromPathInput, VF_FIELD(path), VF_OPTIONAL(mimeType), VF_OPTIONAL(source));

struct PrepareFileFromBytesInput {
  std::string filename;
  std::optional<std::string> mimeType;
  std::optional<std::string> source;
  // Raw bytes held as numbers, where the Base64 record below carries its content as one string.
  std::vector<std::uint8_t> bytes;
};
VF_JSON_RECORD(PrepareFileFromBytesInput, VF_FIELD(filename), VF_OPTIONAL(mimeType), VF_OPTIONAL(source),
               VF_FIELD(bytes));

struct PrepareFileFromBase64Input {
  std::string filename;
  std::optional<std::string> mimeType;
  std::optional<std::string> source;
  // Any string fits this member. The record does not decode it, so malformed Base64 has to be
  // caught by whoever decodes it.
  std::string data;
};
VF_JSON_RECORD(PrepareFileFromBase64Input, VF_FIELD(filename), VF_OPTIONAL(mimeType), VF_OPTIONAL(source),
               VF_FIELD(data));

struct ReadImageFileFromPathInput {
  std::string path;
};
VF_JSON_RECORD(ReadImageFileFromPathInput, VF_FIELD(path));

}  // namespace vf::attachments
