/*
 * Turns a Word, Excel or PowerPoint package into blocks of plain text: one for a document body, or
 * one for each worksheet or slide whose relationship is found. parse_ooxml calls parse_package,
 * which opens the zip, finds the main part, settles the kind and hands over to one of three
 * parsers. They share a Package, which holds the inflated members and parses an XML part when it
 * is first asked for, and they follow relationship ids from the main part to the others. Element
 * names are compared without their namespace prefix.
 */
#include "documents/internal/ooxml.hpp"

#include <pugixml.hpp>

#include <fmt/format.h>

#include <charconv>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "documents/internal/cell_format.hpp"
#include "documents/internal/zip_members.hpp"

namespace vf::documents {
namespace {

// The view points into the tree that owns the node and must not outlive it. "w:p" gives "p", and a
// text node, which has no name, gives an empty view.
std::string_view local_name(const pugi::xml_node& node) {
  std::string_view name = node.name();
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view local_name(std::string_view qualified) {
  const auto colon = qualified.find(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// The value of the first attribute with the given local name (prefixes differ between writers).
std::string_view attribute(const pugi::xml_node& node, std::string_view name) {
  for (auto a : node.attributes())
    if (local_name(std::string_view(a.name())) == name) return a.value();
  // A missing attribute and an empty one look the same to the caller.
  return {};
}

// The relationship id of an element: the prefixed `id` attribute (r:id), not a plain `id`.
std::string relationship_id(const pugi::xml_node& node) {
  for (auto a : node.attributes()) {
    std::string_view name = a.name();
    // A slide entry with id="256" and r:id="rId2" has two attributes whose local name is `id`;
    // asking for the colon picks "rId2".
    if (name.find(':') != std::string_view::npos && local_name(name) == "id") return a.value();
  }
  return {};
}

// Gives the first direct child with that local name, or a null node. A null node has no children,
// so calls can be nested and the result tested once at the end.
pugi::xml_node child(const pugi::xml_node& node, std::string_view name) {
  for (auto c : node.children())
    if (local_name(c) == name) return c;
  return {};
}

// Visits the element tree below `root` in document order without recursion. `enter` returns false to
// skip an element's subtree; `leave` runs after an element's children.
template <class Enter, class Leave>
void walk(const pugi::xml_node& root, Enter&& enter, Leave&& leave) {
  // `root` itself is not passed to the callbacks, and an empty root ends the walk at once.
  pugi::xml_node node = root.first_child();
  while (node) {
    // A node gets its `leave` call even when `enter` returns false or it has no children, so the
    // two calls come in pairs and callers can keep a stack.
    const bool descend = enter(node);
    if (descend && node.first_child()) {
      node = node.first_child();
      continue;
    }
    // Climbs from a last sibling, leaving each finished ancestor on the way, until one has a next
    // sibling or `root` is reached. With r inside p and t inside r, the order is t, r, p.
    while (node && !node.next_sibling()) {
      leave(node);
      node = node.parent();
      if (node == root) return;
    }
    if (!node) return;
    leave(node);
    node = node.next_sibling();
  }
}

// Joins a relationship target to the folder of the part that names it.
std::string resolve_target(std::string_view part, std::string_view target) {
  // The path is kept as a list of folders so that ".." can drop one. Part "ppt/slides/slide1.xml"
  // with target "../media/a.xml" starts as ppt, slides, loses slides and ends as
  // "ppt/media/a.xml".
  std::vector<std::string> parts;
  // A target with a leading slash counts from the package root, so the part's folder is left out.
  if (!target.starts_with('/')) {
    std::string_view folder = part.substr(0, part.rfind('/') == std::string_view::npos ? 0 : part.rfind('/'));
    std::size_t at = 0;
    while (!folder.empty() && at <= folder.size()) {
      const auto slash = folder.find('/', at);
      parts.emplace_back(folder.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
      if (slash == std::string_view::npos) break;
      at = slash + 1;
    }
  }
  std::size_t at = 0;
  while (at <= target.size()) {
    const auto slash = target.find('/', at);
    std::string_view piece = target.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (piece == "..") {
      // A ".." at the root is ignored, so the result cannot climb out of the package.
      if (!parts.empty()) parts.pop_back();
    } else if (!piece.empty() && piece != ".") {
      // Empty pieces are dropped, so a leading or doubled slash leaves no trace and the result has
      // the form of a member name.
      parts.emplace_back(piece);
    }
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels"; a part at the root, such as "a.xml", gives
// "_rels/a.xml.rels".
std::string rels_name(std::string_view part) {
  const auto slash = part.rfind('/');
  if (slash == std::string_view::npos) return "_rels/" + std::string(part) + ".rels";
  return std::string(part.substr(0, slash)) + "/_rels/" + std::string(part.substr(slash + 1)) + ".rels";
}

// A part sits in one of two maps: `members_` has the text of parts not parsed yet, `docs_` the
// finished trees. xml() moves a part from the first to the second, so a large part is not held in
// both forms.
class Package {
 public:
  static Result<Package> open(const std::filesystem::path& path) {
    // Members with other endings, such as images, are not inflated and do not count towards the
    // limits.
    auto members = read_zip_members(
        path, [](std::string_view name) { return name.ends_with(".xml") || name.ends_with(".rels"); },
        ZipLimits{kMaxEntryBytes, kMaxArchiveBytes});
    if (!members) return fail(members.error());
    Package p;
    p.members_ = std::move(*members);
    return p;
  }

  // True only while the part is unparsed: once xml() has succeeded for a name this turns false, so
  // ask before parsing.
  bool has(const std::string& name) const { return members_.contains(name); }

  // The pointer belongs to `docs_` and stays valid as long as the Package does, because entries
  // are not removed. A missing or malformed part is an error.
  Result<const pugi::xml_document*> xml(const std::string& name) {
    if (auto it = docs_.find(name); it != docs_.end()) return it->second.get();
    auto member = members_.find(name);
    if (member == members_.end()) return failf("{} is missing", name);
    auto doc = std::make_unique<pugi::xml_document>();
    // load_buffer parses a copy of its input, which is why the member can be erased below.
    // parse_ws_pcdata_single keeps whitespace that is an element's only content; without it a text
    // run holding one space would vanish and two words would run together.
    const auto parsed = doc->load_buffer(member->second.data(), member->second.size(),
                                         pugi::parse_default | pugi::parse_ws_pcdata_single);
    if (!parsed) return failf("{} is not well-formed XML ({} at offset {})", name, parsed.description(), parsed.offset);
    members_.erase(member);  // the text now lives in the tree
    const pugi::xml_document* out = doc.get();
    docs_.emplace(name, std::move(doc));
    return out;
  }

  // Relationship id -> resolved part name for the part's relationships; empty when it has none.
  Result<std::map<std::string, std::string>> relationships(const std::string& part) {
    std::map<std::string, std::string> out;
    const std::string name = rels_name(part);
    // Both maps are asked because has() no longer sees a relationships part that was parsed
    // before.
    if (!has(name) && !docs_.contains(name)) return out;
    VF_TRY(auto doc, xml(name));
    for (auto rel : child(*doc, "Relationships").children()) {
      // An external target is an address outside the package, so it must not be resolved to a part
      // name.
      if (local_name(rel) != "Relationship" || attribute(rel, "TargetMode") == "External") continue;
      // emplace keeps the first entry if an id occurs twice.
      out.emplace(std::string(attribute(rel, "Id")), resolve_target(part, attribute(rel, "Target")));
    }
    return out;
  }

  // The main part named by the package relationships, or nullopt.
  Result<std::optional<std::string>> main_part() {
    if (!has("_rels/.rels")) return std::optional<std::string>();
    VF_TRY(auto doc, xml("_rels/.rels"));
    for (auto rel : child(*doc, "Relationships").children()) {
      // Only the end of the type is compared, since the strict and transitional forms of the
      // format put different namespaces before it. The target is resolved from the root, so it may
      // come with or without a leading slash.
      if (std::string_view(attribute(rel, "Type")).ends_with("/officeDocument"))
        return std::optional<std::string>(resolve_target("", attribute(rel, "Target")));
    }
    return std::optional<std::string>();
  }

 private:
  std::map<std::string, std::string> members_;
  std::map<std::string, std::unique_ptr<pugi::xml_document>> docs_;
};

// Paragraph texts of a word-processing or drawing part, one line per paragraph.
std::vector<std::string> paragraphs(const pugi::xml_node& root) {
  std::vector<std::string> lines;
  std::vector<std::string> open;  // paragraphs being read; text boxes nest them
  walk(
      root,
      [&](const pugi::xml_node& node) {
        if (node.type() == pugi::node_pcdata) return false;
        const auto name = local_name(node);
        if (name == "p") {
          open.emplace_back();
        } else if (name == "delText" || name == "instrText" || name == "rPh") {
          // Deleted text, field codes and phonetic guides are not part of the text a reader sees,
          // so their subtrees are skipped.
          return false;
        } else if (!open.empty()) {
          if (name == "t") {
            open.back() += node.child_value();
            return false;
          }
          if (name == "tab") open.back() += '\t';
          if (name == "br" || name == "cr") open.back() += '\n';
        }
        return true;
      },
      [&](const pugi::xml_node& node) {
        if (node.type() == pugi::node_element && local_name(node) == "p" && !open.empty()) {
          // A line is added when its paragraph closes, so paragraphs in a text box come before the
          // one that holds the box. An empty paragraph gives an empty line.
          lines.push_back(std::move(open.back()));
          open.pop_back();
        }
      });
  return lines;
}

std::string join(const std::vector<std::string>& lines, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += sep;
    out += lines[i];
  }
  return out;
}

Result<ParsedDocument> parse_word(Package& pkg, const std::string& main) {
  VF_TRY(auto doc, pkg.xml(main));
  // Only the body of the main part is read; text kept in parts of its own, such as headers and
  // footnotes, is not in the result.
  const auto body = child(child(*doc, "document"), "body");
  if (!body) return failf("{} is not a word-processing document", main);
  return ParsedDocument{{join(paragraphs(body), "\n")}};
}

Result<ParsedDocument> parse_presentation(Package& pkg, const std::string& main) {
  VF_TRY(auto doc, pkg.xml(main));
  VF_TRY(auto rels, pkg.relationships(main));
  const auto presentation = child(*doc, "presentation");
  if (!presentation) return failf("{} is not a presentation", main);
  ParsedDocument out;
  // The list in the presentation part sets the slide order; the numbers in the part names need not
  // follow it.
  for (auto id : child(presentation, "sldIdLst").children()) {
    auto target = rels.find(relationship_id(id));
    // An entry without a usable relationship is skipped, but one that names a missing part fails
    // the whole presentation in xml().
    if (target == rels.end()) continue;
    VF_TRY(auto slide, pkg.xml(target->second));
    out.blocks.push_back(join(paragraphs(*slide), "\n"));
  }
  return out;
}

// Zero-based column of a cell reference such as "BC12".
std::size_t column_of(std::string_view ref) {
  // The letters are digits from 1 to 26 in base 26. For "BC12", B gives 2, C gives 2 * 26 + 3 =
  // 55, the "1" stops the loop and the result is 54. A reference that does not start with a
  // capital letter gives 0, like column A.
  std::size_t col = 0;
  for (char c : ref) {
    if (c < 'A' || c > 'Z') break;
    col = col * 26 + static_cast<std::size_t>(c - 'A' + 1);
  }
  return col == 0 ? 0 : col - 1;
}

// Rich text splits one string over several `t` elements, so all of them are joined. Phonetic
// guides (`rPh`) are left out, as they would repeat the text in another script.
std::string inline_text(const pugi::xml_node& node) {
  std::string out;
  walk(
      node,
      [&](const pugi::xml_node& n) {
        if (n.type() != pugi::node_element) return false;
        if (local_name(n) == "rPh") return false;
        if (local_name(n) == "t") {
          out += n.child_value();
          return false;
        }
        return true;
      },
      [](const pugi::xml_node&) {});
  return out;
}

// The date and time parts each cell style shows, by the style's index (the cell's `s`); nullopt
// for a style whose number format is no date.
Result<std::vector<std::optional<DateParts>>> date_styles(Package& pkg, const std::string& styles) {
  std::vector<std::optional<DateParts>> out;
  VF_TRY(auto doc, pkg.xml(styles));
  const auto sheet = child(*doc, "styleSheet");
  std::map<unsigned, std::string> custom;
  for (auto f : child(sheet, "numFmts").children()) {
    if (local_name(f) != "numFmt") continue;
    unsigned id = 0;
    const std::string_view text = attribute(f, "numFmtId");
    // A format whose id is not a number is ignored, and a repeated id takes the later format code.
    if (std::from_chars(text.data(), text.data() + text.size(), id).ec == std::errc())
      custom[id] = std::string(attribute(f, "formatCode"));
  }
  for (auto xf : child(sheet, "cellXfs").children()) {
    // Each `xf` adds one entry, date or not; otherwise later styles would shift away from the
    // index that cells use.
    if (local_name(xf) != "xf") continue;
    unsigned id = 0;
    const std::string_view text = attribute(xf, "numFmtId");
    // from_chars leaves `id` at 0 when the attribute is missing or not a number, so such a style
    // is looked up as format 0.
    std::from_chars(text.data(), text.data() + text.size(), id);
    const auto named = custom.find(id);
    // A format the workbook defines itself wins over the built-in one with the same id.
    out.push_back(
        date_parts_of_format(named != custom.end() ? std::string_view(named->second) : builtin_date_format(id)));
  }
  return out;
}

Result<ParsedDocument> parse_spreadsheet(Package& pkg, const std::string& main) {
  VF_TRY(auto book, pkg.xml(main));
  const auto workbook = child(*book, "workbook");
  if (!workbook) return failf("{} is not a workbook", main);
  const std::string_view date1904 = attribute(child(workbook, "workbookPr"), "date1904");
  // XML booleans can be written either way. The flag says that day numbers count from 1904 instead
  // of 1900, which shifts every date shown.
  const bool in1904 = date1904 == "1" || date1904 == "true";
  VF_TRY(auto rels, pkg.relationships(main));
  std::vector<std::string> shared;
  std::vector<std::optional<DateParts>> styles;
  // Shared strings and styles must be loaded before any sheet, because cells refer to both by
  // index.
  for (const auto& [id, target] : rels) {
    if (target.ends_with("styles.xml") && pkg.has(target)) {
      // Styles only decide how numbers read: a workbook whose styles cannot be read keeps its text.
      if (auto read = date_styles(pkg, target)) styles = std::move(*read);
      continue;
    }
    if (!target.ends_with("sharedStrings.xml") || !pkg.has(target)) continue;
    VF_TRY(auto sst, pkg.xml(target));
    for (auto si : child(*sst, "sst").children())
      if (local_name(si) == "si") shared.push_back(inline_text(si));
  }

  ParsedDocument out;
  constexpr std::size_t kMaxPadding = 16384;  // columns of one row (the format's own limit)
  constexpr std::size_t kMaxRows = 1048576;   // rows of one sheet (the format's own limit)
  // Empty rows between rows with text are kept as empty lines, up to this many in a workbook; past
  // it a run of them is one line, so a tiny sheet cannot claim a million lines again and again.
  std::size_t blank_budget = kMaxRows;
  for (auto sheet : child(workbook, "sheets").children()) {
    auto target = rels.find(relationship_id(sheet));
    if (target == rels.end()) continue;
    VF_TRY(auto ws, pkg.xml(target->second));
    std::vector<std::string> lines{std::string(attribute(sheet, "name"))};
    std::size_t row_number = 0, written = 0;  // the row read last, and the last one with text
    for (auto row : child(child(*ws, "worksheet"), "sheetData").children()) {
      if (local_name(row) != "row") continue;
      std::size_t number = 0;
      const std::string_view r = attribute(row, "r");
      const auto [r_end, r_ec] = std::from_chars(r.data(), r.data() + r.size(), number);
      // The row's own number counts only if it is a whole number, moves forward and stays within
      // the limit; otherwise the row follows the last one. After row 7, r="9" gives 9, while r="3"
      // or no number gives 8. So `row_number` only grows, and the subtraction for `blanks` cannot
      // wrap.
      row_number = r_ec == std::errc() && r_end == r.data() + r.size() && number > row_number && number <= kMaxRows
                       ? number
                       : row_number + 1;
      std::vector<std::string> cells;
      for (auto c : row.children()) {
        if (local_name(c) != "c") continue;
        const std::string_view type = attribute(c, "t");
        const std::string_view v = child(c, "v").child_value();
        std::string value;
        if (type == "s") {
          std::size_t index = 0;
          const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), index);
          // The whole value must be a valid index. An empty value fails too, and the error ends
          // the whole workbook.
          if (ec != std::errc() || end != v.data() + v.size() || index >= shared.size())
            return failf("{} refers to a shared string that does not exist", target->second);
          value = shared[index];
        } else if (type == "inlineStr") {
          value = inline_text(child(c, "is"));
        } else if (type == "b") {
          value = v == "1" ? "TRUE" : "FALSE";
        } else {
          value = v;
          std::size_t style = 0;
          const std::string_view s = attribute(c, "s");
          double serial = 0;
          // Only numeric cells (no type, or "n") with a date style are rewritten. Others, such as
          // formula strings and errors, keep the stored text, as does a number without a style
          // attribute.
          if ((type.empty() || type == "n") && !v.empty() &&
              std::from_chars(s.data(), s.data() + s.size(), style).ec == std::errc() && style < styles.size() &&
              styles[style] && std::from_chars(v.data(), v.data() + v.size(), serial).ec == std::errc()) {
            if (auto shown = format_date_serial(serial, *styles[style], in1904)) value = std::move(*shown);
          }
        }
        const std::string_view ref = attribute(c, "r");
        // A cell without a reference takes the place after the previous one.
        const std::size_t col = ref.empty() ? cells.size() : column_of(ref);
        // Padding puts a cell in its column: after A1, D1 has column 3, so `cells` grows from 1 to
        // 3 and the value lands at index 3. A cell that goes back, or lies past the limit, is
        // simply appended, so a huge reference cannot force a huge allocation.
        if (col >= cells.size() && col < kMaxPadding) cells.resize(col);
        cells.push_back(std::move(value));
      }
      while (!cells.empty() && cells.back().empty()) cells.pop_back();
      // `written` stays as it is here, so a row without text counts as blank before the next row
      // that has some.
      if (cells.empty()) continue;
      // Text in row 2 and then in row 5 gives 5 - 2 - 1 = 2 empty lines.
      std::size_t blanks = row_number - written - 1;
      if (blanks > blank_budget) blanks = std::min<std::size_t>(blanks, 1);
      // The inner minimum keeps the unsigned budget from wrapping when a shortened run still costs
      // one line and the budget is 0.
      blank_budget -= std::min(blanks, blank_budget);
      lines.insert(lines.end(), blanks, std::string());
      lines.push_back(join(cells, "\t"));
      written = row_number;
    }
    out.blocks.push_back(join(lines, "\n"));
  }
  return out;
}

const char* kind_label(OoxmlKind kind) {
  switch (kind) {
    case OoxmlKind::Word: return "DOCX";
    case OoxmlKind::Spreadsheet: return "XLSX";
    case OoxmlKind::Presentation: return "PPTX";
  }
  return "Office";
}

Result<ParsedDocument> parse_package(const std::filesystem::path& path, std::optional<OoxmlKind> kind) {
  VF_TRY(auto pkg, Package::open(path));
  VF_TRY(auto named, pkg.main_part());
  const std::map<OoxmlKind, std::string> defaults = {{OoxmlKind::Word, "word/document.xml"},
                                                     {OoxmlKind::Spreadsheet, "xl/workbook.xml"},
                                                     {OoxmlKind::Presentation, "ppt/presentation.xml"}};
  if (!kind) {
    // Without a requested kind, the main part decides: a named part must match a default path
    // exactly, and the mere presence of a default part counts only when none is named.
    for (const auto& [k, part] : defaults)
      if ((named && *named == part) || (!named && pkg.has(part))) kind = k;
    if (!kind) return fail("the archive is not a Word, Excel or PowerPoint document");
  }
  // A named part that exists wins over the default, so a caller who gives the kind can read a
  // package whose main part has another name. A named part that is absent falls back to the
  // default.
  std::string main = named && pkg.has(*named) ? *named : defaults.at(*kind);
  switch (*kind) {
    case OoxmlKind::Word: return parse_word(pkg, main);
    case OoxmlKind::Spreadsheet: return parse_spreadsheet(pkg, main);
    case OoxmlKind::Presentation: return parse_presentation(pkg, main);
  }
  return fail("unknown document kind");
}

}  // namespace

Result<ParsedDocument> parse_ooxml(const std::filesystem::path& path, std::optional<OoxmlKind> kind) {
  auto parsed = parse_package(path, kind);
  if (!parsed) {
    // The error names the format only if the caller asked for one; a kind found from the package
    // is not known here.
    if (kind) return failf("the file is not a valid {} document: {}", kind_label(*kind), parsed.error());
    return failf("the file is not a valid Office document: {}", parsed.error());
  }
  return parsed;
}

}  // namespace vf::documents
