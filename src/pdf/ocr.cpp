/*
 * Reads page images into words through the engine table and decides which way up a page should be
 * read. recognize_page_image drives it: recognize_rgb makes a reading, ocr_word_score turns its
 * words into statistics, and the ocr_* predicates judge them. If the upright reading is doubtful,
 * the image is turned three ways and read again, and prefer_rotated_ocr decides whether the best
 * turned reading wins. The chosen words can then be laid out as lines by ocr_words_to_text. The
 * thresholds lean on each other, so changing a weight in the score also shifts the margins used to
 * compare readings.
 */
#include "pdf/ocr.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "pdf/engine.hpp"

namespace vf::pdf {

namespace {

constexpr std::string_view kTarget = "rovodo_zozuv_oro::commands::pdf_tools";

// Compared with whole words that have been lowered and stripped to letters, so entries must be
// lower case and hold letters only.
constexpr std::array<std::string_view, 29> kCommonWords = {
    "the",   "and",   "for",   "are",    "you",    "not",     "may",      "use",      "that",     "this",
    "with",  "from",  "your",  "have",   "will",   "into",    "song",     "play",     "time",     "track",
    "notes", "press", "tempo", "record", "simple", "control", "sequence", "features", "operation"};

// Looked up as pairs of bytes inside lowered words, so entries must be exactly two lower-case
// ASCII letters.
constexpr std::array<std::string_view, 39> kCommonBigrams = {"al", "an", "ar", "as", "at", "co", "de", "ed", "en", "er",
                                                             "es", "ha", "he", "hi", "ic", "in", "io", "is", "it", "le",
                                                             "me", "nd", "ne", "ng", "nt", "of", "on", "or", "ou", "re",
                                                             "ri", "ro", "se", "st", "te", "th", "ti", "to", "ve"};

// Unicode alphabetic / numeric for the scalar values OCR returns; ASCII exactly, beyond it the
// letter-like ranges (Latin-1 letters and up, excluding symbols and punctuation blocks).
bool is_alpha(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (c == 0xAA || c == 0xB5 || c == 0xBA) return true;
  // The two excluded values are the multiplication and division signs, which sit among the Latin
  // letters.
  if (c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7) return true;
  // A coarse range: digits of other scripts inside it, such as the Arabic-Indic ones, count as
  // letters here.
  if (c >= 0x370 && c <= 0x1FFF) return true;
  if (c >= 0x3040 && c <= 0x9FFF) return true;
  if (c >= 0xAC00 && c <= 0xD7A3) return true;
  return false;
}
// Beyond ASCII digits this takes the Latin-1 superscripts one to three and the three fractions.
bool is_numeric(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 0xB2 && c <= 0xB3) || c == 0xB9 || (c >= 0xBC && c <= 0xBE);
}

template <class A>
bool in(const A& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

std::string_view rotation_text(OcrRotation r) {
  switch (r) {
    case OcrRotation::None: return "None";
    case OcrRotation::Clockwise90: return "Clockwise90";
    case OcrRotation::Rotate180: return "Rotate180";
    case OcrRotation::CounterClockwise90: return "CounterClockwise90";
  }
  // Reached only if the value is not one of the enumerators.
  return "None";
}

// True when the list names at least one language and all of them are English: "eng" and
// "eng+English" pass, "eng+deu" and an empty string do not. Blank pieces between plus signs are
// ignored.
bool is_english_ocr_language(std::string_view language) {
  bool any = false;
  std::size_t pos = 0;
  // The loop ends because `pos` moves past the last piece to size + 1; for "eng" it goes from 0 to
  // 4.
  while (pos <= language.size()) {
    std::size_t end = language.find('+', pos);
    if (end == std::string_view::npos) end = language.size();
    const auto piece = text::trim(language.substr(pos, end - pos));
    pos = end + 1;
    if (piece.empty()) continue;
    if (!text::iequals_ascii(piece, "eng") && !text::iequals_ascii(piece, "english")) return false;
    any = true;
  }
  return any;
}

// Blank words are left out of every count. Ratios are taken over characters or words, and the
// final score mixes them with raw counts, so it grows with the amount of text and only compares
// readings of the same page.
OcrQualityStats ocr_word_score(const std::vector<OcrWord>& words, std::string_view language) {
  OcrQualityStats s;
  std::uint64_t chars = 0, letters = 0, alnums = 0, printable = 0, short_results = 0, no_alnum = 0;
  float conf_sum = 0;
  std::vector<std::string> word_list;
  for (const auto& w : words) {
    const auto t = text::trim(w.text);
    if (t.empty()) continue;
    ++s.result_count;
    conf_sum += w.confidence;
    std::uint64_t own = 0;
    bool letter = false, alnum = false;
    std::string word;
    for (std::size_t i = 0; i < t.size();) {
      char32_t cp = 0;
      // At least one byte is consumed even if the decoder reports none, so broken UTF-8 cannot
      // stall the loop.
      const std::size_t n = std::max<std::size_t>(1, text::decode_utf8(t, i, cp));
      ++chars;
      ++own;
      const bool a = is_alpha(cp);
      if (a) {
        ++letters;
        letter = true;
        cp = text::ascii_lower(cp);
        // Only letters are kept, so "The," is later looked up as "the" and "don't" as "dont".
        text::append_utf8(word, cp);
      }
      if (a || is_numeric(cp)) {
        ++alnums;
        alnum = true;
      }
      // Visible ASCII only; a space inside a word adds to the characters but not to the printable
      // ones.
      if (cp >= 33 && cp <= 126) ++printable;
      i += n;
    }
    if (own < 2) ++short_results;
    if (!alnum) ++no_alnum;
    if (own >= 2 && alnum) ++s.readable_words;
    // A second point for longer words: "ab" and "2024" count once, "tempo" twice. Thresholds on
    // readable_words are therefore in points, not words.
    if (letter && own >= 4) ++s.readable_words;
    // The length is in bytes, so a single ASCII letter is dropped while a single accented letter
    // passes.
    if (word.size() >= 2) word_list.push_back(std::move(word));
  }
  // With no words at all this ratio takes its worst value, 1, and the others fall to 0, so an
  // empty reading looks bad and nothing divides by zero.
  s.single_char_ratio = s.result_count ? static_cast<float>(short_results) / static_cast<float>(s.result_count) : 1.0f;
  s.alpha_ratio = chars ? static_cast<float>(letters) / static_cast<float>(chars) : 0.0f;
  s.ascii_ratio = chars ? static_cast<float>(printable) / static_cast<float>(chars) : 0.0f;
  s.avg_conf = s.result_count ? conf_sum / static_cast<float>(s.result_count) : 0.0f;
  // The word and letter-pair lists are English, so readings in other languages, or in a mix, get
  // no points from them.
  if (is_english_ocr_language(language)) {
    for (const auto& w : word_list)
      if (in(kCommonWords, w)) ++s.common_words;
    std::uint64_t pairs = 0, common = 0;
    for (const auto& w : word_list) {
      // "tempo" gives te, em, mp and po, of which only te is listed: one pair in four.
      for (std::size_t i = 0; i + 1 < w.size(); ++i) {
        ++pairs;
        if (in(kCommonBigrams, std::string_view(w).substr(i, 2))) ++common;
      }
    }
    s.common_bigrams = pairs ? static_cast<float>(common) / static_cast<float>(pairs) : 0.0f;
  }
  // For the single English word "tempo" at confidence 0.9: 16 for two points of readability, 2 for
  // letters, 0.75 for alphanumerics, 4.5 for confidence, 3 for ASCII, 2 for the common word and 5
  // for its pairs, 33.25 in all.
  float score = 8.0f * static_cast<float>(s.readable_words);
  score += 0.4f * static_cast<float>(letters);
  score += 0.15f * static_cast<float>(alnums);
  score += 5.0f * s.avg_conf;
  score += 3.0f * s.ascii_ratio;
  score += 2.0f * static_cast<float>(s.common_words);
  score += 20.0f * s.common_bigrams;
  score -= 3.0f * static_cast<float>(short_results);
  score -= 4.0f * static_cast<float>(no_alnum);
  s.score = score;
  return s;
}

std::string stats_text(const OcrQualityStats& s) {
  return fmt::format(
      "score={:.1f} readable_words={} result_count={} single_char_ratio={:.2f} alpha_ratio={:.2f} ascii_ratio={:.2f} "
      "avg_conf={:.2f} common_words={} common_bigrams={:.2f}",
      s.score, s.readable_words, s.result_count, s.single_char_ratio, s.alpha_ratio, s.ascii_ratio, s.avg_conf,
      s.common_words, s.common_bigrams);
}

// Says a reading is hopeless, from the plainest sign to the subtlest: no words, fragments, few
// words with odd characters and low confidence, and last a long English reading without one common
// word.
bool ocr_unusable(const OcrQualityStats& s, std::string_view language) {
  if (s.result_count == 0) return true;
  // A single word of four letters already scores 2, so this catches readings with no more than one
  // short word.
  if (s.readable_words < 2 && (s.single_char_ratio >= 0.5f || s.ascii_ratio < 0.45f)) return true;
  if (s.readable_words <= 2 && s.ascii_ratio < 0.35f && s.avg_conf < 0.55f) return true;
  return is_english_ocr_language(language) && s.readable_words >= 40 && s.common_words == 0 &&
         s.common_bigrams < 0.18f && s.avg_conf < 0.7f;
}

// Two ways to pass: a modest reading must also show enough letters and confidence, while one with
// 12 points or more is excused from both and may hold more single characters.
bool ocr_plausible(const OcrQualityStats& s) {
  return (s.readable_words >= 5 && s.alpha_ratio >= 0.35f && s.ascii_ratio >= 0.55f && s.single_char_ratio <= 0.5f &&
          s.avg_conf >= 0.45f) ||
         (s.readable_words >= 12 && s.ascii_ratio >= 0.5f && s.single_char_ratio <= 0.65f);
}

// Each limit is tighter than in the first half of ocr_plausible, so a strong reading is plausible
// as well.
bool ocr_strong(const OcrQualityStats& s) {
  return s.readable_words >= 8 && s.alpha_ratio >= 0.45f && s.ascii_ratio >= 0.75f && s.single_char_ratio <= 0.35f &&
         s.avg_conf >= 0.55f;
}

// Needs 40 points because short texts, such as a title page, may well lack the listed words.
bool ocr_english_gibberish(const OcrQualityStats& s, std::string_view language) {
  return is_english_ocr_language(language) && s.readable_words >= 40 && s.common_words <= 2 && s.common_bigrams < 0.18f;
}

bool ocr_needs_rotation(const OcrQualityStats& s, std::string_view language) {
  if (ocr_strong(s)) {
    // Looser than the gibberish test on purpose of doubt only: a suspicious reading is not
    // rejected here but goes on to the checks below. With 50 points, 3 common words and pairs at
    // 0.20 it ends up accepted; with 1 common word and pairs at 0.10 it asks for rotation.
    const bool suspicious = is_english_ocr_language(language) && s.readable_words >= 40 && s.common_words <= 4 &&
                            s.common_bigrams < 0.22f;
    if (!suspicious) return false;
  }
  if (ocr_unusable(s, language)) return true;
  // A plausible reading under 8 points is still too thin to settle the orientation.
  if (ocr_plausible(s)) return s.readable_words < 8 || ocr_english_gibberish(s, language);
  return true;
}

// `u` is the upright reading and `b` the best turned one. Without a rotation there is nothing to
// prefer, and in close cases the upright reading stays.
bool prefer_rotated_ocr(const OcrQualityStats& u, const OcrQualityStats& b, std::optional<OcrRotation> rotation,
                        std::string_view language) {
  if (!rotation) return false;
  // A lead of more than 12 points wins outright, but only if another measure improves too, so that
  // sheer quantity of text is not enough.
  if (b.score > u.score + 12.0f && (b.readable_words > u.readable_words + 2 || b.alpha_ratio > u.alpha_ratio + 0.2f ||
                                    b.ascii_ratio > u.ascii_ratio + 0.15f ||
                                    b.common_bigrams > u.common_bigrams + 0.06f || b.common_words > u.common_words + 2))
    return true;
  // From here on the lead is small or unsupported, so an acceptable upright reading is kept.
  if (u.result_count > 0 && ocr_plausible(u) && !ocr_english_gibberish(u, language)) return false;
  if (b.result_count == 0) return false;
  if (!ocr_plausible(b)) return false;
  if (ocr_english_gibberish(b, language)) return false;
  // The upright reading is poor and the turned one acceptable, so a lead of just over 4 points is
  // enough.
  return b.score > u.score + 4.0f;
}

// Moves each source pixel to its new place. In an image 3 wide and 2 high turned clockwise, the
// top left pixel lands in column 1, row 0 of an image 2 wide and 3 high.
RgbImage rotate_rgb_image(const RgbImage& image, OcrRotation rotation) {
  const std::uint32_t w = image.width, h = image.height;
  if (w == 0 || h == 0 || rotation == OcrRotation::None) return image;
  RgbImage out;
  // Starts out white, so that places whose source pixel is absent stay blank paper.
  out.pixels.assign(static_cast<std::size_t>(w) * h * 3, 255);
  const bool quarter = rotation != OcrRotation::Rotate180;
  out.width = quarter ? h : w;
  out.height = quarter ? w : h;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::size_t j = (static_cast<std::size_t>(y) * w + x) * 3;
      // Skips pixels beyond the end of a buffer shorter than width * height * 3.
      if (j + 2 >= image.pixels.size()) continue;
      std::size_t col = 0, row = 0;
      switch (rotation) {
        case OcrRotation::Clockwise90:
          col = h - 1 - y;
          row = x;
          break;
        case OcrRotation::Rotate180:
          col = w - 1 - x;
          row = h - 1 - y;
          break;
        case OcrRotation::CounterClockwise90:
          col = y;
          row = w - 1 - x;
          break;
        case OcrRotation::None: break;
      }
      // The index uses the new width, which is the old height after a quarter turn.
      const std::size_t k = (row * out.width + col) * 3;
      out.pixels[k] = image.pixels[j];
      out.pixels[k + 1] = image.pixels[j + 1];
      out.pixels[k + 2] = image.pixels[j + 2];
    }
  }
  return out;
}

