// The files of one skill folder: listing, reading a text file by lines, and skill bundles (a
// folder carried as data) read from a folder or written into the personal root. Blocking.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json/codec.hpp"
#include "core/result.hpp"
#include "records/file_inputs.hpp"
#include "skills/front_matter.hpp"

namespace vf::skills_catalog {

struct InstalledSkillFileEntry {
  std::string path;
  std::string kind;  // "text", "binary" or "symlink"
  std::optional<std::uint64_t> size;
};
VF_JSON_RECORD(InstalledSkillFileEntry, VF_FIELD(path), VF_FIELD(kind), VF_OPTIONAL(size));

struct InstalledSkillFileList {
  std::string dir_path;
  std::vector<InstalledSkillFileEntry> files;
  bool truncated = false;
};
VF_JSON_RECORD(InstalledSkillFileList, VF_FIELD(dir_path).key("dirPath"), VF_FIELD(files), VF_FIELD(truncated));

struct InstalledSkillFileContent {
  std::string dir_path;
  std::string path;
  std::uint64_t size = 0;
  std::string content;
  std::uint64_t start_line = 1;
  std::uint64_t end_line = 0;
  std::uint64_t total_lines = 0;
  bool truncated = false;
};
VF_JSON_RECORD(InstalledSkillFileContent, VF_FIELD(dir_path).key("dirPath"), VF_FIELD(path), VF_FIELD(size),
               VF_FIELD(content), VF_FIELD(start_line).key("startLine"), VF_FIELD(end_line).key("endLine"),
               VF_FIELD(total_lines).key("totalLines"), VF_FIELD(truncated));

struct InstalledSkillRefInput {
  std::string dir_path;
  std::optional<std::string> workspace_path;
};
VF_JSON_RECORD(InstalledSkillRefInput, VF_FIELD(dir_path).key("dirPath"),
               VF_OPTIONAL(workspace_path).key("workspacePath"));

struct InstalledSkillFileReadInput {
  std::string dir_path;
  std::optional<std::string> workspace_path;
  std::string path;
  std::optional<std::uint64_t> start_line, end_line;
};
VF_JSON_RECORD(InstalledSkillFileReadInput, VF_FIELD(dir_path).key("dirPath"),
               VF_OPTIONAL(workspace_path).key("workspacePath"), VF_FIELD(path),
               VF_OPTIONAL(start_line).key("startLine"), VF_OPTIONAL(end_line).key("endLine"));

struct SkillBundleFile {
  std::string path;
  std::string kind;
  std::optional<std::uint64_t> size;
  std::optional<std::string> content;  // text entries with kept text only
  std::optional<bool> truncated;       // text entries only
};
VF_JSON_RECORD(SkillBundleFile, VF_FIELD(path), VF_FIELD(kind), VF_OPTIONAL(size),
               VF_OPTIONAL(content).skip_if_absent(), VF_OPTIONAL(truncated).skip_if_absent());

struct SkillBundle {
  std::string dir_path;
  std::vector<SkillBundleFile> files;
  std::optional<std::string> embedded_playbook_snapshot_raw;
  // SKILL.md's front matter, the folder's name as fallback; absent when SKILL.md is not text.
  std::optional<skills::SkillFrontMatter> front_matter;
};
VF_JSON_RECORD(SkillBundle, VF_FIELD(dir_path).key("dirPath"), VF_FIELD(files),
               VF_OPTIONAL(embedded_playbook_snapshot_raw).key("embeddedPlaybookSnapshotRaw"),
               VF_OPTIONAL(front_matter).key("frontMatter").skip_if_absent());

// The bundle a front-end hands in is the shared record.
using records::SkillBundleFileInput;
using records::SkillBundleInput;

struct SkillBundleWriteResult {
  std::string install_dir;
  std::string installed_as;
};
VF_JSON_RECORD(SkillBundleWriteResult, VF_FIELD(install_dir).key("installDir"),
               VF_FIELD(installed_as).key("installedAs"));

bool is_binary_skill_file_name(std::string_view relative_path);
Result<std::string> validate_relative_skill_file_path(std::string_view path);
Result<InstalledSkillFileList> list_installed_skill_files(const std::filesystem::path& folder);
Result<InstalledSkillFileContent> read_installed_skill_file(const std::filesystem::path& folder, std::string_view path,
                                                            std::optional<std::uint64_t> start_line,
                                                            std::optional<std::uint64_t> end_line);
Result<SkillBundle> read_skill_folder(const std::filesystem::path& folder);
Result<SkillBundleWriteResult> write_skill_bundle(const SkillBundleInput& bundle);

}  // namespace vf::skills_catalog
