/*
 * Decides what OCR output is worth keeping on parsed pages, and lays out page text from word
 * boxes. cleanup_ocr_pages splits a page's items into OCR and native ones, scores the OCR words,
 * and then keeps, strips or appends them. The comparisons rest on word sets, where word_set_gain
 * tells whether the second set adds enough to the first. Whenever items are dropped, project_page
 * rebuilds the page so that its text and its items stay in step. repair_ocr_page_size is a
 * separate pass that looks only at box extents.
 */
#include "pdf/cleanup.hpp"

#include <algorithm>
#include <cmath>

#include "core/text.hpp"

namespace vf::pdf {

namespace {

// 0xD7 and 0xF7 are the multiplication and division signs, which sit among the Latin letters and
// are left out.
bool alnum_char(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  // Beyond ASCII: letters of the common scripts (the same classes the OCR scoring uses).
  return (c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7) || (c >= 0x370 && c <= 0x1FFF) ||
         (c >= 0x3040 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7A3);
}

// Lines from boxes: results sorted by top then left, each joining the first line whose running top
// lies within the tolerance.
std::string lines_from(std::vector<OcrWord> kept) {
  if (kept.empty()) return "";
  std::stable_sort(kept.begin(), kept.end(),
                   [](const OcrWord& a, const OcrWord& b) { return a.top != b.top ? a.top < b.top : a.left < b.left; });
  double heights = 0;
  for (const auto& w : kept) heights += std::fabs(w.bottom - w.top);
  // The tolerance is 0.7 of the mean box height, with that mean taken as at least 10. Boxes 20
  // high give 14, and boxes 5 high give 7, so tiny or flat boxes still group into lines.
  const double tolerance = std::max(heights / static_cast<double>(kept.size()), 10.0) * 0.7;
  struct Line {
    double y = 0;
    std::vector<OcrWord> words;
  };
  std::vector<Line> lines;
  for (auto& w : kept) {
    Line* home = nullptr;
    for (auto& l : lines)
      if (std::fabs(w.top - l.y) <= tolerance) {
        home = &l;
        break;
      }
    if (home) {
      const double n = static_cast<double>(home->words.size());
      // The line's top is the running mean of its words. With a tolerance of 14, tops 100 and 110
      // share a line whose mean becomes 105; a word at 120 is then 15 away and starts a new line.
      home->y = (w.top + home->y * n) / (n + 1);
      home->words.push_back(std::move(w));
    } else {
      lines.push_back({w.top, {std::move(w)}});
    }
  }
  std::string out;
  for (auto& l : lines) {
    // Words arrived ordered by top first, so slight height differences can leave them out of
    // reading order within a line.
    std::stable_sort(l.words.begin(), l.words.end(),
                     [](const OcrWord& a, const OcrWord& b) { return a.left < b.left; });
    std::string joined;
    for (const auto& w : l.words) {
      const auto t = text::trim(w.text);
      if (t.empty()) continue;
      if (!joined.empty()) joined += ' ';
      joined += t;
    }
    if (text::blank(joined)) continue;
    if (!out.empty()) out += '\n';
    out += joined;
  }
  return out;
}

}  // namespace

bool is_ocr_item(const PdfTextItem& item) { return item.font_name == "OCR" && item.confidence.has_value(); }

std::set<std::string> word_set(const std::vector<std::string_view>& texts) {
  std::set<std::string> out;
  for (auto t : texts) {
    std::string run;
    auto flush = [&] {
      // The length is in UTF-8 bytes, so a lone ASCII letter or digit is dropped while a single
      // accented letter, two bytes long, is kept.
      if (run.size() >= 2) out.insert(run);
      run.clear();
    };
    for (std::size_t i = 0; i < t.size();) {
      char32_t cp = 0;
      // At least one byte is consumed even if decoding reports 0, so the loop cannot stall. The
      // other decoding loops here do the same.
      const std::size_t n = std::max<std::size_t>(1, text::decode_utf8(t, i, cp));
      if (alnum_char(cp)) {
        cp = text::ascii_lower(cp);
        text::append_utf8(run, cp);
      } else {
        flush();
      }
      i += n;
    }
    // Ends the run with its text, so the last word of one item does not merge with the first of
    // the next.
    flush();
  }
  return out;
}

std::set<std::string> text_item_word_set(const std::vector<PdfTextItem>& items) {
  std::vector<std::string_view> texts;
  texts.reserve(items.size());
  for (const auto& i : items) texts.push_back(i.text);
  return word_set(texts);
}

// Not symmetric: a is what the page already has and b is the candidate. Three new words, 12 new
// bytes, or under 60% overlap each suffice. With 5 words in b, 3 of them shared and 2 new ones
// totalling 8 bytes, the overlap is exactly 0.6 and there is no gain. The early return also avoids
// dividing by zero.
bool word_set_gain(const std::set<std::string>& a, const std::set<std::string>& b) {
  if (b.empty()) return false;
  std::size_t fresh = 0, fresh_bytes = 0, shared = 0;
  for (const auto& w : b) {
    if (a.contains(w)) {
      ++shared;
    } else {
      ++fresh;
      fresh_bytes += w.size();
    }
  }
  return fresh >= 3 || fresh_bytes >= 12 || static_cast<float>(shared) / static_cast<float>(b.size()) < 0.6f;
}

std::string ocr_lines_text(const std::vector<OcrWord>& results) {
  std::vector<OcrWord> kept;
  for (const auto& r : results)
    if (!text::blank(r.text)) kept.push_back(r);
  return lines_from(std::move(kept));
}

PdfPage project_page(std::vector<PdfTextItem> items, std::uint32_t number, float width, float height) {
  PdfPage page;
  page.page = number;
  page.width = width;
  page.height = height;
  std::vector<OcrWord> words;
  for (const auto& i : items)
    if (!text::blank(i.text))
      words.push_back({i.text, i.x, i.y, i.x + std::max(i.width, 0.0f), i.y + std::max(i.height, 0.0f), 1});
  page.text = lines_from(std::move(words));
  page.text_items = std::move(items);
  return page;
}

OcrCleanupCounts cleanup_ocr_pages(std::vector<PdfPage>& pages, std::string_view language) {
  OcrCleanupCounts counts;
  for (auto& page : pages) {
    std::vector<PdfTextItem> ocr, native;
    for (const auto& i : page.text_items) (is_ocr_item(i) ? ocr : native).push_back(i);
    if (ocr.empty()) continue;
    ++counts.pages_with_ocr;
    std::vector<OcrWord> measured;
    for (const auto& i : ocr) {
      std::vector<std::string> words;
      std::string w;
      for (std::size_t k = 0; k < i.text.size();) {
        char32_t cp = 0;
        const std::size_t n = std::max<std::size_t>(1, text::decode_utf8(i.text, k, cp));
        if (text::is_white_space(cp)) {
          if (!w.empty()) words.push_back(std::move(w));
          // A moved-from string has an unspecified value, so it is cleared before the next word is
          // collected.
          w.clear();
        } else {
          w.append(i.text, k, n);
        }
        k += n;
      }
      if (!w.empty()) words.push_back(std::move(w));
      if (words.empty()) continue;
      // An item has one box for all its words, so its width is shared out equally: three words in
      // a box at x 100, 90 wide, start at 100, 130 and 160. Each takes the item's confidence,
      // which is_ocr_item guarantees to be present.
      const float W = std::max(i.width, 0.0f) / static_cast<float>(words.size());
      for (std::size_t k = 0; k < words.size(); ++k) {
        const float left = i.x + static_cast<float>(k) * W;
        measured.push_back({words[k], left, i.y, left + W, i.y + std::max(i.height, 0.0f), *i.confidence});
      }
    }
    const auto s = ocr_word_score(measured, language);
    if (native.empty()) {
      if (ocr_unusable(s, language)) {
        ++counts.ocr_only_suppressed;
        // An emptied page keeps its number and size, so the page list stays aligned with the
        // document.
        page = project_page({}, page.page, page.width, page.height);
      }
      continue;
    }
    std::size_t alnums = 0;
    for (const auto& i : native) {
      for (std::size_t k = 0; k < i.text.size();) {
        char32_t cp = 0;
        k += std::max<std::size_t>(1, text::decode_utf8(i.text, k, cp));
        if (alnum_char(cp)) ++alnums;
      }
    }
    // Fewer than 20 native letters and digits are too little to judge the OCR against, so the page
    // is left as it is.
    if (alnums < 20) continue;
    const bool gain = word_set_gain(text_item_word_set(native), text_item_word_set(ocr));
    if (ocr_unusable(s, language) || !ocr_plausible(s) || !gain || ocr_english_gibberish(s, language)) {
      ++counts.mixed_stripped;
      page = project_page(std::move(native), page.page, page.width, page.height);
      continue;
    }
    std::vector<OcrWord> results;
    results.reserve(ocr.size());
    for (const auto& i : ocr)
      results.push_back(
          {i.text, i.x, i.y, i.x + std::max(i.width, 0.0f), i.y + std::max(i.height, 0.0f), *i.confidence});
    const std::string t = ocr_lines_text(results);
    if (text::blank(t)) continue;
    // Appends the OCR text only when the page text lacks enough of its words, so text already laid
    // out from the same items is not repeated.
    if (word_set_gain(word_set({page.text}), word_set({t}))) {
      if (text::blank(page.text)) {
        page.text = t;
      } else {
        page.text = std::string(text::trim_end(page.text)) + "\n\n" + t;
      }
    }
  }
  return counts;
}

void repair_ocr_page_size(std::vector<PdfPage>& pages) {
  for (auto& page : pages) {
    // Written as a negated comparison so that a NaN size is skipped along with zero and negative
    // ones.
    if (page.text_items.empty() || !(page.width > 0) || !(page.height > 0)) continue;
    if (!std::all_of(page.text_items.begin(), page.text_items.end(), is_ocr_item)) continue;
    float r = 0, b = 0;
    for (const auto& i : page.text_items) {
      const float right = i.x + i.width, bottom = i.y + i.height;
      if (!std::isnan(right)) r = std::max(r, right);
      if (!std::isnan(bottom)) b = std::max(b, bottom);
    }
    // Swaps only when the boxes overflow the current size and fit the turned one, with 2 units of
    // slack. A 612 by 792 page whose boxes reach 780 right and 600 down becomes 792 by 612.
    if ((r > page.width + 2 || b > page.height + 2) && r <= page.height + 2 && b <= page.width + 2)
      std::swap(page.width, page.height);
  }
}

}  // namespace vf::pdf
