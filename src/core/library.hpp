// A shared library opened on first use instead of at start, so that neither it nor what it needs is
// mapped (or initialised by its constructors) in a process that never calls it. It is opened once
// per process (thread-safe), with RTLD_LOCAL so that its symbols never join the process's global
// scope, and kept open: what it hands out may point into it. A file that cannot be opened is the
// same error at every later call.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vf {

class LazyLibrary {
 public:
  // `what` begins the error text: "{what} could not be loaded from {file}: {reason}".
  LazyLibrary(std::string file, std::string what) : file_(std::move(file)), what_(std::move(what)) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  const std::string& file() const { return file_; }

  // The open library's handle.
  Result<void*> handle();
  // The address of `name` in it; a missing name is an error in the same form.
  Result<void*> symbol(const char* name);
  template <class T>
  Result<T> function(const char* name) {
    auto address = symbol(name);
    if (!address) return std::unexpected(address.error());
    return reinterpret_cast<T>(*address);
  }
  // Resolves `name` into the function pointer `slot`; `slot` is left as it was on an error.
  template <class T>
  Status bind(T& slot, const char* name) {
    auto fn = function<T>(name);
    if (!fn) return std::unexpected(fn.error());
    slot = *fn;
    return {};
  }
  // The error text for `reason`, in the form above.
  std::string cannot_load(std::string_view reason) const;

 private:
  std::string file_;
  std::string what_;
  std::once_flag once_;
  Result<void*> outcome_ = nullptr;
};

}  // namespace vf
