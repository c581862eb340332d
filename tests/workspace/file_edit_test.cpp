/*
 * Checks apply_text_edits through the outcome it returns: either the edited text with a
 * replacement count, or a failure with a message. Each call's result is unwrapped by a helper that
 * also records a test failure when the outcome is of the wrong kind. Most failure messages are
 * compared word for word, so rewording one in the implementation means changing the strings here.
 */
#include <gtest/gtest.h>

#include "workspace/file_edit.hpp"

using namespace vf::workspace;

namespace {

TextEditsApplied applied(const TextEditOutcome& o) {
  // The streamed std::get runs only when the check fails, so it does not throw for an outcome that
  // holds TextEditsApplied.
  EXPECT_TRUE(std::holds_alternative<TextEditsApplied>(o)) << std::get<TextEditFailure>(o).message;
  // EXPECT_TRUE does not stop the test, so an empty value stands in for the missing alternative
  // and later checks still run.
  return std::holds_alternative<TextEditsApplied>(o) ? std::get<TextEditsApplied>(o) : TextEditsApplied{};
}

TextEditFailure failed(const TextEditOutcome& o) {
  EXPECT_TRUE(std::holds_alternative<TextEditFailure>(o));
  return std::holds_alternative<TextEditFailure>(o) ? std::get<TextEditFailure>(o) : TextEditFailure{};
}

// Begins with a newline because it follows the last quoted line directly; the plain "not found"
// message goes without it.
const std::string kHint = "\nRebuild old_text exactly from these lines (watch indentation and whitespace).";

}  // namespace

TEST(FileEdit, BatchesApplyInOrderAllOrNothing) {
  EXPECT_EQ(failed(apply_text_edits("x", {})).message, "no edits were provided");
  // The first and third edits would match, yet the batch fails; edit_index counts from zero, so
  // "zzz" is 1.
  auto three = failed(apply_text_edits("a b c", {{"a", "A"}, {"zzz", "Z"}, {"c", "C"}}));
  EXPECT_EQ(three.edit_index, 1u);
  // "two" is absent from the input and matches only because the second edit sees the first one's
  // result.
  auto chained = applied(apply_text_edits("one", {{"one", "two"}, {"two", "three"}}));
  EXPECT_EQ(chained.text, "three");
  EXPECT_EQ(chained.replacements, 2u);
  EXPECT_EQ(failed(apply_text_edits("x", {{"", "y"}})).message, "old_text must not be empty");
  EXPECT_EQ(failed(apply_text_edits("x", {{"x", "x"}})).message,
            "old_text and new_text are identical; nothing to change");
  auto all = applied(apply_text_edits("aaaa", {{"aa", "b", true}}));
  EXPECT_EQ(all.text, "bb");
  EXPECT_EQ(all.replacements, 2u);
  // Inserted text is not searched again, or the new "aa" would be replaced in turn.
  auto single = applied(apply_text_edits("xay", {{"a", "aa", true}}));
  EXPECT_EQ(single.text, "xaay");
  EXPECT_EQ(single.replacements, 1u);
}

TEST(FileEdit, SeveralOccurrencesAreListed) {
  // Matches are counted without overlap: "aaaa" holds "aa" at offsets 0 and 2, not also at 1.
  EXPECT_EQ(failed(apply_text_edits("aaaa", {{"aa", "b"}})).message.substr(0, 23), "old_text found 2 times;");
  const std::string long_line = "x = 1" + std::string(125, ' ') + std::string(130, 'y');
  const std::string text = "x = 1\n  x = 1  \nfoo\nx = 1\nx = 1\n" + long_line + "\n";
  auto f = failed(apply_text_edits(text, {{"x = 1", "x = 2"}}));
  EXPECT_EQ(
      f.message,
      "old_text found 5 times; it must match exactly once. Occurrences:\n"
      "  line 1: x = 1\n  line 2:   x = 1\n  line 4: x = 1\n  line 5: x = 1\n"
      "Add surrounding lines to old_text to pin one occurrence, or set replace_all to true to change all of them.");
  auto cut = failed(apply_text_edits(long_line + "\n" + long_line, {{"yy", "z"}}));
  // A listed line is cut after 120 bytes, here 5 + 115, and ends in a UTF-8 ellipsis.
  EXPECT_NE(cut.message.find("  line 1: x = 1" + std::string(115, ' ') + "\xE2\x80\xA6\n"), std::string::npos);
}

TEST(FileEdit, ClosestMatchIsQuoted) {
  const std::string file = "fn main() {\n    let value = compute(1);\n    println!(\"{}\", value);\n}\n";
  struct Case {
    const char* name;
    std::string old_text;
    std::string want;
  } cases[] = {
      {"indentation differs", "let value = compute(1);\nprintln!(\"x\");",
       "old_text not found in file. Closest match is at line 2; file content nearby:\nfn main() {\n"
       "    let value = compute(1);\n    println!(\"{}\", value);\n}" +
           kHint},
      {"inner spacing differs", "let  value=compute(1);",
       "old_text not found in file. Closest match is at line 2; file content nearby:\nfn main() {\n"
       "    let value = compute(1);\n    println!(\"{}\", value);" +
           kHint},
      {"key word", "let valeu = compute(2);",
       "old_text not found in file. Closest match is at line 2; file content nearby:\nfn main() {\n"
       "    let value = compute(1);\n    println!(\"{}\", value);" +
           kHint},
      {"first line has no line before", "fn main()  {",
       "old_text not found in file. Closest match is at line 1; file content nearby:\nfn main() {\n"
       "    let value = compute(1);" +
           kHint},
      {"nothing alike", "completely different", "old_text not found in file"},
      {"white space only", "  \n\t", "old_text not found in file"},
  };
  for (const auto& c : cases) EXPECT_EQ(failed(apply_text_edits(file, {{c.old_text, "x"}})).message, c.want) << c.name;
  EXPECT_EQ(failed(apply_text_edits("", {{"abc", "x"}})).message, "old_text not found in file");

  // CRLF files do not match LF text; the quote shows the lines without their carriage returns.
  auto crlf = failed(apply_text_edits("alpha line\r\nbeta line\r\n", {{"alpha line\nbeta line", "x"}}));
  EXPECT_EQ(crlf.message,
            "old_text not found in file. Closest match is at line 1; file content nearby:\n"
            "alpha line\nbeta line" +
                kHint);
  auto big = failed(apply_text_edits(std::string(700, 'q') + "\nanchor here\n", {{"anchor  here!", "x"}}));
  EXPECT_NE(big.message.find(std::string(600, 'q') + "\xE2\x80\xA6\n"), std::string::npos);
}
