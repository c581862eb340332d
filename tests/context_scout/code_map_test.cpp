// Code maps of small sources in each language, the outline text, and deep nesting.
#include <gtest/gtest.h>

#include "context_scout/code_map/internal/code_map.hpp"

namespace vf::context_scout {
namespace {

// "type name|signature [start-end]" per symbol, children indented, for compact expectations.
std::string shape(const std::vector<CodeMapSymbol>& symbols, int depth = 0) {
  std::string out;
  for (const auto& s : symbols) {
    // A symbol without a signature shows "-", which keeps it apart from one whose signature is
    // empty.
    out += std::string(depth * 2, ' ') + s.type + " " + s.name + "|" + s.signature.value_or("-") + " [" +
           std::to_string(s.startLine) + "-" + std::to_string(s.endLine) + "]\n";
    // Children follow their parent directly, two spaces deeper per level.
    out += shape(s.children, depth + 1);
  }
  return out;
}

// An empty `expected` means that the source yields no symbols.
struct Case {
  std::string language, path, source, expected;
};

TEST(CodeMap, ExtractorsPerLanguage) {
  // The rows pin less obvious results. A signature stops at the first brace, even one in a default
  // value, so `def g(x={})` becomes `def g(x=`. A decorated class starts at its own line, not at
  // the decorator. `impl Display for Point` is named after the type, items inside a Rust `mod`
  // appear at the top level, and the TypeScript abstract class gives no symbol. Language names are
  // exact: "Go" and "tsx" give nothing, while a ".tsx" path with "typescript" handles JSX.
  for (
      const auto& c : std::vector<Case>{
          {"python", "a.py", "def area(self, r):\n    return r\n", "function area|def area(self, r) [1-2]\n"},
          {"python", "a.py", "def f(\n    a,\n    b,\n) -> int:\n    pass\n",
           "function f|def f( a, b, ) -> int [1-5]\n"},
          {"python", "a.py", "def g(x={}):\n    pass\n", "function g|def g(x= [1-2]\n"},
          {"python", "a.py",
           "import os\n@dataclass\nclass P:\n    import sys\n    @property\n    def x(self): return 1\n    class Q: pass\n",
           "import import os|- [1-1]\nclass P|class P [3-7]\n  import import sys|- [4-4]\n  function x|def x(self): return 1 [6-6]\n"
           "  class Q|class Q [7-7]\n"},
          {"rust", "a.rs", "pub fn new(x: u32) -> Self { Self }\n", "function new|pub fn new(x: u32) -> Self [1-1]\n"},
          {"rust", "a.rs", "use alpha::beta::{Gamma, Delta};\n", "import use alpha::beta|- [1-1]\n"},
          {"rust", "a.rs",
           "impl Display for Point {\n    fn fmt(&self) {}\n    fn other(&self) {}\n}\nmod m { struct S; enum E { A } trait T { fn x(); } }\n",
           "impl Point|impl Point [1-4]\n  function fmt|fn fmt(&self) [2-2]\n  function other|fn other(&self) [3-3]\n"
           "struct S|struct S [5-5]\nenum E|enum E [5-5]\ntrait T|trait T [5-5]\n"},
          {"javascript", "a.js",
           "import { a, b } from 'x';\nexport function* gen() {}\nclass K { m() {} static s = 1 }\n",
           "import import|- [1-1]\nfunction gen|function* gen() [2-2]\nclass K|class K [3-3]\n  method m|m() [3-3]\n"},
          {"typescript", "a.ts", "const f = async () => 1;\n", "function f|f = async () => 1 [1-1]\n"},
          {"typescript", "a.ts", "let a = 1, b = () => 2;\n", "variable a|a = 1 [1-1]\nfunction b|b = () => 2 [1-1]\n"},
          {"typescript", "a.ts",
           "export interface I {\n  m(): void;\n  p: string;\n}\ntype T = number;\nenum E { A }\nabstract class A { abstract z(): void; q = 1; }\n",
           "interface I|interface I [1-4]\n  method m|m(): void [2-2]\n  property p|- [3-3]\ntype T|type T [5-5]\nenum E|enum E [6-6]\n"},
          {"typescript", "a.tsx", "const App = () => <div>{1}</div>;\nfunction Z() {}\n",
           "function App|App = () => <div> [1-1]\nfunction Z|function Z() [2-2]\n"},
          {"go", "a.go", "package p\ntype (\n\tA struct{}\n\tB interface{}\n\tC int\n)\n",
           "struct A|A struct [3-3]\ninterface B|B interface [4-4]\ntype C|C int [5-5]\n"},
          {"go", "a.go", "package p\nimport (\n\t\"a\"\n\t\"b\"\n\t\"c\"\n\t\"d\"\n\t\"e\"\n)\nfunc (r R) M() {}\n",
           "import import|- [2-8]\nmethod M|func (r R) M() [9-9]\n"},
          {"Go", "a.go", "package p\nfunc F() {}\n", ""},
          {"tsx", "a.tsx", "function F() {}\n", ""},
          {"rust", "a.rs", "", ""},
      }) {
    EXPECT_EQ(shape(build_code_map(c.path, c.language, c.source)), c.expected) << c.language << ": " << c.source;
  }
}

TEST(CodeMap, OutlineCountAndJson) {
  const std::string source =
      "use std::fmt;\n\n\n\n\n\n\n\n\n\nimpl Buffer {\n    pub fn len(&self)\n        -> usize\n    { 0 }\n}\n";
  auto map = build_code_map("x/lib.rs", "rust", source);
  // The import, the impl and its nested function are all counted, although the outline below
  // leaves the import out.
  EXPECT_EQ(count_code_map_symbols(map), 3u);
  EXPECT_EQ(render_code_map_text(map), "impl: impl Buffer [L11-15]\n  function: pub fn len(&self) -> usize [L12-14]");
  // A source with nothing but imports therefore has an empty outline.
  EXPECT_EQ(render_code_map_text(build_code_map("a.py", "python", "import a\nfrom b import c\n")), "");
  // Lines count from 1 and columns from 0, with the end column just past the last character: `use
  // std::fmt;` has 13 characters and ends at 13.
  EXPECT_EQ(
      json::to_text(map[0]),
      R"({"type":"import","name":"use std::fmt;","signature":null,"startLine":1,"endLine":1,"startColumn":0,"endColumn":13,"children":[]})");
}

TEST(CodeMap, NamesAndSignaturesAreCutOnCharacters) {
  // The limit is 120 characters including the dots: 117 kept plus 3. A name of exactly 120 stays
  // whole.
  EXPECT_EQ(clean_symbol_name(std::string(200, 'n')), std::string(117, 'n') + "...");
  EXPECT_EQ(clean_symbol_name(std::string(120, 'n')), std::string(120, 'n'));
  EXPECT_EQ(clean_symbol_name("  a \n\t b  "), "a b");
  // A name of nothing but white space gives no name instead of an empty string.
  EXPECT_EQ(clean_symbol_name(" \n"), std::nullopt);
  std::string wide;
  for (int i = 0; i < 150; ++i) wide += "\u00e9";  // 300 bytes
  // The limit counts characters, not bytes: 117 two-byte letters and three dots make 237 bytes.
  // Cutting by bytes could split a letter and leave invalid UTF-8.
  EXPECT_EQ(clean_symbol_name(wide)->size(), 117u * 2 + 3);
  // Line breaks and indentation shrink to single spaces, and the body from the brace on is
  // dropped.
  EXPECT_EQ(signature_of_text("fn x(\n  a: u8,\n) -> u8 {\n  body\n}"), "fn x( a: u8, ) -> u8");
  EXPECT_EQ(signature_of_text("class A:\n  pass"), "class A");
  std::string long_head = "def f(" + std::string(300, 'a') + ")";
  // Signatures have a larger limit than names: 177 characters plus three dots, 180 in all.
  EXPECT_EQ(signature_of_text(long_head), long_head.substr(0, 177) + "...");
}

TEST(CodeMap, DeepNestingReturnsWithoutExhaustingTheStack) {
  // Deep enough that walking the syntax tree with one call per level would risk overflowing the
  // stack.
  constexpr int kDepth = 100000;
  for (const auto& [language, path, head, open, close] :
       std::vector<std::tuple<std::string, std::string, std::string, std::string, std::string>>{
           {"python", "d.py", "def first():\n    pass\nx = ", "[", "]"},
           {"javascript", "d.js", "function first() {}\nconst x = ", "[", "]"},
           {"rust", "d.rs", "fn first() {}\nconst X: u8 = ", "(", ")"},
       }) {
    // The function stands before the nested expression, so it has to be found even though the rest
    // of the file is extremely deep.
    std::string source = head;
    for (int i = 0; i < kDepth; ++i) source += open;
    for (int i = 0; i < kDepth; ++i) source += close;
    source += "\n";
    auto map = build_code_map(path, language, source);
    ASSERT_FALSE(map.empty()) << language;
    EXPECT_EQ(map[0].name, "first") << language;
    EXPECT_FALSE(render_code_map_text(map).empty());
  }
  // Deeply nested class bodies go through the explicit stack too.
  std::string nested;
  for (int i = 0; i < 100; ++i) nested += std::string(i, ' ') + "class C" + std::to_string(i) + ":\n";
  nested += std::string(100, ' ') + "pass\n";
  auto classes = build_code_map("n.py", "python", nested);
  EXPECT_EQ(count_code_map_symbols(classes), 100u);
  // The outermost class spans all 101 lines. The 26 characters take in its full line, the newline
  // and the first space of the child's indentation.
  EXPECT_EQ(render_code_map_text(classes).substr(0, 26), "class: class C0 [L1-101]\n ");
}

}  // namespace
}  // namespace vf::context_scout
