// Text of the legacy binary Office formats through the catdoc tools.
#pragma once

#include <filesystem>

#include "core/result.hpp"
#include "documents/documents.hpp"

namespace vf::documents {

enum class LegacyKind { Doc, Xls, Ppt };

// Fails for a file that is not an OLE compound file, or that the tool cannot read.
Result<ParsedDocument> parse_legacy(const std::filesystem::path& path, LegacyKind kind);

// Whether the bytes start with the OLE compound file signature.
bool has_ole_signature(std::string_view head);

}  // namespace vf::documents
