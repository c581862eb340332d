// The PDF and OCR engine module: the calls into poppler-cpp, Tesseract, Leptonica and OpenMP
// behind the plain table of engine_api.h. Nothing here decides anything about documents; the
// program (pdf.cpp, ocr.cpp) does. No exception leaves a call.
#include <leptonica/allheaders.h>
#include <omp.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "pdf/engine_api.h"

// Opaque to the program, which holds only the pointer. The handle owns the poppler document, so
// deleting the handle frees it.
struct vf_pe_document {
  std::unique_ptr<poppler::document> doc;
};

// Owns one poppler page. Poppler pages work through their document, so close every page before its
// document is closed.
struct vf_pe_page {
  std::unique_ptr<poppler::page> page;
};

namespace {

// The bare `throw` raises the exception now being handled so its type can be sorted out here. This
// works only from inside a catch block; with no exception in flight it would end the process.
int exception_code(vf_pe_bytes_fn error, void* ctx) {
  try {
    throw;
  } catch (const std::exception& e) {
    // The text belongs to the exception and lasts only until this handler ends, so the callback
    // must copy what it wants to keep.
    if (error) error(ctx, e.what(), std::char_traits<char>::length(e.what()));
  } catch (...) {
    if (error) error(ctx, "unknown exception", 17);
  }
  return VF_PE_EXCEPTION;
}

// Runs the body and turns anything thrown into VF_PE_EXCEPTION. All returns in a body must have
// one type, since the lambda's return type is deduced from them; the VF_PE_* names share one enum.
template <class F>
int guarded(vf_pe_bytes_fn error, void* ctx, F&& f) {
  try {
    return f();
  } catch (...) {
    return exception_code(error, ctx);
  }
}

// The UTF-8 copy lives only in this function, so the pointer is good just for the length of the
// callback.
void send(vf_pe_bytes_fn fn, void* ctx, const poppler::ustring& s) {
  const auto bytes = s.to_utf8();
  fn(ctx, bytes.data(), bytes.size());
}

// poppler reports problems through a process-wide callback; keep them off stderr.
void quiet_poppler() {
  static std::once_flag once;
  // The handler is global to the process, and call_once lets several threads open their first
  // documents together without setting it twice.
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

// Only these two orientations swap width and height. An upside-down page keeps its size and does
// not count as turned.
bool turned(const poppler::page& page) {
  return page.orientation() == poppler::page::landscape || page.orientation() == poppler::page::seascape;
}

// The page at `dpi` in whole pixels rounded up, as the poppler command-line renderer sizes its pages.
poppler::image render(poppler::page& page, float dpi) {
  poppler::page_renderer renderer;
  renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
  const auto box = page.page_rect(poppler::media_box);
  const bool t = turned(page);
  // The box is swapped for a sideways page so the canvas matches the page as it is drawn.
  // page_size swaps the same way, which keeps sizes in points and in pixels in step.
  const double wpt = t ? box.height() : box.width(), hpt = t ? box.width() : box.height();
  // The small subtraction stops rounding noise from adding a pixel. At 150 dpi, 595.276 points
  // give 1240.158 and become 1241, while 612 points give exactly 1275 and stay there even if the
  // arithmetic lands a hair above.
  const int wpx = static_cast<int>(std::ceil(wpt * dpi / 72.0 - 1e-9));
  const int hpx = static_cast<int>(std::ceil(hpt * dpi / 72.0 - 1e-9));
  return renderer.render_page(&page, dpi, dpi, 0, 0, wpx, hpx);
}

// `out` is cleared before anything can fail, so on each error code the caller holds null and has
// nothing to close.
int open_document(const char* file, const char* password, vf_pe_document** out, vf_pe_bytes_fn error, void* ctx) {
  *out = nullptr;
  return guarded(error, ctx, [&] {
    quiet_poppler();
    // load_from_file gives null for an unreadable file and for a broken one alike. Opening the
    // file first tells VF_PE_OPEN_FAILED from VF_PE_LOAD_FAILED.
    std::FILE* probe = std::fopen(file, "rb");
    if (!probe) return VF_PE_OPEN_FAILED;
    std::fclose(probe);
    // A null password becomes an empty one, and the same text is tried as owner and as user
    // password.
    const std::string pw = password ? password : "";
    auto doc = std::make_unique<vf_pe_document>();
    doc->doc.reset(poppler::document::load_from_file(file, pw, pw));
    if (!doc->doc) return VF_PE_LOAD_FAILED;
    // A document can load and still be locked. Returning here lets the unique_ptr free it, so a
    // locked document is not handed out.
    if (doc->doc->is_locked()) return VF_PE_LOCKED;
    *out = doc.release();
    return VF_PE_OK;
  });
}

void close_document(vf_pe_document* doc) { delete doc; }

// The handle is used unchecked, so it must come from an open_document call that returned VF_PE_OK.
int page_count(vf_pe_document* doc) { return doc->doc->pages(); }

int open_page(vf_pe_document* doc, int index, vf_pe_page** out, vf_pe_bytes_fn error, void* ctx) {
  *out = nullptr;
  return guarded(error, ctx, [&] {
    auto page = std::make_unique<vf_pe_page>();
    // Poppler gives null when it cannot make the page, and that becomes VF_PE_NO_PAGE.
    page->page.reset(doc->doc->create_page(index));
    if (!page->page) return VF_PE_NO_PAGE;
    *out = page.release();
    return VF_PE_OK;
  });
}

void close_page(vf_pe_page* page) { delete page; }

void page_size(vf_pe_page* page, double* width, double* height) {
  // A media box of 595 x 842 on a landscape page is reported as 842 x 595.
  const auto box = page->page->page_rect(poppler::media_box);
  const bool t = turned(*page->page);
  *width = t ? box.height() : box.width();
  *height = t ? box.width() : box.height();
}

int page_text(vf_pe_page* page, vf_pe_bytes_fn text, vf_pe_bytes_fn error, void* ctx) {
  return guarded(error, ctx, [&] {
    // An empty rectangle asks poppler for the whole page instead of a part of it.
    send(text, ctx, page->page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout));
    return VF_PE_OK;
  });
}

int page_items(vf_pe_page* page, vf_pe_item_fn item, vf_pe_bytes_fn error, void* ctx) {
  return guarded(error, ctx, [&] {
    for (const auto& box : page->page->text_list(poppler::page::text_list_include_font)) {
      // These locals back the pointers in `out`. They last until the end of this turn of the loop,
      // so the item callback must copy the text and font name.
      const auto bytes = box.text().to_utf8();
      const auto font = box.get_font_name();
      const auto r = box.bbox();
      // Zeroing the item leaves `font` null and its size 0 when the test below finds no usable
      // name.
      vf_pe_text_item out{};
      out.text = bytes.data();
      out.text_size = bytes.size();
      if (!font.empty() && font != "*ignored*") {
        out.font = font.data();
        out.font_size_bytes = font.size();
      }
      out.font_size = box.get_font_size();
      out.x = r.x();
      out.y = r.y();
      out.width = r.width();
      out.height = r.height();
      item(ctx, &out);
    }
    return VF_PE_OK;
  });
}

// The rendering as packed RGB; poppler hands 32-bit pixels (B, G, R, A in memory) or RGB rows.
int render_rgb(vf_pe_page* page, float dpi, vf_pe_alloc_fn alloc, vf_pe_bytes_fn error, void* ctx) {
  return guarded(error, ctx, [&] {
    const poppler::image image = render(*page->page, dpi);
    if (!image.is_valid() || image.width() <= 0 || image.height() <= 0) return VF_PE_RENDER_FAILED;
    const auto format = image.format();
    // Poppler's other formats, such as gray, are refused before `alloc` runs, so the caller gets
    // no buffer for a picture that will not be filled.
    if (format != poppler::image::format_argb32 && format != poppler::image::format_rgb24 &&
        format != poppler::image::format_bgr24)
      return VF_PE_BAD_FORMAT;
    const auto width = static_cast<std::uint32_t>(image.width());
    const auto height = static_cast<std::uint32_t>(image.height());
    // Widening before the product keeps large pages from wrapping: 40000 x 40000 x 3 is 4.8
    // billion, more than 32 bits hold.
    std::uint8_t* out = alloc(ctx, static_cast<std::size_t>(width) * height * 3, width, height);
    if (!out) return VF_PE_RENDER_FAILED;
    const auto* base = reinterpret_cast<const std::uint8_t*>(image.const_data());
    // Poppler's rows may end in padding, so the source advances by stride while the output rows
    // are packed at width * 3.
    const int stride = image.bytes_per_row();
    for (std::uint32_t y = 0; y < height; ++y) {
      const std::uint8_t* row = base + static_cast<std::size_t>(y) * stride;
      std::uint8_t* dst = out + static_cast<std::size_t>(y) * width * 3;
      // The blue byte comes first in memory, hence the reversed indexes. The fourth byte carries
      // no colour and is skipped.
      if (format == poppler::image::format_rgb24) {  // 32-bit xRGB words
        for (std::uint32_t x = 0; x < width; ++x, row += 4, dst += 3) {
          dst[0] = row[2];
          dst[1] = row[1];
          dst[2] = row[0];
        }
      } else if (format == poppler::image::format_bgr24) {
        for (std::uint32_t x = 0; x < width; ++x, row += 3, dst += 3) {
          dst[0] = row[2];
          dst[1] = row[1];
          dst[2] = row[0];
        }
      } else {  // premultiplied ARGB words: laid onto white
        for (std::uint32_t x = 0; x < width; ++x, row += 4, dst += 3) {
          // Premultiplied colours do not exceed their alpha, so adding the missing coverage cannot
          // pass 255. With alpha 128 and red 64, white is 127 and the result 191; a fully clear
          // pixel becomes 255.
          const auto white = static_cast<std::uint8_t>(255 - row[3]);
          dst[0] = static_cast<std::uint8_t>(row[2] + white);
          dst[1] = static_cast<std::uint8_t>(row[1] + white);
          dst[2] = static_cast<std::uint8_t>(row[0] + white);
        }
      }
    }
    return VF_PE_OK;
  });
}

int render_png_file(vf_pe_page* page, float dpi, const char* file, vf_pe_bytes_fn error, void* ctx) {
  return guarded(error, ctx, [&] {
    const poppler::image image = render(*page->page, dpi);
    if (!image.is_valid()) return VF_PE_RENDER_FAILED;
    if (!image.save(file, "png")) return VF_PE_ENCODE_FAILED;
    return VF_PE_OK;
  });
}

int decode_png(const char* data, size_t size, vf_pe_alloc_fn alloc, vf_pe_bytes_fn error, void* ctx) {
  return guarded(error, ctx, [&] {
    PIX* pix = pixReadMem(reinterpret_cast<const l_uint8*>(data), size);
    if (!pix) return VF_PE_DECODE_FAILED;
    // The conversion yields an image of its own for any input depth, so the decoded one can be
    // released at once, even if the conversion failed.
    PIX* rgb = pixConvertTo32(pix);
    pixDestroy(&pix);
    if (!rgb) return VF_PE_CONVERT_FAILED;
    // pixDestroy wants the address of the pointer, so a small lambda adapts it. The owner frees
    // the image on early returns and if `alloc` throws.
    std::unique_ptr<PIX, void (*)(PIX*)> owned(rgb, [](PIX* p) { pixDestroy(&p); });
    const auto width = static_cast<std::uint32_t>(pixGetWidth(rgb));
    const auto height = static_cast<std::uint32_t>(pixGetHeight(rgb));
    std::uint8_t* out = alloc(ctx, static_cast<std::size_t>(width) * height * 3, width, height);
    // A null buffer is accepted only for an image with no pixels, where the loops below write
    // nothing.
    if (!out && width && height) return VF_PE_CONVERT_FAILED;
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        l_int32 r = 0, g = 0, b = 0;
        pixGetRGBPixel(rgb, static_cast<l_int32>(x), static_cast<l_int32>(y), &r, &g, &b);
        const std::size_t k = (static_cast<std::size_t>(y) * width + x) * 3;
        out[k] = static_cast<std::uint8_t>(r);
        out[k + 1] = static_cast<std::uint8_t>(g);
        out[k + 2] = static_cast<std::uint8_t>(b);
      }
    }
    return VF_PE_OK;
  });
}

