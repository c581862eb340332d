/*
 * Connects the program to the PDF engine module through a table of functions, and collects what
 * engine calls hand back through C-style callbacks. EngineLoader resolves and checks the table
 * once and remembers the outcome, and engine() holds the one loader shared by the process. Callers
 * pass an EngineReply as the context, which the callbacks cast back to fill in the error text or
 * the image.
 */
#include "pdf/engine.hpp"

#include <cstdlib>

namespace vf::pdf {

Result<const vf_pdf_engine*> EngineLoader::get() {
  // A failure is stored like a success, so a module that did not load is not tried again by this
  // loader.
  std::call_once(once_, [this] {
    auto entry = library_.function<vf_pdf_engine_entry_fn>(VF_PDF_ENGINE_ENTRY);
    if (!entry) {
      outcome_ = fail(entry.error());
      return;
    }
    const vf_pdf_engine* table = (*entry)();
    if (!table) {
      outcome_ = fail(library_.cannot_load(std::string("it has no ") + VF_PDF_ENGINE_ENTRY));
    } else if (table->version != VF_PDF_ENGINE_VERSION || table->table_size < sizeof(vf_pdf_engine)) {
      outcome_ = fail(library_.cannot_load("it is version " + std::to_string(table->version) + ", this program needs " +
                                           std::to_string(VF_PDF_ENGINE_VERSION)));
    } else {
      outcome_ = table;
    }
  });
  return outcome_;
}

void EngineReply::on_error(void* ctx, const char* data, std::size_t size) {
  static_cast<EngineReply*>(ctx)->error.append(data, size);
}

std::uint8_t* EngineReply::alloc_image(void* ctx, std::size_t size, std::uint32_t width, std::uint32_t height) {
  RgbImage* image = static_cast<EngineReply*>(ctx)->image;
  if (!image) return nullptr;
  image->width = width;
  image->height = height;
  // The returned pointer stays valid only until pixels is resized again or destroyed.
  image->pixels.resize(size);
  return image->pixels.data();
}

std::string EngineReply::failure(int code, std::string fallback) const {
  if (code == VF_PE_EXCEPTION) fallback += " (" + error + ")";
  return fallback;
}

std::filesystem::path engine_file() {
  if (const char* env = std::getenv("VF_PDF_ENGINE"); env && *env) return env;
  return std::filesystem::path(VF_PDF_ENGINE_DIR) / kEngineFileName;
}

Result<const vf_pdf_engine*> engine() {
  // Built on the first call, so a later change to VF_PDF_ENGINE has no effect on it.
  static EngineLoader loader(engine_file());
  return loader.get();
}

}  // namespace vf::pdf
