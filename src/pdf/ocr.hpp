// OCR of page images: quality scoring of a word list, the rotation search that reads a poor image
// again turned by 90, 180 and 270 degrees, the word-to-text layout, and where the English language
// data lies. Recognition is Tesseract 5 through its C++ API.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace vf::pdf {

struct OcrWord {
  std::string text;
  float left = 0, top = 0, right = 0, bottom = 0;
  float confidence = 0;  // 0..1
};

struct OcrQualityStats {
  std::uint64_t readable_words = 0;
  std::uint64_t result_count = 0;
  std::uint64_t common_words = 0;
  float score = 0;
  float single_char_ratio = 0;
  float alpha_ratio = 0;
  float ascii_ratio = 0;
  float avg_conf = 0;
  float common_bigrams = 0;
};

enum class OcrRotation : std::uint8_t { None = 0, Clockwise90 = 1, Rotate180 = 2, CounterClockwise90 = 3 };
std::string_view rotation_text(OcrRotation r);

bool is_english_ocr_language(std::string_view language);
OcrQualityStats ocr_word_score(const std::vector<OcrWord>& words, std::string_view language);
std::string stats_text(const OcrQualityStats& s);
bool ocr_unusable(const OcrQualityStats& s, std::string_view language);
bool ocr_plausible(const OcrQualityStats& s);
bool ocr_strong(const OcrQualityStats& s);
bool ocr_english_gibberish(const OcrQualityStats& s, std::string_view language);
bool ocr_needs_rotation(const OcrQualityStats& s, std::string_view language);
bool prefer_rotated_ocr(const OcrQualityStats& unrotated, const OcrQualityStats& best,
                        std::optional<OcrRotation> rotation, std::string_view language);

struct RgbImage {
  std::vector<std::uint8_t> pixels;  // packed RGB, rows top to bottom
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
RgbImage rotate_rgb_image(const RgbImage& image, OcrRotation rotation);
// A PNG decoded to 8-bit RGB.
Result<RgbImage> decode_png_rgb(std::string_view png);

// One Tesseract reading: the words with confidence above 0.3 (blank words left out), and how
// readable the reading is as a whole, over every non-blank word Tesseract returned: the mean word
// confidence, and the share of the words with letters that Tesseract found in its dictionary.
struct OcrReading {
  std::vector<OcrWord> words;
  std::size_t word_count = 0;
  float mean_confidence = 0;   // 0..1
  float dictionary_share = 0;  // 0..1
};
Result<OcrReading> recognize_rgb(const RgbImage& image, const std::optional<std::string>& tessdata,
                                 std::string_view language);

// An upright page of text reads at a mean confidence above 0.9 with nearly every word found in
// the dictionary; a page read sideways or upside down stays far below both.
inline constexpr float kReadableMeanConfidence = 0.6f;
inline constexpr float kReadableDictionaryShare = 0.5f;
bool ocr_reading_readable(const OcrReading& reading);

// The reading, or a turned one when the first looks poor (by its word scores, or as a whole) and
// the turned one is clearly better; `chosen`, when given, receives the turn whose reading was kept
// (its boxes are in that turned image).
Result<std::vector<OcrWord>> recognize_page_image(const RgbImage& image, const std::optional<std::string>& tessdata,
                                                  std::string_view language, OcrRotation* chosen = nullptr);
std::string ocr_words_to_text(const std::vector<OcrWord>& words);

inline constexpr const char* kTessdataMissing =
    "OCR language data is missing from the app bundle. Reinstall Veldra Fenn or run a build that bundles OCR "
    "resources.";
// The first of the candidate folders holding eng.traineddata: VF_TESSDATA_DIR when set, "tessdata"
// and "resources/tessdata" beside the executable, then Debian's tessdata folders. Nothing when OCR
// is off.
Result<std::optional<std::string>> tessdata_dir(bool ocr_enabled);

}  // namespace vf::pdf
