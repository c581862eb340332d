// Model providers: the create/update/delete action and the provider snapshots.
//
// Provider rows live in the application database; the API key stays in `providers.api_key`
// (the front-end reads it there) and never leaves through these functions: snapshots carry
// only `has_api_key` and a masked preview.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.hpp"
#include "core/result.hpp"
#include "db/sqlite.hpp"
#include "ipc/event_names.hpp"

namespace vf::providers {

inline constexpr std::string_view kProvidersChangedEvent = ipc::events::kProvidersChanged;

struct ProviderCustomModelInput {
  std::optional<std::string> id;
  std::string model_id;
  std::optional<std::string> display_name;
  std::optional<std::vector<std::string>> capabilities;
  std::optional<json::Json> metadata;
};
VF_JSON_RECORD(ProviderCustomModelInput, VF_OPTIONAL(id), VF_FIELD(model_id), VF_OPTIONAL(display_name),
               VF_OPTIONAL(capabilities), VF_OPTIONAL(metadata));

// Where the action finds the database and how it announces a change.
struct ProviderContext {
  std::filesystem::path db_dir;  // folder of the application database
  // Emits `mcp-server:providers-changed` {action, providerId}; an error text fails the action.
  std::function<Status(std::string_view action, std::string_view provider_id)> notify;
};

// Nothing when the input has no `custom_models` key; else the prepared list or an error text.
Result<std::optional<std::vector<ProviderCustomModelInput>>> read_custom_models_argument(const json::Json& input);

// Inserts the prepared list inside the caller's transaction.
Status save_provider_custom_models(db::Connection& conn, std::string_view provider_id,
                                   const std::vector<ProviderCustomModelInput>& models);

// Creates, updates or deletes one provider. Answers the provider's snapshot (create, update;
// null when it is gone again) or {"deleted":true,"id","name"} (delete).
Result<json::Json> apply_provider_action(const ProviderContext& ctx, const json::Json& input);

// Every provider (or the one with `provider_id`) oldest first, as snapshot objects.
Result<std::vector<json::Json>> load_provider_snapshots(const std::filesystem::path& db_dir,
                                                        const std::optional<std::string>& provider_id);

}  // namespace vf::providers
