// Starts tests/policies/bundle_server.py on a free loopback port for one test.
#pragma once

#include "testkit/loopback_script_testkit.hpp"

namespace vf::policies::testkit {

using namespace vf::testkit;

class BundleServer : public LoopbackScript {
 public:
  BundleServer() : LoopbackScript(VF_BUNDLE_SERVER_SCRIPT) {}
};

}  // namespace vf::policies::testkit
