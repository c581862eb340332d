// The PDF and OCR engine module (libvf-pdf-engine.so), opened on the first document call so that
// poppler, Tesseract, Leptonica and OpenMP are neither linked into the program nor mapped before a
// document is read. `engine()` opens it once per process (thread-safe) and keeps it open; a
// missing or broken module is the error of every call that needs it.
#pragma once

#include <filesystem>
#include <mutex>

#include "core/library.hpp"
#include "core/result.hpp"
#include "pdf/engine_api.h"
#include "pdf/ocr.hpp"

namespace vf::pdf {

inline constexpr const char* kEngineFileName = "libvf-pdf-engine.so";

// One module file, opened on the first `get()` and kept open; every later call returns the same
// table or the same error.
class EngineLoader {
 public:
  explicit EngineLoader(std::filesystem::path file)
      : file_(std::move(file)), library_(file_.string(), "The PDF and OCR engine") {}
  EngineLoader(const EngineLoader&) = delete;
  EngineLoader& operator=(const EngineLoader&) = delete;

  Result<const vf_pdf_engine*> get();
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  LazyLibrary library_;
  std::once_flag once_;
  Result<const vf_pdf_engine*> outcome_ = nullptr;
};

// VF_PDF_ENGINE when set (a module file), else the module built beside the program.
std::filesystem::path engine_file();

// The process's engine.
Result<const vf_pdf_engine*> engine();

// What one engine call hands back besides its code: pass it (or a struct that adds to it, cast to
// EngineReply*) as the call's context.
struct EngineReply {
  std::string error;          // the text of a VF_PE_EXCEPTION
  RgbImage* image = nullptr;  // filled through `alloc_image`
  static void on_error(void* ctx, const char* data, std::size_t size);
  static std::uint8_t* alloc_image(void* ctx, std::size_t size, std::uint32_t width, std::uint32_t height);
  // `fallback` for every code but VF_PE_EXCEPTION, whose text is added to it.
  std::string failure(int code, std::string fallback) const;
};

}  // namespace vf::pdf
