/*
 * Fills a table of libcurl function pointers at run time and shares one pointer to it.
 * `curl_api()` holds the single loader, built with the name `curl_file()` picks, and `get()` binds
 * the table under a once flag, then hands every caller the stored outcome.
 */
#include "core/http/internal/curl_api.hpp"

#include <cstdlib>

namespace vf::http {

Result<const CurlApi*> CurlLoader::get() {
  std::call_once(once_, [this] {
    // The first function the library lacks is the error (a file that cannot be opened fails at
    // the first one, with its own reason).
    Status bound;
    const auto bind = [&](auto& slot, const char* name) {
      // Once a bind fails, the later calls do nothing, so their results cannot replace that error.
      if (bound) bound = library_.bind(slot, name);
    };
    bind(api_.global_init, "curl_global_init");
    bind(api_.easy_init, "curl_easy_init");
    bind(api_.easy_setopt, "curl_easy_setopt");
    bind(api_.easy_getinfo, "curl_easy_getinfo");
    bind(api_.easy_cleanup, "curl_easy_cleanup");
    bind(api_.easy_strerror, "curl_easy_strerror");
    bind(api_.multi_init, "curl_multi_init");
    bind(api_.multi_add_handle, "curl_multi_add_handle");
    bind(api_.multi_remove_handle, "curl_multi_remove_handle");
    bind(api_.multi_perform, "curl_multi_perform");
    bind(api_.multi_poll, "curl_multi_poll");
    bind(api_.multi_wakeup, "curl_multi_wakeup");
    bind(api_.multi_info_read, "curl_multi_info_read");
    bind(api_.multi_cleanup, "curl_multi_cleanup");
    bind(api_.share_init, "curl_share_init");
    bind(api_.share_setopt, "curl_share_setopt");
    bind(api_.share_cleanup, "curl_share_cleanup");
    bind(api_.slist_append, "curl_slist_append");
    bind(api_.slist_free_all, "curl_slist_free_all");
    bind(api_.url, "curl_url");
    bind(api_.url_set, "curl_url_set");
    bind(api_.url_get, "curl_url_get");
    bind(api_.url_cleanup, "curl_url_cleanup");
    bind(api_.free, "curl_free");
    if (!bound) {
      // A plain return still marks the once flag as done, so a failure is kept and never retried.
      outcome_ = fail(bound.error());
      return;
    }
    api_.global_init(CURL_GLOBAL_DEFAULT);
    // Points into this loader, so the table is valid only while the loader lives.
    outcome_ = &api_;
  });
  return outcome_;
}

std::string curl_file() {
  // An empty VF_LIBCURL counts as unset.
  if (const char* env = std::getenv("VF_LIBCURL"); env && *env) return env;
  return kCurlFileName;
}

Result<const CurlApi*> curl_api() {
  // Built on the first call only; later changes to VF_LIBCURL have no effect.
  static CurlLoader loader(curl_file());
  return loader.get();
}

}  // namespace vf::http
