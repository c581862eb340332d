#include "pdf/pdf.hpp"

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "pdf/engine.hpp"
#include "pdf/ocr.hpp"

namespace vf::pdf {

namespace {
constexpr std::string_view kTarget = "rovodo_zozuv_oro::commands::pdf_tools";
}  // namespace

namespace {

struct DocumentCloser {
  const vf_pdf_engine* engine;
  void operator()(vf_pe_document* doc) const { engine->close_document(doc); }
};
using Document = std::unique_ptr<vf_pe_document, DocumentCloser>;
struct PageCloser {
  const vf_pdf_engine* engine;
  void operator()(vf_pe_page* page) const { engine->close_page(page); }
};
using Page = std::unique_ptr<vf_pe_page, PageCloser>;

Result<Document> open_document(const vf_pdf_engine& engine, const std::filesystem::path& file,
                               const std::optional<std::string>& password) {
  EngineReply reply;
  vf_pe_document* doc = nullptr;
  const int code = engine.open_document(file.c_str(), password ? password->c_str() : nullptr, &doc,
                                        &EngineReply::on_error, &reply);
  switch (code) {
    case VF_PE_OK: return Document(doc, DocumentCloser{&engine});
    case VF_PE_OPEN_FAILED: return fail("failed to open " + file.string());
    case VF_PE_LOCKED: return fail("the PDF is encrypted and the password is missing or wrong");
    case VF_PE_LOAD_FAILED:
      return fail(password ? "failed to load PDF document (wrong password or damaged file)"
                           : "failed to load PDF document (damaged or password-protected file)");
    default: return fail(reply.failure(code, "failed to load PDF document"));
  }
}

Result<Page> open_page(const vf_pdf_engine& engine, vf_pe_document* doc, std::uint32_t number) {
  EngineReply reply;
  vf_pe_page* page = nullptr;
  const int code = engine.open_page(doc, static_cast<int>(number) - 1, &page, &EngineReply::on_error, &reply);
  if (code != VF_PE_OK) return fail(reply.failure(code, "failed to read page " + std::to_string(number)));
  return Page(page, PageCloser{&engine});
}

struct TextReply : EngineReply {
  std::string text;
  static void on_text(void* ctx, const char* data, std::size_t size) {
    static_cast<TextReply*>(static_cast<EngineReply*>(ctx))->text.append(data, size);
  }
};

struct ItemsReply : EngineReply {
  std::vector<PdfTextItem>* items = nullptr;
  bool preserve_small_text = false;
  static void on_item(void* ctx, const vf_pe_text_item* in) {
    auto& self = *static_cast<ItemsReply*>(static_cast<EngineReply*>(ctx));
    PdfTextItem item;
    item.text.assign(in->text, in->text_size);
    item.x = static_cast<float>(in->x);
    item.y = static_cast<float>(in->y);
    item.width = static_cast<float>(in->width);
    item.height = static_cast<float>(in->height);
    if (in->font) item.font_name = std::string(in->font, in->font_size_bytes);
    if (in->font_size > 0) item.font_size = static_cast<float>(in->font_size);
    if (!self.preserve_small_text && item.font_size && *item.font_size < 1.0f) return;
    self.items->push_back(std::move(item));
  }
};

// The rendering as packed RGB, or nothing when the page cannot be rendered.
std::optional<RgbImage> render_rgb(const vf_pdf_engine& engine, vf_pe_page* page, float dpi) {
  RgbImage image;
  EngineReply reply;
  reply.image = &image;
  if (engine.render_rgb(page, dpi, &EngineReply::alloc_image, &EngineReply::on_error, &reply) != VF_PE_OK)
    return std::nullopt;
  return image;
}

struct PixelBox {
  std::int64_t left = 0, top = 0, right = 0, bottom = 0;  // right and bottom exclusive
};

// The boxes of the text layer in pixels of the rendering, widened a little so the anti-aliased
// edges of its glyphs count as covered.
std::vector<PixelBox> text_layer_boxes(const std::vector<PdfTextItem>& items, float pixels_per_point,
                                       std::uint32_t width, std::uint32_t height) {
  std::vector<PixelBox> out;
  const float pad = 2.0f * pixels_per_point + 1.0f;
  for (const auto& i : items) {
    if (text::blank(i.text) || !std::isfinite(i.x) || !std::isfinite(i.y) || !std::isfinite(i.width) ||
        !std::isfinite(i.height))
      continue;
    const auto clamp = [](float v, std::uint32_t hi) {
      return static_cast<std::int64_t>(std::clamp(v, 0.0f, static_cast<float>(hi)));
    };
    PixelBox b;
    b.left = clamp(std::floor(i.x * pixels_per_point - pad), width);
    b.top = clamp(std::floor(i.y * pixels_per_point - pad), height);
    b.right = clamp(std::ceil((i.x + std::max(i.width, 0.0f)) * pixels_per_point + pad), width);
    b.bottom = clamp(std::ceil((i.y + std::max(i.height, 0.0f)) * pixels_per_point + pad), height);
    if (b.right > b.left && b.bottom > b.top) out.push_back(b);
  }
  return out;
}

void whiten(RgbImage& image, const std::vector<PixelBox>& boxes) {
  for (const auto& b : boxes)
    for (auto y = b.top; y < b.bottom; ++y)
      std::fill_n(image.pixels.begin() + static_cast<std::ptrdiff_t>((y * image.width + b.left) * 3),
                  (b.right - b.left) * 3, std::uint8_t{255});
}

// Paints out thin straight strokes at least a third of an inch long: the rules, table borders and
// box outlines that born-digital pages draw beside their text layer. A stroke counts as thin when
// the pixels a few rows (or columns) to either side of it are light, so dark areas of a picture and
// the letters of its words stay. Rows go first; where a border crosses another, the crossing is
// left to the column pass, which sees it thin once the row's stroke is gone.
void erase_rules(RgbImage& image, float dpi) {
  const std::uint32_t w = image.width, h = image.height;
  if (w == 0 || h == 0) return;
  const auto reach = static_cast<std::uint32_t>(std::ceil(3.0f * dpi / 150.0f)) + 1;
  const auto min_run = static_cast<std::uint32_t>(std::max(4.0f, std::round(dpi / 3.0f)));
  std::vector<std::uint8_t> dark(static_cast<std::size_t>(w) * h);
  // One pass along rows (`across` false) or columns: (line, position) names a pixel.
  auto pass = [&](bool columns) {
    for (std::size_t k = 0; k < dark.size(); ++k) {
      const auto* px = image.pixels.data() + k * 3;
      dark[k] = (px[0] * 299u + px[1] * 587u + px[2] * 114u) / 1000u < 200u;
    }
    const std::uint32_t lines = columns ? w : h, length = columns ? h : w;
    auto index = [&](std::uint32_t line, std::uint32_t pos) {
      return columns ? static_cast<std::size_t>(pos) * w + line : static_cast<std::size_t>(line) * w + pos;
    };
    for (std::uint32_t line = 0; line < lines; ++line) {
      std::uint32_t run = 0;
      for (std::uint32_t pos = 0; pos <= length; ++pos) {
        const bool thin = pos < length && dark[index(line, pos)] && (line < reach || !dark[index(line - reach, pos)]) &&
                          (line + reach >= lines || !dark[index(line + reach, pos)]);
        if (thin) {
          ++run;
          continue;
        }
        if (run >= min_run)
          for (std::uint32_t e = pos - run; e < pos; ++e)
            for (std::uint32_t t = line >= reach ? line - reach + 1 : 0; t < std::min(lines, line + reach); ++t)
              std::fill_n(image.pixels.begin() + static_cast<std::ptrdiff_t>(index(t, e) * 3), 3, std::uint8_t{255});
        run = 0;
      }
    }
  };
  pass(false);
  pass(true);
}

// Whether the rendering holds enough dark pixels to be worth reading: a picture, a scan or drawn
// letters. Faint backgrounds and a few stray pixels are not.
bool has_ink(const RgbImage& image, unsigned darker_than, std::size_t min_pixels) {
  std::size_t ink = 0;
  for (std::size_t k = 0; k + 2 < image.pixels.size(); k += 3) {
    const unsigned lum = (image.pixels[k] * 299u + image.pixels[k + 1] * 587u + image.pixels[k + 2] * 114u) / 1000u;
    if (lum < darker_than && ++ink >= min_pixels) return true;
  }
  return false;
}

// Pages whose text layer has fewer characters than this (white space aside) are looked at for
// pictures.
constexpr std::size_t kSparseTextLayer = 200;

bool sparse_text_layer(std::string_view page_text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < page_text.size();) {
    char32_t cp = 0;
    i += std::max<std::size_t>(1, text::decode_utf8(page_text, i, cp));
    if (!text::is_white_space(cp) && ++n >= kSparseTextLayer) return false;
  }
  return true;
}

// A rendering at this resolution costs a small part of a full one and still shows pictures and
// drawn letters as grey; only a page it shows ink on is rendered again at full size.
constexpr float kProbeDpi = 36;

// Whether most of the word's box lies on a box of the text layer.
bool on_text_layer(const OcrWord& w, const std::vector<PixelBox>& boxes) {
  const double area = std::max(0.0f, w.right - w.left) * std::max(0.0f, w.bottom - w.top);
  if (area <= 0) return false;
  for (const auto& b : boxes) {
    const auto px = [](std::int64_t v) { return static_cast<double>(v); };
    const double iw = std::min<double>(w.right, px(b.right)) - std::max<double>(w.left, px(b.left));
    const double ih = std::min<double>(w.bottom, px(b.bottom)) - std::max<double>(w.top, px(b.top));
    if (iw > 0 && ih > 0 && iw * ih >= 0.5 * area) return true;
  }
  return false;
}

// A page waiting for recognition: its rendering with the text layer painted out.
struct OcrJob {
  std::size_t index = 0;
  RgbImage image;
  std::vector<PixelBox> boxes;
  Result<std::vector<OcrWord>> words = std::vector<OcrWord>{};
  OcrRotation rotation = OcrRotation::None;
};

// Reads the jobs on up to `workers` threads at once; each reading has its own Tesseract instance.
void recognize_jobs(std::vector<OcrJob>& jobs, const ExtractorSettings& settings) {
  std::atomic<std::size_t> next{0};
  const std::size_t threads = std::min<std::size_t>(
      jobs.size(), std::max<std::uint64_t>(1, settings.workers ? settings.workers : default_worker_count()));
  auto work = [&] {
    for (std::size_t k = next++; k < jobs.size(); k = next++)
      jobs[k].words = recognize_page_image(jobs[k].image, settings.tessdata_dir, settings.language, &jobs[k].rotation);
  };
  std::vector<std::jthread> pool;
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
}

// The recognised words that the text layer does not already give become items of the page, in
// page units with the font "OCR" and their confidence; the page text gains their lines.
void add_ocr_items(PdfPage& page, OcrJob& job, const ExtractorSettings& settings) {
  if (!job.words) {
    VF_LOG_DEBUG(kTarget, "[pdf-parse][ocr] page {} recognition failed: {}", page.page, job.words.error());
    return;
  }
  std::vector<OcrWord> kept;
  for (auto& w : *job.words) {
    if (text::blank(w.text)) continue;
    // A turned reading has its boxes in the turned image; the painted-out text layer kept it clean.
    if (job.rotation == OcrRotation::None && on_text_layer(w, job.boxes)) continue;
    kept.push_back(std::move(w));
  }
  if (kept.empty()) return;
  add_ocr_word_items(page, kept, settings.dpi);
  const std::string read = ocr_words_to_text(kept);
  if (text::blank(read)) return;
  page.text = text::blank(page.text) ? read : std::string(text::trim_end(page.text)) + "\n\n" + read;
}

Result<std::optional<std::set<std::uint32_t>>> selection_of(const std::optional<std::string>& target) {
  if (!target) return std::optional<std::set<std::uint32_t>>{};
  VF_TRY(auto pages, parse_target_pages(*target));
  return std::optional<std::set<std::uint32_t>>(std::set<std::uint32_t>(pages.begin(), pages.end()));
}

}  // namespace

