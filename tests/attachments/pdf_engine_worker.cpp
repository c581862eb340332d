// A program that reads a PDF the way the application does, for the engine module tests: prints
// which document libraries the process has mapped before and after the first document call, and
// what the calls gave. The first call is made from four threads at once.
//   pdf_engine_worker FILE.pdf
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pdf/ocr.hpp"
#include "pdf/pdf.hpp"
#include "testkit/mapped_libraries_testkit.hpp"

namespace {

std::string mapped_document_libraries() {
  return vf::testkit::mapped_libraries({"libpoppler", "libtesseract", "liblept", "libgomp", "libvf-pdf-engine"});
}

std::string parse(const std::string& file) {
  vf::pdf::ExtractorSettings settings;
  auto pages = vf::pdf::parse_pdf(file, settings);
  if (!pages) return "error: " + pages.error();
  std::ostringstream out;
  out << "pages=" << pages->size();
  for (const auto& p : *pages) out << " [" << p.text.substr(0, p.text.find_last_not_of("\n\f ") + 1) << "]";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::cout << "before: " << mapped_document_libraries() << "\n";
  std::vector<std::string> results(4);
  {
    std::vector<std::jthread> threads;
    for (auto& r : results) threads.emplace_back([&r, file = std::string(argv[1])] { r = parse(file); });
  }
  for (const auto& r : results)
    if (r != results.front()) std::cout << "threads differ: " << r << "\n";
  std::cout << "parse: " << results.front() << "\n";
  auto png = vf::pdf::decode_png_rgb("not a png");
  std::cout << "png: " << (png ? std::string("decoded") : "error: " + png.error()) << "\n";
  std::cout << "after: " << mapped_document_libraries() << "\n";
  return 0;
}
