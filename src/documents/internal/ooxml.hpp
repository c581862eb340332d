// Text of Office Open XML packages: word processing, spreadsheet and presentation documents.
#pragma once

#include <filesystem>
#include <optional>

#include "core/result.hpp"
#include "documents/documents.hpp"

namespace vf::documents {

enum class OoxmlKind { Word, Spreadsheet, Presentation };

// Parses the package as the given kind, or, when kind is nullopt, as the kind its main part names.
Result<ParsedDocument> parse_ooxml(const std::filesystem::path& path, std::optional<OoxmlKind> kind);

}  // namespace vf::documents
