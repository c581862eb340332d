// After an OCR parse: OCR text on pages with real text stays only when it adds words; OCR-only
// pages that read as noise are emptied; pages read from a quarter-turned image get their size
// turned to match their OCR boxes.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/ocr.hpp"
#include "pdf/pdf.hpp"

namespace vf::pdf {

struct OcrCleanupCounts {
  std::uint64_t pages_with_ocr = 0;
  std::uint64_t mixed_stripped = 0;
  std::uint64_t ocr_only_suppressed = 0;
};

bool is_ocr_item(const PdfTextItem& item);
std::set<std::string> word_set(const std::vector<std::string_view>& texts);
std::set<std::string> text_item_word_set(const std::vector<PdfTextItem>& items);
bool word_set_gain(const std::set<std::string>& a, const std::set<std::string>& b);
std::string ocr_lines_text(const std::vector<OcrWord>& results);
// The page rebuilt from `items`: the text laid out line by line from the item boxes.
PdfPage project_page(std::vector<PdfTextItem> items, std::uint32_t number, float width, float height);

OcrCleanupCounts cleanup_ocr_pages(std::vector<PdfPage>& pages, std::string_view language);
void repair_ocr_page_size(std::vector<PdfPage>& pages);

}  // namespace vf::pdf
