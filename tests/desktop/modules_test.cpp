/*
 * Checks which command-line arguments count as deep links, given the schemes a context registers,
 * and which addresses shell_open_allowed accepts.
 */
#include <gtest/gtest.h>

#include "desktop/modules.hpp"

using namespace vf::desktop;

TEST(DeepLinks, OnlyTheRegisteredSchemesCountWhateverTheirCase) {
  AppContext ctx = build_app_context(embedded_assets());
  const auto schemes = deep_link_schemes(ctx);
  EXPECT_EQ(schemes, (std::vector<std::string>{"veldrafenn-desktop", "veldraorlix"}));
  // Case is ignored when schemes are compared but kept in the result, and matches stay in argument
  // order. ":nothing" has an empty scheme and is dropped.
  const std::vector<std::string> args = {
      "--automation",          "VeldraFenn-Desktop://auth/callback?code=1", "/home/a/file.txt",
      "https://example.test/", "veldraorlix:extensions/catalog/x",          ":nothing"};
  EXPECT_EQ(filter_deep_links(schemes, args), (std::vector<std::string>{"VeldraFenn-Desktop://auth/callback?code=1",
                                                                        "veldraorlix:extensions/catalog/x"}));
  AppContext bare;
  EXPECT_TRUE(deep_link_schemes(bare).empty());
}

TEST(ShellOpen, MailPhoneAndWebAddressesOnly) {
  for (const char* ok :
       {"https://example.test/a", "http://localhost:8080/", "mailto:someone@example.test", "tel:12345"})
    EXPECT_TRUE(shell_open_allowed(ok)) << ok;
  for (const char* bad : {"file:///etc/passwd", "/etc/passwd", "javascript:alert(1)", "https://",
                          "mailto:", "smb://host/share", "veldrafenn-desktop://x"})
    EXPECT_FALSE(shell_open_allowed(bad)) << bad;
}