int recognize(const uint8_t* pixels, uint32_t width, uint32_t height, const char* tessdata, const char* language,
              vf_pe_word_fn word, vf_pe_bytes_fn error, void* ctx) {
  return guarded(error, ctx, [&] {
    tesseract::TessBaseAPI api;
    if (api.Init(tessdata, language, tesseract::OEM_LSTM_ONLY) != 0) return VF_PE_OCR_INIT_FAILED;
    api.SetVariable("debug_file", "/dev/null");
    // Three bytes per pixel and rows of exactly width * 3 bytes: the input must be packed without
    // padding.
    api.SetImage(pixels, static_cast<int>(width), static_cast<int>(height), 3, static_cast<int>(width) * 3);
    // Tesseract spreads parts of one reading over OpenMP threads, which spin while they wait for
    // each other: on a busy machine a reading then takes tens of seconds instead of one. A reading
    // asks for one thread, and where Tesseract names its own count the runtime may hand out fewer
    // when the cores are busy; pages are read side by side instead.
    const int omp_before = omp_get_max_threads();
    const int dynamic_before = omp_get_dynamic();
    omp_set_num_threads(1);
    omp_set_dynamic(1);
    // The result is stored first so that the saved OpenMP settings are put back before the failure
    // return below.
    const bool recognized = api.Recognize(nullptr) == 0;
    omp_set_dynamic(dynamic_before);
    omp_set_num_threads(omp_before);
    if (!recognized) return VF_PE_OCR_FAILED;
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (it) {
      do {
        // Tesseract allocates this text with new[] and leaves it to the caller, hence the array
        // form of unique_ptr.
        std::unique_ptr<char[]> raw(it->GetUTF8Text(tesseract::RIL_WORD));
        // In a do-while loop `continue` jumps to the condition, so Next still runs and the loop
        // moves on.
        if (!raw) continue;
        vf_pe_word w{};
        w.text = raw.get();
        w.text_size = std::char_traits<char>::length(raw.get());
        w.confidence = it->Confidence(tesseract::RIL_WORD);
        it->BoundingBox(tesseract::RIL_WORD, &w.left, &w.top, &w.right, &w.bottom);
        w.from_dictionary = it->WordIsFromDictionary() ? 1 : 0;
        word(ctx, &w);
      } while (it->Next(tesseract::RIL_WORD));
    }
    api.End();
    return VF_PE_OK;
  });
}

// Filled by position, so the entries must keep the order of the fields in vf_pdf_engine.
constexpr vf_pdf_engine kEngine = {
    VF_PDF_ENGINE_VERSION,
    sizeof(vf_pdf_engine),
    open_document,
    close_document,
    page_count,
    open_page,
    close_page,
    page_size,
    page_text,
    page_items,
    render_rgb,
    render_png_file,
    decode_png,
    recognize,
};

}  // namespace

// C linkage keeps the name unmangled, so that a lookup of VF_PDF_ENGINE_ENTRY finds it.
extern "C" __attribute__((visibility("default"))) const vf_pdf_engine* vf_pdf_engine_v1() { return &kEngine; }
