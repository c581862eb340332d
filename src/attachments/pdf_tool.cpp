/*
 * Turns one tool call into a result holding text for the agent and metadata under one key. The
 * command handler at the end checks the arguments and hands them to run_pdf_parse, which resolves
 * the input path and then takes one of three routes: Office text extraction, page screenshots, or
 * PDF parsing with optional OCR. Parsing and rendering go through run_blocking, so the coroutine
 * waits without doing that work itself. Both parse routes finish in shape_output, which cuts the
 * inline text and writes the full text when an output path is given. Problems met after argument
 * reading come back as unsuccessful tool results, not as command errors.
 */
#include "attachments/internal/pdf_tool.hpp"

#include <chrono>
#include <cmath>
#include <system_error>

#include "attachments/internal/storage.hpp"
#include "core/async/runtime.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "documents/documents.hpp"
#include "pdf/cleanup.hpp"
#include "pdf/ocr.hpp"
#include "workspace/path_resolution.hpp"

namespace vf::attachments {

namespace {

using Json = nlohmann::json;
constexpr std::string_view kTarget = "rovodo_zozuv_oro::commands::pdf_tools";
// Used when the caller gives no limit; the maximum below caps what a caller may ask for.
constexpr std::uint64_t kDefaultInlineChars = 80000;
constexpr std::uint64_t kMaxInlineChars = 300000;

// The leading false is what marks the result as unsuccessful; metadata is left out unless the
// caller has some to give.
workspace::AgentToolResult failed(std::string output, std::optional<Json> meta = std::nullopt) {
  return {false, std::move(output), std::move(meta)};
}

// Wraps the value as an object with the single key pdf_parse, so successes and failures with
// metadata share one shape.
Json pdf_parse_metadata(Json value) { return Json{{"pdf_parse", std::move(value)}}; }

// Creates missing parent folders first, since the target may sit in a folder that does not exist
// yet. A bare file name has no parent and skips that step.
Status write_output(const std::string& path, const std::string& content) {
  const stdfs::path p(path);
  std::error_code ec;
  if (p.has_parent_path()) {
    stdfs::create_directories(p.parent_path(), ec);
    if (ec) return fail("Failed to create output directory: " + fs::os_error_text(ec));
  }
  if (auto w = fs::atomic_write(p, content, 0644); !w) return fail("Failed to write parsed output: " + w.error());
  return {};
}

// Output shaping shared by the PDF and Office paths.
workspace::AgentToolResult shape_output(const PdfParseToolArgs& args, const policies::MountAllowlist& policy,
                                        const std::string& input, const std::string& content, Json meta,
                                        std::optional<std::size_t> page_count) {
  std::uint64_t limit = args.max_inline_chars.value_or(kDefaultInlineChars);
  // Keeps the limit between 1 and 300000: a request for 0 becomes 1, and 500000 becomes 300000.
  limit = std::clamp<std::uint64_t>(limit, 1, kMaxInlineChars);
  auto [inline_text, truncated] = truncate_inline_output(content, limit);
  // Counts characters of the whole content, not of the cut text, so the metadata tells how much
  // was parsed even when truncated is true.
  const std::size_t chars = text::utf8_char_count(content);
  meta["chars"] = chars;
  meta["truncated"] = truncated;
  std::string output = inline_text;
  // A blank output path counts as none, and the result is then returned inline only.
  if (auto out_path = trim_optional_text(args.output_path)) {
    // The output may have a workspace of its own; without one it is resolved against the workspace
    // of the input.
    const auto root = args.output_workspace_root.value_or(args.workspace_root);
    auto resolved = workspace::resolve_workspace_tool_path(*out_path, root, policy, false,
                                                           workspace::ExpectedPathKind::File);
    // From here on a parse that worked can still end as a failed result, and the parsed text is
    // not returned with it.
    if (!resolved) return failed(resolved.error());
    // The file gets the full content; the inline limit applies only to the preview below.
    if (auto w = write_output(*resolved, content); !w) return failed(w.error());
    // Only the PDF route passes a page count. Office documents pass none and are reported by
    // characters alone.
    if (page_count) {
      output = "Parsed " + std::to_string(*page_count) + " page" + (*page_count == 1 ? "" : "s") + " from " + input +
               " and wrote " + std::to_string(chars) + " characters to " + *resolved + ".";
    } else {
      output = "Parsed " + std::to_string(chars) + " characters from " + input + " and wrote the result to " +
               *resolved + ".";
    }
    output += "\n\nPreview:\n" + inline_text;
    meta["output_path"] = *resolved;
  }
  return {true, std::move(output), pdf_parse_metadata(std::move(meta))};
}

}  // namespace

// Makes a missing value and one of nothing but whitespace the same, so callers need a single test
// for "not given".
std::optional<std::string> trim_optional_text(const std::optional<std::string>& t) {
  if (!t) return std::nullopt;
  return text::trimmed_or_none(*t);
}

// Missing or blank gives "eng", and " EN " is trimmed and lowered to "en", then mapped to "eng".
// Other codes pass through in lower case, so "FRA" gives "fra", which run_pdf_parse refuses when
// OCR is on.
std::string normalize_ocr_language(const std::optional<std::string>& language) {
  const std::string lower = text::unicode_lower(trim_optional_text(language).value_or("eng"));
  return lower == "en" ? "eng" : lower;
}

// Judges by the name alone and never opens the file. "report.DOCX" matches; "report.docx.pdf" does
// not, because only the part after the last dot counts.
bool is_office_document_path(std::string_view path) {
  auto last = last_path_component(path);
  if (!last) return false;
  const auto dot = last->rfind('.');
  // A dot at position 0 is a hidden file's name and not an extension, so ".docx" is no Office
  // document.
  if (dot == std::string::npos || dot == 0) return false;
  const std::string ext = last->substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return false;
  const std::string e = text::ascii_lower(ext);
  return e == "doc" || e == "xls" || e == "ppt" || e == "docx" || e == "xlsx" || e == "pptx";
}

// Walks whole UTF-8 characters so the cut never splits one. With "héllo" and a limit of 2, h takes
// one byte and é two, so i stops at 3 of 6 bytes and the result is "hé" with the notice. The
// notice comes on top of the limit.
std::pair<std::string, bool> truncate_inline_output(std::string_view t, std::size_t limit) {
  limit = std::max<std::size_t>(limit, 1);
  std::size_t i = 0, n = 0;
  while (i < t.size() && n < limit) {
    char32_t cp = 0;
    // Advances at least one byte even if decoding reports 0, otherwise malformed input could loop
    // forever.
    i += std::max<std::size_t>(1, text::decode_utf8(t, i, cp));
    ++n;
  }
  // Tests the byte position and not the count, so a text of exactly `limit` characters is returned
  // whole and without the notice.
  if (i >= t.size()) return {std::string(t), false};
  return {std::string(t.substr(0, i)) + "\n\n[Output truncated to " + std::to_string(limit) +
              " characters. Provide output_path to save the full result.]",
          true};
}

pdf::ExtractorSettings build_extractor_settings(bool json, const std::optional<std::string>& target_pages,
                                                std::optional<std::uint64_t> max_pages, std::optional<double> dpi,
                                                bool ocr, const std::string& language,
                                                const std::optional<std::string>& tessdata,
                                                const std::optional<std::string>& password,
                                                std::optional<bool> small_text, std::optional<std::uint64_t> workers) {
  pdf::ExtractorSettings s;
  s.language = trim_optional_text(language).value_or("eng");
  s.tessdata_dir = trim_optional_text(tessdata);
  s.target_pages = trim_optional_text(target_pages);
  s.password = trim_optional_text(password);
  // No limit given means 1000 pages; an explicit 0 is raised to 1.
  s.max_pages = max_pages ? std::max<std::uint64_t>(*max_pages, 1) : 1000;
  // The test below runs on the narrowed float, so a positive value too small for a float becomes 0
  // and also takes the default. Zero, negative and NaN values give 150 as well.
  const float d = dpi ? static_cast<float>(*dpi) : 0.0f;
  s.dpi = std::isfinite(d) && d > 0 ? d : 150.0f;
  // A worker count of 0 is treated like a missing one.
  s.workers = workers && *workers ? *workers : pdf::default_worker_count();
  s.ocr = ocr;
  s.text_output = !json;
  s.preserve_small_text = small_text.value_or(false);
  s.quiet = true;
  return s;
}

// Changes the pages in place and collects problems as text without stopping, so a failed OCR pass
// still leaves the parsed pages usable. Pages that already have text are not touched.
OcrFallbackOutcome run_pdf_ocr_fallback(std::vector<pdf::PdfPage>& pages, const std::string& path,
                                        const pdf::ExtractorSettings& settings) {
  OcrFallbackOutcome out;
  std::vector<std::uint32_t> blank;
  // Collects page numbers, not positions in the vector, because the renderer is asked for pages by
  // number.
  for (const auto& p : pages)
    if (text::blank(p.text)) blank.push_back(p.page);
  // Set before the early returns, so a failed render still reports how many pages needed OCR, with
  // filled left at 0.
  out.attempted = blank.size();
  if (blank.empty()) return out;
  // The same dpi is passed to add_ocr_word_items further down. Keep the two equal, since the words
  // were recognized on an image rendered at this resolution.
  auto shots = pdf::render_pages_png(path, blank, settings.dpi, settings.password);
  if (!shots) {
    out.errors.push_back("screenshot render failed: " + shots.error());
    return out;
  }
  if (shots->empty()) {
    out.errors.push_back("screenshot render returned no pages");
    return out;
  }
  for (const auto& shot : *shots) {
    const std::string n = std::to_string(shot.page);
    auto image = pdf::decode_png_rgb(shot.png);
    if (!image) {
      out.errors.push_back("page " + n + " screenshot decode failed: " + image.error());
      // One bad page is recorded and skipped; the remaining pages still get their turn.
      continue;
    }
    auto words = pdf::recognize_page_image(*image, settings.tessdata_dir, settings.language);
    if (!words) {
      out.errors.push_back("page " + n + " fallback OCR failed: " + words.error());
      continue;
    }
    const std::string page_text = pdf::ocr_words_to_text(*words);
    // Recognition can succeed and still yield only whitespace. The page then stays blank and the
    // case is noted with the number of results found.
    if (text::blank(page_text)) {
      out.errors.push_back("page " + n + " fallback OCR returned no readable text from " +
                           std::to_string(words->size()) + " result(s)");
      continue;
    }
    // Matches by page number because the images cover only the blank pages, so positions differ:
    // with blanks on pages 2 and 5, the second image belongs to page 5.
    for (auto& p : pages) {
      if (p.page != shot.page) continue;
      p.text = page_text;
      pdf::add_ocr_word_items(p, *words, settings.dpi);
      ++out.filled;
      // At most one page is filled per image, so filled cannot exceed the number of images.
      break;
    }
  }
  return out;
}

// The arguments are taken by value because the coroutine suspends and resumes after the caller's
// expression may have ended.
async::Task<workspace::AgentToolResult> run_pdf_parse(PdfParseToolArgs args, policies::MountAllowlist policy) {
  // Any action other than "screenshot" is run as a parse, and any format other than "json" as
  // text. The command handler refuses unknown words before they get here; a direct caller has to
  // do so itself.
  const bool screenshot = args.action == "screenshot";
  const bool json_out = args.output_format == "json";
  const std::string format = json_out ? "json" : "text";
  std::string input;
  // Attachments are looked up in the attachments folder and must end in .pdf, so the workspace and
  // mount policy play no part for them. It also means that the Office route below is reached only
  // with workspace files.
  if (args.attachment_input) {
    auto resolved = resolve_stored_pdf_path(args.path);
    if (!resolved) co_return failed(resolved.error());
    input = path_text(*resolved);
  } else {
    auto resolved = workspace::resolve_workspace_tool_path(args.path, args.workspace_root, policy, true,
                                                           workspace::ExpectedPathKind::File);
    if (!resolved) co_return failed(resolved.error());
    input = *resolved;
  }

  // Decided before the PDF options are examined, so page selection, OCR language and the like are
  // neither checked nor used for Office files.
  if (is_office_document_path(input)) {
    if (screenshot) co_return failed("Screenshots are available for PDF documents only.");
    auto job = [input] { return documents::parse_document_text(input); };
    auto text_result = co_await async::run_blocking(std::move(job));
    Json meta{{"action", "parse"}, {"format", format}, {"path", input}};
    if (!text_result) co_return failed(text_result.error(), pdf_parse_metadata(meta));
    std::string content = *text_result;
    // JSON output for Office is a single object with a text key, not the page model that PDFs get.
    if (json_out) content = Json{{"text", *text_result}}.dump(2);
    meta["ocr_enabled"] = false;
    co_return shape_output(args, policy, input, content, std::move(meta), std::nullopt);
  }

  // OCR is on unless the caller turns it off. Screenshots need no recognition, so they also skip
  // the language and tessdata checks below.
  const bool ocr = screenshot ? false : args.ocr_enabled.value_or(true);
  const auto target = trim_optional_text(args.target_pages);
  // Only checks the syntax, so that a bad selection fails before any parsing starts; the settings
  // carry the original string. The screenshot route parses the selection itself because it needs
  // the page list.
  if (!screenshot && target) {
    if (auto parsed = pdf::parse_target_pages(*target); !parsed)
      co_return failed("Invalid target_pages: " + parsed.error());
  }
  const std::string language = normalize_ocr_language(args.ocr_language);
  // Only checked with OCR on; with it off, a request naming another language still goes through.
  if (ocr && language != "eng")
    co_return failed("OCR language `" + language + "` is not installed. Supported OCR language: eng.",
                     pdf_parse_metadata({{"action", "parse"}, {"path", input}}));
  std::optional<std::string> tessdata;
  if (ocr) {
    auto found = pdf::tessdata_dir(true);
    if (!found) co_return failed(found.error(), pdf_parse_metadata({{"action", "parse"}, {"path", input}}));
    tessdata = *found;
  }
  const auto settings = build_extractor_settings(json_out, target, args.max_pages, args.dpi, ocr, language, tessdata,
                                                 args.password, args.preserve_small_text, args.num_workers);

  if (screenshot) {
    const auto dir_arg = trim_optional_text(args.output_dir);
    // A blank output_dir is refused too, as trimming has already turned it into a missing one.
    if (!dir_arg) co_return failed("output_dir is required when action is screenshot.");
    const auto root = args.output_workspace_root.value_or(args.workspace_root);
    auto dir = workspace::resolve_workspace_tool_path(*dir_arg, root, policy, false,
                                                      workspace::ExpectedPathKind::Directory);
    if (!dir) co_return failed(dir.error());
    // Stays empty without a selection, which is different from an empty list of pages.
    std::optional<std::vector<std::uint32_t>> pages;
    if (target) {
      auto parsed = pdf::parse_target_pages(*target);
      if (!parsed) co_return failed("Invalid target_pages: " + parsed.error());
      pages = std::move(*parsed);
    }
    std::error_code ec;
    stdfs::create_directories(*dir, ec);
    if (ec) co_return failed("Failed to create screenshot directory: " + fs::os_error_text(ec));
    // The job holds its own copies, so it does not depend on the coroutine's locals while it runs
    // elsewhere.
    auto job = [input, pages, settings] {
      return pdf::render_pages_png(input, pages, settings.dpi, settings.password);
    };
    auto shots = co_await async::run_blocking(std::move(job));
    if (!shots)
      co_return failed("Could not create screenshots: " + shots.error(),
                       pdf_parse_metadata({{"action", "screenshot"}, {"path", input}, {"output_dir", *dir}}));
    std::vector<std::string> written;
    // Stops at the first file that cannot be written. Images written before it stay on disk,
    // though the failed result does not list them.
    for (const auto& s : *shots) {
      // Named after the page number and not the order, so pages 2 and 5 give page_2.png and
      // page_5.png.
      const auto file = stdfs::path(*dir) / ("page_" + std::to_string(s.page) + ".png");
      if (auto w = fs::atomic_write(file, s.png, 0644); !w)
        co_return failed("Failed to write screenshot: " + w.error());
      written.push_back(file.string());
    }
    std::string output;
    // No images is still a successful result with its own sentence, and the metadata then holds an
    // empty list.
    if (written.empty()) {
      output = "No screenshots were generated for " + input + ".";
    } else {
      output = "Generated " + std::to_string(written.size()) + " screenshot" + (written.size() == 1 ? "" : "s") + ":\n";
      for (std::size_t i = 0; i < written.size(); ++i) output += (i ? "\n" : "") + written[i];
    }
    co_return workspace::AgentToolResult{
        true, std::move(output),
        pdf_parse_metadata(
            {{"action", "screenshot"}, {"path", input}, {"output_dir", *dir}, {"screenshots", written}})};
  }

  const auto total_start = std::chrono::steady_clock::now();
  auto parse_job = [input, settings] { return pdf::parse_pdf(input, settings); };
  auto pages = co_await async::run_blocking(std::move(parse_job));
  if (!pages)
    co_return failed("Could not parse document: " + pages.error(),
                     pdf_parse_metadata({{"action", "parse"}, {"format", format}, {"path", input}}));
  // Runs whether or not OCR is on, and before the fallback adds word items to the pages.
  pdf::repair_ocr_page_size(*pages);
  // Stays empty when OCR is off, which keeps ocr_fallback out of the metadata.
  std::optional<OcrFallbackOutcome> fallback;
  if (ocr) {
    const auto parse_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - total_start).count();
    const auto fallback_start = std::chrono::steady_clock::now();
    // The pages are moved into the job and come back with the outcome, which avoids copying the
    // document. Until they are moved back, *pages holds nothing useful and must not be read. The
    // lambda is mutable because it edits and then moves out its own list.
    auto job = [list = std::move(*pages), input, settings]() mutable {
      auto outcome = run_pdf_ocr_fallback(list, input, settings);
      return std::pair{std::move(list), std::move(outcome)};
    };
    auto [filled_pages, outcome] = co_await async::run_blocking(std::move(job));
    *pages = std::move(filled_pages);
    const auto cleanup_start = std::chrono::steady_clock::now();
    // Comes after the fallback so that text added by the second OCR pass is cleaned as well.
    const auto counts = pdf::cleanup_ocr_pages(*pages, language);
    const auto now = std::chrono::steady_clock::now();
    auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    VF_LOG_INFO(kTarget,
                "[pdf-parse][ocr] path={} pages={} parse_ms={} fallback_ms={} cleanup_ms={} total_ms={} "
                "fallback_attempted={} fallback_filled={} fallback_errors={} cleanup_pages_with_ocr={} "
                "cleanup_mixed_stripped={} cleanup_ocr_only_suppressed={} language={} target_pages={}",
                input, pages->size(), parse_ms, ms(cleanup_start - fallback_start), ms(now - cleanup_start),
                ms(now - total_start), outcome.attempted, outcome.filled, outcome.errors.size(), counts.pages_with_ocr,
                counts.mixed_stripped, counts.ocr_only_suppressed, language, target.value_or("<all>"));
    // Page errors do not fail the parse; they go to the debug log here and into the metadata
    // below.
    if (!outcome.errors.empty()) {
      std::string listed = "[";
      for (std::size_t i = 0; i < outcome.errors.size(); ++i) {
        if (i) listed += ", ";
        // Dumping each message as a JSON string escapes quotes and line breaks, so the list stays
        // on one line and its entries stay apart.
        listed += nlohmann::json(outcome.errors[i]).dump();
      }
      listed += "]";
      VF_LOG_DEBUG(kTarget, "[pdf-parse][ocr] fallback_errors path={} errors={}", input, listed);
    }
    fallback = std::move(outcome);
  }
  std::string content;
  if (json_out) {
    auto rendered = pdf::render_pages_json(*pages);
    if (!rendered) co_return failed("Could not format parsed document: " + rendered.error());
    content = std::move(*rendered);
  } else {
    content = pdf::render_pages_text(*pages);
  }
  Json meta{
      {"action", "parse"}, {"format", format}, {"path", input}, {"page_count", pages->size()}, {"ocr_enabled", ocr}};
  // Left out when no page was blank, so its presence means that the fallback had something to do.
  if (fallback && fallback->attempted > 0)
    meta["ocr_fallback"] = {
        {"attempted_pages", fallback->attempted}, {"filled_pages", fallback->filled}, {"errors", fallback->errors}};
  co_return shape_output(args, policy, input, content, std::move(meta), pages->size());
}

