/*
 * Registers the attachment commands and turns their results into JSON. Each handler here takes its
 * arguments from ipc::Args, and the first failing step ends the coroutine with that error. Image
 * work, path reads, stored reads and deletes run inside async::run_blocking, while the text and
 * document preparers are coroutines and are awaited directly. The path, base64 and bytes variants
 * differ in how they obtain the name and bytes, then meet in the same prepare function. Preparing
 * an image or a text answers with one object, preparing a document with an array.
 */
#include "attachments/commands.hpp"

#include "attachments/internal/document.hpp"
#include "attachments/internal/images.hpp"
#include "attachments/internal/pdf_tool.hpp"
#include "attachments/internal/storage.hpp"
#include "attachments/internal/text.hpp"
#include "core/async/runtime.hpp"
#include "core/text.hpp"

namespace vf::attachments {

namespace {

using OJson = nlohmann::ordered_json;

// Starts from an explicit array, so an empty list is sent as [] and not as null.
OJson list_json(const std::vector<PreparedAttachment>& list) {
  OJson out = OJson::array();
  for (const auto& a : list) out.push_back(json::to_ordered(a));
  return out;
}

// The file's name and bytes for the path commands of text and documents.
Result<std::pair<std::string, std::string>> read_named_file(const std::string& path, std::size_t limit,
                                                            const char* choose) {
  // A path without a last component, or a name that is not valid UTF-8, gets the caller's `choose`
  // text before the file is read. The name later becomes a string in the JSON answer, which has to
  // be UTF-8.
  const auto name = last_path_component(path);
  if (!name || !text::is_valid_utf8(*name)) return fail(choose);
  auto bytes = read_file_capped(path, limit);
  if (!bytes) return fail("Could not read file: " + bytes.error());
  return std::pair{*name, std::move(*bytes)};
}

}  // namespace

void register_commands(ipc::CommandTable& table) {
  register_pdf_tool(table);
  table.runtime("attachment_prepare_image_file_from_path", [](ipc::Args& a) -> async::Task<Result<OJson>> {
    VF_CO_TRY(auto input, a.arg<PrepareFileFromPathInput>("input"));
    // The job holds its own copy of input, so it does not depend on the coroutine's locals while
    // it runs.
    auto job = [input] { return prepare_image_file_from_path(input); };
    VF_CO_TRY(auto prepared, co_await async::run_blocking(std::move(job)));
    co_return json::to_ordered(prepared);
  });
  table.runtime("attachment_prepare_image_file_from_base64", [](ipc::Args& a) -> async::Task<Result<OJson>> {
    VF_CO_TRY(auto input, a.arg<PrepareFileFromBase64Input>("input"));
    // The return type is spelled out because the branches return different types, which a lambda
    // cannot deduce to one.
    auto job = [input]() -> Result<PreparedAttachment> {
      // A bad source is refused before the data is decoded. The parsed value is dropped here,
      // since prepare_image_attachment parses the source again.
      VF_TRY_VOID(parse_attachment_source(input.source));
      auto bytes = decode_strict_base64(input.data);
      if (!bytes) return fail("This file cannot be attached.");
      return prepare_image_attachment(input.filename, input.mimeType, input.source, *bytes);
    };
    VF_CO_TRY(auto prepared, co_await async::run_blocking(std::move(job)));
    co_return json::to_ordered(prepared);
  });
  table.runtime("attachment_prepare_image_file_from_bytes", [](ipc::Args& a) -> async::Task<Result<OJson>> {
    VF_CO_TRY(auto input, a.arg<PrepareFileFromBytesInput>("input"));
    // The byte array is copied into the temporary string that the preparer views; the temporary
    // lives until the call returns.
    auto job = [input] {
      return prepare_image_attachment(input.filename, input.mimeType, input.source,
                                      std::string(input.bytes.begin(), input.bytes.end()));
    };
    VF_CO_TRY(auto prepared, co_await async::run_blocking(std::move(job)));
    co_return json::to_ordered(prepared);
  });
  table.runtime("attachment_read_stored_image_preview", [](ipc::Args& a) -> async::Task<Result<OJson>> {
    VF_CO_TRY(auto path, a.arg<std::string>("storagePath"));
    // With a bound of 512 a stored 2048 x 1024 image comes back as a 512 x 256 PNG, while one of
    // 500 x 300 keeps its own format and bytes.
    auto job = [path] { return read_stored_image(path, kPreviewSide); };
    VF_CO_TRY(auto data, co_await async::run_blocking(std::move(job)));
    co_return json::to_ordered(data);
  });
  table.runtime("attachment_read_stored_image", [](ipc::Args& a) -> async::Task<Result<OJson>> {
    VF_CO_TRY(auto path, a.arg<std::string>("storagePath"));
    // The same read with a bound of 4096, so a 2048 x 1024 image is returned unscaled.
    auto job = [path] { return read_stored_image(path, kFullViewSide); };
    VF_CO_TRY(auto data, co_await async::run_blocking(std::move(job)));
    co_return json::to_ordered(data);
  });
  table.runtime("attachment_read_image_file_from_path", [](ipc::Args& a) -> async::Task<Result<OJson>> {
    VF_CO_TRY(auto input, a.arg<ReadImageFileFromPathInput>("input"));
    auto job = [input] { return read_image_file_from_path(input.path); };
    VF_CO_TRY(auto data, co_await async::run_blocking(std::move(job)));
    co_return json::to_ordered(data);
  });
  table.runtime("attachment_read_stored_text", [](ipc::Args& a) -> async::Task<Result<nlohmann::json>> {
    VF_CO_TRY(auto path, a.arg<std::string>("storagePath"));
    auto job = [path] { return read_stored_text(path); };
    VF_CO_TRY(auto text, co_await async::run_blocking(std::move(job)));
    // Wrapped explicitly, so the answer is a single JSON string.
    co_return nlohmann::json(std::move(text));
  });
  table.runtime("attachment_delete_stored_file", [](ipc::Args& a) -> async::Task<Result<nlohmann::json>> {
    VF_CO_TRY(auto path, a.arg<std::string>("storagePath"));
    auto job = [path] { return delete_stored_file(path); };
    VF_CO_TRY_VOID(co_await async::run_blocking(std::move(job)));
    // Success carries no data, so the answer is JSON null.
    co_return nlohmann::json(nullptr);
  });
  table.runtime("attachment_prepare_text_file_from_path", [](ipc::Args& a) -> async::Task<Result<OJson>> {
    VF_CO_TRY(auto input, a.arg<PrepareFileFromPathInput>("input"));
    // The read of a text file uses the same 20 MiB limit as documents.
    auto job = [input] { return read_named_file(input.path, kMaxDocumentBytes, "Choose a text file."); };
    VF_CO_TRY(auto file, co_await async::run_blocking(std::move(job)));
    // The display name comes from the path (file.first). The bytes are moved, as nothing below
    // needs them.
    VF_CO_TRY(auto prepared,
              co_await prepare_text_attachment(file.first, input.mimeType, input.source, std::move(file.second)));
    co_return json::to_ordered(prepared);
  });
  table.runtime("attachment_prepare_text_file_from_base64", [](ipc::Args& a) -> async::Task<Result<OJson>> {
    VF_CO_TRY(auto input, a.arg<PrepareFileFromBase64Input>("input"));
    // Decoding gives all of the bytes or nullopt, and nullopt is answered with one general
    // message.
    auto bytes = decode_strict_base64(input.data);
    if (!bytes) co_return fail("This file cannot be attached.");
    VF_CO_TRY(auto prepared,
              co_await prepare_text_attachment(input.filename, input.mimeType, input.source, std::move(*bytes)));
    co_return json::to_ordered(prepared);
  });
  table.runtime("attachment_prepare_text_file_from_bytes", [](ipc::Args& a) -> async::Task<Result<OJson>> {
    VF_CO_TRY(auto input, a.arg<PrepareFileFromBytesInput>("input"));
    std::string bytes(input.bytes.begin(), input.bytes.end());
    VF_CO_TRY(auto prepared,
              co_await prepare_text_attachment(input.filename, input.mimeType, input.source, std::move(bytes)));
    co_return json::to_ordered(prepared);
  });
  table.runtime("attachment_prepare_document_file_from_path", [](ipc::Args& a) -> async::Task<Result<OJson>> {
    VF_CO_TRY(auto input, a.arg<PrepareFileFromPathInput>("input"));
    // Captures a copy of input, because its MIME type and source are still needed after the read.
    auto job = [input] { return read_named_file(input.path, kMaxDocumentBytes, "Choose a document."); };
    VF_CO_TRY(auto file, co_await async::run_blocking(std::move(job)));
    // An empty, oversized or unsupported file is refused in here, from the cleaned name and the
    // byte count.
    VF_CO_TRY(auto list,
              co_await prepare_document_attachment(file.first, input.mimeType, input.source, std::move(file.second)));
    // The document is the first element, followed by the images taken out of it, if there are any.
    co_return list_json(list);
  });
  table.runtime("attachment_prepare_document_file_from_base64", [](ipc::Args& a) -> async::Task<Result<OJson>> {
    VF_CO_TRY(auto input, a.arg<PrepareFileFromBase64Input>("input"));
    auto bytes = decode_strict_base64(input.data);
    if (!bytes) co_return fail("This file cannot be attached.");
    VF_CO_TRY(auto list,
              co_await prepare_document_attachment(input.filename, input.mimeType, input.source, std::move(*bytes)));
    co_return list_json(list);
  });
}

}  // namespace vf::attachments
