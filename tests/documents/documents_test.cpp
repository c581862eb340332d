/*
 * Checks that documents of several formats turn into the expected plain text, and that unreadable
 * ones give a described error instead. Most tests build their files in a scratch directory, with
 * pandoc, a Python fixture script or raw bytes, and then read them back. Two entry points are
 * compared: read_document_text returns whatever text is there, while parse_document_text also
 * refuses text that is blank and uses another error prefix. The rest call the spreadsheet date
 * helpers and the parser thread directly.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "documents/documents.hpp"
#include "documents/internal/cell_format.hpp"
#include "testkit/scratch_testkit.hpp"

namespace vf::documents {
namespace {

using testkit::ScratchDir;

// Runs a fixture-making command line and fails the test when it does not succeed.
void make(const std::string& command) {
  // Starts as a failure, so a status that is not filled in cannot pass for success.
  int status = -1;
  const std::string out = testkit::run_capture(command + " 2>&1", &status);
  // ASSERT_EQ returns from make alone: the test is marked as failed, but its body carries on with
  // the next line.
  ASSERT_EQ(status, 0) << command << "\n" << out;
}

// The output path is quoted for the shell but args is pasted in as it stands, so callers quote
// each argument that may be blank or hold spaces.
std::string fixture(const std::string& kind, const std::filesystem::path& out, const std::string& args = "") {
  return std::string("/usr/bin/python3 ") + VF_DOC_FIXTURE_SCRIPT + " " + kind + " '" + out.string() + "' " + args;
}

TEST(DocumentReaders, OfficeFilesMadeByTheirToolsGiveTheirText) {
  ScratchDir dir;
  testkit::write_text(dir / "doc.md", "# Title\n\nHello *world*.\n\n| a | b |\n|---|---|\n| 1 | 2 |\n");
  testkit::write_text(dir / "slides.md", "# First slide\n\n- point one\n- point two\n\n# Second\n\nClosing words\n");
  struct Case {
    std::string file;
    std::string command;
    std::string expected;
  };
  // The expected texts fix the layout: each Word table cell gets its own line, a blank line
  // separates slides and sheets, and spreadsheet cells are joined by tabs, so the gap between 12.5
  // and TRUE is an empty cell. The old .xls format comes out as quoted comma-separated rows
  // instead.
  const std::vector<Case> cases = {
      {"doc.docx", "pandoc '" + (dir / "doc.md").string() + "' -o '" + (dir / "doc.docx").string() + "'",
       "Title\nHello world.\na\nb\n1\n2"},
      {"slides.pptx", "pandoc '" + (dir / "slides.md").string() + "' -o '" + (dir / "slides.pptx").string() + "'",
       "First slide\npoint one\npoint two\n\nSecond\nClosing words"},
      {"book.xlsx", fixture("xlsx", dir / "book.xlsx"),
       "Budget\nItem\tCost\nCaf\u00e9\t12.5\t\tTRUE\n\nNotes\nsecond sheet"},
      {"old.xls", fixture("xls", dir / "old.xls"), "\"Item\",\"Cost\"\n\"Caf\u00e9\",\"12.5\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    make(c.command);
    auto read = read_document_text(dir / c.file);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, c.expected);
    // value_or turns a failure into the text "error", so it shows up as an ordinary mismatch.
    EXPECT_EQ(parse_document_text(dir / c.file).value_or("error"), c.expected);
  }
  // The content decides when the extension does not.
  std::filesystem::copy_file(dir / "doc.docx", dir / "attachment.bin");
  EXPECT_EQ(read_document_text(dir / "attachment.bin").value_or("error"), "Title\nHello world.\na\nb\n1\n2");
}

TEST(DocumentReaders, SpreadsheetDatesReadAsDatesAndEmptyRowsStay) {
  ScratchDir dir;
  make(fixture("xlsx-dates", dir / "dates.xlsx"));
  make(fixture("xlsx-dates", dir / "mac.xlsx", "1904"));
  // Serial 46112 is 2026-03-31. It reads as a date where the cell's format is a date format and
  // stays 46112 under Price, Span and Plain. The two empty rows after "Sent" are kept as empty
  // lines. "Hours" uses an elapsed format, so it passes 24 hours: 27:30:00 is a serial of about
  // 1.1458.
  EXPECT_EQ(
      read_document_text(dir / "dates.xlsx").value_or("error"),
      "Dates\nDue\t2026-03-31\nSent\t2026-03-31 14:30:05\n\n\nBuilt-in\t2026-03-31\nClock\t09:15\nHours\t27:30:00\n"
      "Spelled\t2026-03-31\nPrice\t46112\nSpan\t46112\nPlain\t46112\nLap\t00:02:03.4");
  // Styles only decide how numbers read: without readable ones the serials stay numbers.
  make(fixture("xlsx-bad-styles", dir / "plain.xlsx"));
  EXPECT_TRUE(read_document_text(dir / "plain.xlsx").value_or("error").starts_with("Dates\nDue\t46112\n"));
  // A workbook counting from 1904 stores the same days as smaller serials.
  EXPECT_TRUE(read_document_text(dir / "mac.xlsx")
                  .value_or("error")
                  .starts_with("Dates\nDue\t2026-03-31\nSent\t2026-03-31 14:30:05\n"));
}

TEST(DocumentReaders, NumberFormatsAndSerials) {
  // Parts not named here keep their defaults. elapsed means hours are counted across days, and
  // fraction is the number of decimals shown for the seconds.
  const DateParts date{.date = true}, clock{.time = true}, clock_s{.time = true, .seconds = true},
      stamp{.date = true, .time = true, .seconds = true}, stamp_m{.date = true, .time = true},
      elapsed{.time = true, .seconds = true, .elapsed = true}, tenths{.time = true, .seconds = true, .fraction = 1},
      elapsed_ms{.time = true, .seconds = true, .elapsed = true, .fraction = 3};
  // Letters count as date codes only outside quotes, escapes and brackets: the d in "days", in \d0
  // and in [Red] makes no date. An m beside h or s means minutes, so "mm:ss" is a time, while
  // "yyyy-mm-dd" has months. A bracketed [h], [mm] or [ss] means elapsed time. Decimals are capped
  // at three, so ".00000" gives fraction 3, and they are ignored when the format has no seconds,
  // as in "h:mm AM/PM.0".
  const std::vector<std::pair<std::string_view, std::optional<DateParts>>> formats = {
      {"General", std::nullopt},
      {"0.00E+00", std::nullopt},
      {"#,##0;[Red]-#,##0", std::nullopt},
      {"0.0\" days\"", std::nullopt},
      {"\\d0", std::nullopt},
      {"[Red][<0]0.00", std::nullopt},
      {"@", std::nullopt},
      {"yyyy\\-mm\\-dd", date},
      {"[$-409]mmm d", date},
      {"d \"of\" mmmm", date},
      {"h:mm AM/PM", clock},
      {"mm:ss", clock_s},
      {"m/d/yy h:mm", stamp_m},
      {"YYYY-MM-DD HH:MM:SS", stamp},
      {"[h]:mm:ss", elapsed},
      {"[mm]:ss", elapsed},
      {"e/m/d", date},
      {builtin_date_format(14), date},
      {"mm:ss.0", tenths},
      {"[ss].000", elapsed_ms},
      {"[h]:mm:ss.00000", elapsed_ms},
      {"h:mm AM/PM.0", clock},
      {builtin_date_format(47), tenths},
      {builtin_date_format(13), std::nullopt}};
  for (const auto& [code, parts] : formats) EXPECT_EQ(date_parts_of_format(code), parts) << code;

  struct Case {
    double serial;
    DateParts parts;
    bool date1904;
    // Empty when the serial lies outside the range that can be shown as a date.
    std::optional<std::string> shown;
  };
  // Serial 60 is the 29 February 1900 that spreadsheets count although the year had none, so 61
  // must be 1 March. A date-only format drops the time, and 46112.99 stays on 31 March. With a
  // time shown, the value is rounded first: 46112.999999999 is under a millisecond short of
  // midnight and moves on to 1 April, and 59.96 seconds at one decimal carries into 00:01:00.0. A
  // clock drops whole days (1.75 is 18:00:00), while elapsed time keeps them (2.5 is 60:00:00).
  // 2958465 is the last valid serial.
  for (const auto& c : std::vector<Case>{{1, date, false, "1900-01-01"},
                                         {59, date, false, "1900-02-28"},
                                         {60, date, false, "1900-02-29"},
                                         {61, date, false, "1900-03-01"},
                                         {46112.99, date, false, "2026-03-31"},
                                         {46112.999999999, stamp, false, "2026-04-01 00:00:00"},
                                         {46112.5, stamp_m, false, "2026-03-31 12:00"},
                                         {2958465, date, false, "9999-12-31"},
                                         {2958466, date, false, std::nullopt},
                                         {-1, date, false, std::nullopt},
                                         {0, date, true, "1904-01-01"},
                                         {1.75, clock_s, false, "18:00:00"},
                                         {2.5, elapsed, false, "60:00:00"},
                                         {123.4 / 86400, tenths, false, "00:02:03.4"},
                                         {59.96 / 86400, tenths, false, "00:01:00.0"},
                                         {1 + 0.25 / 86400, elapsed_ms, false, "24:00:00.250"}}) {
    EXPECT_EQ(format_date_serial(c.serial, c.parts, c.date1904), c.shown) << c.serial;
  }
}

TEST(DocumentReaders, WhiteSpaceOnlyAndBlankLines) {
  ScratchDir dir;
  // Each quoted argument becomes one paragraph, and paragraphs are joined by a newline: two
  // spaces, a tab and an empty one read as "  \n\t\n".
  make(fixture("docx", dir / "blank.docx", "'  ' '\t' ''"));
  make(fixture("docx", dir / "padded.docx", "'' 'Hello' '' ''"));
  testkit::write_text(dir / "notes.txt", "\n\nhi there\n\n");
  // The no-break space and the em space count as blank too, so a check for ASCII white space alone
  // would let this file through.
  testkit::write_text(dir / "spaces.md", " \n\u00a0\u2003\n");

  EXPECT_EQ(read_document_text(dir / "blank.docx").value_or("error"), "  \n\t\n");
  EXPECT_EQ(parse_document_text(dir / "blank.docx").error(), "This document does not contain readable text.");
  EXPECT_EQ(parse_document_text(dir / "spaces.md").error(), "This document does not contain readable text.");
  // Once there is some visible text, both entry points return it with its leading and trailing
  // blank lines intact.
  for (const auto& [file, text] : std::vector<std::pair<std::string, std::string>>{{"padded.docx", "\nHello\n\n"},
                                                                                   {"notes.txt", "\n\nhi there\n\n"}}) {
    EXPECT_EQ(read_document_text(dir / file).value_or("error"), text);
    EXPECT_EQ(parse_document_text(dir / file).value_or("error"), text);
  }
}

TEST(DocumentReaders, TextFileEncodings) {
  ScratchDir dir;
  // The byte order mark must not appear in the text.
  testkit::write_text(dir / "bom.txt", "\xEF\xBB\xBFol\xC3\xA1");
  // UTF-16 little-endian with its byte order mark. The length 12 is given because the literal
  // holds zero bytes, which would otherwise end it early. The last four bytes are the surrogate
  // pair D83D DE00, which must become the single character U+1F600, four bytes in UTF-8.
  testkit::write_text(dir / "wide.txt", std::string("\xFF\xFEh\0i\0=\0\x3D\xD8\x00\xDE", 12));
  // The byte FF cannot occur in UTF-8 and no byte order mark precedes it, so the file is refused
  // as neither kind of text.
  testkit::write_text(dir / "blob.dat", std::string("\x01\x02\x00\xFF", 4));
  EXPECT_EQ(read_document_text(dir / "bom.txt").value_or("error"), "ol\xC3\xA1");
  EXPECT_EQ(read_document_text(dir / "wide.txt").value_or("error"), "hi=\xF0\x9F\x98\x80");
  EXPECT_EQ(read_document_text(dir / "blob.dat").error(),
            "Could not read this document: unsupported document format: the file is neither an Office document nor "
            "UTF-8 text");
}

TEST(DocumentReaders, BrokenFilesGiveTheReaderPrefix) {
  ScratchDir dir;
  make(fixture("xlsx", dir / "book.xlsx"));
  const std::string book = testkit::read_text(dir / "book.xlsx");
  testkit::write_text(dir / "garbage.docx", "this is not a zip archive at all");
  // A zip archive keeps its directory at the end, so the first half alone cannot be opened.
  testkit::write_text(dir / "truncated.xlsx", book.substr(0, book.size() / 2));
  // A sound archive of the wrong kind: here the extension picks the presentation reader, which
  // then finds a workbook.
  std::filesystem::copy_file(dir / "book.xlsx", dir / "wrong.pptx");
  testkit::write_text(dir / "text.doc", "plain text pretending to be a Word file");
  // The eight leading bytes are what text.doc lacks; the filler after them is no valid structure,
  // so the failure comes from reading the content.
  testkit::write_text(dir / "broken.ppt", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, 'x'));
  struct Case {
    std::string file;
    std::string detail;  // part of the parser's description
  };
  for (const auto& c : std::vector<Case>{{"garbage.docx", "the file is not a valid DOCX document: "},
                                         {"truncated.xlsx", "the file is not a valid XLSX document: "},
                                         {"wrong.pptx", "xl/workbook.xml is not a presentation"},
                                         {"text.doc", "not an OLE compound file"},
                                         {"broken.ppt", "the file is not a valid PPT document: "},
                                         {"missing.docx", "cannot open the file: No such file or directory"}}) {
    SCOPED_TRACE(c.file);
    const auto read = read_document_text(dir / c.file);
    const auto parsed = parse_document_text(dir / c.file);
    ASSERT_FALSE(read);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(read.error().starts_with("Could not read this document: ")) << read.error();
    EXPECT_TRUE(parsed.error().starts_with("Could not parse document: ")) << parsed.error();
    // Only the detail behind the prefix differs from case to case, so a substring is enough.
    EXPECT_NE(read.error().find(c.detail), std::string::npos) << read.error();
  }
}

TEST(DocumentReaders, ZipBombIsRefused) {
  ScratchDir dir;
  make(fixture("bomb", dir / "bomb.docx"));
  // Shows that the file on disk is under 1 MiB, so the refusal comes from the inflated size; the
  // limit in the message, 67108864 bytes, is 64 MiB.
  ASSERT_LT(std::filesystem::file_size(dir / "bomb.docx"), 1u << 20);
  const auto read = read_document_text(dir / "bomb.docx");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(),
            "Could not read this document: the file is not a valid DOCX document: zip member word/document.xml "
            "inflates to more than 67108864 bytes; refusing it as a zip bomb");
}

TEST(DocumentReaders, ParserRunsOnA16MiBStackAndPanicsBecomeErrors) {
  // The size has to be read inside the callback, because pthread_self names the thread that runs
  // it. It leaves as a block of text: the comparison is a bool, and to_string makes "1" of true.
  auto sized = run_parser_on_large_stack([]() -> Result<ParsedDocument> {
    pthread_attr_t attr;
    std::size_t size = 0;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    return ParsedDocument{{std::to_string(size >= kParserStackBytes)}};
  });
  EXPECT_EQ(sized.value().blocks, std::vector<std::string>{"1"});
  // An exception that escaped a thread's function would end the process, so it has to be caught
  // there. Its own text "bad" is replaced by a fixed message.
  auto panicked = run_parser_on_large_stack([]() -> Result<ParsedDocument> { throw std::runtime_error("bad"); });
  EXPECT_EQ(panicked.error(), "parsing panicked");
}

}  // namespace
}  // namespace vf::documents
