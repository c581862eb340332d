/*
 * Turns a parsed tree-sitter tree into nested code map symbols. An extractor for the language
 * looks at one node and answers with an Outcome: walk on into the children, emit finished symbols,
 * or open a symbol whose members are visited next. The driver, run(), carries these answers out
 * with its own stack and a set of symbol lists, so extractors never recurse. Node kinds and field
 * names are matched as plain strings and must agree with the grammar that built the tree. Nodes
 * carry byte offsets, so the source passed along must be the exact text that was parsed.
 */
#include "context_scout/code_map/internal/extractors.hpp"

#include <cstring>
#include <optional>
#include <string>

#include "core/text.hpp"

namespace vf::context_scout {

namespace {

using Kind = std::string_view;

// The result is a view into the source and lives only as long as that buffer. Offsets that do not
// fit the source give an empty view, because substr would throw for a start past the end.
std::string_view node_text(TSNode node, std::string_view source) {
  const uint32_t start = ts_node_start_byte(node), end = ts_node_end_byte(node);
  if (start > end || end > source.size()) return {};
  return source.substr(start, end - start);
}

// None has two causes: the node lacks the field, or clean_symbol_name finds no usable name in its
// text. Callers treat both alike and put in a fallback name.
std::optional<std::string> node_field_text(TSNode node, const char* field, std::string_view source) {
  TSNode child = ts_node_child_by_field_name(node, field, static_cast<uint32_t>(std::strlen(field)));
  if (ts_node_is_null(child)) return std::nullopt;
  return clean_symbol_name(node_text(child, source));
}

std::string extract_node_signature(TSNode node, std::string_view source) {
  return signature_of_text(node_text(node, source));
}

CodeMapSymbol make_code_map_symbol(TSNode node, std::string_view type, std::string name,
                                   std::optional<std::string> signature) {
  CodeMapSymbol s;
  s.type = std::string(type);
  s.name = std::move(name);
  // A blank signature is dropped, so the field is either unset or holds visible text.
  if (signature && !text::blank(*signature)) s.signature = std::move(signature);
  const TSPoint start = ts_node_start_point(node), end = ts_node_end_point(node);
  s.startLine = start.row + 1ull;
  s.endLine = end.row + 1ull;
  s.startColumn = start.column;
  s.endColumn = end.column;
  return s;
}

// A symbol named by its field (with fallback) and labelled by the node's own signature.
CodeMapSymbol node_signed(TSNode node, std::string_view type, const char* field, std::string_view fallback,
                          std::string_view source) {
  auto name = node_field_text(node, field, source).value_or(std::string(fallback));
  return make_code_map_symbol(node, type, std::move(name), extract_node_signature(node, source));
}

// A symbol labelled by its kind word and name ("class Point").
CodeMapSymbol kind_word(TSNode node, std::string_view type, std::string_view word, const char* field,
                        std::string_view fallback, std::string_view source) {
  auto name = node_field_text(node, field, source).value_or(std::string(fallback));
  // The signature must be built before the name is moved away in the return statement.
  std::string signature = std::string(word) + " " + name;
  return make_code_map_symbol(node, type, std::move(name), std::move(signature));
}

// An import named by its signature text.
CodeMapSymbol import_symbol(TSNode node, std::string_view source) {
  // The whole import text serves as the name, so the signature stays unset instead of holding the
  // same text twice.
  return make_code_map_symbol(node, "import", extract_node_signature(node, source), std::nullopt);
}

// Lists every direct child, including unnamed tokens such as keywords and brackets, which is why
// callers filter by node kind.
std::vector<TSNode> children_of(TSNode node) {
  std::vector<TSNode> out;
  const uint32_t n = ts_node_child_count(node);
  if (n == 0) return out;
  out.reserve(n);
  // The cursor owns memory and must reach the delete below. Space for the children is reserved
  // beforehand, so the pushes in between do not need to allocate.
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do out.push_back(ts_tree_cursor_current_node(&cursor));
    while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return out;
}

// A node without a body gives an empty list, so its symbol simply ends up without children.
std::vector<TSNode> body_children(TSNode node) {
  TSNode body = ts_node_child_by_field_name(node, "body", 4);
  if (ts_node_is_null(body)) return {};
  return children_of(body);
}

// What an extractor makes of one node.
struct Outcome {
  // Walk is the default, so an extractor that returns {} asks for the node's children to be
  // visited with the same target list.
  enum class Act { Walk, Leaf, Enclose, Visit } act = Act::Walk;
  std::vector<CodeMapSymbol> symbols;  // leaf: appended as they are; enclose: exactly one
  std::vector<TSNode> nodes;           // enclose: visited into the symbol's children; visit: into the same list
};

// A leaf ends the descent: nothing below its node is visited, so a function declared inside
// another function gets no symbol of its own.
Outcome leaf(CodeMapSymbol s) {
  Outcome o;
  o.act = Outcome::Act::Leaf;
  o.symbols.push_back(std::move(s));
  return o;
}
// An empty list is still a leaf: the node adds nothing and its subtree is skipped.
Outcome leaves(std::vector<CodeMapSymbol> s) {
  Outcome o;
  o.act = Outcome::Act::Leaf;
  o.symbols = std::move(s);
  return o;
}
// The symbol must come without children, since run() later replaces its child list with what the
// members produced.
Outcome enclose(CodeMapSymbol s, std::vector<TSNode> members) {
  Outcome o;
  o.act = Outcome::Act::Enclose;
  o.symbols.push_back(std::move(s));
  o.nodes = std::move(members);
  return o;
}

// ---- typescript and javascript ----

std::vector<CodeMapSymbol> js_class_members(TSNode node, std::string_view source, bool interface) {
  // Only direct children of the body are looked at. The interface flag limits the accepted kinds
  // to signatures and selects the fallback method name. Methods carry a signature, properties only
  // their name.
  std::vector<CodeMapSymbol> out;
  for (TSNode member : body_children(node)) {
    const Kind k = ts_node_type(member);
    if (k == "method_signature" || k == "abstract_method_signature" || (!interface && k == "method_definition"))
      out.push_back(node_signed(member, "method", "name", interface ? "method" : "<anonymous>", source));
    else if (k == "property_signature" || (!interface && k == "public_field_definition"))
      out.push_back(make_code_map_symbol(member, "property",
                                         node_field_text(member, "name", source).value_or("property"), std::nullopt));
  }
  return out;
}

// Gives one symbol for each declarator, in source order: `const a = 1, f = () => a` yields the
// variable a, then the function f. The search does not go below a declarator, so variables inside
// an initializer are not reported.
std::vector<CodeMapSymbol> js_variable_symbols(TSNode declaration, std::string_view source) {
  std::vector<CodeMapSymbol> out;
  std::vector<TSNode> stack;
  auto push_children = [&stack](TSNode n) {
    auto kids = children_of(n);
    // Pushed in reverse so that the first child is popped first.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  };
  push_children(declaration);
  while (!stack.empty()) {
    TSNode child = stack.back();
    stack.pop_back();
    if (Kind(ts_node_type(child)) == "variable_declarator") {
      TSNode value = ts_node_child_by_field_name(child, "value", 5);
      // A substring test covers the several kinds of function value, such as arrow_function and
      // function_expression. A declarator without an initializer has a null value node and counts
      // as a variable.
      const bool function = !ts_node_is_null(value) && Kind(ts_node_type(value)).find("function") != Kind::npos;
      out.push_back(node_signed(child, function ? "function" : "variable", "name", "variable", source));
    } else {
      push_children(child);
    }
  }
  return out;
}

Outcome js_ts(TSNode node, std::string_view source) {
  const Kind k = ts_node_type(node);
  if (k == "import_statement") return leaf(import_symbol(node, source));
  if (k == "enum_declaration") return leaf(kind_word(node, "enum", "enum", "name", "enum", source));
  if (k == "class_declaration") {
    auto s = kind_word(node, "class", "class", "name", "class", source);
    // Members are attached here, so the class can be returned as a leaf and method bodies are
    // never walked.
    s.children = js_class_members(node, source, false);
    return leaf(std::move(s));
  }
  if (k == "interface_declaration") {
    auto s = kind_word(node, "interface", "interface", "name", "interface", source);
    s.children = js_class_members(node, source, true);
    return leaf(std::move(s));
  }
  if (k == "type_alias_declaration") return leaf(kind_word(node, "type", "type", "name", "type", source));
  if (k == "function_declaration" || k == "generator_function_declaration")
    return leaf(node_signed(node, "function", "name", "<anonymous>", source));
  if (k == "lexical_declaration" || k == "variable_declaration") return leaves(js_variable_symbols(node, source));
  return {};  // export_statement and everything else: walked into
}

// ---- go ----

Outcome go(TSNode node, std::string_view source) {
  const Kind k = ts_node_type(node);
  if (k == "function_declaration") return leaf(node_signed(node, "function", "name", "function", source));
  if (k == "method_declaration") return leaf(node_signed(node, "method", "name", "method", source));
  // A grouped import declaration becomes one symbol with the fixed name "import", however many
  // packages it lists.
  if (k == "import_declaration") return leaf(make_code_map_symbol(node, "import", "import", std::nullopt));
  if (k == "type_declaration") {
    std::vector<CodeMapSymbol> out;
    // A grouped `type ( A struct{}; B int )` holds several specs, and each becomes its own symbol:
    // A as "struct", B as "type". The keyword and the parentheses are children too and are
    // skipped.
    for (TSNode spec : children_of(node)) {
      if (Kind(ts_node_type(spec)) != "type_spec") continue;
      TSNode type = ts_node_child_by_field_name(spec, "type", 4);
      const Kind tk = ts_node_is_null(type) ? Kind() : Kind(ts_node_type(type));
      const std::string_view kind = tk == "interface_type" ? "interface" : tk == "struct_type" ? "struct" : "type";
      out.push_back(node_signed(spec, kind, "name", "type", source));
    }
    return leaves(std::move(out));
  }
  return {};
}

// ---- rust ----

Outcome rust(TSNode node, std::string_view source) {
  const Kind k = ts_node_type(node);
  if (k == "function_item") return leaf(node_signed(node, "function", "name", "function", source));
  if (k == "struct_item") return leaf(kind_word(node, "struct", "struct", "name", "struct", source));
  if (k == "enum_item") return leaf(kind_word(node, "enum", "enum", "name", "enum", source));
  if (k == "trait_item") return leaf(kind_word(node, "trait", "trait", "name", "trait", source));
  // An impl block is named by the type it is for, so `impl Show for Point` becomes "impl Point".
  // Functions in its body become its children, whereas structs, enums and traits are leaves and
  // list no members.
  if (k == "impl_item") return enclose(kind_word(node, "impl", "impl", "type", "impl", source), body_children(node));
  if (k == "use_declaration") return leaf(import_symbol(node, source));
  return {};
}

// ---- python ----

Outcome python(TSNode node, std::string_view source) {
  const Kind k = ts_node_type(node);
  // The body is visited by this same extractor, so methods appear as "function" children and
  // nested classes keep their own children.
  if (k == "class_definition")
    return enclose(kind_word(node, "class", "class", "name", "class", source), body_children(node));
  if (k == "function_definition") return leaf(node_signed(node, "function", "name", "function", source));
  // Only the definition inside is visited, into the list the decorated node would have used. The
  // symbol's lines therefore start at the definition itself, not at its decorators.
  if (k == "decorated_definition") {
    Outcome o;
    o.act = Outcome::Act::Visit;
    for (TSNode child : children_of(node)) {
      const Kind ck = ts_node_type(child);
      if (ck == "function_definition" || ck == "class_definition") o.nodes.push_back(child);
    }
    return o;
  }
  if (k == "import_statement" || k == "import_from_statement") return leaf(import_symbol(node, source));
  return {};
}

using Extractor = Outcome (*)(TSNode, std::string_view);

// The walk with an explicit stack. Lists live in `lists` (index 0 is the caller's output); an
// enclosing symbol takes its place in its list at once and receives its children when every
// frame above its close frame has run.
void run(Extractor extractor, TSNode root, std::string_view source, std::vector<CodeMapSymbol>& out) {
  struct Frame {
    TSNode node;
    std::size_t list;
    // Close frames: move list `children` into lists[list][index].children.
    bool close = false;
    // Position of the enclosing symbol. It stays valid because lists only grow at the end while
    // the walk runs.
    std::size_t index = 0;
    std::size_t children = 0;
  };
  // Lists are named by index, not by pointer or reference, because adding a list can move all the
  // others.
  std::vector<std::vector<CodeMapSymbol>> lists(1);
  std::vector<Frame> stack{{root, 0}};
  auto push_nodes = [&stack](const std::vector<TSNode>& nodes, std::size_t list) {
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) stack.push_back({*it, list});
  };
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    if (f.close) {
      // Inner close frames have run by now, so the moved list already holds complete subtrees.
      lists[f.list][f.index].children = std::move(lists[f.children]);
      continue;
    }
    Outcome o = extractor(f.node, source);
    switch (o.act) {
      case Outcome::Act::Walk: push_nodes(children_of(f.node), f.list); break;
      case Outcome::Act::Leaf:
        for (auto& s : o.symbols) lists[f.list].push_back(std::move(s));
        break;
      case Outcome::Act::Visit: push_nodes(o.nodes, f.list); break;
      case Outcome::Act::Enclose: {
        // With a Python class as the first symbol of a module, the class goes to lists[0][0], its
        // methods gather in lists[1], and the close frame holds list 0, index 0, children 1.
        lists[f.list].push_back(std::move(o.symbols.front()));
        const std::size_t children = lists.size();
        lists.emplace_back();
        Frame close{f.node, f.list, true, lists[f.list].size() - 1, children};
        // The close frame goes below the members on the stack, so it is popped only after they and
        // everything they pushed are done.
        stack.push_back(close);
        push_nodes(o.nodes, children);
        break;
      }
    }
  }
  for (auto& s : lists[0]) out.push_back(std::move(s));
}

}  // namespace

// Names are compared exactly, and a language that matches none leaves `out` untouched.
void extract_symbols_for_language(TSNode root, std::string_view source, std::string_view language,
                                  std::vector<CodeMapSymbol>& out) {
  if (language == "go") return run(go, root, source, out);
  if (language == "rust") return run(rust, root, source, out);
  if (language == "python") return run(python, root, source, out);
  if (language == "typescript" || language == "javascript") return run(js_ts, root, source, out);
}

}  // namespace vf::context_scout
