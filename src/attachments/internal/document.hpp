// Document attachments: PDF and Office files stored as their extracted text, with the images
// embedded in DOCX, XLSX and PPTX taken out as image attachments of their own. A PDF with a page
// that has no text is kept as it is, for the agent's PDF tool.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "attachments/internal/images.hpp"
#include "attachments/internal/records.hpp"
#include "attachments/internal/storage.hpp"
#include "core/async/async.hpp"

namespace vf::attachments {

inline constexpr std::size_t kMaxDocumentBytes = 20u << 20;
inline constexpr std::size_t kMaxDocumentImages = 8;

struct OfficeMediaImage {
  ImageAttachmentFormat format = ImageAttachmentFormat::Png;
  std::string bytes;
};

struct ExtractedPdfText {
  std::string text;
  bool has_blank_page = false;
};

bool has_document_extension(std::string_view display_name);
Status validate_document_attachment(std::string_view display_name, std::size_t size);
std::string derived_image_file_name(std::string_view display_name, std::size_t n, ImageAttachmentFormat format);

// Opens the PDF engine before a PDF is read; a module that cannot be loaded is logged with its
// cause and answers kPdfReaderUnavailable.
inline constexpr std::string_view kPdfReaderUnavailable =
    "Veldra Fenn couldn't open PDFs on this device. Please update the app and try again.";
Status open_pdf_reader();
async::Task<Result<ExtractedPdfText>> extract_pdf_text(stdfs::path stored);
async::Task<Result<std::string>> extract_document_text(stdfs::path stored, std::string display_name);
// At most 8 images of the document's media folder, in archive order; entries read to 20 MiB + 1.
Result<std::vector<OfficeMediaImage>> office_media_images(const stdfs::path& stored, std::string_view display_name);

async::Task<Result<std::vector<PreparedAttachment>>> prepare_document_attachment(std::string file_name,
                                                                                 std::optional<std::string> mime_type,
                                                                                 std::optional<std::string> source,
                                                                                 std::string bytes);

}  // namespace vf::attachments
