// One model file moved from the hub into its part file, resumed with an HTTP Range request when an
// earlier run left bytes behind, obeying the job's control record between chunks. Moving the part
// file onto its destination is the caller's step.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "core/http/client.hpp"
#include "model_downloads/internal/control.hpp"

namespace vf::model_downloads {

// The destination with its last extension replaced by "part" (model.Q4_K_M.gguf ->
// model.Q4_K_M.part); a name without one (a leading dot alone does not count) gets ".part".
std::filesystem::path part_path_for(const std::filesystem::path& destination);

struct TransferCanceled {};
struct TransferFailed {
  std::string text;
};
// The part file's byte count, canceled, or failed with a text.
using TransferOutcome = std::variant<std::uint64_t, TransferCanceled, TransferFailed>;

struct FileTransfer {
  http::Request request;  // the caller's limits and headers; the url is the file's address
  std::filesystem::path part_path;
  std::optional<std::uint64_t> expected_size;  // from the repository listing
  // Called with the current file's byte count after each chunk; must not block or throw.
  std::function<void(std::uint64_t)> reporter;
};

// Size test first (a part file holding the expected size costs no request; a longer one is
// deleted), then GET with "Range: bytes=<n>-" when the part file has bytes: 206 appends, any other
// 2xx rewrites from the first byte. Failure texts: "Failed to reset partial download: ",
// "Failed to create dir: ", "HTTP error: ", "Download failed (<status>): <url>",
// "Failed to reopen part: ", "Failed to create part: ", "Stream error: ", "Write failed: ".
// A 416 whose "Content-Range: bytes */N" equals the part file's length means the part file is
// whole; any other 416 drops the part file and fetches again from byte 0. With an expected size, a
// finished body of another length fails with "Download incomplete: received <n> of <size> bytes"
// (a short part file is kept for the next run, a long one is deleted).
// After a failure or a cancel the part file keeps every byte written.
TransferOutcome transfer_file(const FileTransfer& transfer, DownloadControl& control);

}  // namespace vf::model_downloads
