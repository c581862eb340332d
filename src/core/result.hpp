// Errors are values: a result holds the value or the user-facing error text.
//
// `Result<T>` is `std::expected<T, Error>` that the compiler checks: a call whose result is dropped
// is reported. Where dropping is right, say so with `(void)` and a short reason.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/core.h>

namespace vf {

using Error = std::string;

template <class T>
class Result;

namespace detail {
template <class R>
struct is_result : std::false_type {};
template <class U>
struct is_result<Result<U>> : std::true_type {};
template <class U>
struct is_result<std::expected<U, Error>> : std::true_type {};
template <class R>
struct is_unexpected : std::false_type {};
template <class E>
struct is_unexpected<std::unexpected<E>> : std::true_type {};
}  // namespace detail

template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  using Base::operator=;

  constexpr Result() = default;
  constexpr Result(const Base& other) : Base(other) {}
  constexpr Result(Base&& other) : Base(std::move(other)) {}

  constexpr const Base& base() const& noexcept { return *this; }

  // g++ 12's library has no monadic operations on std::expected; these behave as C++23's.
  // `and_then` / `or_else` take a function that returns a result, `transform` one that returns
  // a value, `transform_error` one that returns an error text.
  template <class F>
  constexpr auto and_then(F&& f) const& {
    return and_then_impl(*this, std::forward<F>(f));
  }
  template <class F>
  constexpr auto and_then(F&& f) && {
    return and_then_impl(std::move(*this), std::forward<F>(f));
  }
  template <class F>
  constexpr auto transform(F&& f) const& {
    return transform_impl(*this, std::forward<F>(f));
  }
  template <class F>
  constexpr auto transform(F&& f) && {
    return transform_impl(std::move(*this), std::forward<F>(f));
  }
  template <class F>
  constexpr Result or_else(F&& f) const& {
    return or_else_impl(*this, std::forward<F>(f));
  }
  template <class F>
  constexpr Result or_else(F&& f) && {
    return or_else_impl(std::move(*this), std::forward<F>(f));
  }
  template <class F>
  constexpr Result transform_error(F&& f) const& {
    return transform_error_impl(*this, std::forward<F>(f));
  }
  template <class F>
  constexpr Result transform_error(F&& f) && {
    return transform_error_impl(std::move(*this), std::forward<F>(f));
  }

 private:
  template <class Self, class F>
  static constexpr decltype(auto) call_with_value(Self&& self, F&& f) {
    if constexpr (std::is_void_v<T>) {
      return std::invoke(std::forward<F>(f));
    } else {
      return std::invoke(std::forward<F>(f), *std::forward<Self>(self));
    }
  }

  template <class Self, class F>
  static constexpr auto and_then_impl(Self&& self, F&& f) {
    using R = std::remove_cvref_t<decltype(call_with_value(std::forward<Self>(self), std::forward<F>(f)))>;
    static_assert(detail::is_result<R>::value, "and_then needs a function that returns a result");
    using Out = Result<typename R::value_type>;
    if (!self.has_value()) return Out(std::unexpected<Error>(std::forward<Self>(self).error()));
    return Out(call_with_value(std::forward<Self>(self), std::forward<F>(f)));
  }

  template <class Self, class F>
  static constexpr auto transform_impl(Self&& self, F&& f) {
    using U = std::remove_cvref_t<decltype(call_with_value(std::forward<Self>(self), std::forward<F>(f)))>;
    using Out = Result<U>;
    if (!self.has_value()) return Out(std::unexpected<Error>(std::forward<Self>(self).error()));
    if constexpr (std::is_void_v<U>) {
      call_with_value(std::forward<Self>(self), std::forward<F>(f));
      return Out();
    } else {
      return Out(call_with_value(std::forward<Self>(self), std::forward<F>(f)));
    }
  }

  template <class Self, class F>
  static constexpr Result or_else_impl(Self&& self, F&& f) {
    if (self.has_value()) return Result(std::forward<Self>(self));
    return Result(std::invoke(std::forward<F>(f), std::forward<Self>(self).error()));
  }

  template <class Self, class F>
  static constexpr Result transform_error_impl(Self&& self, F&& f) {
    if (self.has_value()) return Result(std::forward<Self>(self));
    return Result(std::unexpected<Error>(std::invoke(std::forward<F>(f), std::forward<Self>(self).error())));
  }
};

// Exact matches, so that comparing two results is never read as comparing a held value with a
// whole result.
template <class T>
constexpr bool operator==(const Result<T>& a, const Result<T>& b) {
  return a.base() == b.base();
}
template <class T>
constexpr bool operator==(const Result<T>& a, const std::expected<T, Error>& b) {
  return a.base() == b;
}
template <class T, class E>
constexpr bool operator==(const Result<T>& a, const std::unexpected<E>& b) {
  return a.base() == b;
}
template <class T, class U>
requires(!std::is_void_v<T> && !detail::is_result<U>::value && !detail::is_unexpected<U>::value) constexpr bool
operator==(const Result<T>& a, const U& value) {
  return a.has_value() && *a == value;
}

using Status = Result<void>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(std::move(text)); }

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace vf

// Early return of the error of an expression that yields a Result; evaluates to its value.
#define VF_CONCAT_INNER(a, b) a##b
#define VF_CONCAT(a, b) VF_CONCAT_INNER(a, b)
// NOLINTBEGIN(bugprone-macro-parentheses): `var` is a name and `decl` a declaration (`auto x`), which
// parentheses would break.
#define VF_TRY_IMPL(var, decl, expr)             \
  auto&& var = (expr);                           \
  if (!var) return std::unexpected(var.error()); \
  decl = std::move(*var)
#define VF_TRY(decl, expr) VF_TRY_IMPL(VF_CONCAT(vf_try_, __LINE__), decl, expr)
#define VF_TRY_VOID(expr)                                    \
  do {                                                       \
    auto&& vf_try_v = (expr);                                \
    if (!vf_try_v) return std::unexpected(vf_try_v.error()); \
  } while (0)

// Coroutine forms of VF_TRY and VF_TRY_VOID: early co_return of the error.
#define VF_CO_TRY_IMPL(var, decl, expr)             \
  auto&& var = (expr);                              \
  if (!var) co_return std::unexpected(var.error()); \
  decl = std::move(*var)
// NOLINTEND(bugprone-macro-parentheses)
#define VF_CO_TRY(decl, expr) VF_CO_TRY_IMPL(VF_CONCAT(vf_co_try_, __LINE__), decl, expr)
#define VF_CO_TRY_VOID(expr)                                          \
  do {                                                                \
    auto&& vf_co_try_v = (expr);                                      \
    if (!vf_co_try_v) co_return std::unexpected(vf_co_try_v.error()); \
  } while (0)
