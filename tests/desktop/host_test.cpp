#include <gtest/gtest.h>

#include "desktop/host.hpp"

namespace vf::desktop {
namespace {

TEST(Origin, IsSchemeHostAndPortInLowerCase) {
  EXPECT_EQ(origin_of("vfapp://localhost/index.html"), "vfapp://localhost");
  EXPECT_EQ(origin_of("HTTP://LocalHost:1420/?x#y"), "http://localhost:1420");
  EXPECT_EQ(origin_of("vfapp://localhost"), "vfapp://localhost");
  EXPECT_EQ(origin_of("about:blank"), "");
  EXPECT_EQ(origin_of("vfapp://localhost.evil.test/"), "vfapp://localhost.evil.test");
}

}  // namespace
}  // namespace vf::desktop