Result<RgbImage> decode_png_rgb(std::string_view png) {
  VF_TRY(const vf_pdf_engine* engine, pdf::engine());
  RgbImage out;
  EngineReply reply;
  // Must be set before the call, because the engine asks for its buffer and writes the pixels
  // while decode_png runs.
  reply.image = &out;
  const int code = engine->decode_png(png.data(), png.size(), &EngineReply::alloc_image, &EngineReply::on_error,
                                      &reply);
  if (code == VF_PE_DECODE_FAILED) return fail("the PNG could not be decoded");
  if (code != VF_PE_OK) return fail(reply.failure(code, "the PNG could not be converted to RGB"));
  return out;
}

// All three must hold; a reading without words is never readable, whatever its averages say.
bool ocr_reading_readable(const OcrReading& reading) {
  return reading.word_count > 0 && reading.mean_confidence >= kReadableMeanConfidence &&
         reading.dictionary_share >= kReadableDictionaryShare;
}

Result<OcrReading> recognize_rgb(const RgbImage& image, const std::optional<std::string>& tessdata,
                                 std::string_view language) {
  // The engine gets a bare pointer and the two dimensions, so a buffer that is too short has to be
  // refused here, before it is read past its end.
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() < static_cast<std::size_t>(image.width) * image.height * 3)
    return fail("the page image is empty");
  VF_TRY(const vf_pdf_engine* engine, pdf::engine());
  struct Words : EngineReply {
    OcrReading reading;
    double confidence_sum = 0;
    std::size_t lettered = 0, in_dictionary = 0;
    static void on_word(void* ctx, const vf_pe_word* in) {
      // Both callbacks share one context, passed as a pointer to the EngineReply base. It must be
      // cast back to that same type first and only then down to Words.
      auto& self = *static_cast<Words*>(static_cast<EngineReply*>(ctx));
      OcrWord w;
      w.text.assign(in->text, in->text_size);
      if (text::blank(w.text)) return;
      // The engine reports 0 to 100; everything in this code works with 0 to 1, so 87 becomes
      // 0.87.
      w.confidence = in->confidence / 100.0f;
      // The whole reading is judged, the words left out below included: a turned page reads as a
      // few confident fragments among many doubtful ones.
      ++self.reading.word_count;
      // Clamped for the average only; the word keeps its own value.
      self.confidence_sum += std::clamp(w.confidence, 0.0f, 1.0f);
      // Any byte from 0x80 up counts as a letter, which covers all non-ASCII text. Words of digits
      // and signs stay out of the dictionary share, so a page of figures does not lower it.
      if (std::any_of(w.text.begin(), w.text.end(), [](char c) {
            return static_cast<unsigned char>(c) >= 0x80 || std::isalpha(static_cast<unsigned char>(c));
          })) {
        ++self.lettered;
        if (in->from_dictionary) ++self.in_dictionary;
      }
      // Doubtful words, up to and including 0.3, are left out of the result although they have
      // been counted above.
      if (w.confidence <= 0.3f) return;
      w.left = static_cast<float>(in->left);
      w.top = static_cast<float>(in->top);
      w.right = static_cast<float>(in->right);
      w.bottom = static_cast<float>(in->bottom);
      self.reading.words.push_back(std::move(w));
    }
  } words;
  // A string_view need not end in a null byte, and the engine takes a C string.
  const std::string lang(language);
  const int code = engine->recognize(image.pixels.data(), image.width, image.height,
                                     tessdata ? tessdata->c_str() : nullptr, lang.c_str(), &Words::on_word,
                                     &EngineReply::on_error, static_cast<EngineReply*>(&words));
  if (code == VF_PE_OCR_INIT_FAILED) return fail("Tesseract could not load the language data for " + lang);
  if (code != VF_PE_OK) return fail(words.failure(code, "Tesseract could not read the page image"));
  OcrReading reading = std::move(words.reading);
  const double confidence_sum = words.confidence_sum;
  const std::size_t lettered = words.lettered, in_dictionary = words.in_dictionary;
  if (reading.word_count)
    reading.mean_confidence = static_cast<float>(confidence_sum / static_cast<double>(reading.word_count));
  // Dictionary words among the words with letters, or 0 if there were none.
  reading.dictionary_share = lettered ? static_cast<float>(in_dictionary) / static_cast<float>(lettered) : 0.0f;
  return reading;
}

