// Search-lens enrichment: the first five sources get their pages' preview members (image, its
// alternative text, publication time, kind of page), fetched concurrently through the guarded
// fetch within a time budget; anything that fails leaves its source as it came.
#pragma once

#include <chrono>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/async/async.hpp"
#include "policies/network_guard_state.hpp"
#include "web/internal/address.hpp"
#include "web/internal/preview.hpp"

namespace vf::web {

inline constexpr std::size_t kSearchLensMaxSources = 5;
inline constexpr std::chrono::milliseconds kSearchLensPreviewTimeout{3000};
inline constexpr std::size_t kPreviewMaxBodyBytes = 131072;

// Cuts the buffer after the first "</head>" (any case) or at the read limit; true when reading may stop.
bool find_head_end(std::string& buffer);
void apply_page_preview(nlohmann::json& source, const PagePreview& preview);

// Fetches that outlive the budget keep `access` and `guard` alive until they end (their requests
// are cut to the same deadline); their results are dropped.
async::Task<nlohmann::json> enrich_search_lens_sources(nlohmann::json sources,
                                                       std::shared_ptr<const PublicWebAccess> access,
                                                       std::shared_ptr<policies::NetworkGuardState> guard,
                                                       std::chrono::milliseconds budget = kSearchLensPreviewTimeout);

}  // namespace vf::web
