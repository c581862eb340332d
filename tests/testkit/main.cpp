#include <gtest/gtest.h>

#include "core/async/runtime.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  // Background tasks and blocking jobs end here, before the process's static objects go.
  vf::async::Runtime::shutdown_process_runtime();
  return status;
}
