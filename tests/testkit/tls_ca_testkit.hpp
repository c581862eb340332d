// A throw-away certificate authority for TLS tests: a CA and a server certificate for 127.0.0.1
// (and "localhost") signed by it, made with the openssl tool in a scratch folder. Clients trust
// it through vf::http::set_extra_ca_file(ca) or VF_TEST_EXTRA_CA_FILE.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "testkit/scratch_testkit.hpp"

namespace vf::testkit {

struct TestCertificates {
  ScratchDir dir;
  std::string ca, cert, key;

  TestCertificates() {
    const std::string d = dir.path().string();
    ca = d + "/ca.pem", cert = d + "/server.pem", key = d + "/server.key";
    write_text(dir / "ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/ca.key -out " + ca +
        " -days 1 -subj /CN=vf-test-ca");
    run("openssl req -newkey rsa:2048 -nodes -keyout " + key + " -out " + d + "/server.csr -subj /CN=127.0.0.1");
    run("openssl x509 -req -in " + d + "/server.csr -CA " + ca + " -CAkey " + d + "/ca.key -CAcreateserial -out " +
        cert + " -days 1 -extfile " + d + "/ext.cnf");
  }

 private:
  static void run(const std::string& command) {
    int status = -1;
    auto out = run_capture(command + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
  }
};

}  // namespace vf::testkit
