/*
 * Extracts text from legacy binary Office files by running an external command-line tool and
 * taking its standard output as a single block. The file's signature is checked before a tool
 * starts; afterwards the exit status and the error output decide between text and failure. Running
 * time and output size are capped, and passing either cap fails the parse instead of returning
 * partial text.
 */
#include "documents/internal/legacy.hpp"

#include "core/process/process.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace vf::documents {
namespace {

constexpr std::chrono::seconds kToolTimeLimit{60};
constexpr std::size_t kMaxToolOutput = 64u << 20;

// Runs a program without a shell, collecting its output within a time limit.
Result<process::Output> run_tool(const std::vector<std::string>& argv) {
  process::Command cmd(argv[0]);
  // argv must hold at least the program name. The other entries stay separate arguments, so spaces
  // or quotes in a path need no escaping.
  cmd.args.assign(argv.begin() + 1, argv.end());
  auto output = process::output_blocking(std::move(cmd), {.timeout = kToolTimeLimit, .max_output = kMaxToolOutput});
  if (!output) return failf("{} could not be started: {}", argv[0], output.error());
  if (output->timed_out) return failf("{} did not finish within {} seconds", argv[0], kToolTimeLimit.count());
  if (output->truncated) return failf("{} wrote more than {} bytes", argv[0], kMaxToolOutput);
  return output;
}

const char* label(LegacyKind kind) {
  switch (kind) {
    case LegacyKind::Doc: return "DOC";
    case LegacyKind::Xls: return "XLS";
    case LegacyKind::Ppt: return "PPT";
  }
  return "Office";
}

// The last line of a tool's complaint, without the file path it names.
std::string complaint(std::string err, const std::string& path) {
  while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
  // Works only because trailing line ends were stripped above; otherwise the last line would be
  // empty.
  if (auto nl = err.rfind('\n'); nl != std::string::npos) err = err.substr(nl + 1);
  // With the path /a/b.doc, "/a/b.doc: bad" becomes "the file: bad".
  if (err.starts_with(path)) err = "the file" + err.substr(path.size());
  return err;
}

}  // namespace

bool has_ole_signature(std::string_view head) {
  static constexpr char kSignature[] = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
  // A head shorter than 8 bytes compares unequal, so an empty or cut-off file is rejected.
  return head.substr(0, 8) == std::string_view(kSignature, 8);
}

Result<ParsedDocument> parse_legacy(const std::filesystem::path& path, LegacyKind kind) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return failf("cannot open the file: {}", std::strerror(errno));
  char head[8] = {};
  in.read(head, sizeof head);
  if (!has_ole_signature(std::string_view(head, static_cast<std::size_t>(in.gcount()))))
    return failf("the file is not a valid {} document: it is not an OLE compound file", label(kind));

  const std::string file = path.string();
  std::vector<std::string> argv;
  switch (kind) {
    // The "--" ends the options, so a file name starting with a dash is still taken as a file.
    case LegacyKind::Doc: argv = {"catdoc", "-w", "-d", "utf-8", "--", file}; break;
    case LegacyKind::Xls: argv = {"xls2csv", "-d", "utf-8", "--", file}; break;
    case LegacyKind::Ppt: argv = {"catppt", "-d", "utf-8", "--", file}; break;
  }
  VF_TRY(auto output, run_tool(argv));
  // A tool ended by a signal has no exit code and gets 128 plus the signal number, as in shells:
  // signal 9 gives 137.
  const int status = output.status.code.value_or(128 + output.status.signal.value_or(0));
  // A zero status with no text but a complaint counts as failure too. A complaint beside some text
  // is ignored, and silence on both streams gives one empty block.
  if (status != 0 || (output.stdout_text.empty() && !output.stderr_text.empty()))
    return failf("the file is not a valid {} document: {}", label(kind),
                 output.stderr_text.empty() ? fmt::format("{} exited with status {}", argv[0], status)
                                            : complaint(output.stderr_text, file));
  // xls2csv ends every sheet with a form feed.
  std::string text = text::utf8_lossy(output.stdout_text);
  if (kind == LegacyKind::Xls) {
    // The final form feed goes first so that it leaves no trailing newline; those between sheets
    // become line breaks.
    if (text.ends_with('\f')) text.pop_back();
    std::replace(text.begin(), text.end(), '\f', '\n');
  }
  return ParsedDocument{{std::move(text)}};
}

}  // namespace vf::documents
