/*
 * Turns a document file into plain text. The parser is chosen by extension first and by leading
 * bytes otherwise, and the text readers run it on a separate thread with a large stack while the
 * caller waits. Those two readers share the joining of blocks and differ in their error wording
 * and in whether blank text is a failure.
 */
#include "documents/documents.hpp"

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <optional>

#include "core/async/runtime.hpp"
#include "core/text.hpp"
#include "documents/internal/legacy.hpp"
#include "documents/internal/ooxml.hpp"

namespace vf::documents {
namespace {

// Returns up to limit + 1 bytes, so a caller can tell a file of exactly limit bytes from a longer
// one without reading the rest.
Result<std::string> read_head(const std::filesystem::path& path, std::size_t limit) {
  std::error_code ec;
  // Checked first because opening a folder as a stream can succeed on Linux and fail only when it
  // is read.
  if (std::filesystem::is_directory(path, ec)) return fail("cannot open the file: it is a folder");
  std::ifstream in(path, std::ios::binary);
  if (!in) return failf("cannot open the file: {}", std::strerror(errno));
  std::string data(limit + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  // A file shorter than the buffer sets the stream's fail bit, which is expected here; gcount
  // tells how many bytes arrived.
  data.resize(static_cast<std::size_t>(in.gcount()));
  return data;
}

// UTF-16 text after its byte order mark.
std::string utf16_to_utf8(std::string_view bytes, bool little_endian) {
  std::u16string units(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    const auto a = static_cast<unsigned char>(bytes[2 * i]), b = static_cast<unsigned char>(bytes[2 * i + 1]);
    // The bytes 41 00 give 0x0041 in little-endian order and 0x4100 in big-endian order.
    units[i] = static_cast<char16_t>(little_endian ? (b << 8 | a) : (a << 8 | b));
  }
  return text::utf16_to_utf8(units);
}

Result<ParsedDocument> parse_text_file(const std::filesystem::path& path) {
  VF_TRY(auto data, read_head(path, kMaxTextFileBytes));
  if (data.size() > kMaxTextFileBytes) return failf("the text file is larger than {} bytes", kMaxTextFileBytes);
  std::string_view view = data;
  // Byte order marks are tested before the NUL check below, because UTF-16 text made of ASCII
  // characters has a zero in every second byte.
  if (view.starts_with("\xEF\xBB\xBF")) return ParsedDocument{{text::utf8_lossy(view.substr(3))}};
  if (view.starts_with("\xFF\xFE")) return ParsedDocument{{utf16_to_utf8(view.substr(2), true)}};
  if (view.starts_with("\xFE\xFF")) return ParsedDocument{{utf16_to_utf8(view.substr(2), false)}};
  // NUL is valid UTF-8, so it needs its own test to keep binary data from passing as text.
  if (view.find('\0') != std::string_view::npos || !text::is_valid_utf8(view))
    return fail("unsupported document format: the file is neither an Office document nor UTF-8 text");
  return ParsedDocument{{std::move(data)}};
}

std::string lower_extension(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  // Drops the dot, so "Report.DOCX" gives "docx"; a name without an extension gives an empty
  // string and is judged by content.
  if (!ext.empty()) ext.erase(0, 1);
  return text::ascii_lower(ext);
}

}  // namespace

Result<ParsedDocument> parse_document(const std::filesystem::path& path) {
  // Also reports a folder or a file that cannot be opened before any parser is picked.
  VF_TRY(auto head, read_head(path, 8));
  const std::string ext = lower_extension(path);
  if (ext == "docx" || ext == "docm" || ext == "dotx") return parse_ooxml(path, OoxmlKind::Word);
  if (ext == "xlsx" || ext == "xlsm" || ext == "xltx") return parse_ooxml(path, OoxmlKind::Spreadsheet);
  if (ext == "pptx" || ext == "pptm" || ext == "potx") return parse_ooxml(path, OoxmlKind::Presentation);
  if (ext == "doc") return parse_legacy(path, LegacyKind::Doc);
  if (ext == "xls") return parse_legacy(path, LegacyKind::Xls);
  if (ext == "ppt") return parse_legacy(path, LegacyKind::Ppt);

  // Anything else: an Office package or compound file by its content, else text.
  if (head.starts_with("PK\x03\x04")) return parse_ooxml(path, std::nullopt);
  // The signature is common to all three legacy formats, so it cannot tell which LegacyKind to
  // pass on.
  if (has_ole_signature(head))
    return fail("unsupported document format: a legacy Office file needs its .doc, .xls or .ppt extension");
  return parse_text_file(path);
}

Result<ParsedDocument> run_parser_on_large_stack(const std::function<Result<ParsedDocument>()>& parse) {
  std::optional<Result<ParsedDocument>> out;
  // The lambda captures out and parse by reference, so both must outlive the thread; out is read
  // only after join.
  auto thread = async::spawn_large_stack(kParserStackBytes, [&] {
    try {
      out.emplace(parse());
    } catch (...) {
      // Storing an error here hands the exception to the waiting caller as an ordinary result.
      out.emplace(fail("parsing panicked"));
    }
  });
  if (!thread) return fail(thread.error());  // "thread spawn failed: {error}"
  if (!thread->join() || !out) return fail("parsing panicked");
  return std::move(*out);
}

Result<ParsedDocument> run_parser_on_large_stack(const std::filesystem::path& path) {
  return run_parser_on_large_stack([&path] { return parse_document(path); });
}

std::string render_plain_text(const ParsedDocument& document) {
  std::string out;
  bool first = true;
  for (const auto& block : document.blocks) {
    // Skipped before the separator is added, so the blocks "a", "" and "b" are joined by one blank
    // line, not two.
    if (block.empty()) continue;
    if (!first) out += "\n\n";
    out += block;
    first = false;
  }
  return out;
}

Result<std::string> read_document_text(const std::filesystem::path& path) {
  auto parsed = run_parser_on_large_stack(path);
  if (!parsed) return failf("Could not read this document: {}", parsed.error());
  return render_plain_text(*parsed);
}

Result<std::string> parse_document_text(const std::filesystem::path& path) {
  auto parsed = run_parser_on_large_stack(path);
  if (!parsed) return failf("Could not parse document: {}", parsed.error());
  std::string text = render_plain_text(*parsed);
  // Trimming serves the test only; the returned text keeps its surrounding white space.
  if (text::trim(text).empty()) return fail("This document does not contain readable text.");
  return text;
}

}  // namespace vf::documents
