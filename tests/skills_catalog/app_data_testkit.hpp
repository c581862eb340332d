// A private application data folder for one test: the catalog tables land in a database of its own.
#pragma once

#include <gtest/gtest.h>

#include "paths/paths.hpp"
#include "testkit/scratch_testkit.hpp"

namespace vf::skills_catalog::testkit {

using namespace vf::testkit;

class PrivateAppData : public ::testing::Test {
 protected:
  PrivateAppData() {
    EXPECT_TRUE(paths::initialize_brand_profile(paths::application_identifier(paths::BrandProfile::Development)));
  }
  testkit::ScratchDir data_dir;
  testkit::ScopedEnv appdata{"APPDATA", data_dir.path().string()};
  testkit::ScopedEnv xdg{"XDG_DATA_HOME", data_dir.path().string()};
};

}  // namespace vf::skills_catalog::testkit
