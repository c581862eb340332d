// VF_ASSERT in its live form, whatever the build's VF_ASSERTIONS (assert_off_test.cpp has the other).
#undef VF_ASSERTIONS
#define VF_ASSERTIONS 1
#include "core/assert.hpp"

#include <gtest/gtest.h>

namespace vf {
namespace {

TEST(AssertLive, BrokenOneAbortsWithItsPlaceConditionAndReason) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int held = 0;
  EXPECT_DEATH(VF_ASSERT(held > 0, "the caller holds the lock"),
               R"(assert_test\.cpp:[0-9]+: .*: assertion failed: held > 0: the caller holds the lock)");
  EXPECT_DEATH(VF_ASSERT(held == 1), "assertion failed: held == 1");
}

TEST(AssertLive, KeptOneEvaluatesItsConditionOnce) {
  int calls = 0;
  VF_ASSERT(++calls == 1, "evaluated");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace vf