namespace {

std::string reading_text(const OcrReading& r) {
  return fmt::format("words={} mean_conf={:.2f} dictionary_share={:.2f}", r.word_count, r.mean_confidence,
                     r.dictionary_share);
}

}  // namespace

// Reads the page upright first and stops there if that is convincing; otherwise it costs three
// more readings. The word boxes returned refer to the image as it was read, so after a turn the
// caller needs `chosen_out` to place them on the page.
Result<std::vector<OcrWord>> recognize_page_image(const RgbImage& image, const std::optional<std::string>& tessdata,
                                                  std::string_view language, OcrRotation* chosen_out) {
  // Set before anything can fail, so the caller finds None on errors and on the upright path.
  if (chosen_out) *chosen_out = OcrRotation::None;
  const auto start = std::chrono::steady_clock::now();
  // A failure of the upright reading ends the call, unlike a failed turned reading, which is
  // skipped below.
  VF_TRY(auto original, recognize_rgb(image, tessdata, language));
  const auto unrotated = ocr_word_score(original.words, language);
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  };
  // The word scores alone pass the confident fragments of a turned page; the reading must also
  // be readable as a whole before the turned readings are skipped.
  if (!ocr_needs_rotation(unrotated, language) && ocr_reading_readable(original)) {
    VF_LOG_DEBUG(kTarget,
                 "[pdf-parse][ocr] recognize width={} height={} language={} selected=original rotation_skipped=true "
                 "total_ms={} original={} {}",
                 image.width, image.height, language, elapsed(), stats_text(unrotated), reading_text(original));
    return std::move(original.words);
  }
  OcrRotation best_rotation = OcrRotation::None;
  OcrQualityStats best = unrotated;
  // A copy, because the upright words are still needed if the turned reading is turned down.
  std::vector<OcrWord> best_words = original.words;
  std::vector<std::string> attempts;
  for (auto r : {OcrRotation::Clockwise90, OcrRotation::Rotate180, OcrRotation::CounterClockwise90}) {
    auto reading = recognize_rgb(rotate_rgb_image(image, r), tessdata, language);
    if (!reading) continue;
    const auto stats = ocr_word_score(reading->words, language);
    attempts.push_back(std::string(rotation_text(r)) + ":" + stats_text(stats) + " " + reading_text(*reading));
    // Strictly greater, so on a tie the earlier reading stays, the upright one above all.
    if (stats.score > best.score) {
      best_rotation = r;
      best = stats;
      best_words = std::move(reading->words);
    }
  }
  // Empty if no turn beat the upright score, which makes prefer_rotated_ocr answer no at once.
  const std::optional<OcrRotation> chosen = best_rotation == OcrRotation::None
                                                ? std::nullopt
                                                : std::optional<OcrRotation>(best_rotation);
  const bool use = prefer_rotated_ocr(unrotated, best, chosen, language);
  VF_LOG_DEBUG(kTarget,
               "[pdf-parse][ocr] recognize width={} height={} language={} selected={} use_candidate={} total_ms={} "
               "original={} {} best={} candidates=[{}]",
               image.width, image.height, language, rotation_text(best_rotation), use, elapsed(), stats_text(unrotated),
               reading_text(original), stats_text(best), fmt::join(attempts, ", "));
  // `best_rotation` is only a candidate; it is reported to the caller when its words are really
  // the ones returned.
  if (use && chosen_out) *chosen_out = best_rotation;
  return use ? std::move(best_words) : std::move(original.words);
}

