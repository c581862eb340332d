/*
 * Decides whether an attached file counts as text and turns the accepted bytes into a stored,
 * described attachment. prepare_text_attachment drives the rest: it cleans the name, validates by
 * file kind, writes the bytes to storage, and for a document replaces them with the text extracted
 * from it. Metadata and preview are computed from the resulting text, so text files and documents
 * are described alike. No state is kept between calls apart from the stored file.
 */
#include "attachments/internal/text.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "attachments/internal/document.hpp"
#include "attachments/internal/images.hpp"
#include "attachments/internal/storage.hpp"
#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"

namespace vf::attachments {

namespace {

// Entries here and in the two lists below must be lower case, because the lookup compares a
// lower-cased value exactly. The array size must match the entries too: a larger one adds empty
// strings to the list.
constexpr std::array<std::string_view, 9> kTextNames = {".env",          ".npmrc",        "makefile",
                                                        ".gitignore",    "dockerfile",    ".gitmodules",
                                                        ".dockerignore", ".editorconfig", ".gitattributes"};

constexpr std::array<std::string_view, 60> kTextExtensions = {
    "md",     "json", "csv",    "log",   "tsv",        "txt",   "astro", "bash", "c",      "cc",      "cfg",  "conf",
    "config", "cpp",  "cs",     "css",   "cts",        "env",   "fish",  "go",   "gradle", "graphql", "h",    "hpp",
    "htm",    "html", "ini",    "java",  "js",         "jsx",   "kt",    "kts",  "less",   "lock",    "lua",  "mdx",
    "mjs",    "mts",  "php",    "plist", "properties", "proto", "ps1",   "py",   "rb",     "rs",      "sass", "scss",
    "sh",     "sql",  "svelte", "swift", "toml",       "ts",    "tsx",   "vue",  "xml",    "yaml",    "yml",  "zsh"};

constexpr std::array<std::string_view, 6> kTextMimeTypes = {"application/json",   "application/ld+json",
                                                            "application/toml",   "application/xml",
                                                            "application/x-yaml", "application/yaml"};

template <class A>
bool contains(const A& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// One match is enough, tried in the order whole name, extension, MIME type. The result speaks for
// the label alone; validate_text_attachment still checks the content.
bool text_type(std::string_view display_name, const std::optional<std::string>& mime_type) {
  if (contains(kTextNames, text::ascii_lower(text::trim(display_name)))) return true;
  if (auto ext = lowercase_extension(display_name); ext && contains(kTextExtensions, *ext)) return true;
  if (mime_type && !text::blank(*mime_type)) {
    // Parameters are not cut off, so "text/plain; charset=utf-8" passes by its prefix, while the
    // application types must match a list entry in full.
    const std::string m = text::ascii_lower(text::trim(*mime_type));
    if (m.starts_with("text/") || contains(kTextMimeTypes, m)) return true;
  }
  return false;
}

}  // namespace

Result<std::string> validate_text_attachment(std::string_view display_name, const std::optional<std::string>& mime_type,
                                             std::string_view bytes) {
  if (text::trim(display_name).empty()) return fail("Choose a text file.");
  if (bytes.empty()) return fail("This file is empty.");
  // The limit counts bytes and is inclusive. Testing it before the UTF-8 check keeps oversized
  // input from being scanned.
  if (bytes.size() > kMaxTextBytes) return fail("This file is too large.");
  if (!text_type(display_name, mime_type)) return fail("Only text files can be attached right now.");
  // A NUL byte is valid UTF-8, so it needs its own test to keep such binary data out.
  if (!text::is_valid_utf8(bytes) || bytes.find('\0') != std::string_view::npos)
    return fail("Only text files can be attached right now.");
  return std::string(bytes);
}

// Shortens text to at most kPreviewChars code points, with each run of white space reduced to one
// space. For example "  a \n b " gives "a b", counted as 3.
std::string attachment_text_preview(std::string_view t) {
  std::string out;
  std::size_t chars = 0;
  bool pending_space = false;
  for (std::size_t i = 0; i < t.size() && chars < kPreviewChars;) {
    char32_t cp = 0;
    // Advancing by at least one byte guarantees that the loop ends even if the decoder reports
    // zero bytes.
    const std::size_t n = std::max<std::size_t>(1, text::decode_utf8(t, i, cp));
    if (text::is_white_space(cp)) {
      // The space is only noted here and written before the next visible character, so leading and
      // trailing white space leaves no trace.
      pending_space = !out.empty();
    } else {
      if (pending_space) {
        out.push_back(' ');
        ++chars;
        pending_space = false;
        // The space may take the last place; without this stop the next character would exceed the
        // limit by one.
        if (chars == kPreviewChars) break;
      }
      out.append(t.substr(i, n));
      ++chars;
    }
    i += n;
  }
  return out;
}

TextAttachmentMetadata text_attachment_metadata(std::string_view t) {
  TextAttachmentMetadata m;
  for (std::size_t i = 0; i < t.size();) {
    char32_t cp = 0;
    i += std::max<std::size_t>(1, text::decode_utf8(t, i, cp));
    ++m.characterCount;
  }
  if (!t.empty()) {
    m.lineCount = static_cast<std::uint64_t>(std::count(t.begin(), t.end(), '\n'));
    // A last line without a newline still counts: "a\nb" and "a\nb\n" both have 2 lines.
    if (t.back() != '\n') ++m.lineCount;
  }
  m.preview = attachment_text_preview(t);
  return m;
}

async::Task<Result<PreparedAttachment>> prepare_text_attachment(std::string file_name,
                                                                std::optional<std::string> mime_type,
                                                                std::optional<std::string> source, std::string bytes) {
  const std::string display = clean_attachment_name(file_name);
  auto settled_source = parse_attachment_source(source);
  if (!settled_source) co_return fail("This file cannot be attached.");
  // The cleaned name picks the path. A document's raw bytes need not be UTF-8, so they skip the
  // text validation, and readability is judged after extraction.
  const bool document = has_document_extension(display);
  std::string text_content;
  if (document) {
    VF_CO_TRY_VOID(validate_document_attachment(display, bytes.size()));
  } else {
    VF_CO_TRY(auto t, validate_text_attachment(display, mime_type, bytes));
    text_content = std::move(t);
  }
  const std::string id = new_attachment_id();
  VF_CO_TRY(const auto path, prepare_attachment_storage_path(id, display));
  // Extraction reads from this path, so the original bytes must be on disk first. Mode 0600 limits
  // access to the file's owner.
  if (auto written = fs::atomic_write(path, bytes, 0600); !written)
    co_return fail("Failed to save attached file: " + written.error());
  if (document) {
    auto extracted = co_await extract_document_text(path, display);
    // With an error code the removal does not throw, and its outcome is ignored so that the caller
    // gets the extraction failure.
    std::error_code ec;
    if (!extracted) {
      stdfs::remove(path, ec);
      co_return fail(std::move(extracted.error()));
    }
    if (text::blank(*extracted)) {
      stdfs::remove(path, ec);
      co_return fail("This document does not contain readable text.");
    }
    // From here the stored file holds plain text for a document as well, which fits the kind
    // "text" set below.
    if (auto written = fs::atomic_write(path, *extracted, 0600); !written)
      co_return fail("Failed to save attached file: " + written.error());
    text_content = std::move(*extracted);
  }
  PreparedAttachment out;
  out.id = id;
  out.kind = "text";
  out.source = std::move(*settled_source);
  out.filename = display;
  out.mimeType = mime_type;
  // Size and hash come from the received bytes, so for a document they describe the original and
  // not the extracted text at storagePath.
  out.sizeBytes = bytes.size();
  out.storagePath = path_text(path);
  out.sha256 = bytes_sha256_hex(bytes);
  out.metadata.text = text_attachment_metadata(text_content);
  co_return out;
}

}  // namespace vf::attachments
