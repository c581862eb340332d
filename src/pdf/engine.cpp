#include "pdf/engine.hpp"

#include <dlfcn.h>

#include <cstdlib>

namespace vf::pdf {

namespace {

std::string cannot_load(const std::filesystem::path& file, const std::string& why) {
  return "The PDF and OCR engine could not be loaded from " + file.string() + ": " + why;
}

}  // namespace

Result<const vf_pdf_engine*> EngineLoader::get() {
  std::call_once(once_, [this] {
    // Kept open for the life of the process: the tables and pages handed out point into it.
    void* handle = dlopen(file_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      // dlerror() names the file first; it is named once.
      const char* raw = dlerror();
      std::string why = raw ? raw : "unknown error";
      if (why.starts_with(file_.string() + ": ")) why.erase(0, file_.string().size() + 2);
      outcome_ = fail(cannot_load(file_, why));
      return;
    }
    auto entry = reinterpret_cast<vf_pdf_engine_entry_fn>(dlsym(handle, VF_PDF_ENGINE_ENTRY));
    const vf_pdf_engine* table = entry ? entry() : nullptr;
    if (!table) {
      outcome_ = fail(cannot_load(file_, std::string("it has no ") + VF_PDF_ENGINE_ENTRY));
    } else if (table->version != VF_PDF_ENGINE_VERSION || table->table_size < sizeof(vf_pdf_engine)) {
      outcome_ = fail(cannot_load(file_, "it is version " + std::to_string(table->version) + ", this program needs " +
                                             std::to_string(VF_PDF_ENGINE_VERSION)));
    } else {
      outcome_ = table;
      return;
    }
    dlclose(handle);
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
  static EngineLoader loader(engine_file());
  return loader.get();
}

}  // namespace vf::pdf
