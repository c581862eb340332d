#include "local_ai/runtime_descriptors.hpp"

#include <gtest/gtest.h>

TEST(LocalAiDescriptors, HeaderBuilds) { SUCCEED(); }
