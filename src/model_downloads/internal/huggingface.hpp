// Model hub references and file selection: reading what the user typed or pasted (a repository id,
// a repository or file URL), checking the pieces before they name folders on disk, the local cache
// folder of a repository, which repository files make up a model, and one entry of the hub's file
// listing. Pure computations: no disk, no network. The hub's host name is the caller's setting.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace vf::model_downloads {

inline constexpr std::string_view kHubIdMessage =
    "Enter a Hugging Face id like mlx-community/Qwen3-1.7B-4bit or a full URL.";

struct HubRepoId {
  std::string owner;
  std::string repository;
  bool operator==(const HubRepoId&) const = default;
};

struct LlamacppModelRef {
  std::string owner;
  std::string repository;
  std::optional<std::string> file;  // "/"-separated path inside the repository
  bool operator==(const LlamacppModelRef&) const = default;
};

struct HubTreeEntry {
  std::string path;
  std::optional<std::uint64_t> size;
  bool operator==(const HubTreeEntry&) const = default;
};

// "owner/repository", optionally after "https://<host>/" or "http://<host>/"; surrounding white
// space and trailing "/" are dropped. Each piece must be one plain folder name.
Result<HubRepoId> parse_hub_model_id(std::string_view text, std::string_view hub_host);

// A repository reference that may name one file: "owner/repo[/path/to/file]", a repository URL, or
// a resolve URL "http(s)://<host>/owner/repo/resolve/<revision>/<path>". The pieces are not checked
// here (see validate_hub_segment).
Result<LlamacppModelRef> parse_llamacpp_model_ref(std::string_view text, std::string_view hub_host);

// The trimmed text when it is one plain folder name; label is "owner" or "repository".
Result<std::string> validate_hub_segment(std::string_view text, std::string_view label);

// A relative path of plain names ("a//b" becomes a/b); "..", absolute, "\" or ":" are refused.
Result<std::filesystem::path> validate_model_file_path(std::string_view text);

// <base>/hub/models--<owner>--<repository>; a base that already ends in "hub" is not doubled.
std::filesystem::path hub_model_cache_dir(const std::filesystem::path& base, std::string_view owner,
                                          std::string_view repository);

// The files a model snapshot keeps: known names (LICENSE, config.json, ...) and known endings
// (.json, .safetensors, .gguf, ...), compared case-sensitively.
bool is_model_snapshot_file(std::string_view path);

// One element of the hub's file listing; nothing when it has no text `path`. `size` is kept only
// when it is a non-negative integer.
std::optional<HubTreeEntry> decode_hub_tree_entry(const nlohmann::json& value);

}  // namespace vf::model_downloads
