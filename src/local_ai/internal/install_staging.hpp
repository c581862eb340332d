// File work beneath runtime installs: finding the server in an unpacked archive, copying trees into
// the staging folder, replacing an installed file or folder with a backup that is put back when the
// replacement fails, and the Ollama payload manifest that records which entries of the shared
// `local-ai` folder belong to the Ollama runtime. All synchronous: run on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace vf::local_ai {

inline constexpr std::string_view kOllamaPayloadManifest = ".ollama-runtime-payload.json";

// The folder holding the first regular file named exactly `name` within six levels below `root`.
// "Could not find {name} in downloaded local AI archive.", "Local AI archive has an invalid layout.".
Result<std::filesystem::path> find_in_local_ai_archive(const std::filesystem::path& root, std::string_view name);

// Copies every entry of `source` to the same place below `destination` (folders created, files
// replaced; a symbolic link is copied as a link). Stops at the first failure: "Failed to walk
// directory: {}", "Failed to resolve relative path: {}", "Failed to create directory: {}",
// "Failed to copy file: {}".
Status copy_runtime_tree(const std::filesystem::path& source, const std::filesystem::path& destination);

// Moves an existing path aside to ".{name}.backup-{uuid}" in its folder; nothing when it is absent.
Result<std::optional<std::filesystem::path>> backup_existing_runtime(const std::filesystem::path& path);
Status restore_runtime_backup(const std::filesystem::path& target, const std::optional<std::filesystem::path>& backup);
// A folder with its contents, or a file or link itself; an absent path is success.
Status remove_runtime_path(const std::filesystem::path& path);

// Replace `destination` by `source` (rename, else copy and remove the source), keeping a backup of
// the previous one that is put back when any step fails and removed on success.
Status install_runtime_file(const std::filesystem::path& source, const std::filesystem::path& destination);
Status install_runtime_dir(const std::filesystem::path& source, const std::filesystem::path& destination);

// Where an Ollama folder keeps a runner, in the order they are tried.
std::vector<std::filesystem::path> ollama_runner_candidates(const std::filesystem::path& folder);
// The Ollama executable and at least one runner candidate exist.
bool ollama_payload_complete(const std::filesystem::path& folder);
// ollama_payload_complete of <app data>/local-ai.
bool managed_ollama_installed();

// `mlx`, `pids`, `models`, `llama-cpp`, `runtime-settings.json`: never Ollama's.
bool is_reserved_local_ai_entry(std::string_view name);
// Any single name except "", ".", "..", the manifest itself and the reserved names.
bool is_ollama_payload_entry(std::string_view name);

// The manifest's names that are acceptable payload entries, in file order; a missing file is none.
// "Failed to read Ollama runtime manifest {path}: {}", "Failed to parse Ollama runtime manifest {path}: {}".
Result<std::vector<std::string>> read_ollama_payload_manifest(const std::filesystem::path& folder);

// Moves each entry of the staged folder (reserved names skipped) in place of the install folder's
// entry of the same name and records the names in the manifest, which only grows.
Status stage_ollama_runtime(const std::filesystem::path& staged, const std::filesystem::path& install);

// Removes the entries the manifest names, the manifest, and the entries with Ollama's known names;
// everything else in `local-ai` stays.
Status remove_managed_ollama_runtime();
// The same for a given `local-ai` folder.
Status remove_ollama_runtime_in(const std::filesystem::path& folder);

}  // namespace vf::local_ai
