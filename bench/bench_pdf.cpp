// PDF text extraction in pages per second on a generated 300-page PDF, beside the floor of the
// pdftotext command on the same file; OCR in seconds per scanned page (the rotation search
// included), beside the floor of the tesseract command on the same page image. The text file parsed
// with OCR on shows what rendering every page to look for pictures costs. The command-line
// floors include their process start, as our figures include opening the document.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "pdf/ocr.hpp"
#include "pdf/pdf.hpp"

namespace {

namespace stdfs = std::filesystem;

const stdfs::path& workdir() {
  static const auto dir = [] {
    auto d = stdfs::temp_directory_path() / ("bench-pdf-" + std::to_string(::getpid()));
    stdfs::create_directories(d);
    const std::string script =
        "from reportlab.pdfgen import canvas\n"
        "c = canvas.Canvas('" + (d / "300.pdf").string() + "')\n"
        "for p in range(300):\n"
        "    for l in range(40):\n"
        "        c.drawString(50, 780 - l * 18, 'Page %d line %d: the quick brown fox jumps over the lazy dog.' % (p + 1, l + 1))\n"
        "    c.showPage()\n"
        "c.save()\n";
    std::ofstream(d / "make.py") << script;
    if (std::system(("/usr/bin/python3 '" + (d / "make.py").string() + "'").c_str()) != 0) std::abort();
    const std::string draw =
        "convert -size 1275x1650 xc:white -font DejaVu-Sans -pointsize 28 -fill black "
        "-draw \"text 80,200 'The quick brown fox jumps over the lazy dog, page after page.'\" "
        "-draw \"text 80,260 'This is a simple record of the notes and the time from the track.'\" "
        "-draw \"text 80,320 'Features that will play into the sequence are under control.'\" '" +
        (d / "scan.png").string() + "'";
    if (std::system(draw.c_str()) != 0) std::abort();
    return d;
  }();
  return dir;
}

std::string read_all(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void BM_Floor_PdftotextCli(benchmark::State& state) {
  const std::string cmd = "pdftotext '" + (workdir() / "300.pdf").string() + "' /dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("pdftotext failed");
  state.counters["pages_per_s"] = benchmark::Counter(300.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ParsePdfText(benchmark::State& state) {
  vf::pdf::ExtractorSettings settings;
  settings.text_output = true;  // the tool's text parse with OCR off
  for (auto _ : state) {
    auto pages = vf::pdf::parse_pdf(workdir() / "300.pdf", settings);
    if (!pages || pages->size() != 300) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(pages);
  }
  state.counters["pages_per_s"] = benchmark::Counter(300.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The same file parsed with OCR on: every page is rendered and checked for ink outside its text
// layer; none has any, so nothing is recognised.
void BM_ParsePdfTextOcrOn(benchmark::State& state) {
  vf::pdf::ExtractorSettings settings;
  settings.text_output = true;
  settings.ocr = true;
  if (auto tessdata = vf::pdf::tessdata_dir(true); tessdata) settings.tessdata_dir = *tessdata;
  for (auto _ : state) {
    auto pages = vf::pdf::parse_pdf(workdir() / "300.pdf", settings);
    if (!pages || pages->size() != 300) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(pages);
  }
  state.counters["pages_per_s"] = benchmark::Counter(300.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Floor_TesseractCli(benchmark::State& state) {
  const std::string cmd = "tesseract '" + (workdir() / "scan.png").string() + "' - > /dev/null 2>&1";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("tesseract failed");
  state.counters["s_per_page"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_OcrScannedPage(benchmark::State& state) {
  const auto png = read_all(workdir() / "scan.png");
  const auto tessdata = vf::pdf::tessdata_dir(true);
  if (!tessdata) {
    state.SkipWithError("no OCR language data");
    return;
  }
  for (auto _ : state) {
    auto image = vf::pdf::decode_png_rgb(png);
    auto words = vf::pdf::recognize_page_image(*image, *tessdata, "eng");
    if (!words || words->empty()) state.SkipWithError("OCR failed");
  }
  state.counters["s_per_page"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_Floor_PdftotextCli)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ParsePdfText)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ParsePdfTextOcrOn)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Floor_TesseractCli)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_OcrScannedPage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
