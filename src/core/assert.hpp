// VF_ASSERT(condition) and VF_ASSERT(condition, "why"): an invariant that only a fault of this
// program can break (a lock not held, a state machine in a state it cannot reach, a handle that
// cannot be null), never outside input, which gets an error value instead.
//
// Live where VF_ASSERTIONS is 1: the CMake option VF_ASSERTIONS, on by default in Debug builds and
// set by scripts/sanitize.sh for the sanitizer build. There a broken one writes its place, the
// condition and the reason to stderr and aborts the process. Elsewhere (the release-type builds,
// RelWithDebInfo among them) the condition is compiled, so its names must exist, but never
// evaluated: it may cost what it likes and must have no effect the program relies on.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace vf::detail {

[[noreturn, gnu::cold]] inline void assertion_failed(const char* condition, const char* why, const char* file, int line,
                                                     const char* function) noexcept {
  std::fprintf(stderr, "%s:%d: %s: assertion failed: %s%s%s\n", file, line, function, condition, *why ? ": " : "", why);
  std::fflush(stderr);
  std::abort();
}

}  // namespace vf::detail

#if defined(VF_ASSERTIONS) && VF_ASSERTIONS
// The reason, when given, is a string literal.
#define VF_ASSERT(condition, ...) \
  (static_cast<bool>(condition)   \
       ? static_cast<void>(0)     \
       : ::vf::detail::assertion_failed(#condition, "" __VA_ARGS__, __FILE__, __LINE__, __func__))
#else
#define VF_ASSERT(condition, ...) static_cast<void>(sizeof(static_cast<bool>(condition)))
#endif
