#include "pdf/pdf.hpp"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "core/text.hpp"

namespace vf::pdf {

namespace {

std::string utf8(const poppler::ustring& s) {
  const auto bytes = s.to_utf8();
  return std::string(bytes.begin(), bytes.end());
}

// poppler reports problems through a process-wide callback; keep them off stderr.
void quiet_poppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

Result<std::unique_ptr<poppler::document>> open_document(const std::filesystem::path& file,
                                                         const std::optional<std::string>& password) {
  quiet_poppler();
  std::FILE* probe = std::fopen(file.c_str(), "rb");
  if (!probe) return fail("failed to open " + file.string());
  std::fclose(probe);
  const std::string pw = password.value_or("");
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(file.string(), pw, pw));
  if (!doc) return fail(password ? "failed to load PDF document (wrong password or damaged file)"
                                 : "failed to load PDF document (damaged or password-protected file)");
  if (doc->is_locked()) return fail("the PDF is encrypted and the password is missing or wrong");
  return doc;
}

Result<std::optional<std::set<std::uint32_t>>> selection_of(const std::optional<std::string>& target) {
  if (!target) return std::optional<std::set<std::uint32_t>>{};
  VF_TRY(auto pages, parse_target_pages(*target));
  return std::optional<std::set<std::uint32_t>>(std::set<std::uint32_t>(pages.begin(), pages.end()));
}

}  // namespace

std::uint64_t default_worker_count() {
  const unsigned n = std::thread::hardware_concurrency();
  if (n == 0) return 1;
  return std::max(1u, n - 1);
}

Result<std::vector<std::uint32_t>> parse_target_pages(std::string_view selection) {
  std::vector<std::uint32_t> out;
  auto number = [](std::string_view s) -> std::optional<std::uint32_t> {
    s = text::trim(s);
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v == 0) return std::nullopt;
    return v;
  };
  std::size_t pos = 0;
  while (pos <= selection.size()) {
    std::size_t end = selection.find(',', pos);
    if (end == std::string_view::npos) end = selection.size();
    const std::string_view part = text::trim(selection.substr(pos, end - pos));
    pos = end + 1;
    if (part.empty()) {
      if (end == selection.size()) break;
      return fail("invalid page number: ");
    }
    const auto dash = part.find('-');
    if (dash == std::string_view::npos) {
      auto v = number(part);
      if (!v) return fail("invalid page number: " + std::string(part));
      out.push_back(*v);
    } else {
      const auto a = part.substr(0, dash), b = part.substr(dash + 1);
      auto va = number(a), vb = number(b);
      if (!va || !vb || *va > *vb)
        return fail("invalid range: " + std::string(text::trim(a)) + "-" + std::string(text::trim(b)));
      for (std::uint32_t p = *va; p <= *vb && out.size() < 1'000'000; ++p) out.push_back(p);
    }
  }
  if (out.empty()) return fail("invalid page number: " + std::string(selection));
  return out;
}

Result<std::vector<PdfPage>> parse_pdf(const std::filesystem::path& file, const ExtractorSettings& settings) {
  VF_TRY(auto doc, open_document(file, settings.password));
  VF_TRY(auto selection, selection_of(settings.target_pages));
  std::vector<PdfPage> pages;
  const int count = doc->pages();
  const std::uint64_t limit = std::max<std::uint64_t>(1, settings.max_pages);
  for (int i = 0; i < count && pages.size() < limit; ++i) {
    const auto number = static_cast<std::uint32_t>(i + 1);
    if (selection && !selection->contains(number)) continue;
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) return fail("failed to read page " + std::to_string(number));
    PdfPage out;
    out.page = number;
    const auto box = page->page_rect(poppler::media_box);
    const bool turned = page->orientation() == poppler::page::landscape || page->orientation() == poppler::page::seascape;
    out.width = static_cast<float>(turned ? box.height() : box.width());
    out.height = static_cast<float>(turned ? box.width() : box.height());
    out.text = utf8(page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout));
    // Items (boxes and fonts) cost more than the text; the text form without OCR never reads them.
    if (!settings.text_output || settings.ocr) {
      for (const auto& box_item : page->text_list(poppler::page::text_list_include_font)) {
        PdfTextItem item;
        item.text = utf8(box_item.text());
        const auto r = box_item.bbox();
        item.x = static_cast<float>(r.x());
        item.y = static_cast<float>(r.y());
        item.width = static_cast<float>(r.width());
        item.height = static_cast<float>(r.height());
        const auto font = box_item.get_font_name();
        if (!font.empty() && font != "*ignored*") item.font_name = font;
        const double size = box_item.get_font_size();
        if (size > 0) item.font_size = static_cast<float>(size);
        if (!settings.preserve_small_text && item.font_size && *item.font_size < 1.0f) continue;
        out.text_items.push_back(std::move(item));
      }
    }
    pages.push_back(std::move(out));
  }
  return pages;
}

