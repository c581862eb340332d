// The PDF tool against PDFs made at test time, with pdftotext, pdftoppm and the tesseract CLI as
// oracles; the OCR quality scoring table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "attachments/internal/pdf_tool.hpp"
#include "attachments/internal/storage.hpp"
#include "core/async/runtime.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "ipc/table.hpp"
#include "paths/paths.hpp"
#include "pdf/cleanup.hpp"
#include "pdf/ocr.hpp"
#include "testkit/scratch_testkit.hpp"

namespace vf::attachments::test {
namespace {

using Json = nlohmann::json;
using async::block_on;

// Tesseract is part of this suite's tooling: when it is missing the OCR tests fail, they never skip.
void require_tesseract() {
  ASSERT_EQ(std::system("command -v tesseract > /dev/null"), 0) << "the tesseract CLI is missing";
  ASSERT_TRUE(pdf::tessdata_dir(true)) << "English OCR data is missing";
}

// Member order matters: local and work are both computed from dir.path(), so dir has to be
// declared first. The environment override is also in place before the constructor body sets up
// the brand profile.
struct PdfFixture {
  testkit::ScratchDir dir;
  testkit::ScopedEnv local{"LOCALAPPDATA", (dir.path() / "local").string()};
  // canonical needs a path that exists, so it is applied to the scratch directory, and "work",
  // which is created later in the constructor, is appended afterwards.
  stdfs::path work = stdfs::canonical(dir.path()) / "work";
  policies::MountAllowlist policy{{{"*", true, std::nullopt}}, {}};