// Registers the handler that reads the camelCase arguments into PdfParseToolArgs. Only path and
// workspaceRoot are read as required; the others are optional.
void register_pdf_tool(ipc::CommandTable& table) {
  table.runtime("tool_pdf_parse", [](ipc::Args& a) -> async::Task<Result<std::string>> {
    PdfParseToolArgs args;
    VF_CO_TRY(args.path, a.arg<std::string>("path"));
    VF_CO_TRY(auto action, a.opt<std::string>("action"));
    VF_CO_TRY(auto format, a.opt<std::string>("outputFormat"));
    // The value arrives as a plain string, so the allowed words are checked by hand: "render" is
    // refused with an invalid-argument error, while a missing action falls back to "parse" below.
    if (action && *action != "parse" && *action != "screenshot")
      co_return fail(ipc::invalid_args_text(a.command(), "action",
                                            "unknown variant `" + *action + "`, expected `parse` or `screenshot`"));
    if (format && *format != "text" && *format != "json")
      co_return fail(ipc::invalid_args_text(a.command(), "outputFormat",
                                            "unknown variant `" + *format + "`, expected `text` or `json`"));
    args.action = action.value_or("parse");
    args.output_format = format.value_or("text");
    VF_CO_TRY(args.output_path, a.opt<std::string>("outputPath"));
    VF_CO_TRY(args.output_dir, a.opt<std::string>("outputDir"));
    VF_CO_TRY(args.target_pages, a.opt<std::string>("targetPages"));
    VF_CO_TRY(args.max_pages, a.opt<std::uint64_t>("maxPages"));
    VF_CO_TRY(args.dpi, a.opt<double>("dpi"));
    VF_CO_TRY(args.ocr_enabled, a.opt<bool>("ocrEnabled"));
    VF_CO_TRY(args.ocr_language, a.opt<std::string>("ocrLanguage"));
    VF_CO_TRY(args.password, a.opt<std::string>("password"));
    VF_CO_TRY(args.preserve_small_text, a.opt<bool>("preserveSmallText"));
    VF_CO_TRY(args.num_workers, a.opt<std::uint64_t>("numWorkers"));
    VF_CO_TRY(args.max_inline_chars, a.opt<std::uint64_t>("maxInlineChars"));
    VF_CO_TRY(args.workspace_root, a.arg<std::string>("workspaceRoot"));
    VF_CO_TRY(args.output_workspace_root, a.opt<std::string>("outputWorkspaceRoot"));
    VF_CO_TRY(auto attachment, a.opt<bool>("attachmentInput"));
    args.attachment_input = attachment.value_or(false);
    VF_CO_TRY(auto mount, a.state<policies::MountPolicyState>("mountPolicyState"));
    auto policy = co_await mount->read();
    // A failed parse is still an ordinary command result whose JSON carries the failure, so
    // callers must look inside it.
    co_return workspace::tool_result_json(co_await run_pdf_parse(std::move(args), std::move(policy)));
  });
}

}  // namespace vf::attachments