Result<std::vector<PageImage>> render_pages_png(const std::filesystem::path& file,
                                               const std::optional<std::vector<std::uint32_t>>& wanted, float dpi,
                                               const std::optional<std::string>& password) {
  VF_TRY(auto doc, open_document(file, password));
  poppler::page_renderer renderer;
  renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
  std::vector<std::uint32_t> numbers;
  const int count = doc->pages();
  if (wanted) {
    for (auto n : *wanted)
      if (n >= 1 && static_cast<int>(n) <= count) numbers.push_back(n);
  } else {
    for (int i = 1; i <= count; ++i) numbers.push_back(static_cast<std::uint32_t>(i));
  }
  std::vector<PageImage> out;
  const auto temp = std::filesystem::temp_directory_path() / ("vf-page-" + ids::uuid_v4() + ".png");
  for (auto n : numbers) {
    std::unique_ptr<poppler::page> page(doc->create_page(static_cast<int>(n) - 1));
    if (!page) return fail("failed to read page " + std::to_string(n));
    // Whole pixels rounded up, as the poppler command-line renderer sizes its pages.
    const auto box = page->page_rect(poppler::media_box);
    const bool turned = page->orientation() == poppler::page::landscape || page->orientation() == poppler::page::seascape;
    const double wpt = turned ? box.height() : box.width(), hpt = turned ? box.width() : box.height();
    const int wpx = static_cast<int>(std::ceil(wpt * dpi / 72.0 - 1e-9));
    const int hpx = static_cast<int>(std::ceil(hpt * dpi / 72.0 - 1e-9));
    poppler::image image = renderer.render_page(page.get(), dpi, dpi, 0, 0, wpx, hpx);
    if (!image.is_valid()) return fail("failed to render page " + std::to_string(n));
    if (!image.save(temp.string(), "png")) return fail("failed to encode page " + std::to_string(n));
    std::FILE* f = std::fopen(temp.c_str(), "rb");
    if (!f) return fail("failed to encode page " + std::to_string(n));
    std::string png;
    char buf[65536];
    std::size_t got = 0;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) png.append(buf, got);
    std::fclose(f);
    out.push_back({n, std::move(png)});
  }
  std::error_code ec;
  std::filesystem::remove(temp, ec);
  return out;
}

std::string render_pages_text(const std::vector<PdfPage>& pages) {
  std::string out;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (i) out += "\n\n";
    out += "\n--- Page " + std::to_string(pages[i].page) + " ---\n" + pages[i].text;
  }
  return out;
}

Result<std::string> render_pages_json(const std::vector<PdfPage>& pages) {
  nlohmann::ordered_json root;
  auto& list = root["pages"] = nlohmann::ordered_json::array();
  for (const auto& p : pages) {
    nlohmann::ordered_json page;
    page["page"] = p.page;
    page["width"] = p.width;
    page["height"] = p.height;
    page["text"] = p.text;
    auto& items = page["text_items"] = nlohmann::ordered_json::array();
    for (const auto& it : p.text_items) {
      nlohmann::ordered_json item;
      item["text"] = it.text;
      item["x"] = it.x;
      item["y"] = it.y;
      item["width"] = it.width;
      item["height"] = it.height;
      if (it.font_name) item["font_name"] = *it.font_name;
      if (it.font_size) item["font_size"] = *it.font_size;
      if (it.confidence) item["confidence"] = *it.confidence;
      items.push_back(std::move(item));
    }
    list.push_back(std::move(page));
  }
  try {
    return root.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace vf::pdf
