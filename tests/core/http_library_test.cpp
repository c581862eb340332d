// libcurl is opened on the first request only, and a library that cannot be opened is the error
// of every request. Each case runs the worker program, a process whose first request is still to
// come, against the loopback HTTP fake.
#include <gtest/gtest.h>

#include <string>

#include "testkit/loopback_script_testkit.hpp"
#include "testkit/scratch_testkit.hpp"

namespace {

std::string run_worker(const std::string& url, const std::string& library = "") {
  int status = -1;
  const std::string env = library.empty() ? "" : "VF_LIBCURL='" + library + "' ";
  auto out = vf::testkit::run_capture(env + "'" VF_HTTP_LIBRARY_WORKER "' '" + url + "' 2>/dev/null", &status);
  EXPECT_EQ(status, 0) << out;
  return out;
}

TEST(HttpLibrary, MappedOnlyFromTheFirstRequest) {
  vf::testkit::LoopbackScript server(VF_HTTP_SERVER_SCRIPT);
  ASSERT_NE(server.port(), 0);
  EXPECT_EQ(run_worker(server.url("/ok")),
            "before: none\n"
            "first: 200 hello\n"
            "origin: " +
                server.base() +
                "\n"
                "cached: 200 hello\n"
                "after: libcurl libgnutls\n");
}

TEST(HttpLibrary, MissingLibraryFailsEachRequestWithoutCrashing) {
  vf::testkit::LoopbackScript server(VF_HTTP_SERVER_SCRIPT);
  vf::testkit::ScratchDir dir;
  const auto garbage = (dir.path() / "garbage.so").string();
  vf::testkit::write_text(garbage, std::string(4096, 'x'));
  struct Case {
    std::string library, why;
  };
  for (const auto& c :
       {Case{(dir.path() / "absent.so").string(), "No such file or directory"}, Case{garbage, "invalid ELF header"},
        // A real library without libcurl's functions.
        Case{"libm.so.6", "it has no curl_global_init"}}) {
    const std::string error = "error: The HTTP library could not be loaded from " + c.library + ": ";
    const auto out = run_worker(server.url("/ok"), c.library);
    EXPECT_NE(out.find("before: none\nfirst: " + error), std::string::npos) << out;
    EXPECT_NE(out.find("origin: none\ncached: " + error), std::string::npos) << out;
    EXPECT_NE(out.find(c.why), std::string::npos) << out;
    EXPECT_NE(out.find("after: none\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("threads differ"), std::string::npos) << out;
  }
}

}  // namespace
