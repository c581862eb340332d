// Attachments against fixtures made at test time (Pillow, python-docx, reportlab, img2pdf): records,
// storage names, image checks and previews, text checks, and documents with their images.
#include <gtest/gtest.h>

#include "attachments/commands.hpp"
#include "attachments/internal/document.hpp"
#include "attachments/internal/images.hpp"
#include "attachments/internal/storage.hpp"
#include "attachments/internal/text.hpp"
#include "core/async/runtime.hpp"
#include "core/crypto.hpp"
#include "ipc/table.hpp"
#include "paths/paths.hpp"
#include "testkit/scratch_testkit.hpp"

namespace vf::attachments::test {
namespace {

using Json = nlohmann::json;
using async::block_on;

// Members initialize in declaration order, so dir has to stay first: both environment overrides
// and fx are built from its path. Each test makes its own Fixture, so stored files from one test
// cannot be found by another.
struct Fixture {
  testkit::ScratchDir dir;
  testkit::ScopedEnv local{"LOCALAPPDATA", (dir.path() / "local").string()};
  testkit::ScopedEnv roaming{"APPDATA", (dir.path() / "roaming").string()};
  stdfs::path fx = dir.path() / "fx";
  ipc::CommandTable table;
  ipc::AppHandle app;

  // The environment already points into the scratch directory when this body runs, because members
  // are built first. The steps then choose the Development profile, generate the fixture files
  // into fx and register the commands in the table. The checks use EXPECT since gtest's ASSERT
  // macros return from the function, which a constructor does not allow.
  Fixture() {
    EXPECT_TRUE(paths::initialize_brand_profile(paths::application_identifier(paths::BrandProfile::Development)));
    int status = -1;
    // The script's error stream is merged into its output so that a failed run prints the Python
    // error in the assertion message below.
    const auto out = testkit::run_capture("/usr/bin/python3 '" VF_FIXTURE_MAKER "' '" + fx.string() + "' 2>&1",
                                          &status);
    EXPECT_EQ(status, 0) << out;
    register_commands(table);
  }
  std::string bytes(const std::string& name) const { return testkit::read_text(fx / name); }
  // The reply's text holds the JSON result on success and the plain error message on failure, so
  // tests compare text directly and use ok() where only the outcome matters.
  ipc::Reply call(const std::string& command, Json args) { return table.call(command, std::move(args), app); }
};

TEST(AttachmentRecords, InputFormsAndDescriptor) {
  Fixture f;
  // The object form ignores the unknown key x and leaves the omitted mimeType empty.
  const auto object = json::from_text<PrepareFileFromBytesInput>(R"({"filename":"a.txt","bytes":[104,105],"x":1})");
  ASSERT_TRUE(object) << object.error();
  EXPECT_FALSE(object->mimeType);
  // The array form is positional. Bytes sit in the fourth slot, so the two optional values between
  // the name and the bytes must be written as null.
  const auto array = json::from_text<PrepareFileFromBytesInput>(R"(["a.txt",null,null,[104,105]])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->bytes, object->bytes);
  // In order: an array that skips the optional slots, one with a fifth element, a number above the
  // byte range of 0 to 255, base64 text in place of a number array, and an object without bytes.
  for (const char* bad :
       {R"(["a.txt",[104,105]])", R"(["a.txt",null,null,[104],1])", R"({"filename":"a","bytes":[256]})",
        R"({"filename":"a","bytes":"aGk="})", R"({"filename":"a"})"})
    EXPECT_FALSE(json::from_text<PrepareFileFromBytesInput>(bad)) << bad;
  EXPECT_TRUE(json::from_text<ReadImageFileFromPathInput>(R"(["a.png"])"));
  EXPECT_FALSE(json::from_text<ReadImageFileFromPathInput>("[]"));

  PreparedAttachment a;
  a.id = "att_x";
  a.kind = "image";
  a.metadata.image = ImageAttachmentMetadata{3, 4, false};
  // Comparing the whole text pins the key order and two ways of showing absence: an empty mimeType
  // is written as null, while unset parts of metadata are left out entirely.
  EXPECT_EQ(json::to_text(a),
            R"({"id":"att_x","kind":"image","source":"","filename":"","mimeType":null,"sizeBytes":0,"storagePath":"",)"
            R"("sha256":"","metadata":{"image":{"width":3,"height":4,"animated":false}}})");
  a.metadata = {};
  EXPECT_TRUE(json::to_text(a).ends_with(R"("metadata":{}})"));
}

TEST(AttachmentStorage, NamesAndStoredFiles) {
  Fixture f;
  // Both slash styles count as separators whatever the host platform, and only the last component
  // survives, with outer blanks trimmed. A path that ends in a separator therefore gives an empty
  // name.
  EXPECT_EQ(clean_attachment_name("C:\\Users\\me\\Report (final).txt"), "Report (final).txt");
  EXPECT_EQ(clean_attachment_name("reports/2024/q1 summary.md "), "q1 summary.md");
  EXPECT_EQ(clean_attachment_name("dir/"), "");
  // Replacement works per character, not per byte: é takes two bytes in UTF-8 but becomes one
  // underscore, and three Japanese characters become three.
  EXPECT_EQ(safe_stored_file_name("résumé.txt"), "r_sum_.txt");
  EXPECT_EQ(safe_stored_file_name("日本語.png"), "___.png");
  EXPECT_EQ(safe_stored_file_name("%%%"), "___");
  // Blank names and dot names would not make a usable file name, so they fall back to a fixed one.
  // "%%%" above does not, because its underscores are already valid.
  EXPECT_EQ(safe_stored_file_name("   "), "attachment.txt");
  EXPECT_EQ(safe_stored_file_name(".."), "attachment.txt");
  EXPECT_EQ(safe_stored_file_name(std::string(200, 'a')).size(), 160u);
  EXPECT_EQ(lowercase_extension("Report.PDF"), "pdf");
  EXPECT_EQ(lowercase_extension("archive.tar.GZ"), "gz");
  // A leading dot starts a name rather than an extension, so .env has none. A trailing dot is a
  // different case: it yields an empty extension, not a missing one.
  EXPECT_EQ(lowercase_extension(".env"), std::nullopt);
  EXPECT_EQ(lowercase_extension("README"), std::nullopt);
  EXPECT_EQ(lowercase_extension("name."), "");

  const auto pdf = *prepare_attachment_storage_path(new_attachment_id(), "Doc.PDF");
  testkit::write_text(pdf, "%PDF");
  // The path leaves the attachment's directory and comes back, so it names the same file in
  // another spelling. The resolver must return the canonical form, and it must accept the
  // upper-case extension.
  const auto via_dots = pdf.parent_path().string() + "/../" + pdf.parent_path().filename().string() + "/Doc.PDF";
  EXPECT_EQ(*resolve_stored_pdf_path(via_dots), stdfs::canonical(pdf));
  const auto txt = *prepare_attachment_storage_path(new_attachment_id(), "a.txt");
  testkit::write_text(txt, "");
  // A stored file that is not a PDF and a PDF outside the storage directory get the same message,
  // so the caller does not learn which test failed.
  EXPECT_EQ(resolve_stored_pdf_path(txt.string()).error(), "This PDF attachment is not available.");
  testkit::write_text(f.dir.path() / "out.pdf", "%PDF");
  EXPECT_EQ(resolve_stored_pdf_path((f.dir.path() / "out.pdf").string()).error(),
            "This PDF attachment is not available.");
  // This path is also outside storage, yet the answer is the read error: a path that cannot be
  // resolved fails before its location is judged.
  EXPECT_TRUE(resolve_stored_pdf_path("/nope.pdf").error().starts_with("Could not read this PDF: "));

  // The stored-file commands: empty text reads, binary refused, outside paths refused, delete twice.
  EXPECT_EQ(f.call("attachment_read_stored_text", {{"storagePath", txt.string()}}).text, "\"\"");
  const auto png = *prepare_attachment_storage_path(new_attachment_id(), "x.png");
  testkit::write_text(png, f.bytes("small.png"));
  // This message ends in a full stop because the file exists but is not text. When the file is
  // gone, as at the end of this test, a colon and the reason follow instead.
  EXPECT_EQ(f.call("attachment_read_stored_text", {{"storagePath", png.string()}}).text,
            "This file is no longer available.");
  testkit::write_text(f.dir.path() / "secret.txt", "secret");
  EXPECT_FALSE(f.call("attachment_read_stored_text", {{"storagePath", (f.dir.path() / "secret.txt").string()}}).ok());
  EXPECT_FALSE(f.call("attachment_delete_stored_file", {{"storagePath", (f.dir.path() / "secret.txt").string()}}).ok());
  // A refused delete has to leave the outside file in place, so the error reply alone is not
  // enough proof.
  EXPECT_TRUE(stdfs::exists(f.dir.path() / "secret.txt"));
  // Deleting is idempotent: the second pass finds no file and still answers null.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(f.call("attachment_delete_stored_file", {{"storagePath", txt.string()}}).text, "null");
  // Only the file is removed; its attachment directory stays behind.
  EXPECT_TRUE(stdfs::is_directory(txt.parent_path()));
  EXPECT_TRUE(f.call("attachment_read_stored_text", {{"storagePath", txt.string()}})
                  .text.starts_with("This file is no longer available: "));
}

TEST(AttachmentImages, AcceptAndRefuse) {
  Fixture f;
  const struct {
    const char* file;
    const char* error;  // nullptr: accepted
  } cases[] = {{"small.png", nullptr},
               {"photo.jpg", nullptr},
               {"plain.webp", nullptr},
               {"one.gif", nullptr},
               {"max.png", nullptr},
               {"two.gif", "Animated images are not supported."},
               {"animated.webp", "Animated images are not supported."},
               {"over.png", "This image is too large."},
               {"image.bmp", "This image type is not supported."},
               {"truncated.png", "This image type is not supported."}};
  for (const auto& c : cases) {
    // Every file is declared as image/jpeg, so the accepted PNG, WebP and GIF files show that a
    // wrong declared type is no ground for refusal.
    auto r = prepare_image_attachment(c.file, "image/jpeg", std::nullopt, f.bytes(c.file));
    if (!c.error) {
      ASSERT_TRUE(r) << c.file << ": " << r.error();
      // No source was given, so the default applies.
      EXPECT_EQ(r->source, "upload");
      EXPECT_EQ(r->sha256, crypto::sha256_hex(f.bytes(c.file)));
      EXPECT_EQ(testkit::read_text(r->storagePath), f.bytes(c.file));
    } else {
      ASSERT_FALSE(r) << c.file;
      EXPECT_EQ(r.error(), c.error) << c.file;
    }
  }
  auto png = prepare_image_attachment("shot.png", "image/jpeg", "paste", f.bytes("small.png"));
  // The recorded type comes from the bytes, overriding the image/jpeg passed in.
  EXPECT_EQ(png->mimeType, "image/png");
  EXPECT_EQ(png->metadata.image->width, 300u);
  EXPECT_EQ(prepare_image_attachment("", std::nullopt, std::nullopt, "").error(), "Choose an image.");
  // Source values are case-sensitive: "paste" passed a few lines up, "Paste" does not.
  EXPECT_EQ(prepare_image_attachment("a.png", std::nullopt, "Paste", f.bytes("small.png")).error(),
            "This file cannot be attached.");
  // The byte limit comes before the type.
  std::string big = f.bytes("small.png");
  // Zero bytes after the end of the PNG do not stop it from being recognised, so padding gives a
  // valid image of exactly the limit. The limit is inclusive; one more byte is refused.
  big.resize(kMaxImageBytes, '\0');
  EXPECT_TRUE(prepare_image_attachment("big.png", std::nullopt, std::nullopt, big));
  big.push_back('\0');
  EXPECT_EQ(prepare_image_attachment("big.png", std::nullopt, std::nullopt, big).error(), "This image is too large.");
}

TEST(AttachmentImages, PreviewsAndCommands) {
  Fixture f;
  // An image that already fits the bound comes back as its original bytes, without being encoded
  // again.
  auto same = read_image_data(f.bytes("small.png"), kPreviewSide);
  EXPECT_EQ(same->data, crypto::base64_encode(f.bytes("small.png")));
  // The longer side lands on the bound and the shorter follows the aspect ratio. For wide.png the
  // shorter side comes out at 1, the least an image can have.
  const struct {
    const char* file;
    std::uint32_t bound, w, h;
  } scaled[] = {{"photo.jpg", 512, 512, 256}, {"wide.png", 512, 512, 1}, {"max.png", 4096, 4096, 5}};
  for (const auto& s : scaled) {
    auto r = read_image_data(f.bytes(s.file), s.bound);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->mediaType, "image/png");
    EXPECT_EQ(std::pair(r->width, r->height), std::pair(s.w, s.h)) << s.file;
    // Scaled output is PNG even when the source was a JPEG, so the data is checked against the
    // declared media type.
    const auto decoded = *crypto::base64_decode(r->data);
    EXPECT_EQ(detect_image_format(decoded), ImageAttachmentFormat::Png);
  }

  const auto b64 = crypto::base64_encode(f.bytes("small.png"));
  // Whitespace around the base64 text is tolerated, such as the newline a command-line encoder
  // adds.
  auto ok = f.call("attachment_prepare_image_file_from_base64",
                   {{"input", {{"filename", "a.png"}, {"data", "  " + b64 + "\n"}}}});
  ASSERT_TRUE(ok.ok()) << ok.text;
  const auto stored = Json::parse(ok.text)["storagePath"].get<std::string>();
  auto preview = f.call("attachment_read_stored_image_preview", {{"storagePath", stored}});
  EXPECT_EQ(Json::parse(preview.text)["width"], 300);
  // A data URL prefix and missing padding are both refused. The second case works only while the
  // length of small.png is not a multiple of three; otherwise there is no '=' to cut at, find
  // returns npos and substr hands back the complete, valid text.
  for (const std::string& bad : {"data:image/png;base64," + b64, b64.substr(0, b64.find('='))})
    EXPECT_EQ(
        f.call("attachment_prepare_image_file_from_base64", {{"input", {{"filename", "a.png"}, {"data", bad}}}}).text,
        "This file cannot be attached.");
  EXPECT_EQ(f.call("attachment_prepare_image_file_from_path", {{"input", {{"path", ".."}}}}).text, "Choose an image.");
  // The path is a directory, so it has a usable name and fails only at the read.
  EXPECT_TRUE(f.call("attachment_prepare_image_file_from_path", {{"input", {{"path", f.fx.string()}}}})
                  .text.starts_with("Could not read image: "));
  EXPECT_EQ(f.call("attachment_read_stored_image", {{"storagePath", (f.fx / "small.png").string()}}).text,
            "Image is no longer available.");  // not a stored attachment
  stdfs::remove(stored);
  EXPECT_TRUE(f.call("attachment_read_stored_image", {{"storagePath", stored}})
                  .text.starts_with("Image is no longer available: "));
}

TEST(AttachmentText, CountsAndChecks) {
  Fixture f;
  // Counting covers the raw text: 4 blanks at the ends, 3 letters, 2 newlines, 1 inner space and 1
  // tab make 11. The empty middle line counts, giving 3. The preview instead collapses each
  // whitespace run to one space and trims the ends.
  const auto m = text_attachment_metadata("  a\n\n b\tc  ");
  EXPECT_EQ(m.characterCount, 11u);
  EXPECT_EQ(m.lineCount, 3u);
  EXPECT_EQ(m.preview, "a b c");
  EXPECT_EQ(text_attachment_metadata("a\r\nb").lineCount, 2u);
  // A final newline ends a line without opening another.
  EXPECT_EQ(text_attachment_metadata("\n").lineCount, 1u);
  EXPECT_EQ(text_attachment_metadata(std::string(1000, 'x')).preview.size(), 280u);
  // The byte order mark is kept and counts as one character, so five bytes give three characters.
  EXPECT_EQ(text_attachment_metadata("\xEF\xBB\xBFhi").characterCount, 3u);

  // The rows also fix the order of the checks: a blank name is reported before empty content, and
  // empty content before an unsupported type. Makefile and .ENV are recognised by their whole
  // name, the latter regardless of case, whereas Makefile.am needs a text MIME type. The zero.txt
  // row passes its length explicitly because a plain literal would end at the NUL.
  const struct {
    const char* name;
    std::optional<std::string> mime;
    std::string bytes;
    const char* error;
  } cases[] = {{"notes.md", std::nullopt, "hi", nullptr},
               {"Makefile", std::nullopt, "all:", nullptr},
               {".ENV", std::nullopt, "A=1", nullptr},
               {"Makefile.am", std::nullopt, "x", "Only text files can be attached right now."},
               {"Makefile.am", "text/plain", "x", nullptr},
               {"data.bin", "text/plain; charset=utf-8", "x", nullptr},
               {"data.bin", "application/json; charset=utf-8", "x", "Only text files can be attached right now."},
               {"photo.png", std::nullopt, "0123456789", "Only text files can be attached right now."},
               {"photo.png", std::nullopt, "", "This file is empty."},
               {"latin.txt", std::nullopt, "caf\xE9", "Only text files can be attached right now."},
               {"zero.txt", std::nullopt, std::string("a\0b", 3), "Only text files can be attached right now."},
               {"   ", std::nullopt, "", "Choose a text file."},
               {"big.txt", std::nullopt, std::string(kMaxTextBytes + 1, 'a'), "This file is too large."}};
  for (const auto& c : cases) {
    auto r = block_on(prepare_text_attachment(c.name, c.mime, std::nullopt, c.bytes));
    if (c.error) {
      // The fallback string keeps error() from being called on a result that holds a value, and
      // makes a wrongly accepted case readable in the output.
      EXPECT_EQ(r ? std::string("accepted") : r.error(), c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(r->kind, "text");
      EXPECT_EQ(r->mimeType, c.mime);
    }
  }
  EXPECT_TRUE(
      block_on(prepare_text_attachment("full.txt", std::nullopt, std::nullopt, std::string(kMaxTextBytes, 'a'))));
  EXPECT_EQ(block_on(prepare_text_attachment("a.txt", std::nullopt, "Paste", "x")).error(),
            "This file cannot be attached.");

  // A PDF through a text command: stored as its text, with the PDF's size and digest.
  const auto pdf = f.bytes("text.pdf");
  auto doc = block_on(prepare_text_attachment("text.pdf", std::nullopt, std::nullopt, pdf));
  ASSERT_TRUE(doc) << doc.error();
  // Size and digest describe the PDF that was handed in, not the extracted text at storagePath, so
  // they must not be used to verify the stored file.
  EXPECT_EQ(doc->sizeBytes, pdf.size());
  EXPECT_EQ(doc->sha256, crypto::sha256_hex(pdf));
  EXPECT_TRUE(testkit::read_text(doc->storagePath).starts_with("\n--- Page 1 ---\nHello from page one."));
}

TEST(AttachmentDocuments, TextImagesAndPdfs) {
  Fixture f;
  auto docx = block_on(prepare_document_attachment("my.report.docx", std::nullopt, "drop", f.bytes("report.docx")));
  ASSERT_TRUE(docx) << docx.error();
  // The document record comes first and its two embedded images follow. Callers can rely on index
  // 0 being the parent.
  ASSERT_EQ(docx->size(), 3u);
  EXPECT_TRUE(testkit::read_text((*docx)[0].storagePath).find("Second paragraph.") != std::string::npos);
  // Only the last extension is dropped from the document's name, so the inner dot in my.report
  // survives.
  EXPECT_EQ((*docx)[1].filename, "my.report image 1.png");
  EXPECT_EQ((*docx)[2].metadata.derivedDocumentImage->parentAttachmentId, (*docx)[0].id);
  EXPECT_EQ((*docx)[2].source, "drop");

  auto pictures = block_on(
      prepare_document_attachment("pictures.docx", std::nullopt, std::nullopt, f.bytes("pictures.docx")));
  ASSERT_TRUE(pictures) << pictures.error();
  ASSERT_EQ(pictures->size(), 2u);
  // A document with pictures but no text still needs stored content, so a sentence with the image
  // count takes its place.
  EXPECT_EQ(testkit::read_text((*pictures)[0].storagePath), "This document contains 1 embedded image(s).");
  // The extension follows the embedded image's own format, and numbering starts at 1.
  EXPECT_EQ((*pictures)[1].filename, "pictures image 1.jpg");
  // One embedded image that fails the image checks fails the whole document; no partial list is
  // returned.
  EXPECT_EQ(
      block_on(prepare_document_attachment("moving.docx", std::nullopt, std::nullopt, f.bytes("moving.docx"))).error(),
      "Animated images are not supported.");

  auto pptx = block_on(prepare_document_attachment("deck.pptx", std::nullopt, std::nullopt, f.bytes("deck.pptx")));
  ASSERT_TRUE(pptx) << pptx.error();
  ASSERT_EQ(pptx->size(), 9u);
  EXPECT_EQ((*pptx)[8].metadata.image->width, 18u);  // image8.png, archive order

  auto scan = block_on(prepare_document_attachment("scan.pdf", std::nullopt, std::nullopt, f.bytes("scan.pdf")));
  ASSERT_TRUE(scan) << scan.error();
  // A PDF without extractable text stays a single record: its scanned page is not split off as an
  // image attachment. The PDF itself is stored and parseWithTool is set in place of text metadata.
  ASSERT_EQ(scan->size(), 1u);
  EXPECT_TRUE((*scan)[0].metadata.document->parseWithTool);
  EXPECT_FALSE((*scan)[0].metadata.text);
  EXPECT_EQ(testkit::read_text((*scan)[0].storagePath), f.bytes("scan.pdf"));

  auto text = block_on(prepare_document_attachment("text.PDF", std::nullopt, std::nullopt, f.bytes("text.pdf")));
  ASSERT_TRUE(text) << text.error();
  // The stored text begins with a newline before this marker; the preview has it trimmed away.
  EXPECT_TRUE((*text)[0].metadata.text->preview.starts_with("--- Page 1 ---"));

  // The first 100 bytes keep the PDF header but lose the rest of the structure, so the type is
  // accepted and parsing fails.
  auto broken = block_on(
      prepare_document_attachment("bad.pdf", std::nullopt, std::nullopt, f.bytes("text.pdf").substr(0, 100)));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Could not read this PDF: ")) << broken.error();

  EXPECT_EQ(block_on(prepare_document_attachment("a.odt", std::nullopt, std::nullopt, "x")).error(),
            "This document type is not supported.");
  EXPECT_EQ(block_on(prepare_document_attachment("", std::nullopt, std::nullopt, "")).error(), "Choose a document.");
  // The content is no PDF at all, yet the size message wins, so the limit is tested before
  // anything is parsed.
  EXPECT_EQ(block_on(prepare_document_attachment("a.pdf", std::nullopt, std::nullopt,
                                                 std::string(kMaxDocumentBytes + 1, 'x')))
                .error(),
            "This document is too large.");
  auto at_limit = block_on(
      prepare_document_attachment("a.pdf", std::nullopt, std::nullopt, std::string(kMaxDocumentBytes, 'x')));
  EXPECT_TRUE(at_limit.error().starts_with("Could not read this PDF: "));  // passed the size test

  // The path commands' own messages, and the document commands' array answer.
  EXPECT_EQ(f.call("attachment_prepare_text_file_from_path", {{"input", {{"path", "a/.."}}}}).text,
            "Choose a text file.");
  EXPECT_EQ(f.call("attachment_prepare_document_file_from_path", {{"input", {{"path", "a/.."}}}}).text,
            "Choose a document.");
  EXPECT_TRUE(f.call("attachment_prepare_text_file_from_path", {{"input", {{"path", "/no/such.txt"}}}})
                  .text.starts_with("Could not read file: "));
  // Json::array() makes the value an explicit empty array, which parses as valid input and reaches
  // the emptiness check rather than failing as malformed.
  EXPECT_EQ(
      f.call("attachment_prepare_text_file_from_bytes", {{"input", {{"filename", "a.txt"}, {"bytes", Json::array()}}}})
          .text,
      "This file is empty.");
  // The document commands answer with an array.
  auto listed = f.call("attachment_prepare_document_file_from_path",
                       {{"input", {{"path", (f.fx / "text.pdf").string()}}}});
  ASSERT_TRUE(listed.ok()) << listed.text;
  EXPECT_TRUE(Json::parse(listed.text).is_array());
}

}  // namespace
}  // namespace vf::attachments::test
