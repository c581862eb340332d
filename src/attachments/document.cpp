/*
 * Turns an uploaded PDF or Office file into a stored text attachment plus separate image
 * attachments. prepare_document_attachment drives the rest: it validates the name and size, writes
 * the original bytes to storage, and lets the extractors read them back from that path. The order
 * matters, because the same path is finally overwritten with the extracted text, so text and
 * embedded images must both be taken out first. A PDF with a blank page leaves early and keeps its
 * original bytes. Parsing and archive reading run through async::run_blocking.
 */
#include "attachments/internal/document.hpp"

#include "attachments/internal/text.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <array>
#include <memory>
#include <system_error>

#include "core/async/runtime.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "documents/documents.hpp"
#include "pdf/engine.hpp"
#include "pdf/pdf.hpp"

namespace vf::attachments {

namespace {

// Compared with the lowercased extension, so entries here must be lowercase and without the dot.
constexpr std::array<std::string_view, 7> kDocumentExtensions = {"pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx"};

// The trailing slash keeps the prefix test from matching a sibling such as "word/media2/". PDF and
// the older Office types have no folder and give nullopt.
std::optional<std::string_view> media_folder(std::string_view display_name) {
  const auto ext = lowercase_extension(display_name);
  if (ext == "docx") return "word/media/";
  if (ext == "pptx") return "ppt/media/";
  if (ext == "xlsx") return "xl/media/";
  return std::nullopt;
}

// libarchive returns null when no error text is set, and a std::string must not be built from
// null.
std::string archive_error(struct archive* a) {
  const char* e = archive_error_string(a);
  return e ? e : "unknown archive error";
}

// The error_code overload does not throw on a failed removal, so the caller can still report its
// own error.
void remove_quietly(const stdfs::path& p) {
  std::error_code ec;
  stdfs::remove(p, ec);
}

}  // namespace

bool has_document_extension(std::string_view display_name) {
  const auto ext = lowercase_extension(display_name);
  return ext && std::find(kDocumentExtensions.begin(), kDocumentExtensions.end(), *ext) != kDocumentExtensions.end();
}

Status validate_document_attachment(std::string_view display_name, std::size_t size) {
  // The first failing check decides the message. A file of exactly 20 MiB (20971520 bytes) passes,
  // one byte more does not.
  if (text::trim(display_name).empty()) return fail("Choose a document.");
  if (size == 0) return fail("This document is empty.");
  if (size > kMaxDocumentBytes) return fail("This document is too large.");
  if (!has_document_extension(display_name)) return fail("This document type is not supported.");
  return {};
}

std::string derived_image_file_name(std::string_view display_name, std::size_t n, ImageAttachmentFormat format) {
  // "report.docx" with n = 2 and Jpeg gives "report image 2.jpg". The extension follows the
  // image's format, and an empty stem becomes "document".
  std::string stem(display_name);
  if (lowercase_extension(display_name)) stem = stem.substr(0, stem.rfind('.'));
  if (stem.empty()) stem = "document";
  return stem + " image " + std::to_string(n) + "." + std::string(image_extension(format));
}

Status open_pdf_reader() {
  auto engine = pdf::engine();
  if (engine) return {};
  // The cause is for the log; the user is told what to do about it.
  VF_LOG_ERROR("rovodo_zozuv_oro::attachments", "Failed to start the PDF reader: {}", engine.error());
  return fail(std::string(kPdfReaderUnavailable));
}

async::Task<Result<ExtractedPdfText>> extract_pdf_text(stdfs::path stored) {
  auto job = [stored]() -> Result<ExtractedPdfText> {
    // Comes before the parse, so an engine that cannot start gives the user-facing message and not
    // a parse error.
    VF_TRY_VOID(open_pdf_reader());
    pdf::ExtractorSettings settings;  // OCR off, quiet
    settings.text_output = true;
    auto pages = pdf::parse_pdf(stored, settings);
    if (!pages) return fail("Could not read this PDF: " + pages.error());
    ExtractedPdfText out;
    out.text = pdf::render_pages_text(*pages);
    // One blank page is enough: with text on pages 1 and 3 but none on page 2 the flag is set,
    // although the text is not empty.
    for (const auto& p : *pages)
      if (text::blank(p.text)) out.has_blank_page = true;
    return out;
  };
  co_return co_await async::run_blocking(std::move(job));
}

async::Task<Result<std::string>> extract_document_text(stdfs::path stored, std::string display_name) {
  // extract_pdf_text already moves its work to a blocking job, so this branch awaits it directly;
  // the blank page flag is dropped here.
  if (lowercase_extension(display_name) == "pdf") {
    VF_CO_TRY(auto extracted, co_await extract_pdf_text(stored));
    co_return std::move(extracted.text);
  }
  auto job = [stored] { return documents::read_document_text(stored); };
  co_return co_await async::run_blocking(std::move(job));
}

Result<std::vector<OfficeMediaImage>> office_media_images(const stdfs::path& stored, std::string_view display_name) {
  std::vector<OfficeMediaImage> images;
  const auto folder = media_folder(display_name);
  // A type without a media folder is no error, just an empty list, so callers need not check the
  // type first.
  if (!folder) return images;
  // The deleter frees the reader on each return below, including the early failures.
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), stored.c_str(), 65536) != ARCHIVE_OK)
    return fail("Could not read this document: " + archive_error(a.get()));
  struct archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still delivers a usable entry, so reading goes on; other results end the whole
    // document with an error.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail("Could not read this document: " + archive_error(a.get()));
    const char* raw = archive_entry_pathname(entry);
    const std::string_view name = raw ? raw : "";
    // Tested before the folder filter, so an encrypted entry reached anywhere in the archive fails
    // the document, not just one among the images.
    if (archive_entry_is_encrypted(entry))
      return fail("Could not read this document: encrypted entry " + std::string(name));
    // Names that end in a slash or backslash are directory entries and hold no image data.
    if (name.size() < folder->size() || !name.starts_with(*folder) || name.ends_with('/') || name.ends_with('\\'))
      continue;
    // Read at most one byte past the image limit: a bigger member is refused without inflating it all.
    std::string content;
    char buf[65536];
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n < 0) return fail("Could not read this document: " + archive_error(a.get()));
      if (n == 0) break;
      content.append(buf, static_cast<std::size_t>(n));
      // 320 full chunks of 65536 bytes make exactly 20 MiB and pass; the next byte trips this. The
      // extra byte is kept so that validate_image_attachment later sees the image as too large.
      if (content.size() > kMaxImageBytes) {
        content.resize(kMaxImageBytes + 1);
        break;
      }
    }
    // The leading bytes decide, not the entry's name. Members in other formats are skipped and do
    // not count towards the limit of 8.
    if (auto format = detect_image_format(content)) {
      images.push_back({*format, std::move(content)});
      if (images.size() == kMaxDocumentImages) break;
    }
  }
  return images;
}

