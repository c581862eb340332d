// Plain text of document files: Office Open XML (DOCX, XLSX, PPTX), the legacy binary Office formats
// (DOC, XLS, PPT, through the catdoc tools) and plain text files.
//
//   auto text = vf::documents::read_document_text("/path/report.docx");   // Result<std::string>
//
// Both readers parse the whole file and block; async callers run them on the blocking pool.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace vf::documents {

// Guards against archives that inflate far beyond their size.
inline constexpr std::size_t kMaxEntryBytes = 64u << 20;     // one archive member
inline constexpr std::size_t kMaxArchiveBytes = 256u << 20;  // all members read from one archive
inline constexpr std::size_t kMaxTextFileBytes = 64u << 20;  // a plain text file
inline constexpr std::size_t kParserStackBytes = 16u << 20;

// A parsed document: its text blocks (paragraph runs, sheets, slides) in reading order.
struct ParsedDocument {
  std::vector<std::string> blocks;
};

// Parses the file on the calling thread; the error is the parser's description.
Result<ParsedDocument> parse_document(const std::filesystem::path& path);

// Parses on a thread of its own with a 16 MiB stack and waits: an exception inside the parser becomes
// "parsing panicked", a thread that cannot start "thread spawn failed: {error}".
Result<ParsedDocument> run_parser_on_large_stack(const std::filesystem::path& path);
// The same for any parse function.
Result<ParsedDocument> run_parser_on_large_stack(const std::function<Result<ParsedDocument>()>& parse);

// The blocks joined by a blank line.
std::string render_plain_text(const ParsedDocument& document);

// The document's text, possibly empty, or "Could not read this document: {error}".
Result<std::string> read_document_text(const std::filesystem::path& path);

// The document's text when it holds something besides white space; else "Could not parse document:
// {error}" or "This document does not contain readable text.".
Result<std::string> parse_document_text(const std::filesystem::path& path);

}  // namespace vf::documents
