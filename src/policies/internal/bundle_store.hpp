// Network guard bundle store: the built-in bundle, the cache file, the download address and
// the download itself.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "policies/network_guard.hpp"

namespace vf::policies {

inline constexpr std::string_view kBundleUrlEnv = "VELDRAORLIX_NETWORK_GUARD_BUNDLE_URL";
inline constexpr std::chrono::milliseconds kBundleDownloadTimeout{20'000};

// The JSON text of the bundle built into the executable.
std::string_view builtin_network_guard_bundle_text();

// The environment variable when set and not blank (used untrimmed), else the default address.
std::string network_guard_bundle_url();

// `<app data>/network_guard/bundle.json`.
std::filesystem::path network_guard_cache_path(const std::filesystem::path& app_data_dir);

// Reads a bundle document (strict: duplicate keys and wrong types are refused).
Result<NetworkGuardBundle> parse_network_guard_bundle(std::string_view text);

// The compact JSON of a bundle: record keys in order, maps sorted, empty preset fields left out.
std::string serialize_network_guard_bundle(const NetworkGuardBundle& bundle);

// The built-in bundle, parsed and validated.
Result<NetworkGuardBundle> compiled_in_network_guard_bundle();

// The cached bundle when the file reads, parses and validates; otherwise the fallback.
NetworkGuardBundle load_cached_network_guard_bundle(const NetworkGuardBundle& fallback,
                                                    const std::filesystem::path& cache_path);

// Writes the bundle to `bundle.tmp` beside the cache file and renames it into place.
Status write_network_guard_bundle_cache(const std::filesystem::path& cache_path, const NetworkGuardBundle& bundle);

// GET of the bundle document with a total time limit; the body as text.
Result<std::string> download_network_guard_bundle(const std::string& url, std::chrono::milliseconds timeout);

}  // namespace vf::policies
