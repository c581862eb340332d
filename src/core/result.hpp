// Errors are values: a result holds the value or the user-facing error text.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include <fmt/core.h>

namespace vf {

using Error = std::string;

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(std::move(text)); }

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace vf

// Early return of the error of an expression that yields a Result; evaluates to its value.
#define VF_CONCAT_INNER(a, b) a##b
#define VF_CONCAT(a, b) VF_CONCAT_INNER(a, b)
#define VF_TRY_IMPL(var, decl, expr)            \
  auto&& var = (expr);                          \
  if (!var) return std::unexpected(var.error()); \
  decl = std::move(*var)
#define VF_TRY(decl, expr) VF_TRY_IMPL(VF_CONCAT(vf_try_, __LINE__), decl, expr)
#define VF_TRY_VOID(expr)                                          \
  do {                                                             \
    auto&& vf_try_v = (expr);                                      \
    if (!vf_try_v) return std::unexpected(vf_try_v.error());       \
  } while (0)

// Coroutine forms of VF_TRY and VF_TRY_VOID: early co_return of the error.
#define VF_CO_TRY_IMPL(var, decl, expr)              \
  auto&& var = (expr);                               \
  if (!var) co_return std::unexpected(var.error()); \
  decl = std::move(*var)
#define VF_CO_TRY(decl, expr) VF_CO_TRY_IMPL(VF_CONCAT(vf_co_try_, __LINE__), decl, expr)
#define VF_CO_TRY_VOID(expr)                                            \
  do {                                                                  \
    auto&& vf_co_try_v = (expr);                                        \
    if (!vf_co_try_v) co_return std::unexpected(vf_co_try_v.error()); \
  } while (0)