void add_ocr_word_items(PdfPage& page, const std::vector<OcrWord>& words, float dpi) {
  const float scale = 72.0f / dpi;
  for (const auto& w : words) {
    PdfTextItem item;
    item.text = w.text;
    item.x = w.left * scale;
    item.y = w.top * scale;
    item.width = (w.right - w.left) * scale;
    item.height = (w.bottom - w.top) * scale;
    item.font_name = "OCR";
    item.confidence = w.confidence;
    page.text_items.push_back(std::move(item));
  }
}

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
  VF_TRY(const vf_pdf_engine* engine, pdf::engine());
  VF_TRY(auto doc, open_document(*engine, file, settings.password));
  VF_TRY(auto selection, selection_of(settings.target_pages));
  std::vector<PdfPage> pages;
  const int count = engine->page_count(doc.get());
  const std::uint64_t limit = std::max<std::uint64_t>(1, settings.max_pages);
  // With OCR on, a page whose text layer holds a few words at most (a scan, a picture with a
  // caption, drawn letters) is rendered; when its rendering still shows ink once the text layer and
  // the rules are painted out, it is read, a batch of pages at a time so that only a few renderings
  // are held at once. A page with more text is taken as its text layer gives it: rendering every
  // page of a born-digital document would cost many times its parse and find nothing to read.
  std::vector<OcrJob> jobs;
  const std::size_t batch = std::max<std::uint64_t>(1, settings.workers ? settings.workers : default_worker_count());
  auto read_batch = [&] {
    if (jobs.empty()) return;
    recognize_jobs(jobs, settings);
    for (auto& job : jobs) add_ocr_items(pages[job.index], job, settings);
    jobs.clear();
  };
  for (int i = 0; i < count && pages.size() < limit; ++i) {
    const auto number = static_cast<std::uint32_t>(i + 1);
    if (selection && !selection->contains(number)) continue;
    VF_TRY(auto page, open_page(*engine, doc.get(), number));
    PdfPage out;
    out.page = number;
    double width = 0, height = 0;
    engine->page_size(page.get(), &width, &height);
    out.width = static_cast<float>(width);
    out.height = static_cast<float>(height);
    TextReply text;
    if (const int code = engine->page_text(page.get(), &TextReply::on_text, &EngineReply::on_error, &text); code)
      return fail(text.failure(code, "failed to read page " + std::to_string(number)));
    out.text = std::move(text.text);
    const bool to_render = settings.ocr && sparse_text_layer(out.text);
    // Items (boxes and fonts) cost more than the text; the text form reads them only for a page
    // it renders, to paint its text layer out.
    if (!settings.text_output || to_render) {
      ItemsReply items;
      items.items = &out.text_items;
      items.preserve_small_text = settings.preserve_small_text;
      if (const int code = engine->page_items(page.get(), &ItemsReply::on_item, &EngineReply::on_error, &items); code)
        return fail(items.failure(code, "failed to read page " + std::to_string(number)));
    }
    if (to_render) {
      // Pages are rendered one at a time here (a poppler document is not shared between threads);
      // only the readings run side by side.
      bool worth_reading = true;
      if (settings.dpi > kProbeDpi) {
        if (auto probe = render_rgb(*engine, page.get(), kProbeDpi)) {
          whiten(*probe, text_layer_boxes(out.text_items, kProbeDpi / 72.0f, probe->width, probe->height));
          erase_rules(*probe, kProbeDpi);
          worth_reading = has_ink(*probe, 200, 12);
        }
      }
      if (worth_reading) {
        if (auto rendered = render_rgb(*engine, page.get(), settings.dpi)) {
          OcrJob job;
          job.index = pages.size();
          job.boxes = text_layer_boxes(out.text_items, settings.dpi / 72.0f, rendered->width, rendered->height);
          job.image = std::move(*rendered);
          whiten(job.image, job.boxes);
          erase_rules(job.image, settings.dpi);
          if (has_ink(job.image, 160, 48)) jobs.push_back(std::move(job));
        } else {
          VF_LOG_DEBUG(kTarget, "[pdf-parse][ocr] page {} could not be rendered", number);
        }
      }
    }
    pages.push_back(std::move(out));
    if (jobs.size() >= batch) read_batch();
  }
  read_batch();
  return pages;
}

