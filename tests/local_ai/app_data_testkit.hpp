// Shared set-up of the local AI tests: a scratch application-data folder with the profile set.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "paths/paths.hpp"
#include "testkit/scratch_testkit.hpp"

namespace vf::local_ai::testkit {

using namespace vf::testkit;

struct AppDataFixture {
  testkit::ScratchDir dir;
  testkit::ScopedEnv appdata{"APPDATA", dir.path().string()};
  AppDataFixture() {
    paths::testing::reset_brand_profile();
    EXPECT_TRUE(paths::initialize_brand_profile(paths::application_identifier(paths::BrandProfile::Development)));
  }
  std::filesystem::path app_data() const { return paths::app_data_dir_checked(); }
};

}  // namespace vf::local_ai::testkit
