// VF_ASSERT compiled out, as in release-type builds: the condition must name what exists but is
// never evaluated, so a broken one does nothing and a costly one costs nothing.
#undef VF_ASSERTIONS
#define VF_ASSERTIONS 0
#include "core/assert.hpp"

#include <gtest/gtest.h>

namespace vf {
namespace {

TEST(AssertOff, ConditionIsNeverEvaluated) {
  int calls = 0;
  VF_ASSERT(++calls == 5, "never evaluated");
  VF_ASSERT(false);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace vf