Result<std::vector<PageImage>> render_pages_png(const std::filesystem::path& file,
                                                const std::optional<std::vector<std::uint32_t>>& wanted, float dpi,
                                                const std::optional<std::string>& password) {
  VF_TRY(const vf_pdf_engine* engine, pdf::engine());
  VF_TRY(auto doc, open_document(*engine, file, password));
  std::vector<std::uint32_t> numbers;
  const int count = engine->page_count(doc.get());
  if (wanted) {
    for (auto n : *wanted)
      if (n >= 1 && static_cast<int>(n) <= count) numbers.push_back(n);
  } else {
    for (int i = 1; i <= count; ++i) numbers.push_back(static_cast<std::uint32_t>(i));
  }
  std::vector<PageImage> out;
  const auto temp = std::filesystem::temp_directory_path() / ("vf-page-" + ids::uuid_v4() + ".png");
  for (auto n : numbers) {
    VF_TRY(auto page, open_page(*engine, doc.get(), n));
    EngineReply reply;
    const int code = engine->render_png_file(page.get(), dpi, temp.c_str(), &EngineReply::on_error, &reply);
    if (code == VF_PE_ENCODE_FAILED) return fail("failed to encode page " + std::to_string(n));
    if (code != VF_PE_OK) return fail(reply.failure(code, "failed to render page " + std::to_string(n)));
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