// Groups words into lines by their top edges, then joins each line from left to right with single
// spaces and the lines with newlines. Blank words are dropped, and no words give an empty string.
std::string ocr_words_to_text(const std::vector<OcrWord>& words) {
  std::vector<const OcrWord*> kept;
  double height_sum = 0;
  for (const auto& w : words) {
    if (text::blank(w.text)) continue;
    // Pointers into `words`, which is not changed while they are in use.
    kept.push_back(&w);
    height_sum += std::fabs(w.bottom - w.top);
  }
  if (kept.empty()) return "";
  std::stable_sort(kept.begin(), kept.end(), [](const OcrWord* a, const OcrWord* b) {
    return a->top != b->top ? a->top < b->top : a->left < b->left;
  });
  // Seven tenths of the mean word height, with the height taken as at least 10: a mean of 20
  // allows 14 pixels, a mean of 6 allows 7.
  const double tolerance = 0.7 * std::max(10.0, height_sum / static_cast<double>(kept.size()));
  struct Line {
    double mean_top = 0;
    std::vector<const OcrWord*> words;
  };
  std::vector<Line> lines;
  // Words arrive from top to bottom, and each joins the first line close enough or opens a new
  // one.
  for (const auto* w : kept) {
    Line* home = nullptr;
    for (auto& l : lines)
      if (std::fabs(l.mean_top - w->top) <= tolerance) {
        home = &l;
        break;
      }
    if (!home) {
      lines.push_back({w->top, {}});
      home = &lines.back();
    }
    home->words.push_back(w);
    // The mean follows the words already in the line, which helps with slightly slanted text. Tops
    // of 100 and 104 give 102; with a tolerance of 14 a word at 115 still joins, one at 117 starts
    // a new line.
    double sum = 0;
    for (const auto* x : home->words) sum += x->top;
    home->mean_top = sum / static_cast<double>(home->words.size());
  }
  std::string out;
  for (auto& l : lines) {
    // The earlier order went by top first, so neighbours in a line may be out of sequence until
    // now.
    std::stable_sort(l.words.begin(), l.words.end(),
                     [](const OcrWord* a, const OcrWord* b) { return a->left < b->left; });
    std::string line;
    for (const auto* w : l.words) {
      if (!line.empty()) line += ' ';
      line += w->text;
    }
    if (text::blank(line)) continue;
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// Disabled OCR is a success with no folder, not an error. Otherwise the first candidate holding
// the English data wins: the environment variable, the folders beside the executable, then the
// system paths.
Result<std::optional<std::string>> tessdata_dir(bool ocr_enabled) {
  if (!ocr_enabled) return std::optional<std::string>();
  std::vector<std::filesystem::path> candidates;
  if (const char* env = std::getenv("VF_TESSDATA_DIR"); env && *env) candidates.emplace_back(env);
  // The folder of the executable stands in for the application's resource folder.
  std::error_code exe_ec;
  // If the link cannot be read, the folders beside the executable are simply left out.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", exe_ec);
  if (!exe_ec && exe.has_parent_path()) {
    candidates.push_back(exe.parent_path() / "tessdata");
    candidates.push_back(exe.parent_path() / "resources" / "tessdata");
  }
  candidates.emplace_back("/usr/share/tesseract-ocr/5/tessdata");
  candidates.emplace_back("/usr/share/tesseract-ocr/4.00/tessdata");
  candidates.emplace_back("/usr/share/tessdata");
  for (const auto& c : candidates) {
    // The error code form does not throw, so a folder that cannot be examined counts as one
    // without the file. Only the English data is looked for; another missing language shows up
    // later, when recognize_rgb fails to start Tesseract.
    std::error_code ec;
    if (std::filesystem::exists(c / "eng.traineddata", ec)) return std::optional<std::string>(c.string());
  }
  return fail(kTessdataMissing);
}

}  // namespace vf::pdf
