// The GGUF model catalogue: the model files under `models-llamacpp` that the managed llama.cpp
// server can serve, computed from the folder on every call; matching of user model references and
// removal of one model.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace vf::local_ai {

struct LocalGgufModel {
  std::string id;              // path below the models folder, "/"-separated, case as on disk
  std::filesystem::path path;  // full path
};

// Regular files (links neither listed nor followed) down to depth 8 (entries of the folder are
// depth 1) whose lower-cased name ends in ".gguf"/".ggml", holds no "mmproj" and, when it holds
// "-of-", is the first part ("-00001-of-"). Sorted by id bytes. A missing folder gives nothing.
std::vector<LocalGgufModel> scan_local_models(const std::filesystem::path& models_dir);

// Trimmed, "/" stripped at both ends, "\" turned into "/", lower-cased.
std::string normalize_model_reference(std::string_view text);

// The https and http prefixes of the model hub ("https://host/", "http://host/") for `hub_base`;
// an empty base stands for the configured model hub.
std::vector<std::string> model_hub_prefixes(std::string_view hub_base = {});

// True when the reference (an id, a file name, a trailing part of an id, or a hub
// ".../owner/repo/resolve/rev/file" URL) names this model.
bool local_model_matches(std::string_view id, const std::filesystem::path& path, std::string_view reference,
                         std::string_view hub_base = {});

// Deletes the one model the reference names and prunes the emptied folders up to the models folder.
// false: nothing matched. Errors: "More than one local model matches '{reference}'. Use the full
// model id.", "Failed to remove local model: {error}".
Result<bool> remove_local_gguf_model(const std::filesystem::path& models_dir, std::string_view reference,
                                     std::string_view hub_base = {});

}  // namespace vf::local_ai
