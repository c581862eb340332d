// libcurl, opened on the first HTTP call so that it and everything it brings in (its TLS,
// LDAP, SSH and SASL libraries) are neither linked into the program nor mapped before a request
// is made. `curl_api()` opens it once per process (thread-safe), resolves the functions the client
// calls into a table and runs libcurl's global init; a missing library or function is the error of
// every request, the same each time.
#pragma once

#include <curl/curl.h>

#include <mutex>
#include <string>

#include "core/library.hpp"
#include "core/result.hpp"

namespace vf::http {

inline constexpr const char* kCurlFileName = "libcurl.so.4";

// The libcurl functions the client calls, typed from curl.h's own declarations. The variadic
// ones (`easy_setopt`, `easy_getinfo`, `share_setopt`) are called like the functions themselves.
struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_share_cleanup) share_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_free) free;
};

// One library file, opened on the first `get()` and kept open; every later call returns the same
// table or the same error.
class CurlLoader {
 public:
  explicit CurlLoader(std::string file) : library_(std::move(file), "The HTTP library") {}
  CurlLoader(const CurlLoader&) = delete;
  CurlLoader& operator=(const CurlLoader&) = delete;

  Result<const CurlApi*> get();
  const std::string& file() const { return library_.file(); }

 private:
  LazyLibrary library_;
  std::once_flag once_;
  CurlApi api_{};
  Result<const CurlApi*> outcome_ = nullptr;
};

// VF_LIBCURL when set (a file name or path, for tests), else libcurl.so.4 from the loader's
// search path.
std::string curl_file();

// The process's libcurl.
Result<const CurlApi*> curl_api();

}  // namespace vf::http