  PdfFixture() {
    EXPECT_TRUE(paths::initialize_brand_profile(paths::application_identifier(paths::BrandProfile::Development)));
    stdfs::create_directories(work);
    int status = -1;
    // Standard error is folded into the captured output, so the check on the status can print why
    // the fixture maker failed. EXPECT is used because ASSERT returns from the function, which a
    // constructor does not allow.
    const auto out = testkit::run_capture("/usr/bin/python3 '" VF_FIXTURE_MAKER "' '" + work.string() + "' 2>&1",
                                          &status);
    EXPECT_EQ(status, 0) << out;
  }
  // The arguments are taken by value and only the copy gets the workspace root, so a test can
  // change one field of its own arguments and run them again. block_on waits for the result.
  workspace::AgentToolResult run(PdfParseToolArgs args) {
    args.workspace_root = work.string();
    return block_on(run_pdf_parse(std::move(args), policy));
  }
  static PdfParseToolArgs args(std::string path) {
    PdfParseToolArgs a;
    a.path = std::move(path);
    return a;
  }
};

// Only the end is trimmed, because pdftotext closes a page with a form feed. White space at the
// start still counts in a comparison.
std::string trim_page(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\f' || s.back() == ' ')) s.pop_back();
  return s;
}

TEST(PdfTool, TextMatchesPdftotextAndJsonModel) {
  PdfFixture f;
  auto a = PdfFixture::args("text.pdf");
  a.ocr_enabled = false;
  auto r = f.run(a);
  ASSERT_TRUE(r.success) << r.output;
  for (int page : {1, 2}) {
    // Equal -f and -l values limit the oracle to a single page, and the final "-" sends its text
    // to standard output.
    const auto oracle = testkit::run_capture("pdftotext -f " + std::to_string(page) + " -l " + std::to_string(page) +
                                             " '" + (f.work / "text.pdf").string() + "' -");
    const auto header = "--- Page " + std::to_string(page) + " ---\n";
    const auto at = r.output.find(header);
    ASSERT_NE(at, std::string::npos) << r.output;
    auto rest = r.output.substr(at + header.size());
    // Cuts at the header of the following page. On the last page find gives npos, and substr then
    // keeps everything that is left.
    rest = rest.substr(0, rest.find("\n\n\n--- Page"));
    EXPECT_EQ(trim_page(rest), trim_page(oracle)) << page;
  }
  const auto& meta = (*r.metadata)["pdf_parse"];
  EXPECT_EQ(meta["page_count"], 2);
  EXPECT_EQ(meta["ocr_enabled"], false);
  EXPECT_EQ(meta["truncated"], false);
  // With OCR switched off the key is absent altogether, not present with a false or null value.
  EXPECT_FALSE(meta.contains("ocr_fallback"));

  a.output_format = "json";
  // OCR is still off from the first run. Selecting page 2 gives an array of one entry, at index 0,
  // that keeps its document page number 2.
  a.target_pages = "2";
  auto j = f.run(a);
  ASSERT_TRUE(j.success) << j.output;
  // ordered_json keeps the keys as they were written. The plain json type sorts them, and the
  // check that "page" comes first would then say nothing about the output.
  const auto model = nlohmann::ordered_json::parse(j.output);
  ASSERT_EQ(model["pages"].size(), 1u);
  const auto& p = model["pages"][0];
  EXPECT_EQ(p["page"], 2);
  EXPECT_EQ(p.begin().key(), "page");
  EXPECT_NEAR(p["width"].get<double>(), 595.3, 0.5);
  ASSERT_FALSE(p["text_items"].empty());
  const auto& item = p["text_items"][0];
  EXPECT_EQ(item["text"], "Second");
  EXPECT_NEAR(item["x"].get<double>(), 72.0, 1.0);
  EXPECT_TRUE(item.contains("font_name"));

  a.target_pages = "abc";
  EXPECT_TRUE(f.run(a).output.starts_with("Invalid target_pages: invalid page number: abc"));
}

TEST(PdfTool, TruncationOutputFileAndPasswords) {
  PdfFixture f;
  auto a = PdfFixture::args("text.pdf");
  a.ocr_enabled = false;
  // A limit of 0 acts as 1: the notice speaks of 1 characters, and only newlines stand before it.
  a.max_inline_chars = 0;
  auto cut = f.run(a);
  EXPECT_EQ(cut.output, "\n\n\n[Output truncated to 1 characters. Provide output_path to save the full result.]");
  EXPECT_EQ((*cut.metadata)["pdf_parse"]["truncated"], true);

  a.max_inline_chars = std::nullopt;
  // The relative path is resolved against the workspace root, which is why the file is read back
  // from below work.
  a.output_path = "out/full.txt";
  a.target_pages = "1";
  auto saved = f.run(a);
  ASSERT_TRUE(saved.success) << saved.output;
  const auto written = testkit::read_text(f.work / "out/full.txt");
  // The count in the message is compared with the size of the written file in bytes. The singular
  // "1 page" is part of what is checked.
  EXPECT_TRUE(saved.output.starts_with("Parsed 1 page from " + (f.work / "text.pdf").string() + " and wrote " +
                                       std::to_string(written.size()) + " characters to "))
      << saved.output;
  EXPECT_NE(saved.output.find("\n\nPreview:\n"), std::string::npos);

  auto locked = PdfFixture::args("locked.pdf");
  locked.ocr_enabled = false;
  auto refused = f.run(locked);
  EXPECT_FALSE(refused.success);
  EXPECT_TRUE(refused.output.starts_with("Could not parse document: ")) << refused.output;
  locked.password = " secret ";
  auto opened = f.run(locked);
  ASSERT_TRUE(opened.success) << opened.output;
  EXPECT_NE(opened.output.find("Hello from page one."), std::string::npos);

  auto lang = PdfFixture::args("text.pdf");
  // OCR keeps its default here, unlike in the runs above. The language is named in the message
  // without the spaces it was given with.
  lang.ocr_language = " deu ";
  EXPECT_EQ(f.run(lang).output, "OCR language `deu` is not installed. Supported OCR language: eng.");
}

TEST(PdfTool, ScreenshotsAndOfficeFiles) {
  PdfFixture f;
  auto a = PdfFixture::args("text.pdf");
  a.action = "screenshot";
  a.output_dir = "shots";
  // This must equal the -r value given to pdftoppm below, since the pixel sizes of both sets of
  // images are compared.
  a.dpi = 100;
  auto r = f.run(a);
  ASSERT_TRUE(r.success) << r.output;
  EXPECT_TRUE(r.output.starts_with("Generated 2 screenshots:\n")) << r.output;
  // The oracle images go to the scratch directory beside work, so they cannot mix with the
  // screenshots of the tool.
  testkit::run_capture("pdftoppm -r 100 -png '" + (f.work / "text.pdf").string() + "' '" +
                       (f.dir.path() / "oracle").string() + "'");
  // Width and height from the PNG header (bytes 16 to 23).
  auto size_of = [](const stdfs::path& png) { return testkit::read_text(png).substr(16, 8); };
  // Compares the eight header bytes as they are, without decoding them. Equal bytes mean equal
  // width and height; the picture content is not compared.
  for (int page : {1, 2})
    EXPECT_EQ(size_of(f.work / "shots" / ("page_" + std::to_string(page) + ".png")),
              size_of(f.dir.path() / ("oracle-" + std::to_string(page) + ".png")))
        << page;
  auto none = PdfFixture::args("text.pdf");
  none.action = "screenshot";
  EXPECT_EQ(f.run(none).output, "output_dir is required when action is screenshot.");

  auto docx = PdfFixture::args("report.docx");
  docx.action = "screenshot";
  // An output directory is given so that the refusal is about the file type and not about a
  // missing output_dir.
  docx.output_dir = "shots";
  EXPECT_EQ(f.run(docx).output, "Screenshots are available for PDF documents only.");
  docx.action = "parse";
  auto text = f.run(docx);
  ASSERT_TRUE(text.success) << text.output;
  EXPECT_NE(text.output.find("Second paragraph."), std::string::npos);
  // The arguments never switched OCR off, yet the metadata of an office file reports it as off.
  EXPECT_EQ((*text.metadata)["pdf_parse"]["ocr_enabled"], false);
}

// The OCR items of a page in the JSON model, and the model's first page.
std::vector<std::string> ocr_item_texts(const Json& page) {
  std::vector<std::string> out;
  // value() supplies an empty name when an item has no font_name, so such an item is passed over
  // instead of raising an exception.
  for (const auto& item : page["text_items"])
    if (item.value("font_name", "") == "OCR") {
      // Checked in the helper, so each test that collects OCR items also verifies that they carry
      // a confidence.
      EXPECT_TRUE(item.contains("confidence")) << item.dump();
      out.push_back(item["text"].get<std::string>());
    }
  return out;
}

// Single spaces between the items let a phrase be searched for even when its words lie in separate
// items: {"quick", "brown"} becomes "quick brown".
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa".
std::size_t occurrences(std::string_view text, std::string_view word) {
  std::size_t n = 0;
  for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

TEST(PdfTool, ScannedPagesReadWhileParsing) {
  require_tesseract();
  PdfFixture f;
  // One OpenMP thread, as the engine reads: Tesseract's threads spin while they wait for each other, and on a
  // loaded machine the command alone took minutes.
  const auto oracle = testkit::run_capture("OMP_THREAD_LIMIT=1 tesseract '" + (f.work / "scan_page.png").string() +
                                           "' - 2>/dev/null");
  // Shows first that the tesseract command can read the picture itself. Otherwise a poor fixture
  // image would look like a failure of the tool.
  EXPECT_NE(oracle.find("The quick brown fox"), std::string::npos);
  for (const char* file : {"scanned.pdf", "turned.pdf"}) {
    auto a = PdfFixture::args(file);
    a.output_format = "json";
    auto r = f.run(a);
    ASSERT_TRUE(r.success) << r.output;
    // Read during parsing: nothing is left blank for the fallback.
    EXPECT_FALSE((*r.metadata)["pdf_parse"].contains("ocr_fallback")) << file;
    // The page is copied, because the parsed document is a temporary that is gone at the end of
    // this statement; a reference into it would dangle.
    const auto page = Json::parse(r.output)["pages"][0];
    EXPECT_NE(page["text"].get<std::string>().find("The quick brown fox jumps over the lazy dog."), std::string::npos)
        << file << page.dump();
    EXPECT_NE(joined(ocr_item_texts(page)).find("quick brown fox"), std::string::npos) << file;
    // The turned scan was read from a quarter-turned image: the page takes the size its boxes fit.
    if (std::string_view(file) == "turned.pdf") {
      EXPECT_GT(page["width"], page["height"]);
    }
  }
  // Two scans read side by side, each into its own page.
  auto two = PdfFixture::args("scanned2.pdf");
  two.output_format = "json";
  two.num_workers = 2;
  auto both = f.run(two);
  ASSERT_TRUE(both.success) << both.output;
  const auto pages = Json::parse(both.output)["pages"];
  ASSERT_EQ(pages.size(), 2u);
  for (const auto& p : pages)
    EXPECT_NE(joined(ocr_item_texts(p)).find("quick brown fox"), std::string::npos) << p.dump();
  // The pages must keep their document order whichever worker finishes first: the one that is
  // wider than high is the second.
  EXPECT_GT(pages[1]["width"], pages[1]["height"]);

  // With OCR off nothing is recognised.
  auto off = PdfFixture::args("scanned.pdf");
  off.output_format = "json";
  off.ocr_enabled = false;
  auto r = f.run(off);
  ASSERT_TRUE(r.success) << r.output;
  const auto page = Json::parse(r.output)["pages"][0];
  EXPECT_TRUE(text::blank(page["text"].get<std::string>())) << page.dump();
  EXPECT_TRUE(page["text_items"].empty());
  EXPECT_FALSE((*r.metadata)["pdf_parse"].contains("ocr_fallback"));
}

// 1 - edit distance / longer length, over the texts with white space runs made single spaces.
double similarity(std::string_view a, std::string_view b) {
  // White space at the start is dropped because out is still empty, and later runs shrink to one
  // space: " a \n b " becomes "a b" once the loop below has removed the trailing space.
  auto squeeze = [](std::string_view t) {
    std::string out;
    for (char c : t) {
      const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\f';
      if (space && (out.empty() || out.back() == ' ')) continue;
      out += space ? ' ' : c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  };
  const std::string x = squeeze(a), y = squeeze(b);
  // Without this, two empty texts would divide zero by zero at the end.
  if (x.empty() && y.empty()) return 1.0;
  // One row is enough for the edit distance. After step i, row[j] is the distance between the
  // first i characters of x and the first j of y; at the start it is j insertions.
  std::vector<std::size_t> row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    // Holds the previous row's value at j - 1, which a substitution builds on. row[j - 1] has
    // already been overwritten by then, so the value is carried along separately.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      const std::size_t up = row[j];
      // The three candidates are a deletion, an insertion, and a match or substitution. For "cat"
      // and "cut" the final distance is 1, so the similarity is 1 - 1/3, about 0.67.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return 1.0 - static_cast<double>(row[y.size()]) / static_cast<double>(std::max(x.size(), y.size()));
}

// A page of running text fed sideways or upside down reads as the upright page does: its
// confident fragments of junk do not pass for a reading.
TEST(PdfTool, TurnedPagesOfTextReadAsTheUprightPage) {
  require_tesseract();
  PdfFixture f;
  // The lambda returns a string, so it cannot use ASSERT. After a failed run it gives an empty
  // text, which scores 0 against a non-empty upright reading.
  auto page_text = [&](const char* file) {
    auto a = PdfFixture::args(file);
    a.output_format = "json";
    auto r = f.run(a);
    EXPECT_TRUE(r.success) << r.output;
    return r.success ? Json::parse(r.output)["pages"][0]["text"].get<std::string>() : std::string();
  };
  const auto upright = page_text("story_up.pdf");
  // The upright reading is checked against known words first, since two blank readings would have
  // a similarity of 1.0 and pass the comparison below.
  EXPECT_NE(upright.find("Harbour records show that the northern ferry"), std::string::npos) << upright;
  for (const char* file : {"story_90.pdf", "story_180.pdf"}) {
    const auto turned = page_text(file);
    // 0.9 allows about one edit in ten characters, for example up to 100 edits when the longer
    // text has 1000.
    EXPECT_GE(similarity(turned, upright), 0.9) << file << "\n" << turned;
  }
}

// The OCR engine's records of the readings it made while a document was parsed.
struct Readings final : log::Sink {
  std::vector<std::string> lines;
  void write(const log::Record& r) override {
    // Other records are dropped, so the number of lines is the number of recognitions logged.
    if (r.level == log::Level::Debug && std::string_view(r.message).starts_with("[pdf-parse][ocr] recognize "))
      lines.emplace_back(r.message);
  }
};

// Parses directly instead of through the tool, with a temporary sink in place. It dereferences
// tessdata_dir, so the English data has to be present before it is called.
std::vector<std::string> readings_while_parsing(const stdfs::path& file) {
  auto settings = build_extractor_settings(true, std::nullopt, std::nullopt, std::nullopt, true, "eng",
                                           *pdf::tessdata_dir(true), std::nullopt, std::nullopt, std::nullopt);
  auto sink = std::make_shared<Readings>();
  // Readings keeps nothing but Debug records, so the filter has to let them through before parsing
  // starts.
  log::set_filter(log::Filter::parse("debug"));
  auto previous = log::set_sink(sink);
  auto pages = pdf::parse_pdf(file, settings);
  // The earlier sink goes back before the result is checked, so a failed parse does not leave this
  // one installed for later tests.
  log::set_sink(previous);
  log::set_filter(log::Filter::parse("info"));
  // The streamed part is evaluated only when the check fails, so error() is not called on a result
  // that holds pages.
  EXPECT_TRUE(pages) << pages.error();
  return sink->lines;
}

// OCR while parsing is spent on pages that may hold pictures: a born-digital page with its text
// layer, rules, shaded boxes and ruled tables is never read, sparse or dense; a page with a
// picture of words beside a line of text is read, once, its upright reading being readable.
TEST(PdfTool, PagesWithTextAndRulesAreNotRead) {
  require_tesseract();
  PdfFixture f;
  // Comparing with an empty vector, and not just testing the size, makes a failure print the
  // records of the unexpected readings.
  for (const char* file : {"manual.pdf", "ruled.pdf", "text.pdf"})
    EXPECT_EQ(readings_while_parsing(f.work / file), std::vector<std::string>{}) << file;
  const auto mixed = readings_while_parsing(f.work / "mixed.pdf");
  ASSERT_EQ(mixed.size(), 1u);
  EXPECT_NE(mixed[0].find("rotation_skipped=true"), std::string::npos) << mixed[0];
}

TEST(PdfTool, MixedPageGainsOnlyThePictureWords) {
  require_tesseract();
  PdfFixture f;
  auto a = PdfFixture::args("mixed.pdf");
  a.output_format = "json";
  auto r = f.run(a);
  ASSERT_TRUE(r.success) << r.output;
  const auto page = Json::parse(r.output)["pages"][0];
  const auto read = ocr_item_texts(page);
  EXPECT_NE(joined(read).find("purple lanterns glow above the harbour"), std::string::npos) << joined(read);
  // Words of the text layer must not come back as OCR items, even though they are on the same page
  // as the picture.
  for (const auto& w : read)
    for (const char* layer : {"Quarterly", "ledger", "northern", "finance"})
      EXPECT_EQ(w.find(layer), std::string::npos) << w;
  const auto text = page["text"].get<std::string>();
  // Exactly one is wanted: none would mean the words were lost, and two that the layer and the
  // reading were both added.
  EXPECT_EQ(occurrences(text, "Quarterly ledger"), 1u) << text;
  EXPECT_EQ(occurrences(text, "lanterns"), 1u) << text;

  a.output_format = "text";
  auto plain = f.run(a);
  EXPECT_EQ(occurrences(plain.output, "Quarterly ledger"), 1u) << plain.output;
  EXPECT_EQ(occurrences(plain.output, "lanterns"), 1u) << plain.output;

  // A page of text alone is left as its text layer gave it.
  auto t = PdfFixture::args("text.pdf");
  t.output_format = "json";
  auto tr = f.run(t);
  ASSERT_TRUE(tr.success) << tr.output;
  for (const auto& p : Json::parse(tr.output)["pages"]) EXPECT_TRUE(ocr_item_texts(p).empty()) << p.dump();

  a.output_format = "json";
  // With OCR off the word "lanterns" disappears, which shows that it came from the picture and not
  // from the text layer.
  a.ocr_enabled = false;
  auto off = f.run(a);
  ASSERT_TRUE(off.success) << off.output;
  EXPECT_EQ(off.output.find("lanterns"), std::string::npos) << off.output;
  EXPECT_TRUE(ocr_item_texts(Json::parse(off.output)["pages"][0]).empty());
}

TEST(PdfTool, FallbackFillsPagesLeftBlank) {
  require_tesseract();
  PdfFixture f;
  const auto tessdata = pdf::tessdata_dir(true);
  // Guards the dereference in the settings below.
  ASSERT_TRUE(tessdata);
  // Parsed without reading the images, the scan stays blank; the fallback reads it.
  auto settings = build_extractor_settings(false, std::nullopt, std::nullopt, std::nullopt, false, "eng", *tessdata,
                                           std::nullopt, std::nullopt, std::nullopt);
  auto pages = pdf::parse_pdf(f.work / "scanned.pdf", settings);
  ASSERT_TRUE(pages) << pages.error();
  // The fallback fills the parsed pages in place, so the recognised text is read from the same
  // pages afterwards. Pages tried and pages filled are counted apart.
  const auto outcome = run_pdf_ocr_fallback(*pages, (f.work / "scanned.pdf").string(), settings);
  EXPECT_EQ(outcome.attempted, 1u);
  EXPECT_EQ(outcome.filled, 1u) << (outcome.errors.empty() ? "" : outcome.errors[0]);
  EXPECT_NE((*pages)[0].text.find("The quick brown fox jumps over the lazy dog."), std::string::npos)
      << (*pages)[0].text;
}

TEST(PdfTool, CommandArguments) {
  PdfFixture f;
  ipc::CommandTable table;
  register_pdf_tool(table);
  ipc::AppHandle app;
  auto mount = std::make_shared<policies::MountPolicyState>(f.work.string());
  // The state is created with the work directory and then given the allowlist of the fixture. It
  // is the same shared object that the application hands to the command.
  block_on(mount->replace(f.policy));
  app.manage(mount);
  auto call = [&](Json extra) {
    Json args{{"path", "text.pdf"}, {"workspaceRoot", f.work.string()}, {"ocrEnabled", false}};
    // update replaces keys that are already set, so a call can override the default path or add an
    // argument such as maxPages.
    args.update(extra);
    return table.call("tool_pdf_parse", args, app);
  };
  // A null maxPages is accepted, whereas the negative and fractional values below are refused.
  auto ok = call({{"maxPages", nullptr}});
  ASSERT_TRUE(ok.ok()) << ok.text;
  // The reply is a JSON string whose content is itself JSON, so it is parsed twice: first to get
  // the string, then to get the object with its key order.
  const auto result = nlohmann::ordered_json::parse(Json::parse(ok.text).get<std::string>());
  EXPECT_EQ(result.begin().key(), "success");
  EXPECT_EQ(result["metadata"]["pdf_parse"]["format"], "text");
  // These fail as commands. Names are matched by case, so "Screenshot" is refused although
  // "screenshot" is a valid action.
  for (const Json& bad : {Json{{"action", "Screenshot"}}, Json{{"outputFormat", "markdown"}}, Json{{"maxPages", -1}},
                          Json{{"maxPages", 2.5}}})
    EXPECT_FALSE(call(bad).ok()) << bad.dump();
  // A path outside the workspace is not a command error: the command succeeds and the tool result
  // inside it reports success as false.
  auto outside = call({{"path", "/etc/hostname"}});
  ASSERT_TRUE(outside.ok());
  EXPECT_EQ(Json::parse(Json::parse(outside.text).get<std::string>())["success"], false);
}

TEST(OcrScoring, MeasurementsAndDecisions) {
  // All words share one box, so these scores can differ only by text, count, confidence and
  // language.
  auto words = [](std::initializer_list<const char*> texts, float conf = 0.9f) {
    std::vector<pdf::OcrWord> out;
    for (const char* t : texts) out.push_back({t, 0, 0, 10, 10, conf});
    return out;
  };
  // With no words the single-character ratio takes its worst value, 1.0, and the result is both
  // unusable and a reason to try other rotations.
  const auto empty = pdf::ocr_word_score({}, "eng");
  EXPECT_EQ(empty.result_count, 0u);
  EXPECT_EQ(empty.single_char_ratio, 1.0f);
  EXPECT_EQ(empty.score, 0.0f);
  EXPECT_TRUE(pdf::ocr_unusable(empty, "eng"));
  EXPECT_TRUE(pdf::ocr_needs_rotation(empty, "eng"));

  // readable_words adds up points and is not a plain count: the single word "abcd" gives 2, "ab"
  // and "12" give 1, and a lone letter or dashes give 0.
  const struct {
    const char* word;
    std::uint64_t readable;
  } points[] = {{"a", 0}, {"ab", 1}, {"abcd", 2}, {"12", 1}, {"--", 0}};
  for (const auto& p : points)
    EXPECT_EQ(pdf::ocr_word_score(words({p.word}), "eng").readable_words, p.readable) << p.word;

  // Case is ignored and repeats count, so "THE" and "The" make 2. The same words give 0 for a
  // language other than English.
  EXPECT_EQ(pdf::ocr_word_score(words({"THE", "The"}), "eng").common_words, 2u);
  EXPECT_EQ(pdf::ocr_word_score(words({"THE", "The"}), "deu").common_words, 0u);
  EXPECT_EQ(pdf::ocr_word_score(words({"Don't"}), "eng").ascii_ratio, 1.0f);
  // Each part between plus signs has to be English, with case and surrounding spaces ignored. One
  // other language, or no part at all, makes the answer false.
  for (const auto& [lang, english] : std::vector<std::pair<const char*, bool>>{
           {"eng", true}, {"ENGLISH", true}, {" eng + eng ", true}, {"eng+fra", false}, {"", false}, {"+", false}})
    EXPECT_EQ(pdf::is_english_ocr_language(lang), english) << lang;

  // The values are matched to the fields by position, so reordering the fields of OcrQualityStats
  // would change what these cases test.
  pdf::OcrQualityStats strong{50, 60, 10, 500, 0.1f, 0.8f, 0.9f, 0.9f, 0.3f};
  EXPECT_FALSE(pdf::ocr_needs_rotation(strong, "eng"));
  // Keeps the word counts and confidence of the strong reading. Too few common words and bigrams
  // alone call for a rotation, and three common words instead of one settle it the other way.
  auto gibberish = strong;
  gibberish.common_words = 1;
  gibberish.common_bigrams = 0.1f;
  EXPECT_TRUE(pdf::ocr_needs_rotation(gibberish, "eng"));
  auto few_common = gibberish;
  few_common.common_words = 3;
  EXPECT_FALSE(pdf::ocr_needs_rotation(few_common, "eng"));
  // Plausible is a weaker test than good enough: this short reading passes it and still has the
  // other rotations tried.
  pdf::OcrQualityStats six{6, 6, 0, 60, 0.0f, 0.8f, 0.9f, 0.5f, 0.3f};
  EXPECT_TRUE(pdf::ocr_plausible(six));
  EXPECT_TRUE(pdf::ocr_needs_rotation(six, "eng"));

  // The same two readings as in the next line. Without a rotation to go with it, even a much
  // better reading is not preferred.
  EXPECT_FALSE(pdf::prefer_rotated_ocr(empty, strong, std::nullopt, "eng"));
  EXPECT_TRUE(pdf::prefer_rotated_ocr(empty, strong, pdf::OcrRotation::Clockwise90, "eng"));
  EXPECT_FALSE(pdf::prefer_rotated_ocr(strong, six, pdf::OcrRotation::Rotate180, "eng"));
}

TEST(OcrScoring, ImageRotation) {
  // Two pixels side by side, told apart by their values. Clockwise puts the left one on top,
  // counter-clockwise the right one, and a half turn swaps them.
  pdf::RgbImage two{{1, 1, 1, 2, 2, 2}, 2, 1};
  const auto cw = pdf::rotate_rgb_image(two, pdf::OcrRotation::Clockwise90);
  EXPECT_EQ(std::pair(cw.width, cw.height), std::pair(1u, 2u));
  EXPECT_EQ(cw.pixels, (std::vector<std::uint8_t>{1, 1, 1, 2, 2, 2}));
  EXPECT_EQ(pdf::rotate_rgb_image(two, pdf::OcrRotation::CounterClockwise90).pixels,
            (std::vector<std::uint8_t>{2, 2, 2, 1, 1, 1}));
  EXPECT_EQ(pdf::rotate_rgb_image(two, pdf::OcrRotation::Rotate180).pixels,
            (std::vector<std::uint8_t>{2, 2, 2, 1, 1, 1}));
  // Five bytes where two pixels need six. The incomplete second pixel turns white and comes first
  // after the half turn, while None hands back the five bytes unchanged.
  pdf::RgbImage short_buffer{{1, 1, 1, 2, 2}, 2, 1};
  EXPECT_EQ(pdf::rotate_rgb_image(short_buffer, pdf::OcrRotation::Rotate180).pixels,
            (std::vector<std::uint8_t>{255, 255, 255, 1, 1, 1}));
  EXPECT_EQ(pdf::rotate_rgb_image(short_buffer, pdf::OcrRotation::None).pixels, short_buffer.pixels);
}

// The confidence is set for OCR items alone; conf has no effect when ocr is false.
pdf::PdfTextItem item(std::string text, float x, float y, float w, float h, bool ocr, float conf = 0.95f) {
  pdf::PdfTextItem i;
  i.text = std::move(text);
  i.x = x;
  i.y = y;
  i.width = w;
  i.height = h;
  if (ocr) {
    i.font_name = "OCR";
    i.confidence = conf;
  } else {
    i.font_name = "Helvetica";
  }
  return i;
}

// Each page starts upright, 612 by 792, which is what the page size test relies on.
pdf::PdfPage page_of(std::vector<pdf::PdfTextItem> items, std::string text) {
  pdf::PdfPage p;
  p.page = 1;
  p.width = 612;
  p.height = 792;
  p.text = std::move(text);
  p.text_items = std::move(items);
  return p;
}

TEST(OcrCleanup, PagesKeptStrippedOrSuppressed) {
  const std::string paragraph = "Quarterly results show steady growth across every region this year";
  std::vector<pdf::PdfPage> pages{
      page_of({item("plain", 0, 0, 50, 10, false)}, "plain"),  // no OCR: untouched
      page_of({item("|", 0, 0, 5, 10, true), item("~", 10, 0, 5, 10, true), item(".", 20, 0, 5, 10, true)}, "| ~ ."),
      page_of({item("short text 12345", 0, 0, 100, 10, false), item("zz qq", 0, 50, 50, 10, true, 0.4f)},
              "short text 12345"),  // < 20: untouched
      page_of(
          {item(paragraph, 0, 0, 400, 10, false), item("Quarterly results show steady growth", 0, 50, 300, 10, true)},
          paragraph),  // repeats: stripped
      page_of({item(paragraph, 0, 0, 400, 10, false),
               item("Chart legend shows revenue margin forecast figures", 0, 50, 300, 10, true)},
              paragraph),  // adds words: merged
      page_of({item("OCR-named but no confidence", 0, 0, 50, 10, false)}, "x"),
  };
  // Gives the item the OCR font name while its confidence stays unset, so that the name is tested
  // on its own.
  pages[5].text_items[0].font_name = "OCR";
  const auto counts = pdf::cleanup_ocr_pages(pages, "eng");
  // Pages 1 to 4 count. Page 5 does not, so an item needs a confidence as well as the font name to
  // be taken as OCR.
  EXPECT_EQ(counts.pages_with_ocr, 4u);
  EXPECT_EQ(counts.ocr_only_suppressed, 1u);
  EXPECT_EQ(counts.mixed_stripped, 1u);
  EXPECT_EQ(pages[0].text, "plain");
  EXPECT_TRUE(pages[1].text_items.empty());
  EXPECT_EQ(pages[1].text, "");
  // The weak OCR item, at confidence 0.4, stays because the text beside it is too short to judge
  // it by.
  EXPECT_EQ(pages[2].text_items.size(), 2u);
  EXPECT_EQ(pages[3].text_items.size(), 1u);
  EXPECT_EQ(pages[3].text, paragraph);
  // New words are appended after a blank line, and the original paragraph stays in front
  // unchanged.
  EXPECT_EQ(pages[4].text, paragraph + "\n\nChart legend shows revenue margin forecast figures");
  EXPECT_EQ(pages[4].text_items.size(), 2u);
  EXPECT_EQ(pages[5].text, "x");
}

TEST(OcrCleanup, LinesGainAndPageSize) {
  auto w = [](const char* t, float left, float top, float height) {
    return pdf::OcrWord{t, left, top, left + 20, top + height, 0.9f};
  };
  // Tops 3 apart at height 10 share a line, and the words are then ordered from left to right
  // although b was given first.
  EXPECT_EQ(pdf::ocr_lines_text({w("b", 50, 103, 10), w("a", 10, 100, 10)}), "a b");
  EXPECT_EQ(pdf::ocr_lines_text({w("a", 10, 100, 10), w("b", 50, 108, 10)}), "a\nb");
  // The same a and b as above, 8 apart, now share a line. The tall word c raises the tolerance, so
  // it depends on the heights of the whole set and not just of the two neighbours.
  EXPECT_EQ(pdf::ocr_lines_text({w("a", 10, 100, 10), w("b", 50, 108, 10), w("c", 90, 300, 40)}), "a b\nc");
  // The gain is what the second set adds to the first: everything is new to an empty set, while a
  // subset brings nothing.
  EXPECT_TRUE(pdf::word_set_gain({}, {"alpha", "beta"}));
  EXPECT_FALSE(pdf::word_set_gain({"alpha", "beta", "gamma"}, {"alpha", "beta"}));

  // A box of 790 by 600 overflows 612 by 792 but fits the swapped size, so the first page is
  // turned. The second has an item that is not OCR, and the 800 of the third fits neither way, so
  // both keep their size.
  std::vector<pdf::PdfPage> pages{page_of({item("x", 0, 0, 790, 600, true)}, "x"),
                                  page_of({item("x", 0, 0, 790, 600, true), item("y", 0, 0, 5, 5, false)}, "x"),
                                  page_of({item("x", 0, 0, 800, 600, true)}, "x")};
  pdf::repair_ocr_page_size(pages);
  EXPECT_EQ(std::pair(pages[0].width, pages[0].height), std::pair(792.0f, 612.0f));
  EXPECT_EQ(std::pair(pages[1].width, pages[1].height), std::pair(612.0f, 792.0f));
  EXPECT_EQ(std::pair(pages[2].width, pages[2].height), std::pair(612.0f, 792.0f));
}

}  // namespace
}  // namespace vf::attachments::test
