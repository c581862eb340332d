/*
 * Checks that Result and Status carry a value or an error unchanged through the try macros,
 * comparisons, monadic calls and conversions to std::expected. Small functions that reject odd or
 * non-positive numbers supply the inputs. A plain chain and a coroutine chain of them run on the
 * same cases, so both macro families must stop at the same error.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/async/runtime.hpp"
#include "core/result.hpp"

namespace vf {
namespace {

Result<int> half(int x) {
  if (x % 2 != 0) return failf("{} is odd", x);
  return x / 2;
}

Status positive(int x) {
  if (x <= 0) return fail("not positive");
  return {};
}

Result<int> quarter_of_positive(int x) {
  // This check must come first: -4 is even, so half would accept it. For 6 the first half gives 3
  // and the second fails with "3 is odd"; 8 passes through 4 to 2.
  VF_TRY_VOID(positive(x));
  VF_TRY(int h, half(x));
  VF_TRY(const int q, half(h));
  return q;
}

async::Task<Result<std::string>> co_quarter_of_positive(int x) {
  VF_CO_TRY_VOID(positive(x));
  VF_CO_TRY(int h, half(x));
  // The temporary lambda captures nothing and takes h by value, so its task does not depend on the
  // lambda object.
  VF_CO_TRY(
      int q, co_await [](int v) -> async::Task<Result<int>> { co_return half(v); }(h));
  co_return std::to_string(q);
}

TEST(Result, TryMacrosReturnTheFirstErrorOrTheValue) {
  struct Case {
    int input;
    Result<int> expected;
  };
  const Case cases[] = {{8, 2}, {6, fail("3 is odd")}, {5, fail("5 is odd")}, {-4, fail("not positive")}};
  for (const Case& c : cases) {
    EXPECT_EQ(quarter_of_positive(c.input), c.expected) << c.input;
    auto co = async::block_on(co_quarter_of_positive(c.input));
    // The coroutine yields a string and the table an int, so presence is compared first, then the
    // converted value or the error.
    EXPECT_EQ(co.has_value(), c.expected.has_value()) << c.input;
    if (co) EXPECT_EQ(*co, std::to_string(*c.expected));
    else EXPECT_EQ(co.error(), c.expected.error());
  }
}

TEST(Result, ComparesWithResultsValuesAndErrors) {
  const Result<int> two = 2;
  const Result<int> odd = fail("odd");
  EXPECT_TRUE(two == Result<int>(2));
  EXPECT_FALSE(two == odd);
  EXPECT_TRUE(two == 2);
  EXPECT_TRUE(2 == two);
  EXPECT_TRUE(two != 3);
  EXPECT_FALSE(odd == 2);
  EXPECT_TRUE(odd == fail("odd"));
  EXPECT_FALSE(two == fail("odd"));
  EXPECT_TRUE(two == (std::expected<int, Error>(2)));
  EXPECT_TRUE(Status{} == Status{});
  EXPECT_FALSE(Status{} == positive(0));
  EXPECT_TRUE(positive(0) == fail("not positive"));
}

TEST(Result, MonadicOperationsFollowTheStandard) {
  auto show = [](int v) { return std::to_string(v); };
  EXPECT_EQ(half(8).and_then(half).transform(show), Result<std::string>("2"));
  // half(6) is 3, the second half fails, and show is skipped while the error moves on into the
  // string result.
  EXPECT_EQ(half(6).and_then(half).transform(show), Result<std::string>(fail("3 is odd")));
  EXPECT_EQ(half(3).transform(show).error(), "3 is odd");
  EXPECT_EQ(half(3).or_else([](const Error&) -> Result<int> { return 0; }), 0);
  EXPECT_EQ(half(4).or_else([](const Error&) -> Result<int> { return 0; }), 2);
  EXPECT_EQ(half(3).transform_error([](const Error& e) { return "half: " + e; }).error(), "half: 3 is odd");
  EXPECT_EQ(half(4).transform_error([](const Error& e) { return "half: " + e; }), 2);

  // A Status has no value, so its callbacks take no argument. seen records which ran: it stays 7
  // because the callback on the failed Status is skipped.
  int seen = 0;
  EXPECT_TRUE(positive(1).and_then([] { return half(2); }) == 1);
  EXPECT_TRUE(positive(1).transform([&] { seen = 7; }).has_value());
  EXPECT_EQ(positive(0).transform([&] { seen = 9; }).error(), "not positive");
  EXPECT_EQ(seen, 7);

  // Values that can only move pass through the rvalue forms.
  Result<std::unique_ptr<int>> boxed = std::make_unique<int>(5);
  Result<int> unboxed = std::move(boxed).transform([](std::unique_ptr<int> p) { return *p * 2; });
  EXPECT_EQ(unboxed, 10);
}

TEST(Result, ConvertsToAndFromTheStandardType) {
  std::expected<int, Error> plain = half(4);
  Result<int> back = plain;
  Result<int> moved = std::expected<int, Error>(std::unexpected<Error>("gone"));
  EXPECT_EQ(back, 2);
  EXPECT_EQ(moved.error(), "gone");
  // Assignment can switch the state both ways: the error displaces the 2, and the 3 below
  // displaces the error.
  back = std::unexpected<Error>("replaced");
  EXPECT_FALSE(back.has_value());
  back = 3;
  EXPECT_EQ(*back, 3);
  EXPECT_EQ(back.value_or(0), 3);
}

}  // namespace
}  // namespace vf
