/*
 * Parses a source text with tree-sitter and turns it into a tree of symbols, then renders or
 * counts that tree. The path and language choose a grammar, the syntax tree's root goes to the
 * language's extractor, and the resulting symbols own their children as nested lists. The two text
 * helpers reduce raw source snippets to short one-line names and signatures. Rendering and
 * counting walk the nested lists with an explicit stack, so deep nesting doesn't use up the call
 * stack.
 */
#include "context_scout/code_map/internal/code_map.hpp"

#include <memory>
#include <utility>

#include <tree_sitter/api.h>

#include "context_scout/code_map/internal/extractors.hpp"
#include "core/text.hpp"

extern "C" {
// The grammar libraries export these functions with C linkage, so the declarations must sit inside
// extern "C" to link.
const TSLanguage* tree_sitter_go();
const TSLanguage* tree_sitter_rust();
const TSLanguage* tree_sitter_python();
const TSLanguage* tree_sitter_javascript();
const TSLanguage* tree_sitter_typescript();
const TSLanguage* tree_sitter_tsx();
}

namespace vf::context_scout {

namespace {

// The extension of a path's last component, or none ("a", ".env", "..").
std::optional<std::string_view> extension_of(std::string_view path) {
  const auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden file and not an extension. A trailing dot does give an extension,
  // an empty one, so "a." differs from "a".
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// The language name decides and must match in lower case. The path matters only for TypeScript,
// where "View.TSX" gets the JSX-aware grammar and other extensions the plain one. Null means the
// language has no code map.
const TSLanguage* grammar_for(std::string_view path, std::string_view language) {
  if (language == "go") return tree_sitter_go();
  if (language == "rust") return tree_sitter_rust();
  if (language == "python") return tree_sitter_python();
  if (language == "javascript") return tree_sitter_javascript();
  if (language == "typescript") {
    auto ext = extension_of(path);
    if (ext && text::is_valid_utf8(*ext) && text::ascii_lower(*ext) == "tsx") return tree_sitter_tsx();
    return tree_sitter_typescript();
  }
  return nullptr;
}

struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};

// Cuts to `keep` whole characters and appends "..." when the text is longer than `max_bytes`.
std::string cut_with_dots(std::string text, std::size_t max_bytes, std::size_t keep) {
  if (text.size() <= max_bytes) return text;
  std::size_t i = 0, chars = 0;
  while (i < text.size() && chars < keep) {
    const std::size_t n = text::utf8_sequence_length(text, i);
    // A length of 0 still advances by one byte, otherwise the loop would never end.
    i += n == 0 ? 1 : n;
    ++chars;
  }
  text.resize(i);
  return text + "...";
}

}  // namespace

// Collapses each run of white space to one space and drops it at both ends: "  foo \n bar "
// becomes "foo bar". Invalid UTF-8 and all-blank names give nothing.
std::optional<std::string> clean_symbol_name(std::string_view raw) {
  if (!text::is_valid_utf8(raw)) return std::nullopt;
  std::string joined;
  std::size_t i = 0;
  bool pending = false;
  while (i < raw.size()) {
    char32_t cp = 0;
    const std::size_t n = text::decode_utf8(raw, i, cp);
    if (text::is_white_space(cp)) {
      // The space is only noted here and written before the next visible character, so trailing
      // white space never reaches the result.
      pending = !joined.empty();
    } else {
      if (pending) joined.push_back(' ');
      pending = false;
      joined.append(raw.substr(i, n));
    }
    i += n;
  }
  if (joined.empty()) return std::nullopt;
  return cut_with_dots(std::move(joined), 120, 117);
}

// Joins trimmed lines until one ends in ':' or '{' or more than 180 bytes are gathered, then
// removes the body opener. "func add(a int,\n  b int) int {" becomes "func add(a int, b int) int",
// and "def f(x):" becomes "def f(x)". Invalid UTF-8 gives an empty string.
std::string signature_of_text(std::string_view raw) {
  if (!text::is_valid_utf8(raw)) return {};
  std::string acc;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\n', start);
    const bool last = end == std::string_view::npos;
    std::string_view line = raw.substr(start, (last ? raw.size() : end) - start);
    start = last ? raw.size() : end + 1;
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    if (line.empty()) continue;
    if (!acc.empty()) acc.push_back(' ');
    acc.append(line);
    if (line.back() == ':' || line.back() == '{' || acc.size() > 180) break;
  }
  if (auto brace = acc.find('{'); brace != std::string::npos) acc.resize(brace);
  std::string_view out = text::trim(acc);
  while (!out.empty() && out.back() == ':') out.remove_suffix(1);
  out = text::trim(out);
  return cut_with_dots(std::string(out), 180, 177);
}

std::vector<CodeMapSymbol> build_code_map(std::string_view path, std::string_view language, std::string_view source) {
  const TSLanguage* grammar = grammar_for(path, language);
  if (!grammar) return {};
  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  // Setting the language fails when the grammar's ABI version doesn't fit the linked tree-sitter
  // library. This, like an unknown language or a failed parse, yields an empty map and no error.
  if (!parser || !ts_parser_set_language(parser.get(), grammar)) return {};
  std::unique_ptr<TSTree, TreeDeleter> tree(ts_parser_parse_string_encoding(
      parser.get(), nullptr, source.data(), static_cast<uint32_t>(source.size()), TSInputEncodingUTF8));
  if (!tree) return {};
  std::vector<CodeMapSymbol> out;
  // Nodes refer into the syntax tree, so `tree` must stay alive until the extractor returns.
  extract_symbols_for_language(ts_tree_root_node(tree.get()), source, language, out);
  return out;
}

std::string render_code_map_text(const std::vector<CodeMapSymbol>& symbols) {
  std::string out;
  // Explicit stack of (symbol, depth); children pushed in reverse so they come out in order.
  std::vector<std::pair<const CodeMapSymbol*, std::size_t>> stack;
  for (auto it = symbols.rbegin(); it != symbols.rend(); ++it)
    if (it->type != "import") stack.emplace_back(&*it, 0);
  while (!stack.empty()) {
    // The pair is copied before the pop, because the pushes below reuse its slot.
    auto [symbol, depth] = stack.back();
    stack.pop_back();
    if (!out.empty()) out.push_back('\n');
    out.append(depth * 2, ' ');
    out += symbol->type;
    out += ": ";
    out += symbol->signature && !text::blank(*symbol->signature) ? *symbol->signature : symbol->name;
    out += " [L" + std::to_string(symbol->startLine) + "-" + std::to_string(symbol->endLine) + "]";
    for (auto it = symbol->children.rbegin(); it != symbol->children.rend(); ++it) stack.emplace_back(&*it, depth + 1);
  }
  return out;
}

// Counts symbols at every depth, imports included, so the number can exceed the rendered lines.
// Two top-level symbols, one with three children, give 5.
std::uint64_t count_code_map_symbols(const std::vector<CodeMapSymbol>& symbols) {
  std::uint64_t n = 0;
  std::vector<const std::vector<CodeMapSymbol>*> stack{&symbols};
  while (!stack.empty()) {
    const auto* list = stack.back();
    stack.pop_back();
    n += list->size();
    for (const auto& s : *list) stack.push_back(&s.children);
  }
  return n;
}

}  // namespace vf::context_scout
