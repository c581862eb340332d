/*
 * Loads a shared library on first use, keeps the outcome, and looks up symbols through that kept
 * handle.
 */
#include "core/library.hpp"

#include <dlfcn.h>

namespace vf {

std::string LazyLibrary::cannot_load(std::string_view reason) const {
  return what_ + " could not be loaded from " + file_ + ": " + std::string(reason);
}

Result<void*> LazyLibrary::handle() {
  // A failed load is kept too, so later calls return the same error without retrying.
  std::call_once(once_, [this] {
    // RTLD_NOW makes unresolved references fail here, not at a later call.
    void* h = dlopen(file_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h) {
      outcome_ = h;
      return;
    }
    // dlerror() names the file first; the text names it once.
    const char* raw = dlerror();
    std::string why = raw ? raw : "unknown error";
    // The 2 covers the colon and space.
    if (why.starts_with(file_ + ": ")) why.erase(0, file_.size() + 2);
    outcome_ = fail(cannot_load(why));
  });
  return outcome_;
}

Result<void*> LazyLibrary::symbol(const char* name) {
  auto h = handle();
  if (!h) return h;
  dlerror();
  void* address = dlsym(*h, name);
  if (!address) return fail(cannot_load(std::string("it has no ") + name));
  return address;
}

}  // namespace vf
