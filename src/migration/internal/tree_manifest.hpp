// The verified description of a copied folder tree: every folder and file with size and SHA-256,
// sealed by a digest over the sorted list; stored as the copy-verified marker of a root.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "migration/internal/plan.hpp"

namespace vf::migration {

struct FlatpakManifestEntry {
  std::string encoded_path;  // relative path bytes as lower-case hex; "" for the tree root
  std::string kind;          // "directory" or "file"
  std::uint64_t size = 0;
  std::string content_digest;
  bool operator==(const FlatpakManifestEntry&) const = default;
};

struct FlatpakCopyManifest {
  std::uint8_t schema_version = 1;
  std::string tree_digest;
  std::vector<FlatpakManifestEntry> entries;
  bool operator==(const FlatpakCopyManifest&) const = default;
};

struct BuiltManifest {
  FlatpakCopyManifest manifest;
  std::map<std::string, stdfs::path> paths;  // encoded_path -> relative path
  bool operator==(const BuiltManifest& other) const { return manifest == other.manifest; }
};

std::string manifest_json(const FlatpakCopyManifest& manifest);
Result<FlatpakCopyManifest> parse_manifest(std::string_view text);

Result<FlatpakManifestEntry> make_manifest_entry(const stdfs::path& root, const stdfs::path& path);
Result<BuiltManifest> build_tree_manifest(const stdfs::path& root);
Result<std::string> compute_tree_digest(const std::vector<FlatpakManifestEntry>& entries);
Status validate_copy_manifest(const FlatpakCopyManifest& manifest);
Status save_copy_verified_marker(const stdfs::path& marker, const FlatpakCopyManifest& manifest);
Result<BuiltManifest> load_copy_verified_marker(const stdfs::path& marker, const stdfs::path& folder);

}  // namespace vf::migration
