// Starts tests/policies/bundle_server.py on a free loopback port for one test.
#pragma once

#include "testkit/loopback_script.hpp"

namespace vf::testkit {

class BundleServer : public LoopbackScript {
 public:
  BundleServer() : LoopbackScript(VF_BUNDLE_SERVER_SCRIPT) {}
};

}  // namespace vf::testkit
