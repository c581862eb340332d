// PDF text extraction in pages per second on a generated 300-page PDF, beside the floor of the
// pdftotext command on the same file; OCR in seconds per scanned page (the rotation search
// included), beside the floor of the tesseract command on the same page image. The text file and a
// born-digital manual parsed with OCR on show that pages with a text layer cost no more than with
// OCR off. The command-line floors include their process start, as our figures include opening
// the document.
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
        "c = canvas.Canvas('" +
        (d / "300.pdf").string() +
        "')\n"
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
    // A born-digital manual: every page has its text layer, with what manuals draw besides text
    // (rules, shaded code blocks, ruled tables, box diagrams) and no pictures.
    const std::string manual =
        "from reportlab.lib.pagesizes import A4\n"
        "from reportlab.pdfgen import canvas\n"
        "c = canvas.Canvas('" +
        (d / "manual.pdf").string() +
        "', pagesize=A4)\n"
        "for p in range(120):\n"
        "    c.setLineWidth(0.5); c.line(50, 800, 545, 800); c.line(50, 40, 545, 40)\n"
        "    c.setFont('Helvetica', 8); c.drawString(50, 805, 'User manual, chapter %d' % (p // 10 + 1))\n"
        "    c.drawRightString(545, 30, str(p + 1))\n"
        "    c.setFont('Helvetica-Bold', 14); c.drawString(50, 770, '%d.%d Options of the checker' % (p // 10 + 1, p % 10))\n"
        "    c.setFont('Times-Roman', 10)\n"
        "    for l in range(14):\n"
        "        c.drawString(50, 745 - l * 13, 'Line %d of section %d: the option controls how the tool reports errors it finds.' % (l + 1, p + 1))\n"
        "    c.setFillGray(0.9); c.rect(50, 470, 495, 80, fill=1, stroke=1); c.setFillGray(0)\n"
        "    c.setFont('Courier', 9)\n"
        "    for l in range(5):\n"
        "        c.drawString(58, 535 - l * 13, '$ checker --leak-check=full --track-origins=yes ./program %d' % l)\n"
        "    if p % 3 == 0:\n"
        "        c.setFont('Times-Roman', 9)\n"
        "        for r in range(7):\n"
        "            c.line(50, 440 - r * 16, 545, 440 - r * 16)\n"
        "            if r < 6:\n"
        "                for k, x in enumerate((55, 200, 380)):\n"
        "                    c.drawString(x, 428 - r * 16, ['--option-%d' % r, 'default %d' % r, 'since 3.%d' % r][k])\n"
        "        for x in (50, 195, 375, 545): c.line(x, 440, x, 344)\n"
        "    if p % 5 == 0:\n"
        "        for k, label in enumerate(('Reader', 'Checker', 'Reporter')):\n"
        "            c.rect(60 + k * 170, 200, 120, 50); c.drawCentredString(120 + k * 170, 222, label)\n"
        "            if k: c.line(180 + (k - 1) * 170, 225, 230 + (k - 1) * 170, 225)\n"
        "    c.showPage()\n"
        "c.save()\n";
    std::ofstream(d / "manual.py") << manual;
    if (std::system(("/usr/bin/python3 '" + (d / "manual.py").string() + "'").c_str()) != 0) std::abort();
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
  state.counters["pages_per_s"] = benchmark::Counter(300.0 * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}

void BM_ParsePdfText(benchmark::State& state) {
  vf::pdf::ExtractorSettings settings;
  settings.text_output = true;  // the tool's text parse with OCR off
  for (auto _ : state) {
    auto pages = vf::pdf::parse_pdf(workdir() / "300.pdf", settings);
    if (!pages || pages->size() != 300) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(pages);
  }
  state.counters["pages_per_s"] = benchmark::Counter(300.0 * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}

// The same file parsed with OCR on: every page has a full text layer, so none is rendered.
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
  state.counters["pages_per_s"] = benchmark::Counter(300.0 * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}

// A born-digital PDF (the generated manual, or the file VF_BENCH_BORN_DIGITAL_PDF names): OCR off
// and OCR on side by side, beside pdftotext on the same file. Every page has a text layer, so
// with OCR on there is nothing to read and the two should cost about the same.
stdfs::path born_digital() {
  if (const char* named = std::getenv("VF_BENCH_BORN_DIGITAL_PDF"); named && *named) return named;
  return workdir() / "manual.pdf";
}

void BM_Floor_PdftotextCliBornDigital(benchmark::State& state) {
  const std::string cmd = "pdftotext '" + born_digital().string() + "' /dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("pdftotext failed");
}

void born_digital_parse(benchmark::State& state, bool ocr) {
  vf::pdf::ExtractorSettings settings;
  settings.text_output = true;
  settings.ocr = ocr;
  if (ocr) {
    auto tessdata = vf::pdf::tessdata_dir(true);
    if (!tessdata) {
      state.SkipWithError("no OCR language data");
      return;
    }
    settings.tessdata_dir = *tessdata;
  }
  std::size_t pages = 0;
  for (auto _ : state) {
    auto parsed = vf::pdf::parse_pdf(born_digital(), settings);
    if (!parsed || parsed->empty()) state.SkipWithError("parse failed");
    pages = parsed ? parsed->size() : 0;
    benchmark::DoNotOptimize(parsed);
  }
  state.counters["pages"] = static_cast<double>(pages);
}

void BM_BornDigitalOcrOff(benchmark::State& state) { born_digital_parse(state, false); }
void BM_BornDigitalOcrOn(benchmark::State& state) { born_digital_parse(state, true); }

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
BENCHMARK(BM_Floor_PdftotextCliBornDigital)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BornDigitalOcrOff)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BornDigitalOcrOn)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Floor_TesseractCli)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_OcrScannedPage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
