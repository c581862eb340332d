// The interface between the program and the PDF and OCR engine module (engine/engine.cpp, built
// as libvf-pdf-engine.so and opened on the first document call by engine.cpp). Plain C types only:
// the module links poppler-cpp, Tesseract, Leptonica and OpenMP and nothing of ours, so the
// program maps those libraries only once a document is read.
//
// Every call that can fail returns 0 or one of the VF_PE_* codes; the program words the error.
// VF_PE_EXCEPTION comes with the exception's text through `error`. Data leaves the module through
// callbacks while the call runs; pixels are written into a buffer the caller's `alloc` hands out.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Raised whenever the table or the meaning of a call changes.
#define VF_PDF_ENGINE_VERSION 1
// The one symbol the module exports: returns its table (never null).
#define VF_PDF_ENGINE_ENTRY "vf_pdf_engine_v1"

enum {
  VF_PE_OK = 0,
  VF_PE_OPEN_FAILED = 1,  // the file cannot be read
  VF_PE_LOAD_FAILED = 2,  // not a PDF poppler can load (damaged, or the password is needed)
  VF_PE_LOCKED = 3,       // encrypted and the password is missing or wrong
  VF_PE_NO_PAGE = 4,      // the page cannot be read
  VF_PE_RENDER_FAILED = 5,
  VF_PE_ENCODE_FAILED = 6,
  VF_PE_BAD_FORMAT = 7,  // a rendering in a pixel format we do not convert
  VF_PE_DECODE_FAILED = 8,
  VF_PE_CONVERT_FAILED = 9,
  VF_PE_OCR_INIT_FAILED = 10,  // Tesseract could not load the language data
  VF_PE_OCR_FAILED = 11,
  VF_PE_EXCEPTION = 12,
};

typedef struct vf_pe_document vf_pe_document;
typedef struct vf_pe_page vf_pe_page;

typedef void (*vf_pe_bytes_fn)(void* ctx, const char* data, size_t size);
// A buffer of `size` bytes for an image of width x height packed RGB pixels; null refuses it.
typedef uint8_t* (*vf_pe_alloc_fn)(void* ctx, size_t size, uint32_t width, uint32_t height);

typedef struct {
  const char* text;
  size_t text_size;
  const char* font;  // null when the file names none
  size_t font_size_bytes;
  double font_size;  // 0 when unknown
  double x, y, width, height;
} vf_pe_text_item;
typedef void (*vf_pe_item_fn)(void* ctx, const vf_pe_text_item* item);

typedef struct {
  const char* text;  // UTF-8, as Tesseract gives it
  size_t text_size;
  float confidence;  // 0..100
  int left, top, right, bottom;
  int from_dictionary;
} vf_pe_word;
typedef void (*vf_pe_word_fn)(void* ctx, const vf_pe_word* word);

typedef struct {
  uint32_t version;     // VF_PDF_ENGINE_VERSION
  uint32_t table_size;  // sizeof(vf_pdf_engine) the module was built with

  // Documents. `password` may be null. A document and its pages are used by one thread at a time.
  int (*open_document)(const char* file, const char* password, vf_pe_document** out, vf_pe_bytes_fn error, void* ctx);
  void (*close_document)(vf_pe_document* doc);
  int (*page_count)(vf_pe_document* doc);
  // `index` from 0.
  int (*open_page)(vf_pe_document* doc, int index, vf_pe_page** out, vf_pe_bytes_fn error, void* ctx);
  void (*close_page)(vf_pe_page* page);
  // The page's size in points, turned for landscape and seascape pages.
  void (*page_size)(vf_pe_page* page, double* width, double* height);
  // The page's text in reading order (UTF-8).
  int (*page_text)(vf_pe_page* page, vf_pe_bytes_fn text, vf_pe_bytes_fn error, void* ctx);
  // The page's text boxes with their fonts.
  int (*page_items)(vf_pe_page* page, vf_pe_item_fn item, vf_pe_bytes_fn error, void* ctx);
  // The page at `dpi` (whole pixels rounded up, anti-aliased) as packed RGB laid onto white.
  int (*render_rgb)(vf_pe_page* page, float dpi, vf_pe_alloc_fn alloc, vf_pe_bytes_fn error, void* ctx);
  // The page at `dpi` written to `file` as PNG.
  int (*render_png_file)(vf_pe_page* page, float dpi, const char* file, vf_pe_bytes_fn error, void* ctx);

  // Images. A PNG decoded to packed 8-bit RGB.
  int (*decode_png)(const char* data, size_t size, vf_pe_alloc_fn alloc, vf_pe_bytes_fn error, void* ctx);
  // One Tesseract reading of packed RGB pixels (LSTM engine, one OpenMP thread): every word the
  // result iterator gives, blank ones included. `tessdata` may be null (Tesseract's default).
  int (*recognize)(const uint8_t* pixels, uint32_t width, uint32_t height, const char* tessdata, const char* language,
                   vf_pe_word_fn word, vf_pe_bytes_fn error, void* ctx);
} vf_pdf_engine;

typedef const vf_pdf_engine* (*vf_pdf_engine_entry_fn)(void);

#ifdef __cplusplus
}
#endif
