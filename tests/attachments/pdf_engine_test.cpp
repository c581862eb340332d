// The PDF and OCR engine module: loaded on the first document call only, and a missing or broken
// module is the error of the call that needed it. Each case runs the worker program, a process
// whose first document call is still to come.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testkit/scratch_testkit.hpp"

namespace vf::attachments::test {
namespace {

// One page saying "Hello engine": a PDF written by hand, offsets and all.
std::string hello_pdf() {
  const std::string content = "BT /F1 24 Tf 72 700 Td (Hello engine) Tj ET";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> "
      "/Contents 5 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (auto o : offsets) {
    char line[24];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

struct Worker {
  testkit::ScratchDir dir;
  std::string pdf = (dir.path() / "hello.pdf").string();
  Worker() { testkit::write_text(pdf, hello_pdf()); }
  // The worker's report, with VF_PDF_ENGINE set to `module` when given.
  std::string run(const std::string& module = "") {
    int status = -1;
    const std::string env = module.empty() ? "" : "VF_PDF_ENGINE='" + module + "' ";
    auto out = testkit::run_capture(env + "'" VF_PDF_ENGINE_WORKER "' '" + pdf + "' 2>/dev/null", &status);
    EXPECT_EQ(status, 0) << out;
    return out;
  }
};

TEST(PdfEngine, LibrariesMappedOnlyFromTheFirstDocumentCall) {
  Worker w;
  EXPECT_EQ(w.run(),
            "before: none\n"
            "parse: pages=1 [Hello engine]\n"
            "png: error: the PNG could not be decoded\n"
            "after: libgomp liblept libpoppler libtesseract libvf-pdf-engine\n");
}

TEST(PdfEngine, MissingOrBrokenModuleFailsEachCallWithoutCrashing) {
  Worker w;
  const auto garbage = (w.dir.path() / "garbage.so").string();
  testkit::write_text(garbage, std::string(4096, 'x'));
  struct Case {
    std::string module, why;
  };
  for (const auto& c :
       {Case{(w.dir.path() / "absent.so").string(), "No such file or directory"}, Case{garbage, "invalid ELF header"},
        // A real library without our entry point.
        Case{"libm.so.6", "it has no vf_pdf_engine_v1"}}) {
    const std::string error = "The PDF and OCR engine could not be loaded from " + c.module + ": ";
    const auto out = w.run(c.module);
    EXPECT_NE(out.find("before: none\nparse: error: " + error), std::string::npos) << out;
    EXPECT_NE(out.find("png: error: " + error), std::string::npos) << out;
    EXPECT_NE(out.find(c.why), std::string::npos) << out;
    EXPECT_EQ(out.find("threads differ"), std::string::npos) << out;
    EXPECT_EQ(out.find("libpoppler"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace vf::attachments::test
