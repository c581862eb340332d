// The agent's PDF tool: parse a PDF (text or a JSON page model, with OCR while parsing and a
// second OCR pass for pages still without text) or an Office document, or render PDF pages to PNG
// files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/async/async.hpp"
#include "ipc/table.hpp"
#include "pdf/pdf.hpp"
#include "policies/mount.hpp"
#include "workspace/tool_result.hpp"

namespace vf::attachments {

struct PdfParseToolArgs {
  std::string path;
  std::string action = "parse";        // parse | screenshot
  std::string output_format = "text";  // text | json
  std::optional<std::string> output_path;
  std::optional<std::string> output_dir;
  std::optional<std::string> target_pages;
  std::optional<std::uint64_t> max_pages;
  std::optional<double> dpi;
  std::optional<bool> ocr_enabled;
  std::optional<std::string> ocr_language;
  std::optional<std::string> password;
  std::optional<bool> preserve_small_text;
  std::optional<std::uint64_t> num_workers;
  std::optional<std::uint64_t> max_inline_chars;
  std::string workspace_root;
  std::optional<std::string> output_workspace_root;
  bool attachment_input = false;
};

std::optional<std::string> trim_optional_text(const std::optional<std::string>& text);
std::string normalize_ocr_language(const std::optional<std::string>& language);
bool is_office_document_path(std::string_view path);
// The first `limit` characters and the notice when cut.
std::pair<std::string, bool> truncate_inline_output(std::string_view text, std::size_t limit);
pdf::ExtractorSettings build_extractor_settings(bool json, const std::optional<std::string>& target_pages,
                                                std::optional<std::uint64_t> max_pages, std::optional<double> dpi,
                                                bool ocr, const std::string& language,
                                                const std::optional<std::string>& tessdata,
                                                const std::optional<std::string>& password,
                                                std::optional<bool> small_text, std::optional<std::uint64_t> workers);

struct OcrFallbackOutcome {
  std::uint64_t attempted = 0;
  std::uint64_t filled = 0;
  std::vector<std::string> errors;
};
// Renders the pages without text, reads them with OCR and puts the text in.
OcrFallbackOutcome run_pdf_ocr_fallback(std::vector<pdf::PdfPage>& pages, const std::string& path,
                                        const pdf::ExtractorSettings& settings);

async::Task<workspace::AgentToolResult> run_pdf_parse(PdfParseToolArgs args, policies::MountAllowlist policy);

void register_pdf_tool(ipc::CommandTable& table);

}  // namespace vf::attachments
