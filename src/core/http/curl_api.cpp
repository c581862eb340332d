#include "core/http/curl_api.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <string>

namespace vf::http {

namespace {

std::string cannot_load(const std::filesystem::path& file, const std::string& why) {
  return "The HTTP library could not be loaded from " + file.string() + ": " + why;
}

template <class Fn>
bool resolve(void* handle, const char* name, Fn& slot) {
  slot = reinterpret_cast<Fn>(dlsym(handle, name));
  return slot != nullptr;
}

// Every function of the table, or the name of the first one the library lacks.
const char* resolve_all(void* handle, CurlApi& api) {
#define VF_CURL_RESOLVE(field, name) \
  if (!resolve(handle, name, api.field)) return name
  VF_CURL_RESOLVE(global_init, "curl_global_init");
  VF_CURL_RESOLVE(easy_init, "curl_easy_init");
  VF_CURL_RESOLVE(easy_setopt, "curl_easy_setopt");
  VF_CURL_RESOLVE(easy_getinfo, "curl_easy_getinfo");
  VF_CURL_RESOLVE(easy_cleanup, "curl_easy_cleanup");
  VF_CURL_RESOLVE(easy_strerror, "curl_easy_strerror");
  VF_CURL_RESOLVE(multi_init, "curl_multi_init");
  VF_CURL_RESOLVE(multi_add_handle, "curl_multi_add_handle");
  VF_CURL_RESOLVE(multi_remove_handle, "curl_multi_remove_handle");
  VF_CURL_RESOLVE(multi_perform, "curl_multi_perform");
  VF_CURL_RESOLVE(multi_poll, "curl_multi_poll");
  VF_CURL_RESOLVE(multi_wakeup, "curl_multi_wakeup");
  VF_CURL_RESOLVE(multi_info_read, "curl_multi_info_read");
  VF_CURL_RESOLVE(multi_cleanup, "curl_multi_cleanup");
  VF_CURL_RESOLVE(share_init, "curl_share_init");
  VF_CURL_RESOLVE(share_setopt, "curl_share_setopt");
  VF_CURL_RESOLVE(share_cleanup, "curl_share_cleanup");
  VF_CURL_RESOLVE(slist_append, "curl_slist_append");
  VF_CURL_RESOLVE(slist_free_all, "curl_slist_free_all");
  VF_CURL_RESOLVE(url, "curl_url");
  VF_CURL_RESOLVE(url_set, "curl_url_set");
  VF_CURL_RESOLVE(url_get, "curl_url_get");
  VF_CURL_RESOLVE(url_cleanup, "curl_url_cleanup");
  VF_CURL_RESOLVE(free, "curl_free");
#undef VF_CURL_RESOLVE
  return nullptr;
}

}  // namespace

Result<const CurlApi*> CurlLoader::get() {
  std::call_once(once_, [this] {
    // Kept open for the life of the process: handles and connections live inside it.
    void* handle = dlopen(file_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      // dlerror() names the file first; it is named once.
      const char* raw = dlerror();
      std::string why = raw ? raw : "unknown error";
      if (why.starts_with(file_.string() + ": ")) why.erase(0, file_.string().size() + 2);
      outcome_ = fail(cannot_load(file_, why));
      return;
    }
    if (const char* missing = resolve_all(handle, api_)) {
      outcome_ = fail(cannot_load(file_, std::string("it has no ") + missing));
      dlclose(handle);
      return;
    }
    api_.global_init(CURL_GLOBAL_DEFAULT);
    outcome_ = &api_;
  });
  return outcome_;
}

std::filesystem::path curl_file() {
  if (const char* env = std::getenv("VF_LIBCURL"); env && *env) return env;
  return kCurlFileName;
}

Result<const CurlApi*> curl_api() {
  static CurlLoader loader(curl_file());
  return loader.get();
}

}  // namespace vf::http
