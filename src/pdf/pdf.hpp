// Our PDF layer over poppler-cpp: pages with their text and positioned text items (boxes and
// fonts), page selection, and page rendering to PNG. With OCR on, parsing also reads the
// renderings of pages whose text layer holds a few words at most (scans, pictures with a caption):
// words that the text layer does not already give become items with the font "OCR" and their
// confidence, and their lines are added to the page text. Rules and borders are painted out
// first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "pdf/ocr.hpp"

namespace vf::pdf {

struct ExtractorSettings {
  std::string language = "eng";
  std::optional<std::string> tessdata_dir;
  std::optional<std::string> target_pages;
  std::optional<std::string> password;
  std::uint64_t max_pages = 1000;
  std::uint64_t workers = 0;  // 0: default_worker_count()
  float dpi = 150;
  bool ocr = false;          // read scans and pictures while parsing (tessdata_dir, language, dpi, workers)
  bool text_output = false;  // text form wanted: only pages read for pictures carry items
  bool preserve_small_text = false;
  bool quiet = true;
};

std::uint64_t default_worker_count();

struct PdfTextItem {
  std::string text;
  float x = 0, y = 0, width = 0, height = 0;
  std::optional<std::string> font_name;
  std::optional<float> font_size;
  std::optional<float> confidence;
};

struct PdfPage {
  std::uint32_t page = 0;  // 1-based
  float width = 0, height = 0;
  std::string text;
  std::vector<PdfTextItem> text_items;
};

// The recognised words as items of the page, in page units (their boxes are pixels of a rendering
// at `dpi`), with the font "OCR" and their confidence.
void add_ocr_word_items(PdfPage& page, const std::vector<OcrWord>& words, float dpi);

// "1-3,5": page numbers from 1; errors "invalid page number: {}" and "invalid range: {}-{}".
Result<std::vector<std::uint32_t>> parse_target_pages(std::string_view selection);

// The pages of the file in order, filtered by the selection and limited to max_pages.
Result<std::vector<PdfPage>> parse_pdf(const std::filesystem::path& file, const ExtractorSettings& settings);

struct PageImage {
  std::uint32_t page = 0;
  std::string png;
};
// PNG renderings at `dpi`, of the listed pages or all of them.
Result<std::vector<PageImage>> render_pages_png(const std::filesystem::path& file,
                                                const std::optional<std::vector<std::uint32_t>>& pages, float dpi,
                                                const std::optional<std::string>& password);

// Block "\n--- Page {n} ---\n{text}" per page, joined by "\n\n".
std::string render_pages_text(const std::vector<PdfPage>& pages);
// {"pages":[{"page","width","height","text","text_items":[...]}]}, two-space indentation.
Result<std::string> render_pages_json(const std::vector<PdfPage>& pages);

}  // namespace vf::pdf