async::Task<Result<std::vector<PreparedAttachment>>> prepare_document_attachment(std::string file_name,
                                                                                 std::optional<std::string> mime_type,
                                                                                 std::optional<std::string> source,
                                                                                 std::string bytes) {
  const std::string display = clean_attachment_name(file_name);
  // Runs on the cleaned name before anything is written, so a refused document leaves no file
  // behind.
  VF_CO_TRY_VOID(validate_document_attachment(display, bytes.size()));
  auto settled = parse_attachment_source(source);
  if (!settled) co_return fail("This file cannot be attached.");
  const std::string id = new_attachment_id();
  VF_CO_TRY(const auto path, prepare_attachment_storage_path(id, display));
  // The extractors take a path, so the original bytes must be on disk before they run.
  if (auto written = fs::atomic_write(path, bytes, 0600); !written)
    co_return fail("Failed to save attached file: " + written.error());

  PreparedAttachment doc;
  doc.id = id;
  doc.kind = "text";
  doc.source = *settled;
  doc.filename = display;
  doc.mimeType = mime_type;
  // Size and hash describe the uploaded bytes, not the extracted text that replaces them at
  // storagePath.
  doc.sizeBytes = bytes.size();
  doc.storagePath = path_text(path);
  doc.sha256 = bytes_sha256_hex(bytes);

  std::string text_content;
  // Calls extract_pdf_text directly because has_blank_page is needed, which extract_document_text
  // does not return.
  if (lowercase_extension(display) == "pdf") {
    auto extracted = co_await extract_pdf_text(path);
    if (!extracted) {
      remove_quietly(path);
      co_return fail(std::move(extracted.error()));
    }
    // The stored file stays the original PDF, and the record carries document metadata in place of
    // text metadata. No text is written over it.
    if (extracted->has_blank_page) {
      doc.metadata.document = DocumentAttachmentMetadata{"pdf", true};
      co_return std::vector<PreparedAttachment>{std::move(doc)};
    }
    text_content = std::move(extracted->text);
  } else {
    auto extracted = co_await extract_document_text(path, display);
    if (!extracted) {
      remove_quietly(path);
      co_return fail(std::move(extracted.error()));
    }
    text_content = std::move(*extracted);
  }

  // Must finish before the text is written below: both use the same path, and afterwards the
  // archive is gone.
  auto media_job = [path, display] { return office_media_images(path, display); };
  VF_CO_TRY(auto images, co_await async::run_blocking(std::move(media_job)));
  if (text::blank(text_content) && images.empty()) {
    remove_quietly(path);
    co_return fail("This document does not contain readable text or images.");
  }
  // Images without text still need a text body. With three images it reads "This document contains
  // 3 embedded image(s)."
  if (text::blank(text_content))
    text_content = "This document contains " + std::to_string(images.size()) + " embedded image(s).";
  // From here on storagePath holds the text and no longer the uploaded document.
  if (auto written = fs::atomic_write(path, text_content, 0600); !written)
    co_return fail("Failed to save attached file: " + written.error());
  doc.metadata.text = text_attachment_metadata(text_content);

  // doc is copied, not moved, because its id is read again for each image below.
  std::vector<PreparedAttachment> out{doc};
  for (std::size_t i = 0; i < images.size(); ++i) {
    const auto name = derived_image_file_name(display, i + 1, images[i].format);
    // Each image goes through the same validation and storage as a direct upload, under its own
    // id, and inherits the document's source. One refused image ends the whole call with its
    // error.
    VF_CO_TRY(auto image, prepare_image_attachment(name, std::string(image_mime_type(images[i].format)), *settled,
                                                   images[i].bytes));
    image.metadata.derivedDocumentImage = DerivedDocumentImageMetadata{doc.id};
    out.push_back(std::move(image));
  }
  co_return out;
}

}  // namespace vf::attachments
